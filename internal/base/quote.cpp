#include "internal/base/quote.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace zel::base {

namespace {

constexpr std::string_view kLowerHex = "0123456789abcdef";

struct RuneRange {
  char32_t first;
  char32_t last;
};

// Non-printable code points above ASCII, sorted (see the approximation described in quote.h).
constexpr std::array<RuneRange, 24> kNonPrintable{{
    {0x007F, 0x00A0},    // DEL, C1 controls, no-break space
    {0x00AD, 0x00AD},    // soft hyphen
    {0x0600, 0x0605},    // Arabic number signs
    {0x061C, 0x061C},    // Arabic letter mark
    {0x06DD, 0x06DD},    // Arabic end of ayah
    {0x070F, 0x070F},    // Syriac abbreviation mark
    {0x0890, 0x0891},    // Arabic pound and piastre marks above
    {0x08E2, 0x08E2},    // Arabic disputed end of ayah
    {0x1680, 0x1680},    // Ogham space mark
    {0x180E, 0x180E},    // Mongolian vowel separator
    {0x2000, 0x200F},    // spaces, zero-width characters, direction marks
    {0x2028, 0x202F},    // line/paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x206F},    // medium space, invisible operators, isolates
    {0x3000, 0x3000},    // ideographic space
    {0xD800, 0xF8FF},    // surrogates, private use
    {0xFDD0, 0xFDEF},    // noncharacters
    {0xFEFF, 0xFEFF},    // byte order mark
    {0xFFF9, 0xFFFB},    // interlinear annotation controls
    {0x110BD, 0x110BD},  // Kaithi number sign
    {0x110CD, 0x110CD},  // Kaithi number sign above
    {0x13430, 0x1343F},  // Egyptian hieroglyph format controls
    {0x1BCA0, 0x1BCA3},  // shorthand format controls
    {0x1D173, 0x1D17A},  // musical symbol format controls
    {0x323B0, 0xE00FF},  // unassigned planes, tags
}};
// Everything from here on is unassigned or private use.
constexpr char32_t kFirstUnprintableTail = 0xE01F0;

bool isPrint(char32_t r) {
  if (r < 0x7F) {
    return r >= 0x20;
  }
  if (r >= kFirstUnprintableTail || (r & 0xFFFE) == 0xFFFE) {
    return false;
  }
  auto it =
      std::upper_bound(kNonPrintable.begin(), kNonPrintable.end(), r,
                       [](char32_t rune, const RuneRange& range) { return rune < range.first; });
  return it == kNonPrintable.begin() || std::prev(it)->last < r;
}

// Decodes one UTF-8 sequence at the start of `s` (non-empty). Returns the rune and its length,
// or length 0 for an invalid or truncated sequence, overlong forms and surrogates included.
std::pair<char32_t, size_t> decodeRune(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  size_t size = 0;
  char32_t rune = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    low = b0 == 0xE0 ? 0xA0 : 0x80;
    high = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    low = b0 == 0xF0 ? 0x90 : 0x80;
    high = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {0, 0};
  }
  if (s.size() < size || byte(1) < low || byte(1) > high) {
    return {0, 0};
  }
  for (size_t i = 1; i < size; ++i) {
    if (i > 1 && (byte(i) < 0x80 || byte(i) > 0xBF)) {
      return {0, 0};
    }
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return {rune, size};
}

void appendHex(std::string& out, std::string_view prefix, uint32_t value, int digits) {
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(value >> shift) & 0xF];
  }
}

// Appends `s` with backslash escapes: for a backslash, for a double quote when `quoted`, for
// the code points `mustEscape` selects (the C escapes \a \b \f \n \r \t \v, else \xNN below
// 0x80, \uNNNN or \UNNNNNNNN), and for each byte of invalid UTF-8 (\xNN).
void appendEscaped(std::string& out, std::string_view s, bool quoted,
                   bool (*mustEscape)(char32_t)) {
  while (!s.empty()) {
    const auto [rune, size] = decodeRune(s);
    if (size == 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    if (rune == '\\' || (quoted && rune == '"')) {
      out += '\\';
      out += static_cast<char>(rune);
    } else if (!mustEscape(rune)) {
      out += s.substr(0, size);
    } else {
      switch (rune) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (rune < 0x80) {
            appendHex(out, "\\x", rune, 2);
          } else if (rune < 0x10000) {
            appendHex(out, "\\u", rune, 4);
          } else {
            appendHex(out, "\\U", rune, 8);
          }
      }
    }
    s.remove_prefix(size);
  }
}

// Controls (C0, DEL, C1) and the Unicode line and paragraph separators: what a terminal acts on
// or a reader may take for the end of a line.
bool breaksLine(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  appendEscaped(out, s, true, [](char32_t r) { return !isPrint(r); });
  out += '"';
  return out;
}

std::string escapeLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false, breaksLine);
  return out;
}

namespace {

// The digits of `value` / 10^precision after the point, trailing zeros dropped ("" when none).
std::string fraction(uint64_t value, int precision) {
  std::string digits;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    value /= 10;
    significant = significant || digit != '0';
    if (significant) {
      digits.insert(digits.begin(), digit);
    }
  }
  return digits.empty() ? digits : "." + digits;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const int64_t count = d.count();
  // Unsigned negation keeps the most negative span representable.
  const uint64_t magnitude =
      count < 0 ? 0 - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);
  std::string out = count < 0 ? "-" : "";
  constexpr uint64_t kSecond = 1'000'000'000;
  if (magnitude == 0) {
    return "0s";
  }
  if (magnitude < kSecond) {
    struct Unit {
      uint64_t size;
      int precision;
      std::string_view name;
    };
    const Unit unit = magnitude < 1'000       ? Unit{1, 0, "ns"}
                      : magnitude < 1'000'000 ? Unit{1'000, 3, "µs"}
                                              : Unit{1'000'000, 6, "ms"};
    out += std::to_string(magnitude / unit.size);
    out += fraction(magnitude % unit.size, unit.precision);
    out += unit.name;
    return out;
  }
  const uint64_t seconds = magnitude / kSecond;
  const uint64_t minutes = seconds / 60;
  const uint64_t hours = minutes / 60;
  if (hours > 0) {
    out += std::to_string(hours) + "h";
  }
  if (minutes > 0) {
    out += std::to_string(minutes % 60) + "m";
  }
  out += std::to_string(seconds % 60);
  out += fraction(magnitude % kSecond, 9);
  out += 's';
  return out;
}

}  // namespace zel::base
