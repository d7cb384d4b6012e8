// The flag parts the option records of the `models` subcommands are put
// together from. Each part registers its flags on a command, gives its piece
// of the use line, lists its fields for the decoder and writes its record
// form for the decoding failure message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"
#include "vusk/commands/models/fields.h"

namespace vusk::commands::models {

// The words that reach the plugin through the host, "qel <plugin>"; set once
// by Commands.
extern std::string invocationPrefix;

struct FlagsWithModelStore {
  std::string programName;
  std::string ModelStore;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  base::Result<void> Validate() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

struct FlagsWithModelName : FlagsWithModelStore {
  std::string ModelName;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

struct FlagForTag {
  std::string Tag;

  void AttachTo(cli::Command& cmd);
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

struct FlagsWithExactRevision : FlagsWithModelName, FlagForTag {
  std::string Digest;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

struct FlagForAutomaticYes {
  bool Yes = false;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

struct FlagForVerbose {
  int32_t Verbose = 0;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

struct FlagForRepoCreds {
  std::string RepoUser;
  std::string RepoPass;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  // Prompts for the password on the terminal when only a user name is set.
  base::Result<void> ResolvePassword();
  void Fields(std::vector<FieldRef>& out);
  std::string RecordForm() const;
};

}  // namespace vusk::commands::models
