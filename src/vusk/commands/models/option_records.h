// The option records of the `models` subcommands, one per command, each the
// flag parts it takes and the flags of its own.
#pragma once

#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"
#include "vusk/commands/models/flag_parts.h"

namespace vusk::commands::models {

// Pull options: an exact revision (store, name, tag, digest), verbosity, registry credentials and
// the directory to write into.
struct FlagsForPull : FlagsWithExactRevision, FlagForVerbose, FlagForRepoCreds {
  std::string OutputDir;

  // The type name placed first in RecordForm's printed record.
  static constexpr const char* kTypeName = "FlagsForPull";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

// Push options: store, name and tag but no digest, since doPush passes an empty digest and prints
// the one it gets back.
struct FlagsForPush : FlagsWithModelName, FlagForTag, FlagForVerbose, FlagForRepoCreds {
  std::vector<std::string> Exclude;
  bool SkipValidation = false;
  // Filled from the hidden flag, whose default is "v1.0.0".
  std::string Format;

  static constexpr const char* kTypeName = "FlagsForPush";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

// List options: the store alone, with verbosity and credentials.
struct FlagsForListModels : FlagsWithModelStore, FlagForVerbose, FlagForRepoCreds {
  static constexpr const char* kTypeName = "FlagsForListModels";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

struct FlagsForListRevisions : FlagsWithModelName, FlagForVerbose, FlagForRepoCreds {
  static constexpr const char* kTypeName = "FlagsForListRevisions";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

// Delete-model options: the model name plus the yes part that skips the confirmation.
struct FlagsForDeleteModel : FlagsWithModelName, FlagForAutomaticYes, FlagForVerbose, FlagForRepoCreds {
  static constexpr const char* kTypeName = "FlagsForDeleteModel";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

// Delete-revision options: an exact revision plus the yes, verbosity and credential parts.
struct FlagsForDeleteRevision : FlagsWithExactRevision, FlagForAutomaticYes, FlagForVerbose, FlagForRepoCreds {
  static constexpr const char* kTypeName = "FlagsForDeleteRevision";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

}  // namespace vusk::commands::models
