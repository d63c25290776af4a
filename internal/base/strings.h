// Text helpers with the Unicode rules the system's comparisons rely on.
#pragma once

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

}  // namespace zel::base
