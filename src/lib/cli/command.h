// The command framework: a tree of commands with flags, argument checks, a
// persistent pre-run hook, help and usage, and one Execute that finds the
// command the words name, parses its flags and runs it.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/cli/flag.h"

namespace cli {

class Command;
using Args = std::vector<std::string>;

// The run function of a command; its error is printed as "Error: ..." and the
// process fails.
using RunFunc = std::function<base::Result<void>(Command& cmd, const Args& args)>;
// Runs for every command before its own checks; gets the command about to run.
using PreRunFunc = std::function<void(Command& cmd, const Args& args)>;
using ArgsFunc = std::function<base::Result<void>(const Command& cmd, const Args& args)>;
// The usage text of a command (what follows its description in help).
using UsageFunc = std::function<std::string(const Command& cmd)>;

// Argument-count checks.
ArgsFunc NoArgs();
ArgsFunc ArbitraryArgs();
ArgsFunc ExactArgs(int n);
ArgsFunc MaximumNArgs(int n);

// Annotation of a root command: the name it is shown under at the head of
// every command path and use line.
inline constexpr const char* kCommandDisplayNameAnnotation = "cli.display-name";
// Flag annotations that mark required flags and the groups a flag is in.
inline constexpr const char* kRequiredFlagAnnotation = "cli.required";
inline constexpr const char* kOneRequiredGroupAnnotation = "cli.group.one-required";
inline constexpr const char* kMutuallyExclusiveGroupAnnotation = "cli.group.mutually-exclusive";
inline constexpr const char* kRequiredTogetherGroupAnnotation = "cli.group.required-together";

class Command : public std::enable_shared_from_this<Command> {
 public:
  static std::shared_ptr<Command> New(std::string use, std::string short_help = {});

  Command() = default;
  // A copy with every setting (texts, annotations, functions, hooks) and the
  // same children and flag definitions, attached to no parent.
  Command(const Command&) = default;
  Command& operator=(const Command&) = delete;
  std::shared_ptr<Command> Copy() const;

  // Settings, as plain fields.
  std::string use;  // "name [args]"
  std::string short_help;
  std::string long_help;
  std::string example;
  std::vector<std::string> aliases;
  std::string deprecated;  // non-empty: not listed, warned about when run
  bool hidden = false;
  bool silence_usage = false;   // errors come without usage text
  bool silence_errors = false;  // errors are not printed
  bool disable_flags_in_use_line = false;
  bool disable_flag_parsing = false;     // every word, flags too, goes to the run function
  bool disable_auto_gen_tag = false;     // no generated-by footer in reference pages
  bool hide_completion_command = false;  // root only
  std::map<std::string, std::string> annotations;
  ArgsFunc args;  // none: any words, but unknown subcommand words of a group fail
  RunFunc run;
  PreRunFunc persistent_pre_run;
  UsageFunc usage_func;  // inherited by every command below

  // Names.
  std::string Name() const;         // the first word of the use string
  std::string DisplayName() const;  // the display-name annotation, else Name()
  std::string CommandPath() const;  // display name of the root, then the names below it
  std::string UseLine() const;      // the plain use line ("path args [flags]")
  bool HasAlias(std::string_view word) const;

  // Tree.
  void AddCommand(std::shared_ptr<Command> child);
  void RemoveCommand(const Command* child);
  Command* Parent() const { return parent_; }
  bool HasParent() const { return parent_ != nullptr; }
  Command& Root();
  const Command& Root() const;
  // Children sorted by name.
  std::vector<Command*> Commands() const;
  const std::vector<std::shared_ptr<Command>>& Children() const { return children_; }
  bool HasSubCommands() const { return !children_.empty(); }
  bool Runnable() const { return static_cast<bool>(run); }
  // Not hidden, not deprecated, not the parent's help command, and runnable or
  // with available children.
  bool IsAvailableCommand() const;
  bool HasAvailableSubCommands() const;
  // Neither runnable nor hidden nor deprecated, and all children help topics too.
  bool IsAdditionalHelpTopicCommand() const;
  bool HasHelpSubCommands() const;
  // The help command attached below this command by the framework, if any.
  Command* HelpCommand() const { return help_command_; }
  void SetHelpCommand(Command* c) { help_command_ = c; }
  // Padding widths of the help listings (at least 11).
  size_t NamePadding() const;
  size_t CommandPathPadding() const;

