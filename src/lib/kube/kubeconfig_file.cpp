/*
 * Turns one kubeconfig text into a JSON value, and checks that value against the fields a
 * kubeconfig may hold. DecodeKubeconfig hands text that starts with '{' to the YAML decoder as is.
 * Any other text has its first YAML document parsed, and that document's root goes through a
 * Converter, which resolves aliases, applies merge keys and limits depth and aliasing.
 * CheckKubeconfig walks the result with a Checker, whose tables list each known key and the type
 * it must have; keys not in a table pass unchecked. Each call builds its own Converter or Checker,
 * so no state carries between calls.
 */
#include "lib/kube/kubeconfig_file.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "lib/base/quote.h"
#include "lib/yaml/convert.h"
#include "lib/yaml/generic.h"
#include "lib/yaml/parser.h"
#include "lib/yaml/scalar.h"

namespace kube {
namespace {

// Nodes are converted once however often aliases name them; the values share
// their contents, so an alias costs no copy. What the aliases spell out is
// still counted, as the Kubernetes client's YAML reader counts it: a document
// it refuses (an anchor inside itself, excessive aliasing, nesting too deep
// once aliases are written out) would make whatever later writes the tree out
// whole, such as an exec plugin's cluster information, run out of memory or
// stack.
class Converter {
 public:
  // An alias is resolved first, so a node reached by any number of routes hits the cache in done_.
  // A hit adds its whole written-out size to both decoded_ and aliased_: a 10-node mapping aliased
  // three times adds 30 to each, and ExcessiveAliasing weighs these against each other. The depth
  // test on a hit adds the cached height, because the shared subtree lands again at this depth.
  base::Result<json::Value> Convert(const yaml::Node* node, int depth, int& height) {
    height = 0;
    const yaml::Node* target = node && node->IsAlias() ? node->Resolved() : node;
    if (!target) return json::Value();
    // A target still being converted means the alias sits inside its own anchor, and following it
    // would never end.
    if (in_progress_.contains(target))
      return Fail(*node, "anchor '" + node->AliasName() + "' value contains itself");
    if (auto it = done_.find(target); it != done_.end()) {
      const Done& d = it->second;
      height = d.height;
      if (depth + height > yaml::kMaxDepth) return Fail(*node, TooDeep());
      decoded_ += d.size;
      aliased_ += d.size;
      if (yaml::ExcessiveAliasing(aliased_, decoded_)) return Fail(*node, "document contains excessive aliasing");
      return d.value;
    }
    if (depth > yaml::kMaxDepth) return Fail(*node, TooDeep());
    // before counts this node itself, so decoded_ - before afterwards is this node plus every node
    // its children spell out, repeats included.
    const long before = decoded_++;
    in_progress_.insert(target);
    auto out = ConvertNew(*target, depth, height);
    in_progress_.erase(target);
    if (!out) return out;
    done_.emplace(target, Done{*out, decoded_ - before, height});
    return out;
  }

 private:
  struct Done {
    json::Value value;
    long size;  // nodes, aliases written out
    int height;
  };

  static std::unexpected<base::Error> Fail(const yaml::Node& at, const std::string& problem) {
    return base::Fail("yaml: line " + std::to_string(at.Line()) + ": " + problem);
  }
  static std::string TooDeep() { return "exceeded max depth of " + std::to_string(yaml::kMaxDepth); }

