// The one process-runner fake: canned answers per program, programs that cannot be started,
// and a record of every call.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/process.h"

namespace zel::testing {

class FakeProcesses final : public base::ProcessRunner {
 public:
  // Runs of `program` (as ProcessSpec::program names it) end with `result`.
  void answer(std::string program, base::ProcessResult result);
  // Runs of `program` fail to start with `err`.
  void refuse(std::string program, base::Error err);
  // Every spec run was given, in order.
  [[nodiscard]] std::vector<base::ProcessSpec> calls() const;

  // A program with neither answer nor refusal is not found, as on an empty PATH.
  base::Result<base::ProcessResult> run(const base::ProcessSpec& spec,
                                        std::stop_token stop) const override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::ProcessResult> answers_;
  std::map<std::string, base::Error> refusals_;
  mutable std::vector<base::ProcessSpec> calls_;
};

}  // namespace zel::testing
