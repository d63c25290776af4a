// Report messages: whatever a message holds, the sanitised text is one line of at most 512 code
// points that names none of the local paths and shows no credential-looking value. The shape
// check below is written independently of the redaction pattern so the two check each other.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/appliance/server/report.h"
#include "internal/base/strings.h"

namespace {

using zel::fuzz::require;

const zel::appliance::debugPaths kPaths{.ConfigPath = "/etc/zel-module/config.json",
                                        .StatePath = "/var/lib/zel-module/original-state.json",
                                        .Root = "/srv/tree"};

constexpr std::string_view kRedacted = "<redacted>";

bool isSeparatorSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool endsValue(char c) {
  return isSeparatorSpace(c) || c == ',' || c == ';' || c == '&' || c == '"' || c == '\'' ||
         c == '}';
}

// The length of the key word that starts `text` under Unicode case folding (ASCII letters,
// and the long s and Kelvin sign that fold to s and k), or 0.
size_t keyWordAt(std::string_view text) {
  for (std::string_view word : {"token", "password", "passwd", "secret", "authorization"}) {
    size_t at = 0;
    bool matched = true;
    for (char want : word) {
      if (at < text.size() && (text[at] | 0x20) == want) {
        ++at;
      } else if (want == 's' && text.substr(at).starts_with("\u017f")) {
        at += 2;
      } else if (want == 'k' && text.substr(at).starts_with("\u212a")) {
        at += 3;
      } else {
        matched = false;
        break;
      }
    }
    if (matched) {
      return at;
    }
  }
  return 0;
}

// Every key word followed by a separator and a value must show "<redacted>" as that value, or,
// at the very end of a message cut to its limit, the beginning of it.
void requireNoCredential(std::string_view text, bool cut) {
  for (size_t start = 0; start < text.size(); ++start) {
    size_t at = start + keyWordAt(text.substr(start));
    if (at == start) {
      continue;
    }
    while (at < text.size() && isSeparatorSpace(text[at])) {
      ++at;
    }
    if (at == text.size() || (text[at] != '=' && text[at] != ':')) {
      continue;
    }
    ++at;
    while (at < text.size() && isSeparatorSpace(text[at])) {
      ++at;
    }
    size_t end = at;
    while (end < text.size() && !endsValue(text[end])) {
      ++end;
    }
    const std::string_view value = text.substr(at, end - at);
    if (value.empty() || value == kRedacted) {
      continue;
    }
    require(cut && end == text.size() && kRedacted.starts_with(value),
            "a credential-looking value survives");
  }
}

size_t codePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); i += zel::base::decodeUTF8(text.substr(i)).size) {
    require(zel::base::decodeUTF8(text.substr(i)).value >= 0, "the message is UTF-8");
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string out = zel::appliance::debugError(kPaths, input);

  require(out.find_first_of("\r\n") == std::string::npos, "the message is one line");
  const size_t length = codePoints(out);
  require(length <= zel::appliance::kDebugMessageLimit, "the message is at most 512 long");
  // Trimmed before the cut: only a cut message may end in white space.
  require(out.empty() || !isSeparatorSpace(out.front()), "the message starts with no white space");
  require(
      out.empty() || length == zel::appliance::kDebugMessageLimit || !isSeparatorSpace(out.back()),
      "the message ends with no white space");
  for (std::string_view path : {kPaths.ConfigPath, kPaths.StatePath, kPaths.Root}) {
    require(out.find(path) == std::string::npos, "a local path survives");
  }
  requireNoCredential(out, length == zel::appliance::kDebugMessageLimit);

  // Redaction on its own leaves nothing either, and is stable.
  const std::string redacted = zel::appliance::redactCredentials(std::string(input));
  requireNoCredential(redacted, false);
  require(zel::appliance::redactCredentials(redacted) == redacted, "redaction is idempotent");
  return 0;
}
