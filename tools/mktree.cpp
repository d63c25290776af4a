// zel-mktree: writes a whole simulated appliance into a directory, for the demo and benchmarks,
// with --config also the demo configuration (fan control and buttons on); and presses and
// releases the simulated buttons of such a tree while a daemon runs on it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appliance/config.h"
#include "internal/appliance/gpio.h"
#include "internal/base/files.h"
#include "tests/support/tree.h"
#include "tools/stop_signals.h"

namespace {

namespace fs = std::filesystem;
namespace appliance = zel::appliance;
using zel::testing::Board;
using zel::testing::Button;

constexpr std::string_view kUsage =
    "usage: zel-mktree <dir> [--board n100|n150|n305|unsupported] [--config <file>]\n"
    "       zel-mktree press|release <dir> <button>\n"
    "       zel-mktree hold <dir> <button> <seconds>\n"
    "buttons: copy, network, rear_reset\n";

constexpr int kUsageError = 2;

struct NamedButton {
  std::string_view id;
  Button button;
};

constexpr std::array<NamedButton, 3> kButtons = {{
    {"copy", Button::Copy},
    {"network", Button::Network},
    {"rear_reset", Button::RearReset},
}};

// A press in the tree must reach the line the daemon reads.
constexpr bool buttonsMatchTheDaemon() {
  for (size_t i = 0; i < kButtons.size(); ++i) {
    const auto line = zel::testing::buttonLine(kButtons[i].button);
    const appliance::gpioButtonSpec& spec = appliance::gpioButtonTable[i];
    if (kButtons[i].id != spec.ID || line.port != spec.Port || line.bit != spec.Bit) {
      return false;
    }
  }
  return true;
}
static_assert(buttonsMatchTheDaemon());

int usageError(std::string_view message) {
  fmt::print(stderr, "zel-mktree: {}\n{}", message, kUsage);
  return kUsageError;
}

// ---- Generating a tree ----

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

struct TreeArguments {
  fs::path dir;
  Board board = Board::N100;
  fs::path config;
};

// Accepts "--board X", "--board=X", "--config F", "--config=F" (or with one dash) and exactly
// one directory.
std::optional<TreeArguments> parseTreeArguments(std::span<char*> args) {
  TreeArguments parsed;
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
    if (flag.starts_with("config=")) {
      parsed.config = flag.substr(7);
      continue;
    }
    if (flag == "config" && i + 1 < args.size()) {
      parsed.config = args[++i];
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

appliance::GPIOButtonConfig buttonActions(std::string_view id, std::string_view hold3s,
                                          std::string_view hold9s, std::string_view hold15s) {
  return {.ID = std::string(id),
          .Actions = {.Short = "none",
                      .Hold3S = std::string(hold3s),
                      .Hold9S = std::string(hold9s),
                      .Hold15S = std::string(hold15s)}};
}

// The board's default configuration with fan control and the buttons on: the processor curve on
// the CPU fan, both drive curves on the chassis fan, and something to see for each button, one
// hold running a script whose output lands in the daemon's log.
appliance::Config demoConfig(Board board) {
  auto profile = appliance::DetectProfile(zel::testing::boardFacts(board).model);
  if (!profile) {
    throw std::runtime_error(profile.error().message());
  }
  appliance::Config cfg = appliance::DefaultConfig(*profile);
  cfg.Fan.Enabled = true;
  cfg.Fan.CPUFanIDs = std::vector<std::string>{std::string(zel::testing::kFanIdCpu)};
  cfg.Fan.HDDFanIDs = std::vector<std::string>{std::string(zel::testing::kFanIdChassis)};
  cfg.Fan.NVMeFanIDs = std::vector<std::string>{std::string(zel::testing::kFanIdChassis)};
  cfg.GPIO.Enabled = true;
  cfg.GPIO.Scripts = std::vector<appliance::GPIOScript>{{
      .ID = "hello",
      .Name = "问候",
      .Body = "echo \"hello from $ZEL_GPIO_BUTTON_ID: $ZEL_GPIO_STAGE, held "
              "$ZEL_GPIO_DURATION_MS ms\"\n",
  }};
  cfg.GPIO.Buttons = std::vector<appliance::GPIOButtonConfig>{
      buttonActions("copy", "script:hello", "refresh_storage", "smart_check"),
      buttonActions("network", "log", "none", "none"),
      buttonActions("rear_reset", "none", "none", "reapply_plugin"),
  };
  return cfg;
}

int generateTree(std::span<char*> args) {
  std::optional<TreeArguments> parsed = parseTreeArguments(args);
  if (!parsed) {
    fmt::print(stderr, "{}", kUsage);
    return kUsageError;
  }
  if (fs::exists(parsed->dir) && !fs::is_empty(parsed->dir)) {
    fmt::print(stderr, "zel-mktree: {} is not empty\n", parsed->dir.string());
    return 1;
  }
  // Before the tree, so that a board without a profile leaves nothing behind.
  std::optional<appliance::Config> config;
  if (!parsed->config.empty()) {
    config = demoConfig(parsed->board);
  }
  zel::testing::TreeBuilder tree(parsed->dir);
  zel::testing::buildAppliance(tree, parsed->board);
  if (config) {
    if (zel::base::Error err = zel::base::writeFileAtomic(parsed->config.string(),
                                                          zel::base::jsonFileText(*config), 0600)) {
      throw std::runtime_error(err.message());
    }
  }
  return 0;
}

// ---- Pressing a button ----

struct PressArguments {
  fs::path dir;
  NamedButton button;
};

// The tree and the button, or why they cannot be used.
std::expected<PressArguments, std::string> parsePressArguments(std::string_view dir,
                                                               std::string_view id) {
  const auto* found = std::ranges::find(kButtons, id, &NamedButton::id);
  if (found == kButtons.end()) {
    return std::unexpected(fmt::format("unknown button \"{}\"", id));
  }
  PressArguments parsed{.dir = dir, .button = *found};
  const fs::path port = parsed.dir / "dev/port";
  if (!fs::is_regular_file(port)) {
    return std::unexpected(
        fmt::format("no port device at {}: not a tree written by zel-mktree", port.string()));
  }
  return parsed;
}

// An hour is far beyond the longest hold stage (15 s).
constexpr double kMaxHoldSeconds = 3600;

std::optional<double> parseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || !(seconds > 0) ||
      seconds > kMaxHoldSeconds) {
    return std::nullopt;
  }
  return seconds;
}

// press|release <dir> <button>, or hold <dir> <button> <seconds>.
int pressButton(std::string_view verb, std::span<char*> args) {
  const bool hold = verb == "hold";
  if (args.size() != (hold ? 3U : 2U)) {
    return usageError(fmt::format("{} takes <dir> <button>{}", verb, hold ? " <seconds>" : ""));
  }
  auto parsed = parsePressArguments(args[0], args[1]);
  if (!parsed) {
    return usageError(parsed.error());
  }
  double seconds = 0;
  if (hold) {
    const std::optional<double> parsedSeconds = parseSeconds(args[2]);
    if (!parsedSeconds) {
      return usageError(
          fmt::format("hold takes a number of seconds above 0 and at most {}, not \"{}\"",
                      kMaxHoldSeconds, args[2]));
    }
    seconds = *parsedSeconds;
  }
  zel::testing::TreeBuilder tree(parsed->dir);
  const NamedButton& button = parsed->button;
  if (!hold) {
    tree.setButtonPressed(button.button, verb == "press");
    fmt::print("{} {}\n", verb == "press" ? "pressed" : "released", button.id);
    return 0;
  }
  // Blocked until the tool exits, so that a held button is released whatever happens.
  const sigset_t stops = zel::tools::blockStopSignals();
  const auto start = std::chrono::steady_clock::now();
  tree.setButtonPressed(button.button, true);
  fmt::print("holding {} for {} s\n", button.id, seconds);
  std::fflush(stdout);
  const std::optional<int> interrupted = zel::tools::waitOrSignal(stops, seconds);
  tree.setButtonPressed(button.button, false);
  const std::chrono::duration<double> held = std::chrono::steady_clock::now() - start;
  fmt::print("released {} after {:.1f} s{}\n", button.id, held.count(),
             interrupted ? " (interrupted)" : "");
  return interrupted ? 128 + *interrupted : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::span<char*> args = std::span(argv, static_cast<size_t>(argc)).subspan(1);
  try {
    const std::string_view first = args.empty() ? "" : args[0];
    if (first == "press" || first == "release" || first == "hold") {
      return pressButton(first, args.subspan(1));
    }
    return generateTree(args);
  } catch (const std::exception& error) {
    fmt::print(stderr, "zel-mktree: {}\n", error.what());
    return 1;
  }
}
