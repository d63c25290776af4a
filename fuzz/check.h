// What every fuzz target needs: a property check that stops the run loudly.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zel::fuzz {

// libFuzzer and the replay tests both treat an abort as a failure with the input kept.
inline void require(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

}  // namespace zel::fuzz
