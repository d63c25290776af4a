// Runs the built zel-module executable for integration tests.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zel::testing {

struct CommandResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

enum class As { Caller, Unprivileged };

// Runs `binary` with `args`. As::Unprivileged drops to user and group "nobody" (65534) when the
// tests run as root, and runs as the caller otherwise.
CommandResult runCommand(const std::string& binary, const std::vector<std::string>& args,
                         As who = As::Caller);

// Whether the tests run as root (commands needing root can then be exercised).
bool runningAsRoot();

// Every file and link below `root` with its content or target, for "nothing was written" checks.
std::map<std::string, std::string> snapshotTree(const std::filesystem::path& root);

}  // namespace zel::testing
