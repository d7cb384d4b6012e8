// The plugin's static description, its defaults, validation and JSON form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/json.h"

namespace runtime::plugin {

using CmdGroup = std::string;
using PluginCompletionType = int64_t;
using Hook = std::function<base::Result<void>()>;

// Where a host command maps onto a plugin command.
struct CommandMapEntry {
  std::string SourceCommandPath;       // below the plugin root; empty: the root itself
  std::string DestinationCommandPath;  // below the host's root
  std::string Overrides;
  std::string Description;
  std::vector<std::string> Aliases;
};

struct PluginDescriptor {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string BuildSHA;
  std::string ReleaseType;
  std::string Digest;
  CmdGroup Group;
  std::string DocURL;
  bool Hidden = false;
  PluginCompletionType CompletionType = 0;
  std::vector<std::string> CompletionArgs;
  std::string CompletionCommand;
  std::vector<std::string> Aliases;
  Hook PostInstallHook;  // never serialised
  std::map<std::string, bool> DefaultFeatureFlags;
  std::vector<CommandMapEntry> CommandMap;
};

// A blank release type becomes "ga"; a missing post-install hook one that does nothing.
void ApplyDefaultConfig(PluginDescriptor& d);

// Every problem of the descriptor in one error ("; "-joined, in check order).
base::Result<void> ValidatePlugin(const PluginDescriptor& d);

// The descriptor's members in declaration order, empty optional ones left out.
json::Object descriptorJSON(const PluginDescriptor& d);

// What `info` prints: the descriptor inlined, then the runtime version and the
// architecture.
struct pluginInfo {
  PluginDescriptor descriptor;
  std::string PluginRuntimeVersion;
  std::string BinaryArch;
};
json::Value ToJSON(const pluginInfo& info);

}  // namespace runtime::plugin
