/*
 * Fills option records from a command's flags and the environment. BindFlags stores each flag
 * name, lower-cased and deduplicated, as a key. Decode walks those keys, finds the matching
 * FieldRef and picks a source: a flag set on the command line wins, then a non-empty environment
 * variable, then the flag's default. Flag values must already have the field's type, while
 * environment text is parsed. BindFlags must run before Decode, since Decode reads only the stored
 * keys.
 */
#include "vusk/commands/models/binder.h"

#include <algorithm>
#include <cstdlib>

#include "lib/base/casemap.h"
#include "lib/base/strings.h"

namespace vusk::commands::models {

// Clearing first makes a second call replace the keys rather than append to them. Help is skipped
// so it needs no field, and names equal without case, such as modelStore and modelstore, yield one
// key.
void Binder::BindFlags(const cli::Command& cmd) {
  keys.clear();
  const cli::FlagSet all = cmd.AllFlags();
  for (const auto& [name, flag] : all.All()) {
    if (name == "help") continue;
    std::string key = base::ToLower(name);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
}

// With the default prefix, key "modelstore" gives VUSK_MODELSTORE and key "repo-pass" gives
// VUSK_REPO-PASS.
std::string Binder::EnvName(const std::string& key) const { return env_prefix + "_" + base::ToUpper(key); }

namespace {

const cli::Flag* flagForKey(const cli::Command& cmd, const std::string& key) {
  const cli::FlagSet all = cmd.AllFlags();
  for (const auto& [name, flag] : all.All()) {
    if (base::ToLower(name) == key) return cmd.LookupFlag(name);
  }
  return nullptr;
}

// A value of a key: the flag's typed value, or a text from the environment.
struct Source {
  const cli::Flag* flag = nullptr;
  bool from_env = false;
  std::string text;
};

std::string typeName(const FieldRef& f) {
  switch (f.target.index()) {
    case 0: return "string";
    case 1: return "[]string";
    case 2: return "bool";
    default: return "int32";
  }
}

// On the flag path src.flag must be non-null. A flag whose type differs from the field's fails and
// leaves the field as it was.
base::Result<void> assign(FieldRef& field, const Source& src) {
  if (!src.from_env) {
    const cli::Flag& fl = *src.flag;
    bool ok = true;
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (fl.Type() == cli::FlagType::kString) *p = fl.GetString();
            else ok = false;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (fl.Type() == cli::FlagType::kStringArray) *p = fl.GetStringArray();
            else ok = false;
          } else if constexpr (std::is_same_v<T, bool>) {
            if (fl.Type() == cli::FlagType::kBool) *p = fl.GetBool();
            else ok = false;
          } else {
            if (fl.Type() == cli::FlagType::kInt32) *p = fl.GetInt32();
            else ok = false;
          }
        },
        field.target);
    if (!ok) {
      return base::Fail("'" + field.name + "' expected type '" + typeName(field) + "', got " + fl.TypeName());
    }
    return {};
  }
  // Texts of the environment are converted weakly.
  return std::visit(
      [&](auto* p) -> base::Result<void> {
        using T = std::remove_pointer_t<decltype(p)>;
        // Strings are copied whole. Lists are split on commas, and an empty text gives an empty
        // list rather than one empty element.
        if constexpr (std::is_same_v<T, std::string>) {
          *p = src.text;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          *p = src.text.empty() ? std::vector<std::string>{} : base::Split(src.text, ",");
        } else if constexpr (std::is_same_v<T, bool>) {
          auto b = cli::ParseBool(src.text);
          if (!b) return base::Fail("cannot parse '" + field.name + "' as bool: " + b.error().Message());
          *p = *b;
        } else {
          auto i = cli::ParseInt32(src.text);
          if (!i) return base::Fail("cannot parse '" + field.name + "' as int32: " + i.error().Message());
          *p = *i;
        }
        return {};
      },
      field.target);
}

}  // namespace

base::Result<void> Binder::Decode(const cli::Command& cmd, std::vector<FieldRef>& fields) const {
  std::vector<std::string> problems, unused;
  for (const auto& key : keys) {
    FieldRef* field = nullptr;
    for (auto& f : fields) {
      // An explicit key must match exactly; otherwise the lower-cased field name must, so
      // ModelStore meets key modelstore while RepoUser needs key repo-user.
      if (f.key.empty() ? base::ToLower(f.name) == key : f.key == key) {
        field = &f;
        break;
      }
    }
    if (!field) {
      unused.push_back(key);
      continue;
    }
    Source src;
    src.flag = flagForKey(cmd, key);
    // A key with no matching flag on this command is skipped without error.
    if (!src.flag) continue;
    if (!src.flag->Changed()) {
      if (const char* env = std::getenv(EnvName(key).c_str()); env && *env) {
        src.from_env = true;
        src.text = env;
      }
    }
    // Problems are collected rather than returned early, so one run reports every bad key and
    // value.
    if (auto r = assign(*field, src); !r) problems.push_back(r.error().Message());
  }
  if (!unused.empty()) problems.push_back("has invalid keys: " + base::Join(unused, ", "));
  if (!problems.empty()) {
    return base::Fail(std::to_string(problems.size()) + " error(s) decoding: " + base::Join(problems, "; "));
  }
  return {};
}

}  // namespace vusk::commands::models
