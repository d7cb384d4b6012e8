/*
 * Builds and inspects Error chains: a wrapper holds its cause through a shared_ptr, and IsKind and
 * Is walk from an error through every cause. A sentinel gets a fresh identity allocation, so
 * matching compares addresses, not messages.
 */
#include "lib/base/error.h"

#include <cstring>

namespace base {

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message_;
  return Wrapped(std::move(msg), cause);
}

Error Error::Wrapped(std::string message, const Error& cause) {
  // The wrapper's own kind is kUnknown; IsKind still finds the cause's kind further down the
  // chain.
  Error e(std::move(message), ErrorKind::kUnknown);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::Sentinel(std::string message, ErrorKind kind) {
  Error e(std::move(message), kind);
  // Only the address is compared; the stored 0 plays no part.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

bool Error::IsKind(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::Is(const Error& sentinel) const {
  // Without this, a plain error's null identity would equal another null and match.
  if (!sentinel.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == sentinel.identity_) return true;
  }
  return false;
}

Error JoinErrors(const std::string& separator, const std::vector<std::string>& problems) {
  std::string msg;
  for (size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) msg += separator;
    msg += problems[i];
  }
  return Error(std::move(msg));
}

Error ErrnoError(std::string_view context, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kUnknown;
  std::string msg(context);
  if (!msg.empty()) msg += ": ";
  // System error texts are glibc's with the first letter lower-cased ("no
  // such file or directory"), the form of every message users see.
  std::string text = std::strerror(err);
  // Only a capital followed by a non-capital is lowered, so text starting with an acronym keeps
  // it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  msg += text;
  return Error(std::move(msg), kind);
}

}  // namespace base
