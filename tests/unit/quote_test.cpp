#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace zel::base {
namespace {

struct QuoteCase {
  std::string input;
  std::string quoted;
};

TEST(QuoteTest, EscapesLikeGoPercentQ) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"smartctl", R"("smartctl")"},
      {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m\x7f", R"("\x1b[0m\x7f")"},
      // Printable Unicode stays as it is, U+FFFD included.
      {"长按 9 秒 café ✓ 😀 \xef\xbf\xbd", "\"长按 9 秒 café ✓ 😀 \xef\xbf\xbd\""},
      // C1 control, no-break space, soft hyphen, line separator, byte order mark.
      {"\xc2\x85|\xc2\xa0|\xc2\xad|\xe2\x80\xa8|\xef\xbb\xbf",
       R"("\u0085|\u00a0|\u00ad|\u2028|\ufeff")"},
      // Ideographic space, private use, noncharacter, tag, supplementary private use.
      {"\xe3\x80\x80|\xee\x80\x80|\xef\xbf\xbe|\xf3\xa0\x80\x81|\xf3\xb0\x80\x80",
       R"("\u3000|\ue000|\ufffe|\U000e0001|\U000f0000")"},
      // Variation selector in plane 14 is a mark, hence printable.
      {"\xf3\xa0\x84\x80", "\"\xf3\xa0\x84\x80\""},
      // Invalid UTF-8: stray, truncated, overlong, surrogate and out-of-range sequences go byte
      // by byte.
      {"a\xff", R"("a\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"\xe4\xb8x", R"("\xe4\xb8x")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.input), c.quoted) << "input bytes: " << c.quoted;
  }
}

struct EscapeCase {
  std::string input;
  std::string escaped;
};

TEST(EscapeLineTest, KeepsOutsideTextOnOneLineAndAwayFromTheTerminal) {
  const EscapeCase cases[] = {
      {"", ""},
      {"backup done", "backup done"},
      // Quotes and all other Unicode stay, ideographic and no-break spaces included.
      {R"(say "hi")", R"(say "hi")"},
      {"长按 9 秒\xe3\x80\x80完成 café\xc2\xa0✓ 😀", "长按 9 秒\xe3\x80\x80完成 café\xc2\xa0✓ 😀"},
      // A forged line stays part of this one.
      {"ok\n2026/01/01 00:00:00 started version=9.9.9\n",
       R"(ok\n2026/01/01 00:00:00 started version=9.9.9\n)"},
      {"a\r\n\tb\a\b\f\v", R"(a\r\n\tb\a\b\f\v)"},
      // A backslash is escaped too, so that text cannot pass for one of the escapes.
      {R"(C:\n \x1b)", R"(C:\\n \\x1b)"},
      {"\x1b[31mred\x1b[0m", R"(\x1b[31mred\x1b[0m)"},
      {std::string("nul\0\x7f", 5), R"(nul\x00\x7f)"},
      // C1 controls (next line, control sequence introducer) and the line and paragraph
      // separators.
      {"\xc2\x85|\xc2\x9b|\xe2\x80\xa8|\xe2\x80\xa9", R"(\u0085|\u009b|\u2028|\u2029)"},
      // Invalid UTF-8 byte by byte, a lone 8-bit control sequence introducer included.
      {"\x9b"
       "31m|\xff|\xe4\xb8|\xc0\xaf|\xed\xa0\x80",
       R"(\x9b31m|\xff|\xe4\xb8|\xc0\xaf|\xed\xa0\x80)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeLine(c.input), c.escaped) << "expected: " << c.escaped;
  }
}

struct DurationCase {
  int64_t nanos;
  std::string text;
};

TEST(FormatDurationTest, WritesGoDurationText) {
  constexpr int64_t ms = 1'000'000;
  constexpr int64_t s = 1000 * ms;
  constexpr int64_t minute = 60 * s;
  constexpr int64_t hour = 60 * minute;
  const DurationCase cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {12, "12ns"},
      {1'100, "1.1µs"},
      {250'000, "250µs"},
      {1'500'000, "1.5ms"},
      {999'999'999, "999.999999ms"},
      {s, "1s"},
      {3'200 * ms, "3.2s"},
      {30 * s, "30s"},
      {64'500 * ms, "1m4.5s"},
      {4 * minute, "4m0s"},
      {8 * minute + 1, "8m0.000000001s"},
      {3600 * s, "1h0m0s"},
      {2 * hour, "2h0m0s"},
      {3600 * s + 2 * s, "1h0m2s"},
      {(5 * 3600 + 6 * 60 + 7) * s + ms, "5h6m7.001s"},
      {-1'500 * ms, "-1.5s"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(std::chrono::nanoseconds(c.nanos)), c.text) << c.nanos << "ns";
  }
}

}  // namespace
}  // namespace zel::base
