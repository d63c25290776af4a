// The signals that end a tool, taken synchronously so that it can always put the tree back in
// order before it exits.
#pragma once

#include <signal.h>

#include <optional>

namespace zel::tools {

// Blocks SIGINT, SIGTERM and SIGHUP for the rest of the process; waitOrSignal takes them.
sigset_t blockStopSignals();

// Waits up to `seconds`; the blocked signal that ended the wait early, if any.
std::optional<int> waitOrSignal(const sigset_t& stops, double seconds);

}  // namespace zel::tools
