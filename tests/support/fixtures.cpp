/*
 * Builds the expected default configuration and handles the small files tests set up or inspect.
 * Paths are used as given. Trouble shows differently by helper: an unreadable file reads as empty
 * text, a parent directory that cannot be created throws, and a failed socket step is recorded as
 * a fatal gtest failure.
 */
#include "tests/support/fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "internal/base/fd.h"

namespace zel::testing {

// Doubled braces come out as single ones, so the two plain {} are the only slots, filled by pl1W
// and then pl2W. The text ends with a newline after the last brace, which counts in an exact
// comparison.
std::string defaultConfigText(int64_t pl1W, int64_t pl2W) {
  // The whole default document, exactly as written to disk.
  return fmt::format(R"({{
  "enabled": true,
  "pl1_w": {},
  "pl2_w": {},
  "reapply_seconds": 30,
  "fan": {{
    "enabled": false,
    "cpu_fan_ids": null,
    "hdd_fan_ids": null,
    "nvme_fan_ids": null,
    "min_pwm_percent": 60,
    "emergency_temp_c": 85,
    "poll_seconds": 2,
    "curve": [
      {{
        "temp_c": 40,
        "pwm_percent": 60
      }},
      {{
        "temp_c": 55,
        "pwm_percent": 70
      }},
      {{
        "temp_c": 70,
        "pwm_percent": 85
      }},
      {{
        "temp_c": 80,
        "pwm_percent": 100
      }}
    ],
    "hdd_curve": [
      {{
        "temp_c": 25,
        "pwm_percent": 60
      }},
      {{
        "temp_c": 35,
        "pwm_percent": 85
      }},
      {{
        "temp_c": 50,
        "pwm_percent": 100
      }}
    ],
    "nvme_curve": [
      {{
        "temp_c": 25,
        "pwm_percent": 60
      }},
      {{
        "temp_c": 35,
        "pwm_percent": 85
      }},
      {{
        "temp_c": 50,
        "pwm_percent": 100
      }}
    ],
    "hdd_slot_ids": [
      "front-1",
      "front-2",
      "front-3",
      "front-4",
      "front-5",
      "front-6"
    ],
    "nvme_slot_ids": [
      "m2-1",
      "m2-2",
      "m2-3",
      "m2-4"
    ]
  }},
  "gpio": {{
    "version": 1,
    "enabled": false,
    "buttons": [
      {{
        "id": "copy",
        "actions": {{
          "short": "none",
          "hold_3s": "none",
          "hold_9s": "none",
          "hold_15s": "none"
        }}
      }},
      {{
        "id": "network",
        "actions": {{
          "short": "none",
          "hold_3s": "none",
          "hold_9s": "none",
          "hold_15s": "none"
        }}
      }},
      {{
        "id": "rear_reset",
        "actions": {{
          "short": "none",
          "hold_3s": "none",
          "hold_9s": "none",
          "hold_15s": "none"
        }}
      }}
    ]
  }}
}}
)",
                     pl1W, pl2W);
}

// A stream that failed to open yields no characters, so a missing file and an empty one look the
// same here.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// ASSERT_* returns from this function alone: the test is marked failed, but its caller carries on
// unless it checks.
void bindSocketAt(const std::filesystem::path& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less leaves room for a terminating zero, which the memcpy below does not copy; it
  // comes from the zeroed address.
  ASSERT_LT(path.native().size(), sizeof address.sun_path) << path;
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << path << ": " << std::strerror(errno);
}

}  // namespace zel::testing
