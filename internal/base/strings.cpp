/*
 * Splits, trims, lower-cases and repairs UTF-8 text while working directly on its bytes. Trimming
 * and splitting compare against a fixed table of encoded spaces and return views into the caller's
 * buffer, so that buffer must outlive the results. The other functions walk the text through one
 * strict decoder, which reports a length of at least one even for a bad byte, so their loops
 * always advance. They differ in how they treat such a byte: lower-casing copies it, while rune
 * decoding and repair put U+FFFD in its place.
 */
#include "internal/base/strings.h"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstdint>
#include <utility>

namespace zel::base {
namespace {

// Unicode white space as Go's unicode.IsSpace sees it, in UTF-8.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

// Length of the white space that starts `s`, or 0.
size_t spacePrefix(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) {
      return sp.size();
    }
  }
  return 0;
}

// A match starts at a lead byte, so the tail of a longer well-formed character is never taken for
// a space.
size_t spaceSuffix(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.ends_with(sp)) {
      return sp.size();
    }
  }
  return 0;
}

void encodeRune(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 gives 0xC3 from its top bits and 0xA9 from its low six.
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

// The C.UTF-8 locale knows Unicode's case tables; it is read-only once made.
locale_t unicodeLocale() {
  // The first call fixes the result for the whole process, a null from a failed newlocale
  // included; toLower then leaves non-ASCII characters unchanged.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return loc;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spacePrefix(s)) {
    s.remove_prefix(n);
  }
  while (size_t n = spaceSuffix(s)) {
    s.remove_suffix(n);
  }
  return s;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  // npos means that no field is open, so adjacent spaces add no empty pieces.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    size_t n = spacePrefix(s.substr(i));
    if (n > 0) {
      if (start != std::string_view::npos) {
        fields.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
      i += n;
      continue;
    }
    if (start == std::string_view::npos) {
      start = i;
    }
    ++i;
  }
  if (start != std::string_view::npos) {
    fields.push_back(s.substr(start));
  }
  return fields;
}

std::u32string decodeRunes(std::string_view s) {
  std::u32string runes;
  while (!s.empty()) {
    const UTF8Rune r = decodeUTF8(s);
    runes += r.value < 0 ? U'\uFFFD' : static_cast<char32_t>(r.value);
    s.remove_prefix(r.size);
  }
  return runes;
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicodeLocale();
  while (!s.empty()) {
    // Strict decoding: an overlong form of a letter or a space must stay the bytes it was.
    const UTF8Rune r = decodeUTF8(s);
    if (r.value < 0) {
      out += s.front();
    } else if (r.value < 0x80) {
      out += (r.value >= 'A' && r.value <= 'Z') ? static_cast<char>(r.value - 'A' + 'a')
                                                : static_cast<char>(r.value);
    } else if (loc != nullptr) {
      // The lower-case form may need a different number of bytes, so the reserved size is only an
      // estimate.
      encodeRune(static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.value), loc)), out);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  return out;
}

UTF8Rune decodeUTF8(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto continues = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    return i < s.size() && byte(i) >= low && byte(i) <= high;
  };
  // The first byte is read unchecked, so `s` must not be empty; callers test for that first.
  const unsigned lead = byte(0);
  if (lead < 0x80) {
    return {static_cast<int32_t>(lead), 1};
  }
  // Leads 0xC0 and 0xC1 could only encode ASCII in overlong form.
  if (lead >= 0xC2 && lead <= 0xDF && continues(1)) {
    return {static_cast<int32_t>(((lead & 0x1F) << 6) | (byte(1) & 0x3F)), 2};
  }
  // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would be a
  // surrogate.
  if (lead >= 0xE0 && lead <= 0xEF &&
      continues(1, lead == 0xE0 ? 0xA0 : 0x80, lead == 0xED ? 0x9F : 0xBF) && continues(2)) {
    return {
        static_cast<int32_t>(((lead & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F)),
        3};
  }
  // The second byte's bounds keep the value between U+10000 and U+10FFFF.
  if (lead >= 0xF0 && lead <= 0xF4 &&
      continues(1, lead == 0xF0 ? 0x90 : 0x80, lead == 0xF4 ? 0x8F : 0xBF) && continues(2) &&
      continues(3)) {
    return {static_cast<int32_t>(((lead & 0x07) << 18) | ((byte(1) & 0x3F) << 12) |
                                 ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F)),
            4};
  }
  // Consuming one byte lets decoding resume at the next: a truncated 0xE2 0x82 counts as two
  // invalid bytes.
  return {-1, 1};
}

void repairUTF8(std::string& s) {
  // Measures the well-formed prefix first, so valid text returns without a copy.
  size_t valid = 0;
  for (UTF8Rune r{};
       valid < s.size() && (r = decodeUTF8(std::string_view(s).substr(valid))).value >= 0;
       valid += r.size) {
  }
  if (valid == s.size()) {
    return;
  }
  std::string repaired = s.substr(0, valid);
  for (size_t i = valid; i < s.size();) {
    const UTF8Rune r = decodeUTF8(std::string_view(s).substr(i));
    if (r.value < 0) {
      // Each bad byte grows to three.
      repaired += "\xEF\xBF\xBD";
    } else {
      repaired.append(s, i, r.size);
    }
    i += r.size;
  }
  s = std::move(repaired);
}

}  // namespace zel::base
