// One kubeconfig file as the Kubernetes client reads it: YAML whose plain
// scalars take the older boolean words (yes/no, on/off, y/n), and every field
// the client knows checked for its type, so that a mistyped value refuses
// the file instead of being dropped.
#pragma once

#include <string_view>

#include "lib/base/error.h"
#include "lib/json/json.h"

namespace kube {

// The first document of the text; null for an empty file.
base::Result<json::Value> DecodeKubeconfig(std::string_view text);

// Refuses a document that is not a kubeconfig the client takes: a field of the
// wrong type (the error names its path, as "users[0].user.as", and the type
// wanted, never its value), an apiVersion other than v1 or a kind other than
// Config when given, or two clusters, users or contexts of one name (named
// once, without their entries).
base::Result<void> CheckKubeconfig(const json::Value& doc);

}  // namespace kube