  // `height` gets how far the deepest node lies below this one.
  base::Result<json::Value> ConvertNew(const yaml::Node& node, int depth, int& height) {
    // Plain untagged scalars try the older boolean words before the standard decoding, so a bare
    // yes becomes true while a quoted "yes" stays a string.
    if (node.IsScalar()) {
      const bool plain = node.style() == yaml::Style::kPlain;
      if (plain && node.Tag().empty())
        if (auto b = yaml::OldBool(node.Value())) return *b;
      return std::visit([](auto&& v) { return json::Value(v); },
                        yaml::DecodeScalar(node.Value(), node.Tag(), plain));
    }
    // Each child is converted one level deeper, and height becomes one more than the tallest
    // child's; a node without children keeps 0.
    auto child = [&](const yaml::Node* n) -> base::Result<json::Value> {
      int h = 0;
      auto v = Convert(n, depth + 1, h);
      height = std::max(height, h + 1);
      return v;
    };
    if (node.IsSequence()) {
      json::Array items;
      items.reserve(node.Size());
      for (size_t i = 0; i < node.Size(); ++i) {
        auto item = child(node.ItemAt(i));
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return items;
    }
    // Anything neither scalar nor sequence is read as a mapping; at maps each key to its index in
    // Members(), keeping the order in which keys first appear.
    json::Object obj;
    std::unordered_map<std::string, size_t> at;
    // With replace, a repeated key takes the later value but keeps the earlier key's position;
    // without it, a key already present is left alone.
    auto put = [&](std::string key, json::Value v, bool replace) {
      auto [it, fresh] = at.try_emplace(key, obj.Members().size());
      if (fresh) {
        obj.Members().emplace_back(std::move(key), std::move(v));
      } else if (replace) {
        obj.Members()[it->second].second = std::move(v);
      }
    };
    std::vector<json::Value> merges;
    for (size_t i = 0; i < node.Size(); ++i) {
      const yaml::Node* key = node.KeyAt(i);
      if (key && key->IsAlias()) key = key->Resolved();
      // A missing key, or one that is not a scalar, becomes the empty key.
      const std::string text = key && key->IsScalar() ? key->Value() : "";
      // The value is converted before the merge test, so a merge's value counts toward depth and
      // aliasing like any other value.
      auto value = child(node.ValueAt(i));
      if (!value) return value;
      // Only a plain << is a merge; a quoted "<<" is an ordinary key.
      if (key && key->IsScalar() && key->style() == yaml::Style::kPlain && text == "<<") {
        merges.push_back(std::move(*value));
        continue;
      }
      put(text, std::move(*value), true);
    }
    // Merged entries give way to the mapping's own.
    for (const auto& m : merges) {
      // A merge value is either one mapping or a list; items of the list that are not mappings are
      // skipped. Sources are put in order without replace, so the first to give a key wins: a: 1
      // with <<: [{a: 2, b: 3}, {b: 4}] yields a: 1, b: 3.
      std::vector<const json::Value*> sources;
      if (m.IsObject()) sources.push_back(&m);
      if (m.IsArray())
        for (const auto& x : m.AsArray())
          if (x.IsObject()) sources.push_back(&x);
      for (const json::Value* src : sources)
        for (const auto& [k, v] : src->AsObject().Members()) put(k, v, false);
    }
    return obj;
  }

  // Keyed by resolved target node; in_progress_ holds the targets on the current conversion path.
  std::unordered_map<const yaml::Node*, Done> done_;
  std::unordered_set<const yaml::Node*> in_progress_;
  // decoded_ counts every node the document spells out; aliased_ counts only those reached again
  // through cache hits.
  long decoded_ = 0, aliased_ = 0;
};

// Names a value's JSON type, so that a refusal says what was found without showing the value
// itself.
const char* Found(const json::Value& v) {
  if (v.IsBool()) return "a boolean";
  if (v.IsNumber()) return "a number";
  if (v.IsString()) return "a string";
  if (v.IsArray()) return "a list";
  if (v.IsObject()) return "a mapping";
  return "null";
}

// kAny takes anything, kStrings is a list of strings, kStringMap a mapping of strings and
// kStringsMap a mapping of string lists; the remaining types name nested tables.
enum class Type { kString, kBool, kStrings, kStringMap, kStringsMap, kAny, kExtensions, kExec, kAuthProvider, kEnv };

struct Field {
  const char* key;
  Type type;
};

constexpr Field kClusterFields[] = {
    {"server", Type::kString},
    {"tls-server-name", Type::kString},
    {"insecure-skip-tls-verify", Type::kBool},
    {"certificate-authority", Type::kString},
    {"certificate-authority-data", Type::kString},
    {"proxy-url", Type::kString},
    {"disable-compression", Type::kBool},
    {"extensions", Type::kExtensions},
};
constexpr Field kUserFields[] = {
    {"client-certificate", Type::kString},
    {"client-certificate-data", Type::kString},
    {"client-key", Type::kString},
    {"client-key-data", Type::kString},
    {"token", Type::kString},
    {"tokenFile", Type::kString},
    {"as", Type::kString},
    {"as-uid", Type::kString},
    {"as-groups", Type::kStrings},
    {"as-user-extra", Type::kStringsMap},
    {"username", Type::kString},
    {"password", Type::kString},
    {"auth-provider", Type::kAuthProvider},
    {"exec", Type::kExec},
    {"extensions", Type::kExtensions},
};
constexpr Field kContextFields[] = {
    {"cluster", Type::kString},
    {"user", Type::kString},
    {"namespace", Type::kString},
    {"extensions", Type::kExtensions},
};
constexpr Field kExecFields[] = {
    {"command", Type::kString},
    {"args", Type::kStrings},
    {"env", Type::kEnv},
    {"apiVersion", Type::kString},
    {"installHint", Type::kString},
    {"provideClusterInfo", Type::kBool},
    {"interactiveMode", Type::kString},
};
constexpr Field kAuthProviderFields[] = {{"name", Type::kString}, {"config", Type::kStringMap}};
constexpr Field kEnvFields[] = {{"name", Type::kString}, {"value", Type::kString}};
constexpr Field kExtensionFields[] = {{"name", Type::kString}, {"extension", Type::kAny}};
constexpr Field kPreferencesFields[] = {{"colors", Type::kBool}, {"extensions", Type::kExtensions}};

// Null counts as absent almost everywhere, so mostly it is a value of some other type that gets
// refused.
class Checker {
 public:
  base::Result<void> Document(const json::Value& doc) {
    static constexpr Field kTop[] = {
        {"kind", Type::kString}, {"apiVersion", Type::kString}, {"current-context", Type::kString},
        {"extensions", Type::kExtensions}};
    // The top level is checked first, then preferences, then each section in turn, so the first
    // refusal in that order is the one reported.
    if (auto r = Fields(doc, "", kTop); !r) return r;
    if (auto r = Mapping(doc.Find("preferences"), "preferences", kPreferencesFields); !r) return r;
    struct Section {
      const char* list;
      const char* item;
      std::span<const Field> fields;
    } sections[] = {{"clusters", "cluster", kClusterFields},
                    {"users", "user", kUserFields},
                    {"contexts", "context", kContextFields}};
    for (const auto& s : sections) {
      const json::Value* list = doc.Find(s.list);
      // An absent or null section counts as empty.
      if (!list || list->IsNull()) continue;
      if (!list->IsArray()) return Wrong(s.list, "a list", *list);
      std::set<std::string> names;
      const auto& items = list->AsArray();
      for (size_t i = 0; i < items.size(); ++i) {
        const std::string at = std::string(s.list) + "[" + std::to_string(i) + "]";
        if (!items[i].IsObject() && !items[i].IsNull()) return Wrong(at, "a mapping", items[i]);
        const json::Value* name = items[i].Find("name");
        if (name && !name->IsString() && !name->IsNull()) return Wrong(at + ".name", "a string", *name);
        if (auto r = Mapping(items[i].Find(s.item), at + "." + s.item, s.fields); !r) return r;
        // Names are compared only when they are non-empty strings, and only after the entry's own
        // fields pass; the second entry of a repeated name stops the check.
        if (name && name->IsString() && !name->AsString().empty() && !names.insert(name->AsString()).second)
          return base::Fail("duplicate name " + base::Quote(name->AsString()) + " in " + s.list);
      }
    }
    // Refused only when the value is a non-empty string that differs; an absent, null or empty
    // apiVersion or kind passes.
    for (auto [key, want] : {std::pair{"apiVersion", "v1"}, std::pair{"kind", "Config"}}) {
      const json::Value* v = doc.Find(key);
      if (v && v->IsString() && !v->AsString().empty() && v->AsString() != want)
        return base::Fail(std::string("unsupported ") + key + " " + base::Quote(v->AsString()) +
                          ": a kubeconfig is apiVersion v1, kind Config");
    }
    return {};
  }

