// A zel-module daemon started by a test: runs in the background, takes signals, and is killed
// if the test forgets it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zel::testing {

class Daemon {
 public:
  // Starts `binary` with `args` and the test's environment, where `environment` ("NAME=value")
  // adds or replaces variables; standard output and error go to `outputFile`.
  Daemon(const std::string& binary, const std::vector<std::string>& args,
         std::filesystem::path outputFile, const std::vector<std::string>& environment = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // The exit status once the process has ended within `timeout`, else nullopt.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  bool running();
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outputFile_;
};

// Polls `condition` until it holds or `timeout` passes; the last verdict.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zel::testing
