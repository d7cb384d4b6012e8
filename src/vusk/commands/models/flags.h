// The option records of the `models` subcommands, put together from flag
// parts. Each part registers its flags on a command, gives its piece of the
// use line, lists its fields for the decoder and writes itself in Go's %#v
// form for the decoding failure message.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "lib/base/error.h"
#include "lib/cli/command.h"

namespace vusk::commands::models {

// The words that reach the plugin through the host, "qel <plugin>"; set once
// by Commands.
extern std::string invocationPrefix;

// One decodable field: its Go name, its explicit decode key (empty: the name
// without regard to case) and where it lives.
struct FieldRef {
  std::string name;
  std::string key;
  std::variant<std::string*, std::vector<std::string>*, bool*, int32_t*> target;
};

// %#v of the record, with a mask in place of a non-empty password.
std::string goStringOf(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields);
std::string goString(const std::string& s);
std::string goString(const std::vector<std::string>& v);
std::string goString(bool b);
std::string goString(int32_t i);

inline constexpr char kPasswordMask[] = "********";

struct FlagsWithModelStore {
  std::string programName;
  std::string ModelStore;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  base::Result<void> Validate() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagsWithModelName : FlagsWithModelStore {
  std::string ModelName;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagForTag {
  std::string Tag;

  void AttachTo(cli::Command& cmd);
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagsWithExactRevision : FlagsWithModelName, FlagForTag {
  std::string Digest;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagForAutomaticYes {
  bool Yes = false;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagForVerbose {
  int32_t Verbose = 0;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagForRepoCreds {
  std::string RepoUser;
  std::string RepoPass;

  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  // Prompts for the password on the terminal when only a user name is set.
  base::Result<void> ResolvePassword();
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagsForPull : FlagsWithExactRevision, FlagForVerbose, FlagForRepoCreds {
  std::string OutputDir;

  static constexpr const char* kTypeName = "FlagsForPull";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagsForPush : FlagsWithModelName, FlagForTag, FlagForVerbose, FlagForRepoCreds {
  std::vector<std::string> Exclude;
  bool SkipValidation = false;
  std::string Format;

  static constexpr const char* kTypeName = "FlagsForPush";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagsForListModels : FlagsWithModelStore, FlagForVerbose, FlagForRepoCreds {
  static constexpr const char* kTypeName = "FlagsForListModels";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagsForListRevisions : FlagsWithModelName, FlagForVerbose, FlagForRepoCreds {
  static constexpr const char* kTypeName = "FlagsForListRevisions";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagsForDeleteModel : FlagsWithModelName, FlagForAutomaticYes, FlagForVerbose, FlagForRepoCreds {
  static constexpr const char* kTypeName = "FlagsForDeleteModel";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

struct FlagsForDeleteRevision : FlagsWithExactRevision, FlagForAutomaticYes, FlagForVerbose, FlagForRepoCreds {
  static constexpr const char* kTypeName = "FlagsForDeleteRevision";
  void AttachTo(cli::Command& cmd);
  std::string GetUseText() const;
  void Fields(std::vector<FieldRef>& out);
  std::string GoString() const;
};

// Layers the command's flags over VUSK_-prefixed environment variables over
// the flags' defaults, and decodes every key strictly into `fields`. Keys
// are the flag names in lower case; a key without a field, or a text that
// does not convert, is an error (all problems are reported together).
struct Binder {
  std::string envPrefix = "VUSK";
  std::vector<std::string> keys;  // lower case, in binding order

  // The flag named by each key, by name without regard to case.
  void BindFlags(const cli::Command& cmd);
  // The environment variable of a key: VUSK_ and the key in upper case.
  std::string EnvName(const std::string& key) const;
  base::Result<void> Decode(const cli::Command& cmd, std::vector<FieldRef>& fields) const;
};

}  // namespace vusk::commands::models
