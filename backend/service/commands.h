// The zel-module commands: selection, options and the one-shot actions.
#pragma once

#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/appliance/manager.h"
#include "internal/base/error.h"

namespace zel::service {

inline constexpr std::string_view kVersion = "0.10.19";

// Runs the command named by args[0] with the rest as its arguments and returns the exit
// status: 0 success, 1 the command failed (reported on `err`), 2 no or an unknown command.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err);

// Fails unless the effective user is root.
[[nodiscard]] base::Error requireRoot();

// Where a command's Manager finds the machine and keeps its files.
struct ManagerOptions {
  std::string root;        // --sys-root
  std::string configPath;  // --config; empty for commands that only read the machine
  std::string statePath;   // --state; likewise
};

// The one place a command's Manager is built.
[[nodiscard]] std::unique_ptr<appliance::Manager> makeManager(const ManagerOptions& options);

// The options shared by init, apply and restore; a Manager with the three paths set.
[[nodiscard]] base::Result<std::unique_ptr<appliance::Manager>> commonFlags(
    std::string_view command, std::span<const std::string> args, std::ostream& err);

// The daemon: returns when it was told to stop (after restoring the hardware) or when the HTTP
// service ended.
[[nodiscard]] base::Error serve(std::span<const std::string> args, std::ostream& err);

// Prints the CPU model, profile and RAPL packages; reads only.
[[nodiscard]] base::Error probe(std::span<const std::string> args, std::ostream& out,
                                std::ostream& err);

}  // namespace zel::service
