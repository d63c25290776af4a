// Expected documents shared by unit and integration tests.
#pragma once

#include <cstdint>
#include <string>

namespace zel::testing {

// The configuration file a new installation gets, for a profile's default limits.
std::string defaultConfigText(int64_t pl1W, int64_t pl2W);

}  // namespace zel::testing
