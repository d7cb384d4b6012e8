// Errors as values: a message, an optional wrapped cause and a kind, so callers
// can ask "is this a not-found?" through a whole chain of added context.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// Only the kinds some caller asks about: the rest of the errors are told
// apart by their messages, never by a kind.
enum class ErrorKind {
  kUnknown,
  kNotFound,      // the peer has no such object (HTTP 404, a Kubernetes NotFound)
  kForbidden,     // HTTP 403, a Kubernetes Forbidden
  kUnauthorized,  // HTTP 401, a Kubernetes Unauthorized
  kDeadlineExceeded,
  // What the operating system says of a file: set from errno only, so that a
  // missing file or program is never taken for a peer's "not found".
  kNotExist,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kUnknown)
      : message_(std::move(message)), kind_(kind) {}

  // "context: cause", with the cause kept in the chain.
  static Error Wrap(const Error& cause, std::string_view context);
  // A whole message that mentions the cause somewhere; the cause stays in the
  // chain for Is/IsKind checks.
  static Error Wrapped(std::string message, const Error& cause);

  // A unique error value that callers can test for with Is(): copies are the
  // same sentinel, another error of the same message is not.
  static Error Sentinel(std::string message, ErrorKind kind = ErrorKind::kUnknown);

  const std::string& Message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }

  // Whether this error or any wrapped cause has the given kind.
  bool IsKind(ErrorKind kind) const;
  // Whether this error or any wrapped cause is (a copy of) the sentinel.
  bool Is(const Error& sentinel) const;

  Error& SetKind(ErrorKind kind) {
    kind_ = kind;
    return *this;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kUnknown;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;  // set on sentinels only
};

// A value or an error. [[nodiscard]], so that a dropped error is a build
// failure rather than a silent success; everything else is std::expected's.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // What the monadic operations and other expected-returning code give back.
  Result(Base other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kUnknown) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> FailWrap(const Error& cause, std::string_view context) {
  return std::unexpected<Error>(Error::Wrap(cause, context));
}

inline bool IsNotFound(const Error& e) { return e.IsKind(ErrorKind::kNotFound); }
inline bool IsForbidden(const Error& e) { return e.IsKind(ErrorKind::kForbidden); }
inline bool IsDeadlineExceeded(const Error& e) { return e.IsKind(ErrorKind::kDeadlineExceeded); }
inline bool IsNotExist(const Error& e) { return e.IsKind(ErrorKind::kNotExist); }

// "a; b; c" of several independent problems found by one check.
Error JoinErrors(const std::string& separator, const std::vector<std::string>& problems);

// An error from errno, "context: strerror" ("strerror" alone without a
// context), of the kind kNotExist for ENOENT.
Error ErrnoError(std::string_view context, int err);

}  // namespace base
