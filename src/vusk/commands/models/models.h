// The `models` command group: push, pull, list, list-revisions, delete and
// delete-revision of model revisions in a Harbor project, and the `repo`
// subgroup for the stored registry credentials.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cli/command.h"
#include "vusk/commands/models/binder.h"
#include "vusk/commands/models/option_records.h"
#include "vusk/operations/models/harbor.h"

namespace vusk::commands::models {

std::shared_ptr<cli::Command> Commands(const std::string& pluginName);

base::Result<void> doPull(const base::Context& ctx, FlagsForPull& opts);
base::Result<void> doPush(const base::Context& ctx, FlagsForPush& opts);
base::Result<void> doDeleteModel(const base::Context& ctx, FlagsForDeleteModel& opts);
base::Result<void> doDeleteRevision(const base::Context& ctx, FlagsForDeleteRevision& opts);
base::Result<void> doListModels(const base::Context& ctx, FlagsForListModels& opts);
base::Result<void> doListRevisions(const base::Context& ctx, FlagsForListRevisions& opts);

// "Continue? [y/n]: " on standard output; yes only for one word "y" or "Y".
bool confirmContinue();
// "WARNING: <message>\n" on standard error; the bytes written.
base::Result<size_t> warnOnStderr(const std::string& message);

void output(const std::vector<operations::models::ModelListEntry>& models);
void outputRevisions(const std::vector<const operations::models::RevisionWithManifest*>& revisions);

// "%d bytes" below 1 MiB, else MiB or GiB with `decimals` decimals.
std::string humanByteSize(int64_t size, int decimals);
// An RFC 3339 time as the server wrote it, in its own zone, with exactly
// three digits of milliseconds ("2024-03-05T14:07:09.120Z", "...+01:00").
std::string formatPushTime(const std::string& rfc3339);

}  // namespace vusk::commands::models
