// The operating system's identity files: os-release and the login banner.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/appliance/identity.h"

namespace {

using zel::appliance::DeviceIdentity;
using zel::fuzz::require;

// Runs the same bytes through both identity readers, each on its own record prefilled with marker
// values. The markers show which fields a reader wrote: the device name must survive both, while
// the system name and version must be single-line pieces of the input or, for the banner, may stay
// as they were.
bool oneLine(const std::string& s) {
  return s.find('\n') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  DeviceIdentity release{.DeviceName = "nas", .OSName = "before", .OSVersion = "0"};
  zel::appliance::readOSRelease(text, release);
  require(release.DeviceName == "nas", "os-release leaves the device name alone");
  require(oneLine(release.OSName) && oneLine(release.OSVersion), "os-release values are one line");
  // An empty name passes, since an empty string is found at position 0. A leftover "before" passes
  // only if the text happens to contain it.
  require(text.find(release.OSName) != std::string_view::npos, "the name comes from the text");
  require(text.find(release.OSVersion) != std::string_view::npos,
          "the version comes from the text");

  DeviceIdentity issue{.DeviceName = "nas", .OSName = "before", .OSVersion = "0"};
  zel::appliance::readIssue(text, issue);
  require(issue.DeviceName == "nas", "the banner leaves the device name alone");
  // The marker still being there means no banner line was recognised, so the version must be
  // untouched too.
  if (issue.OSName == "before") {
    require(issue.OSVersion == "0", "without a Quorvel line nothing changes");
  } else {
    require(issue.OSName == "Quorvel", "only a Quorvel line names the system");
    require(oneLine(issue.OSVersion), "the banner's version is one line");
    require(text.find(issue.OSVersion) != std::string_view::npos,
            "the version comes from the text");
  }
  return 0;
}
