// gtest matchers for Error and Result, so that a test says what it expects: IsOk() for
// success, HasMessage(...) for a failure's text, Is(sentinel) for its identity.
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "internal/base/error.h"

namespace zel::testing {

namespace detail {

inline base::Error errorOf(const base::Error& err) {
  return err;
}
template <class T>
base::Error errorOf(const base::Result<T>& result) {
  return result ? base::Error() : result.error();
}

}  // namespace detail

// Success: an empty Error, or a Result holding a value.
MATCHER(IsOk, "succeeds") {
  const base::Error err = detail::errorOf(arg);
  if (err) {
    *result_listener << "failed with \"" << err.message() << "\"";
    return false;
  }
  return true;
}

// A failure whose message matches `m` (a string for equality, or any string matcher).
MATCHER_P(HasMessage, m,
          "fails with a message that " + ::testing::DescribeMatcher<std::string>(m)) {
  const base::Error err = detail::errorOf(arg);
  if (!err) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << err.message() << "\"";
  return ::testing::Matcher<std::string>(m).Matches(err.message());
}

// A failure that is `sentinel` or wraps it at any depth.
MATCHER_P(Is, sentinel, "fails as \"" + sentinel.message() + "\"") {
  const base::Error err = detail::errorOf(arg);
  if (!err) {
    *result_listener << "succeeded";
    return false;
  }
  *result_listener << "failed with \"" << err.message() << "\"";
  return base::is(err, sentinel);
}

}  // namespace zel::testing