  // The command the words lead to from here (names and aliases, flags skipped)
  // and the words left over; an error for an unknown subcommand of a group.
  struct Found {
    Command* cmd;  // never null: the command reached
    Args rest;
    std::optional<base::Error> error;  // "unknown command ..." for a group
  };
  Found Find(const Args& words);

  // Flags. Local flags belong to this command only; persistent ones reach every
  // command below it.
  FlagSet& Flags() { return *flags_; }
  const FlagSet& Flags() const { return *flags_; }
  FlagSet& PersistentFlags() { return *pflags_; }
  const FlagSet& PersistentFlags() const { return *pflags_; }
  // Local and own persistent flags.
  FlagSet LocalFlags() const;
  // Persistent flags of the ancestors not shadowed here.
  FlagSet InheritedFlags() const;
  // Every flag the command accepts.
  FlagSet AllFlags() const;
  // A flag of the command by name, inherited ones included.
  Flag* LookupFlag(std::string_view name) const;
  bool HasAvailableFlags() const;
  bool HasAvailableLocalFlags() const;
  bool HasAvailableInheritedFlags() const;

  // Marks a flag (local or persistent, of this command) as required.
  base::Result<void> MarkFlagRequired(std::string_view name);
  void MarkFlagsOneRequired(const std::vector<std::string>& names);
  void MarkFlagsMutuallyExclusive(const std::vector<std::string>& names);
  void MarkFlagsRequiredTogether(const std::vector<std::string>& names);
  // Adds the -h/--help flag when the command has none.
  void InitDefaultHelpFlag();

  // Streams: a command's own, else its parent's, else the process's.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& OutOrStdout() const;
  std::ostream& ErrOrStderr() const;

  // The context of the run (set by Execute).
  const base::Context& Context() const;

  // Help and usage texts.
  std::string UsageString() const;
  std::string HelpString() const;
  // Writes the help text on the output stream.
  void Help() const;

  // Runs the command line `argv` (the words after the program name) from this
  // root: find, parse flags, help, argument check, pre-run hook, required flags,
  // flag groups, run. Errors are printed here; the result says whether it failed.
  base::Result<void> Execute(const Args& argv);
  base::Result<void> ExecuteContext(const base::Context& ctx, const Args& argv);

  // Adds the framework's help and completion commands to a root with children.
  void InitDefaultHelpCmd();
  void InitDefaultCompletionCmd();

 private:
  base::Result<void> ExecuteCommand(const Args& args);
  base::Result<void> ParseFlags(const Args& args, Args& positional);
  base::Result<void> ValidateRequiredFlags();
  base::Result<void> ValidateFlagGroups();
  void UpdatePaddings(const Command& child);

  Command* parent_ = nullptr;
  std::vector<std::shared_ptr<Command>> children_;
  Command* help_command_ = nullptr;
  size_t max_name_len_ = 0;
  size_t max_path_len_ = 0;
  std::shared_ptr<FlagSet> flags_ = std::make_shared<FlagSet>();
  std::shared_ptr<FlagSet> pflags_ = std::make_shared<FlagSet>();
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::shared_ptr<base::Context> ctx_;
};

// Calls fn for the command and every command below it, parents first.
void Walk(Command& cmd, const std::function<void(Command&)>& fn);

// The hidden "__complete" command behind the completion scripts: prints the
// subcommands or flags that can follow the words given, one per line.
std::shared_ptr<Command> NewCompleteCommand();

// The default usage text (used when no ancestor sets a usage function).
std::string DefaultUsage(const Command& cmd);

}  // namespace cli
