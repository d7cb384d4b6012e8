/*
 * Fills defaults into a plugin descriptor, checks its required fields, and turns it into the JSON
 * object that describes the plugin. ToJSON builds on descriptorJSON's object and adds the runtime
 * version and binary architecture carried by pluginInfo. Keys for optional fields are written only
 * when those fields hold something.
 */
#include "runtime/plugin/descriptor.h"

#include "lib/base/quote.h"
#include "lib/base/semver.h"
#include "lib/base/strings.h"

namespace runtime::plugin {

namespace {

json::Array Strings(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

void ApplyDefaultConfig(PluginDescriptor& d) {
  // A release type made only of blanks counts as missing and becomes "ga".
  if (base::TrimSpace(d.ReleaseType).empty()) d.ReleaseType = "ga";
  // A missing hook becomes a no-op that succeeds, so a caller can run the hook without a null
  // check.
  if (!d.PostInstallHook) d.PostInstallHook = []() -> base::Result<void> { return {}; };
}

base::Result<void> ValidatePlugin(const PluginDescriptor& d) {
  // The host's own builder plugin is exempt from every check.
  if (d.Name == "builder") return {};
  std::vector<std::string> problems;
  const std::string name = base::Quote(d.Name);
  if (d.Name.empty()) problems.push_back("plugin name cannot be empty");
  if (d.Version.empty()) problems.push_back("plugin " + name + ": version cannot be empty");
  // "dev" is accepted alongside valid semantic versions.
  if (!semver::IsValid(d.Version) && d.Version != "dev")
    problems.push_back("plugin " + name + ": version " + base::Quote(d.Version) + " is not a valid semantic version");
  if (d.Description.empty()) problems.push_back("plugin " + name + ": description cannot be empty");
  if (d.Group.empty()) problems.push_back("plugin " + name + ": group cannot be empty");
  if (problems.empty()) return {};
  // Every failed check is collected and joined with "; ", so one call reports all problems at
  // once.
  return base::Fail(base::JoinErrors("; ", problems));
}

json::Object descriptorJSON(const PluginDescriptor& d) {
  json::Object o;
  o.Set("name", d.Name);
  o.Set("description", d.Description);
  o.Set("version", d.Version);
  o.Set("buildSHA", d.BuildSHA);
  o.Set("releaseType", d.ReleaseType);
  o.Set("digest", d.Digest);
  o.Set("group", d.Group);
  o.Set("docURL", d.DocURL);
  // An unset hidden flag or an empty list leaves its key absent instead of writing false or [];
  // the string fields above are always written, even when empty.
  if (d.Hidden) o.Set("hidden", true);
  // The completion type goes out as its underlying integer.
  o.Set("completionType", static_cast<long long>(d.CompletionType));
  if (!d.CompletionArgs.empty()) o.Set("completionArgs", Strings(d.CompletionArgs));
  if (!d.CompletionCommand.empty()) o.Set("completionCmd", d.CompletionCommand);
  if (!d.Aliases.empty()) o.Set("aliases", Strings(d.Aliases));
  if (!d.DefaultFeatureFlags.empty()) {
    json::Object flags;
    for (const auto& [k, v] : d.DefaultFeatureFlags) flags.Set(k, v);
    o.Set("defaultFeatureFlags", std::move(flags));
  }
  if (!d.CommandMap.empty()) {
    json::Array entries;
    for (const auto& e : d.CommandMap) {
      json::Object m;
      m.Set("srcPath", e.SourceCommandPath);
      m.Set("dstPath", e.DestinationCommandPath);
      m.Set("overrides", e.Overrides);
      m.Set("description", e.Description);
      if (!e.Aliases.empty()) m.Set("aliases", Strings(e.Aliases));
      entries.emplace_back(std::move(m));
    }
    o.Set("commandMap", std::move(entries));
  }
  return o;
}

json::Value ToJSON(const pluginInfo& info) {
  json::Object o = descriptorJSON(info.descriptor);
  o.Set("pluginRuntimeVersion", info.PluginRuntimeVersion);
  o.Set("binaryArch", info.BinaryArch);
  return o;
}

}  // namespace runtime::plugin
