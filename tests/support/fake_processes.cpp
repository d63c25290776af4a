/*
 * Stands in for starting real programs: tests store outcomes by program name, and run looks them
 * up. One mutex guards both maps and the call log.
 */
#include "tests/support/fake_processes.h"

#include <fmt/format.h>

namespace zel::testing {

void FakeProcesses::answer(std::string program, base::ProcessResult result) {
  std::lock_guard lock(mu_);
  answers_.insert_or_assign(std::move(program), std::move(result));
}

void FakeProcesses::refuse(std::string program, base::Error err) {
  std::lock_guard lock(mu_);
  refusals_.insert_or_assign(std::move(program), std::move(err));
}

std::vector<base::ProcessSpec> FakeProcesses::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

base::Result<base::ProcessResult> FakeProcesses::run(const base::ProcessSpec& spec,
                                                     std::stop_token stop) const {
  std::lock_guard lock(mu_);
  calls_.push_back(spec);
  // The spec is already logged here, so a cancelled run still shows up in calls().
  if (stop.stop_requested()) {
    return base::fail(base::errCanceled);
  }
  // Refusals are checked first: a program given both a refusal and an answer fails to start.
  if (auto refused = refusals_.find(spec.program); refused != refusals_.end()) {
    return base::fail(refused->second);
  }
  if (auto answered = answers_.find(spec.program); answered != answers_.end()) {
    return answered->second;
  }
  return base::fail(
      base::Error::wrap(fmt::format("exec: \"{}\"", spec.program), base::errNotFound));
}

}  // namespace zel::testing
