// Reading the API server's answers: one object of the kind asked for, or a
// list taken item by item, so that a large list never stands in memory as a
// whole tree (a tree takes some ten times the bytes of its text).
#pragma once

#include <functional>
#include <string_view>

#include "lib/base/error.h"
#include "lib/json/json.h"

namespace kube {

// The object, which must say it is of `kind`. Errors read "decoding the
// server's answer: ...".
base::Result<json::Value> DecodeObject(std::string_view body, std::string_view kind);

// Hands each item of a list of `kind` ("PodList") to `each`, in order, the
// whole text checked first; each item is parsed only when its turn comes.
// An `each` error ends the reading and is returned unchanged.
base::Result<void> DecodeList(std::string_view body, std::string_view kind,
                              const std::function<base::Result<void>(json::Value item)>& each);

}  // namespace kube
