// %q quoting: the result must be one well-formed quoted string that reads back to the input.
// The reader below is written independently of the quoter so the two check each other.
#include "internal/base/quote.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.h"

namespace {

using zel::fuzz::require;

// Quotes the input, reads the result back with unquote and demands the same bytes, then formats
// the leading bytes as a duration. unquote walks the body between the outer quotes: raw multi-byte
// sequences are measured by utf8Length, while escape digits go through hexValue and, for code
// points, on to appendUTF8. Any malformed piece becomes nullopt, which fails the target.
std::optional<uint32_t> hexValue(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) {
    // Four bits per digit, so the eight digits of a \U escape exactly fill the 32 bits.
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;  // the quoter writes lower-case hex only
    }
  }
  return value;
}

// Expects a valid code point; unquote rejects surrogates and values above U+10FFFF first. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence starting `s` (shortest form, no surrogates, at most
// U+10FFFF), or 0.
size_t utf8Length(std::string_view s) {
  // Reads without a bounds check, so s must not be empty, and continuation bytes are read only
  // after the size test below.
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  size_t n = 0;
  uint32_t r = 0;
  if (b(0) >= 0xC0 && b(0) < 0xE0) {
    n = 2, r = b(0) & 0x1Fu;
  } else if (b(0) >= 0xE0 && b(0) < 0xF0) {
    n = 3, r = b(0) & 0x0Fu;
  } else if (b(0) >= 0xF0 && b(0) < 0xF8) {
    n = 4, r = b(0) & 0x07u;
  } else {
    return 0;
  }
  if (s.size() < n) {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) {
      return 0;
    }
    r = (r << 6) | (b(i) & 0x3Fu);
  }
  // Smallest value that needs each length, indexed by n. The bytes C0 80 decode to 0, below the
  // 0x80 required for two bytes, so that overlong form is rejected.
  const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < least[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// The inverse of quote, accepting only what quote may write.
std::optional<std::string> unquote(std::string_view q) {
  // The size test matters for a lone quote, which is both front and back.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') {
    return std::nullopt;
  }
  q = q.substr(1, q.size() - 2);
  std::string out;
  while (!q.empty()) {
    const auto c = static_cast<uint8_t>(q[0]);
    // A bare quote here would have ended the string early, and control characters must appear as
    // escapes.
    if (c == '"' || c < 0x20 || c == 0x7F) {
      return std::nullopt;
    }
    if (c >= 0x80) {
      const size_t n = utf8Length(q);
      if (n == 0) {
        return std::nullopt;
      }
      out += q.substr(0, n);
      q.remove_prefix(n);
      continue;
    }
    if (c != '\\') {
      out += q[0];
      q.remove_prefix(1);
      continue;
    }
    if (q.size() < 2) {
      return std::nullopt;
    }
    const char e = q[1];
    q.remove_prefix(2);
    // The two strings run in parallel: 'n' is at index 3 of the first, and index 3 of the second
    // is a newline.
    constexpr std::string_view kShort = "abfnrtv\\\"";
    constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"";
    if (size_t i = kShort.find(e); i != std::string_view::npos) {
      out += kMeaning[i];
      continue;
    }
    const size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || q.size() < digits) {
      return std::nullopt;
    }
    const auto value = hexValue(q.substr(0, digits));
    q.remove_prefix(digits);
    if (!value) {
      return std::nullopt;
    }
    if (e == 'x') {
      out += static_cast<char>(*value);
    } else if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) {
      return std::nullopt;
    } else {
      appendUTF8(out, *value);
    }
  }
  return out;
}

void checkDuration(std::string_view input) {
  int64_t ns = 0;
  if (input.size() < sizeof ns) {
    return;
  }
  // Copied rather than cast, because the input need not be aligned for an int64_t. Every bit
  // pattern is a possible span, including the most negative one.
  std::memcpy(&ns, input.data(), sizeof ns);
  const std::string text = zel::base::formatDuration(std::chrono::nanoseconds(ns));
  require(text.ends_with('s'), "a duration ends in a unit of seconds");
  // Zero counts as not negative, so it must have no sign.
  require(text.starts_with('-') == (ns < 0), "only a negative span has a sign");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = zel::base::quote(input);
  const std::optional<std::string> back = unquote(quoted);
  require(back.has_value(), "quote writes a well-formed quoted string");
  require(*back == input, "the quoted string reads back to the input");
  checkDuration(input);
  return 0;
}
