/*
 * Builds error values as handles to immutable, reference-counted nodes, where a null handle means
 * success. Copying an Error shares its node, which lets is() recognise a sentinel by pointer,
 * while the factories put earlier errors into a new node's causes so the search can descend to
 * them. An errno stays on the node that was built with it and is not copied up to wrappers.
 */
#include "internal/base/error.h"

#include <cerrno>
#include <cstring>

namespace zel::base {

struct Error::Node {
  std::string message;
  std::vector<Error> causes;
  int errnum = 0;
};

namespace {
// Accessors return references, so a success value, having no node, needs these long-lived empties
// to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const Error errNotExist = Error::fromErrno(ENOENT, "file does not exist");

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, 0})) {}

const std::string& Error::message() const noexcept {
  return node_ ? node_->message : kEmpty;
}

int Error::errnum() const noexcept {
  return node_ ? node_->errnum : 0;
}

const std::vector<Error>& Error::causes() const noexcept {
  return node_ ? node_->causes : kNoCauses;
}

Error Error::wrap(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  // The cause is moved only after its text has been copied into the message.
  return withCause(std::move(message), std::move(cause));
}

Error Error::withCause(std::string message, Error cause) {
  std::vector<Error> causes;
  if (cause) {
    causes.push_back(std::move(cause));
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(causes), 0}));
}

Error Error::join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return e.ok(); });
  if (errors.empty()) {
    return Error();
  }
  if (errors.size() == 1) {
    // A lone failure is returned as is, keeping its own errno and identity.
    return std::move(errors.front());
  }
  std::string message;
  for (const Error& e : errors) {
    if (!message.empty()) {
      message += '\n';
    }
    message += e.message();
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(errors), 0}));
}

Error Error::system(std::string_view op, std::string_view path, int errnum) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += errnoText(errnum);
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, errnum}));
}

Error Error::fromErrno(int errnum, std::string message) {
  if (message.empty()) {
    message = errnoText(errnum);
  }
  return Error(std::make_shared<const Node>(Node{std::move(message), {}, errnum}));
}

bool is(const Error& err, const Error& target) noexcept {
  if (!err || !target) {
    return !err && !target;
  }
  if (err.node_ == target.node_) {
    return true;
  }
  // Zero means no errno; without this test two unrelated plain errors would match each other.
  if (target.errnum() != 0 && err.errnum() == target.errnum()) {
    return true;
  }
  for (const Error& cause : err.causes()) {
    if (is(cause, target)) {
      return true;
    }
  }
  return false;
}

std::string errnoText(int errnum) {
  if (errnum == ENOENT) {
    return "no such file or directory";
  }
  std::string text = std::strerror(errnum);
  // Only a capital not followed by another is lowered: "Permission denied" becomes "permission
  // denied", while a leading acronym is kept.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace zel::base
