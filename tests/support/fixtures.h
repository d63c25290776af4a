// Expected documents and small file helpers shared by unit and integration tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zel::testing {

// The configuration file a new installation gets, for a profile's default limits.
std::string defaultConfigText(int64_t pl1W, int64_t pl2W);

// The whole file; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);
// Replaces the file, creating missing parent directories.
void writeText(const std::filesystem::path& path, std::string_view text);
// Binds a Unix socket at `path` and closes it, leaving the socket file as a killed daemon does.
void bindSocketAt(const std::filesystem::path& path);

}  // namespace zel::testing