 private:
  static base::Result<void> Wrong(const std::string& path, const char* want, const json::Value& found) {
    return base::Fail(path + " must be " + want + ", not " + Found(found));
  }

  base::Result<void> Mapping(const json::Value* v, const std::string& path, std::span<const Field> fields) {
    if (!v || v->IsNull()) return {};
    if (!v->IsObject()) return Wrong(path, "a mapping", *v);
    return Fields(*v, path, fields);
  }

  // A list whose items are each checked by `item`.
  template <class Item>
  base::Result<void> List(const json::Value& v, const std::string& path, Item item) {
    if (!v.IsArray()) return Wrong(path, "a list", v);
    // A list already checked at this place in the schema passes at once.
    if (!Fresh(&v.AsArray(), path)) return {};
    const auto& items = v.AsArray();
    for (size_t i = 0; i < items.size(); ++i)
      if (auto r = item(items[i], path + "[" + std::to_string(i) + "]"); !r) return r;
    return {};
  }

  base::Result<void> Fields(const json::Value& obj, const std::string& path, std::span<const Field> fields) {
    if (!Fresh(&obj.AsObject(), path)) return {};
    const std::string prefix = path.empty() ? "" : path + ".";
    auto string = [](const json::Value& x, const std::string& at) -> base::Result<void> {
      if (x.IsString() || x.IsNull()) return {};
      return Wrong(at, "a string", x);
    };
    for (const Field& f : fields) {
      const json::Value* v = obj.Find(f.key);
      if (!v || v->IsNull()) continue;
      const std::string at = prefix + f.key;
      base::Result<void> r;
      switch (f.type) {
        case Type::kAny: break;
        case Type::kString: r = string(*v, at); break;
        case Type::kBool:
          if (!v->IsBool()) r = Wrong(at, "a boolean", *v);
          break;
        case Type::kStrings: r = List(*v, at, string); break;
        case Type::kStringMap:
        case Type::kStringsMap:
          if (!v->IsObject()) {
            r = Wrong(at, "a mapping", *v);
            break;
          }
          for (const auto& [key, x] : v->AsObject().Members()) {
            // For kStringsMap a null entry is allowed in place of a list; the first bad entry ends
            // the loop with its error left in r.
            r = f.type == Type::kStringMap || x.IsNull() ? string(x, at + "." + key) : List(x, at + "." + key, string);
            if (!r) break;
          }
          break;
        case Type::kExtensions:
          // Each extension, like each env entry below, is a mapping checked against its own table.
          r = List(*v, at, [&](const json::Value& x, const std::string& p) { return Mapping(&x, p, kExtensionFields); });
          break;
        case Type::kEnv:
          r = List(*v, at, [&](const json::Value& x, const std::string& p) { return Mapping(&x, p, kEnvFields); });
          break;
        case Type::kExec: r = Mapping(v, at, kExecFields); break;
        case Type::kAuthProvider: r = Mapping(v, at, kAuthProviderFields); break;
      }
      if (!r) return r;
    }
    return {};
  }

