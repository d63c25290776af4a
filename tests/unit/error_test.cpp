/*
 * Checks what an Error promises: an empty one means success, wrapping puts context before the
 * cause's text, and joining lists failures one per line. Each test looks at the message, the cause
 * chain or both, because is() has to find a cause through wrap, join and withCause alike.
 * kSentinel is compared by identity, so an error built from the same text does not match it.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zel::base {
namespace {

const Error kSentinel("original state CPU model does not match current CPU");

TEST(ErrorTest, EmptyMeansSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(Error::join({Error(), Error()}).ok());
}

TEST(ErrorTest, WrapKeepsCauseAndBuildsMessage) {
  Error inner = Error::wrap("parse /x", Error("invalid syntax"));
  Error outer = Error::wrap("set package-0 PL1", inner);
  EXPECT_EQ(outer.message(), "set package-0 PL1: parse /x: invalid syntax");
  EXPECT_TRUE(is(outer, inner));
  EXPECT_FALSE(is(inner, outer));
}

TEST(ErrorTest, SentinelIdentitySeesThroughWrappingAndJoining) {
  Error wrapped = Error::wrap("restore power", kSentinel);
  Error joined = Error::join({Error("fan1: busy"), wrapped});
  EXPECT_EQ(joined.message(), "fan1: busy\nrestore power: " + kSentinel.message());
  EXPECT_TRUE(is(joined, kSentinel));
  // Same text, different identity.
  EXPECT_FALSE(is(joined, Error(kSentinel.message())));
  EXPECT_FALSE(is(Error(), kSentinel));
}

TEST(ErrorTest, JoinDropsSuccessesAndKeepsOrder) {
  Error joined = Error::join({Error("a"), Error(), Error("b"), Error("c")});
  EXPECT_EQ(joined.message(), "a\nb\nc");
  // The empty error is dropped, not stored: four inputs leave three causes, and index 1 is "b".
  ASSERT_EQ(joined.causes().size(), 3u);
  EXPECT_EQ(joined.causes()[1].message(), "b");
}

TEST(ErrorTest, SystemErrorsAreRecognisedByErrno) {
  Error missing = Error::system("open", "/sys/x", ENOENT);
  EXPECT_EQ(missing.message(), "open /sys/x: no such file or directory");
  EXPECT_TRUE(is(Error::wrap("read state", missing), errNotExist));
  EXPECT_FALSE(is(Error::system("open", "/sys/x", EACCES), errNotExist));
  EXPECT_EQ(Error::system("write", "/f", EACCES).message(), "write /f: permission denied");
  // Unlike wrap, withCause shows its own text alone, yet is() still reaches the cause.
  EXPECT_EQ(Error::withCause("custom text", missing).message(), "custom text");
  EXPECT_TRUE(is(Error::withCause("custom text", missing), errNotExist));
}

}  // namespace
}  // namespace zel::base
