// The host family's per-user configuration directory, where plugins keep
// their files.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace runtime::config {

// <home>/.config/qel/plugins, created (mode 0755, parents too) when missing.
base::Result<std::string> GetQelPluginConfigDir();

// <home>/.config/qel.
base::Result<std::string> LocalDir();

// The home directory joined with a relative path ("/" becomes the system's
// separator; duplicate separators are removed).
base::Result<std::string> localDirPath(std::string_view relative);

}  // namespace runtime::config
