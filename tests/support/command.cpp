/*
 * Runs a binary to completion, optionally without root's rights, and records a directory tree as a
 * map, so that a test can compare snapshots taken before and after a command.
 */
#include "tests/support/command.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "internal/base/process.h"

namespace zel::testing {

bool runningAsRoot() {
  return ::geteuid() == 0;
}

CommandResult runCommand(const std::string& binary, const std::vector<std::string>& args, As who) {
  base::ProcessSpec spec;
  if (who == As::Unprivileged && runningAsRoot()) {
    spec.program = "setpriv";
    // Root's supplementary groups would survive a change of user and group alone, hence
    // --clear-groups. The "--" ends setpriv's own options, so what follows is taken as the
    // command.
    spec.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", binary};
  } else {
    spec.program = binary;
  }
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.outputCap = 1 << 20;
  spec.timeout = std::chrono::seconds(60);
  auto result = base::run(spec);
  if (!result) {
    throw std::runtime_error("run " + binary + ": " + result.error().message());
  }
  return {result->exitCode, std::move(result->out), std::move(result->err)};
}

std::map<std::string, std::string> snapshotTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(entry.path(), root).string();
    // Tested first because the two checks below follow links and would classify a link by its
    // target.
    if (entry.is_symlink()) {
      files[rel] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
    } else if (entry.is_directory()) {
      files[rel] = "<dir>";
    }
  }
  return files;
}

}  // namespace zel::testing
