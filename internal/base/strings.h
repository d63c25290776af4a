// Text helpers with the Unicode rules the system's comparisons rely on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel::base {

// Without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trimSpace(std::string_view s);
// The pieces between runs of Unicode white space; none for blank text.
[[nodiscard]] std::vector<std::string_view> splitFields(std::string_view s);
// The code points of UTF-8 text; each invalid byte counts as one U+FFFD.
[[nodiscard]] std::u32string decodeRunes(std::string_view s);
// Unicode simple lower-casing of UTF-8 text; invalid bytes are kept as they are.
[[nodiscard]] std::string toLower(std::string_view s);

// One UTF-8 sequence as Go's utf8.DecodeRune reads it: shortest form, no surrogates, at most
// U+10FFFF. An invalid byte reads as `value` -1 of `size` 1.
struct UTF8Rune {
  int32_t value;
  size_t size;
};
[[nodiscard]] UTF8Rune decodeUTF8(std::string_view s);
// Every byte that is not part of well-formed UTF-8 replaced by U+FFFD, as Go reads such text.
void repairUTF8(std::string& s);

}  // namespace zel::base
