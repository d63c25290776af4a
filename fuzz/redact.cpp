// Report messages: whatever a message holds, the sanitised text is one line of at most 512 code
// points that names none of the local paths and shows no credential-looking value. The shape
// check below is written independently of the redaction pattern so the two check each other.
// The same bytes also plant a credential after a key in fuzz text: it must never come out.
#include <array>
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

struct KeyName {
  std::string_view name;
  bool wordStart;  // only where a word starts, so that bypass= is not a key
};

constexpr std::array kKeys{
    KeyName{"token", false},      KeyName{"password", false},    KeyName{"passwd", false},
    KeyName{"passphrase", false}, KeyName{"secret", false},      KeyName{"secretkey", false},
    KeyName{"secret_key", false}, KeyName{"secret-key", false},  KeyName{"authorization", false},
    KeyName{"apikey", false},     KeyName{"api_key", false},     KeyName{"api-key", false},
    KeyName{"accesskey", false},  KeyName{"access_key", false},  KeyName{"access-key", false},
    KeyName{"privatekey", false}, KeyName{"private_key", false}, KeyName{"private-key", false},
    KeyName{"credential", false}, KeyName{"credentials", false}, KeyName{"cookie", false},
    KeyName{"session", false},    KeyName{"sessionid", false},   KeyName{"session_id", false},
    KeyName{"session-id", false}, KeyName{"sessid", false},      KeyName{"pass", true},
    KeyName{"pwd", true},         KeyName{"auth", true},
};

bool isSeparatorSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isQuote(char c) {
  return c == '"' || c == '\'';
}

bool endsValue(char c) {
  return isSeparatorSpace(c) || isQuote(c) || c == ',' || c == ';' || c == '&' || c == '}';
}

