/*
 * Turns an API server's failed answer into an error. A JSON body whose kind is Status gives the
 * message, and its reason picks the error kind. Any other body gets a generic text for the HTTP
 * status, with the body itself appended when it is short and readable.
 */
#include "lib/kube/status.h"

#include "lib/base/strings.h"
#include "lib/base/utf8.h"
#include "lib/http/status.h"
#include "lib/json/json.h"
#include "lib/kube/objects.h"

namespace kube {
namespace {

// Only these three reason names are checked. Any other reason, or an empty one, falls back to
// whatever kind http::KindOfStatus gives the HTTP code.
base::ErrorKind KindOfReason(std::string_view reason, int code) {
  if (reason == "NotFound") return base::ErrorKind::kNotFound;
  if (reason == "Forbidden") return base::ErrorKind::kForbidden;
  if (reason == "Unauthorized") return base::ErrorKind::kUnauthorized;
  return http::KindOfStatus(code);
}

std::string GenericMessage(int code) {
  switch (code) {
    case 400: return "the server rejected our request for an unknown reason";
    case 401: return "the server has asked for the client to provide credentials";
    case 403: return "the server does not allow access to the requested resource";
    case 404: return "the server could not find the requested resource";
    case 409: return "the server reported a conflict";
    case 429: return "the server has received too many requests and has asked us to try again later";
    case 503: return "the server is currently unable to handle the request";
    default:
      return "an error on the server has prevented the request from succeeding (status " + std::to_string(code) + ")";
  }
}

}  // namespace

base::Error StatusError(int code, std::string_view body) {
  auto v = json::Parse(body);
  if (v && v->IsObject() && LookupString(*v, {"kind"}) == "Status") {
    std::string reason = LookupString(*v, {"reason"});
    std::string message = LookupString(*v, {"message"});
    // A Status object with an empty or absent message still gets a readable text, chosen by the
    // HTTP code.
    if (message.empty()) message = GenericMessage(code);
    return base::Error(message, KindOfReason(reason, code));
  }
  std::string msg = GenericMessage(code);
  std::string_view text = base::TrimSpace(body);
  // The body is appended only when it is non-empty after trimming, under 512 bytes and valid
  // UTF-8. A large HTML page or binary answer therefore never floods the message.
  if (!text.empty() && text.size() < 512 && base::IsValidUTF8(text)) msg += ": " + std::string(text);
  return base::Error(msg, KindOfReason("", code));
}

}  // namespace kube
