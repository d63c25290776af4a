// Error values in the manner of Go's errors package: a message, an optional wrapped cause or
// several joined errors, and identity checks (`is`) that see through wrapping and joining.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zel::base {

class [[nodiscard]] Error {
 public:
  // The empty value means success.
  Error() noexcept = default;
  // A leaf error with the given message; each construction is a distinct identity, so a
  // namespace-scope constant made this way serves as a sentinel.
  explicit Error(std::string message);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }
  // Empty for success.
  const std::string& message() const noexcept;
  // The operating-system error number this error carries itself (not its causes), or 0.
  int errnum() const noexcept;

  // "prefix: cause" with the cause kept testable (Go's fmt.Errorf("prefix: %w", cause)).
  static Error wrap(std::string_view prefix, Error cause);
  // A message built by the caller that already contains the cause's text.
  static Error withCause(std::string message, Error cause);
  // The failures among `errors` joined one per line; success when none failed, and the one
  // failure itself when only one failed.
  static Error join(std::vector<Error> errors);
  // An operating-system failure "op path: reason" carrying errno `errnum`.
  static Error system(std::string_view op, std::string_view path, int errnum);
  // A failure carrying errno `errnum`; the message defaults to the reason text.
  static Error fromErrno(int errnum, std::string message = {});

  // The direct causes: one for a wrapped error, several for a joined one.
  const std::vector<Error>& causes() const noexcept;

  friend bool is(const Error& err, const Error& target) noexcept;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) noexcept : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// Whether `target` is `err` or one of its causes at any depth. Errors carrying an errno match
// any error carrying the same errno (so a missing file stays recognisable as errNotExist).
[[nodiscard]] bool is(const Error& err, const Error& target) noexcept;

// "file does not exist": matches any error that carries ENOENT.
extern const Error errNotExist;

// The reason text of an errno in Go's style ("no such file or directory").
std::string errnoText(int errnum);

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace zel::base