bool isASCIIAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of `word` at the start of `text` under Unicode case folding (ASCII letters, and the
// long s and Kelvin sign that fold to s and k), or 0.
size_t keyLengthAt(std::string_view text, std::string_view word) {
  size_t at = 0;
  for (char want : word) {
    if (at < text.size() && asciiLower(text[at]) == want) {
      ++at;
    } else if (want == 's' && text.substr(at).starts_with("\u017f")) {
      at += 2;
    } else if (want == 'k' && text.substr(at).starts_with("\u212a")) {
      at += 3;
    } else {
      return 0;
    }
  }
  return at;
}

// Where the separator after a key ends ("=", ":", white space around it, a quoted key's closing
// quote before it), or npos.
size_t separatorEnd(std::string_view text, size_t at) {
  if (at < text.size() && isQuote(text[at])) {
    ++at;
  }
  while (at < text.size() && isSeparatorSpace(text[at])) {
    ++at;
  }
  if (at == text.size() || (text[at] != '=' && text[at] != ':')) {
    return std::string_view::npos;
  }
  ++at;
  while (at < text.size() && isSeparatorSpace(text[at])) {
    ++at;
  }
  return at;
}

// Where a value starting at `at` ends: a quoted one at its closing quote, the end of the text or
// a backslash with nothing to escape; a bare one at the first character that ends it.
size_t valueEnd(std::string_view text, size_t at, char quote) {
  while (at < text.size()) {
    if (quote != 0 && text[at] == '\\') {
      if (at + 1 == text.size()) {
        break;
      }
      at += 2;
    } else if (quote != 0 ? text[at] == quote : endsValue(text[at])) {
      break;
    } else {
      ++at;
    }
  }
  return at;
}

// Every key followed by a separator and a value, quoted or bare, must show "<redacted>" as that
// value, or, at the very end of a message cut to its limit, the beginning of it.
void requireNoCredential(std::string_view text, bool cut) {
  for (size_t start = 0; start < text.size(); ++start) {
    for (const KeyName& key : kKeys) {
      const size_t length = keyLengthAt(text.substr(start), key.name);
      if (length == 0 || (key.wordStart && start > 0 && isASCIIAlnum(text[start - 1]))) {
        continue;
      }
      size_t at = separatorEnd(text, start + length);
      if (at == std::string_view::npos || at == text.size()) {
        continue;
      }
      const char quote = isQuote(text[at]) ? text[at] : 0;
      if (quote != 0) {
        ++at;
      }
      const size_t end = valueEnd(text, at, quote);
      const std::string_view value = text.substr(at, end - at);
      if (value.empty() || value == kRedacted) {
        continue;
      }
      require(cut && end == text.size() && kRedacted.starts_with(value),
              "a credential-looking value survives");
    }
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

// Reads choices from the end of the input, so that a seed's text stays readable at its start.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}

  [[nodiscard]] bool enough(size_t count) const { return bytes_.size() >= count; }
  uint8_t next() {
    const auto byte = static_cast<uint8_t>(bytes_.back());
    bytes_.remove_suffix(1);
    return byte;
  }
  template <size_t N>
  std::string_view pick(const std::array<std::string_view, N>& options) {
    return options[next() % N];
  }
  [[nodiscard]] std::string_view rest() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// `word` with each letter's case taken from a bit of `bits`.
std::string mixedCase(std::string_view word, uint8_t bits) {
  std::string out(word);
  for (size_t i = 0; i < out.size(); ++i) {
    if (((bits >> (i % 8)) & 1) != 0 && out[i] >= 'a' && out[i] <= 'z') {
      out[i] = static_cast<char>(out[i] - 'a' + 'A');
    }
  }
  return out;
}

// Fuzz text, a key, a separator, maybe a scheme word and quotes, a secret made of fuzz bytes, and
// more fuzz text: the secret is gone from the redacted and from the sanitised message.
void requirePlantedSecretRedacted(std::string_view input) {
  static constexpr std::string_view kAlphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  Choices choices(input);
  if (!choices.enough(16)) {
    return;
  }
  const KeyName& key = kKeys[choices.next() % kKeys.size()];
  const uint8_t keyCase = choices.next();
  // A delimiter that no value runs through, so the key is not taken for the text's own value.
  const std::string_view delimiter =
      choices.pick(std::array<std::string_view, 8>{"; ", ";", ", ", ",", "&", "& ", "}", "} "});
  const std::string_view keyQuote = choices.pick(std::array<std::string_view, 3>{"", "\"", "'"});
  const std::string_view separator = choices.pick(
      std::array<std::string_view, 8>{"=", ":", " = ", ": ", "\t:\t", "  =", "=  ", " :"});
  const uint8_t schemeCase = choices.next();
  const std::string_view scheme =
      choices.pick(std::array<std::string_view, 4>{"", "bearer ", "basic  ", "token\t"});
  const std::string_view valueQuote = choices.pick(std::array<std::string_view, 3>{"", "\"", "'"});
  const bool closed = choices.next() % 4 != 0;
  const size_t secretLength = 8 + choices.next() % 25;
  if (!choices.enough(secretLength + 1)) {
    return;
  }
  std::string secret;
  for (size_t i = 0; i < secretLength; ++i) {
    secret += kAlphabet[choices.next() % kAlphabet.size()];
  }
  const size_t split = choices.next();
  const std::string_view text = choices.rest();
  const size_t prefixLength = text.empty() ? 0 : split % (text.size() + 1);

  // An open quote in the text before would take the key into its value and end at the key's
  // quotes; a message that unbalanced is beyond what redaction promises.
  std::string message(text.substr(0, prefixLength));
  for (char& c : message) {
    if (isQuote(c) || c == '\\') {
      c = ' ';
    }
  }
  message += delimiter;
  message += keyQuote;
  message += mixedCase(key.name, keyCase);
  message += keyQuote;
  message += separator;
  message += mixedCase(scheme, schemeCase);
  message += valueQuote;
  const size_t secretAt = message.size();
  message += secret;
  if (closed) {
    message += valueQuote;
  }
  message += text.substr(prefixLength);
  if (message.find(secret) != secretAt || message.find(secret, secretAt + 1) != std::string::npos ||
      kRedacted.find(secret) != std::string_view::npos) {
    return;
  }

  require(zel::appliance::redactCredentials(message).find(secret) == std::string::npos,
          "a planted secret survives redaction");
  require(zel::appliance::debugError(kPaths, message).find(secret) == std::string::npos,
          "a planted secret survives the sanitised message");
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

  requirePlantedSecretRedacted(input);
  return 0;
}
