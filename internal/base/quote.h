// Text forms shared by messages and logs: quoted strings and time spans, both written exactly
// as the system's message formats (%q and time spans) expect, and outside text made safe for a
// log line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zel::base {

// `s` in double quotes with backslash escapes: \" and \\, the C escapes \a \b \f \n \r \t \v,
// other control bytes as \xNN, other non-printable characters as \uNNNN or \UNNNNNNNN, and each
// byte of invalid UTF-8 as \xNN. Printable Unicode is kept as it is.
//
// "Printable" follows the Unicode categories letters, marks, numbers, punctuation and symbols
// plus the ASCII space. Without the full Unicode tables this is approximated: everything is
// printable except controls (C0, DEL, C1), non-ASCII spaces and line/paragraph separators,
// the format characters (soft hyphen, bidirectional controls, zero-width characters, the byte
// order mark, tags...), private-use characters, noncharacters and the planes that hold no
// assigned characters. Unassigned code points inside the other planes count as printable.
[[nodiscard]] std::string quote(std::string_view s);

// `s` escaped so that it stays on one line and cannot steer a terminal: a backslash as \\, the C
// escapes \a \b \f \n \r \t \v, other C0 controls and DEL as \xNN, C1 controls and the line and
// paragraph separators U+2028 and U+2029 as \uNNNN, and each byte of invalid UTF-8 as \xNN.
// Everything else, quotes and all other Unicode included, is kept as it is.
[[nodiscard]] std::string escapeLine(std::string_view s);

// A time span as "1h2m3.5s", "4m0s", "30s", "1.5ms", "250µs", "12ns" or "0s": from the hour
// down to the second for a second or more, otherwise the one largest unit below a second;
// fractions carry only the digits needed, and a negative span starts with "-".
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace zel::base
