// zel-mktree: writes a whole simulated appliance into a directory, for the demo and benchmarks;
// with --fan-config, also a configuration that has fan control on for the simulated fans.
#include <fmt/format.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/base/files.h"
#include "tests/support/tree.h"

namespace {

namespace fs = std::filesystem;
using zel::testing::Board;

constexpr std::string_view kUsage =
    "usage: zel-mktree <dir> [--board n100|n150|n305|unsupported] [--fan-config <file>]";

std::optional<Board> parseBoard(std::string_view name) {
  if (name == "n100") {
    return Board::N100;
  }
  if (name == "n150") {
    return Board::N150;
  }
  if (name == "n305") {
    return Board::N305;
  }
  if (name == "unsupported") {
    return Board::Unsupported;
  }
  return std::nullopt;
}

struct Arguments {
  fs::path dir;
  Board board = Board::N100;
  fs::path fanConfig;
};

// Accepts "--board X", "--board=X", "--fan-config F", "--fan-config=F" (or with one dash) and
// exactly one directory.
std::optional<Arguments> parseArguments(std::span<char*> args) {
  Arguments parsed;
  bool haveDir = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (!arg.starts_with("-")) {
      if (haveDir) {
        return std::nullopt;
      }
      parsed.dir = arg;
      haveDir = true;
      continue;
    }
    std::string_view flag = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (flag.starts_with("fan-config=")) {
      parsed.fanConfig = flag.substr(11);
      continue;
    }
    if (flag == "fan-config" && i + 1 < args.size()) {
      parsed.fanConfig = args[++i];
      continue;
    }
    std::optional<std::string_view> value;
    if (flag.starts_with("board=")) {
      value = flag.substr(6);
    } else if (flag == "board" && i + 1 < args.size()) {
      value = args[++i];
    }
    std::optional<Board> board = value ? parseBoard(*value) : std::nullopt;
    if (!board) {
      return std::nullopt;
    }
    parsed.board = *board;
  }
  if (!haveDir || parsed.dir.empty()) {
    return std::nullopt;
  }
  return parsed;
}

// The board's default configuration with fan control on: the processor curve on the CPU fan,
// both drive curves on the chassis fan.
void writeFanConfig(const fs::path& path, Board board) {
  auto profile = zel::appliance::DetectProfile(zel::testing::boardFacts(board).model);
  if (!profile) {
    throw std::runtime_error(profile.error().message());
  }
  zel::appliance::Config cfg = zel::appliance::DefaultConfig(*profile);
  cfg.Fan.Enabled = true;
  cfg.Fan.CPUFanIDs = std::vector<std::string>{std::string(zel::testing::kFanIdCpu)};
  cfg.Fan.HDDFanIDs = std::vector<std::string>{std::string(zel::testing::kFanIdChassis)};
  cfg.Fan.NVMeFanIDs = std::vector<std::string>{std::string(zel::testing::kFanIdChassis)};
  if (zel::base::Error err =
          zel::base::writeFileAtomic(path.string(), zel::base::jsonFileText(cfg), 0600)) {
    throw std::runtime_error(err.message());
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Arguments> args =
      parseArguments(std::span(argv, static_cast<size_t>(argc)).subspan(1));
  if (!args) {
    fmt::print(stderr, "{}\n", kUsage);
    return 2;
  }
  try {
    if (fs::exists(args->dir) && !fs::is_empty(args->dir)) {
      fmt::print(stderr, "zel-mktree: {} is not empty\n", args->dir.string());
      return 1;
    }
    zel::testing::TreeBuilder tree(args->dir);
    zel::testing::buildAppliance(tree, args->board);
    if (!args->fanConfig.empty()) {
      writeFanConfig(args->fanConfig, args->board);
    }
  } catch (const std::exception& error) {
    fmt::print(stderr, "zel-mktree: {}\n", error.what());
    return 1;
  }
  return 0;
}