  // Contents that aliases share are checked once for each place in the
  // schema, or a few aliases could make the walk endless.
  bool Fresh(const void* contents, const std::string& path) {
    // Digits are dropped, so every index of one list gives the same shape: users[0].user and
    // users[12].user both become users[].user. Because the key pairs contents with shape, contents
    // shared by aliases are checked once for each place in the schema, yet are still checked again
    // under a place with other rules.
    std::string shape = path;
    std::erase_if(shape, [](char c) { return c >= '0' && c <= '9'; });
    return seen_.emplace(contents, std::move(shape)).second;
  }

  std::set<std::pair<const void*, std::string>> seen_;
};

}  // namespace

base::Result<json::Value> DecodeKubeconfig(std::string_view text) {
  // Leading whitespace is skipped before the test for '{'.
  size_t first = text.find_first_not_of(" \t\r\n");
  // JSON is read as JSON: its values carry their types already.
  if (first != std::string_view::npos && text[first] == '{') {
    // Only the first decoded document is used; if there are none, the result is null.
    auto docs = yaml::DecodeAll(text);
    if (!docs) return base::Fail(docs.error());
    return docs->empty() ? json::Value() : (*docs)[0];
  }
  yaml::Parser parser(text);
  auto doc = parser.Next();
  if (!doc) return base::Fail(doc.error());
  // Text that holds no document gives null.
  if (!*doc) return json::Value();
  int height = 0;
  return Converter().Convert((*doc)->root.get(), 0, height);
}

// A new Checker for each call, so contents seen by one call are not skipped in the next.
base::Result<void> CheckKubeconfig(const json::Value& doc) { return Checker().Document(doc); }

}  // namespace kube
