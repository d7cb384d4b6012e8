// Typed Kubernetes objects as thin wrappers over their JSON form, and the
// conversion of a generic document into one: fields the real type lacks are
// dropped, values of the wrong type refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/json.h"

namespace kube {

struct TypeSchema;  // the field table of one kind (objects.cpp)

struct ResourceInfo {
  std::string_view group;  // "" for the core group
  std::string_view version;
  std::string_view resource;  // plural, as in the URL
  std::string_view kind;
  bool namespaced;
  const TypeSchema* schema;
};

// A member lookup that walks a path of object keys; null when any step is
// missing or not an object.
const json::Value* Lookup(const json::Value& v, std::initializer_list<std::string_view> path);
std::string LookupString(const json::Value& v, std::initializer_list<std::string_view> path);
// The object at the path, created (replacing non-objects) as needed.
json::Object& Ensure(json::Value& v, std::initializer_list<std::string_view> path);

class Object {
 public:
  Object() : v_(json::Object{}) {}
  explicit Object(json::Value v) : v_(std::move(v)) {}

  const json::Value& Json() const { return v_; }
  json::Value& Json() { return v_; }

  std::string Name() const { return LookupString(v_, {"metadata", "name"}); }
  std::string Namespace() const { return LookupString(v_, {"metadata", "namespace"}); }
  std::string ResourceVersion() const { return LookupString(v_, {"metadata", "resourceVersion"}); }
  std::string DeletionTimestamp() const { return LookupString(v_, {"metadata", "deletionTimestamp"}); }
  // A label or annotation, or empty.
  std::string Label(std::string_view key) const { return LookupString(v_, {"metadata", "labels", key}); }
  std::string Annotation(std::string_view key) const { return LookupString(v_, {"metadata", "annotations", key}); }

  void SetName(std::string name);
  void SetNamespace(std::string ns);
  void SetResourceVersion(std::string rv);
  void SetLabel(std::string key, std::string value);

 protected:
  json::Value v_;
};

class Namespace : public Object {
 public:
  using Object::Object;
  static const ResourceInfo& Info();
};

class ConfigMap : public Object {
 public:
  using Object::Object;
  static const ResourceInfo& Info();
  // A data entry, or none when the key is absent.
  std::optional<std::string> Data(std::string_view key) const;
  void SetData(std::string key, std::string value);
};

class ServiceAccount : public Object {
 public:
  using Object::Object;
  static const ResourceInfo& Info();
};

class Role : public Object {
 public:
  using Object::Object;
  static const ResourceInfo& Info();
};

class RoleBinding : public Object {
 public:
  using Object::Object;
  static const ResourceInfo& Info();
};

class Pod : public Object {
 public:
  using Object::Object;
  static const ResourceInfo& Info();
  std::string Phase() const { return LookupString(v_, {"status", "phase"}); }
};

class Deployment : public Object {
 public:
  using Object::Object;
  static const ResourceInfo& Info();
};

class Secret : public Object {
 public:
  using Object::Object;
  static const ResourceInfo& Info();
  // A data entry's bytes (base64-decoded), or none when the key is absent.
  base::Result<std::optional<std::string>> Data(std::string_view key) const;
};

// Refuses a name or namespace that would change the URL it goes into: empty,
// "." or "..", or holding "/" or "%".
base::Result<void> CheckPathSegment(std::string_view what, std::string_view value);

// Converts a decoded document into the JSON form of `info`'s type. Failures
// read "error unmarshaling JSON: ..." and name the offending field.
base::Result<json::Value> ConvertToType(const json::Value& doc, const ResourceInfo& info);

// Reads a YAML or JSON text into the type ("error converting YAML to JSON: ..."
// when the text is not a document, else as ConvertToType).
base::Result<json::Value> DecodeToType(std::string_view text, const ResourceInfo& info);

template <class T>
base::Result<T> Decode(std::string_view text) {
  auto v = DecodeToType(text, T::Info());
  if (!v) return std::unexpected(v.error());
  return T(std::move(*v));
}

}  // namespace kube
