#include "internal/base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zel::base {
namespace {

TEST(StringsTest, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trimSpace("\u00a0\u2003x\u3000"), "x");
  EXPECT_EQ(trimSpace("\u00e9"), "\u00e9");  // é shares no bytes with white space
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_THAT(splitFields("  Intel(R)\u00a0 Core(TM)\ti3-N305 "),
              ::testing::ElementsAre("Intel(R)", "Core(TM)", "i3-N305"));
  EXPECT_THAT(splitFields(" \t "), ::testing::IsEmpty());
}

TEST(StringsTest, ToLowerFollowsUnicode) {
  EXPECT_EQ(toLower("Intel(R) Core(TM) i3-N305"), "intel(r) core(tm) i3-n305");
  EXPECT_EQ(toLower("ÄÖÜ ΣΑ Ж"), "äöü σα ж");
  // Lower-casing passes an invalid byte through unchanged, whereas decodeRunes replaces it.
  EXPECT_EQ(toLower("bad\xff byte"), "bad\xff byte");
}

TEST(StringsTest, ToLowerKeepsOverlongFormsAsBytes) {
  // Read leniently, each would turn into an ASCII letter or a space the model never had.
  for (std::string_view overlong : {"\xc1\x81", "\xe0\x81\x81", "\xf0\x80\x81\x81", "\xc0\x8b"}) {
    EXPECT_EQ(toLower(overlong), overlong);
  }
  EXPECT_EQ(toLower("I3\xc0\xa0N305"), "i3\xc0\xa0n305");
}

TEST(StringsTest, DecodesRunesAndReplacesInvalidBytes) {
  EXPECT_EQ(decodeRunes("aé脚😀"), U"aé脚😀");
  // The last two bytes begin a three-byte character that is cut short. Each bad byte gets its own
  // U+FFFD, three in all.
  EXPECT_EQ(decodeRunes("x\xff\xe8\x84"), U"x\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(decodeRunes(""), U"");
}

}  // namespace
}  // namespace zel::base
