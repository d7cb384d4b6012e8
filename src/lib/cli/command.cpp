/*
 * Runs a command tree. ExecuteContext always starts from the root: it adds the help command (and
 * the completion command when the first word is "__complete"), then Find walks the words down to a
 * command. ExecuteCommand then parses that command's flags, turns a help request into printed
 * help, checks the arguments, runs the nearest pre-run hook, validates required flags and flag
 * groups, and calls run. Output is flushed and checked at the end. Streams, context and the usage
 * function are looked up through the parent chain. The MarkFlag* calls store annotations on flags,
 * which the validators read back later. AddCommand and RemoveCommand keep the padding widths used
 * by the help listings up to date.
 */
#include "lib/cli/command.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>

#include "lib/base/casemap.h"
#include "lib/base/printable_lines.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/base/utf8.h"

namespace cli {

namespace {

// One static instance, so ExecuteContext can recognise it with Is() and print help in place of an
// error.
const base::Error& HelpRequested() {
  static const base::Error e = base::Error::Sentinel("help requested");
  return e;
}

// Only trailing ASCII whitespace is removed, so a section's text never ends in blank lines before
// the next heading.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.pop_back();
  return s;
}

// substr clamps to the string's length, so a prefix longer than s compares unequal instead of
// throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Every error the framework shows goes through here: a peer's text inside a
// message reaches the terminal escaped.
void PrintError(std::ostream& out, const base::Error& err) {
  out << "Error: " << base::PrintableLines(err.Message()) << "\n";
}

// Two-row edit distance: prev holds the last finished row and is swapped in after each row of a.
// For example, "lsit" against "list" needs two substitutions, which gives 2 and is close enough
// for a suggestion.
size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Whether a flag word takes the next word as its value (a known non-boolean
// flag written without "=").
bool TakesNextWord(std::string_view s, const FlagSet& flags) {
  // "--out=x" carries its own value. An unknown long flag returns false, so the word after it
  // still counts as a word.
  if (StartsWith(s, "--")) {
    if (s.find('=') != std::string_view::npos) return false;
    const Flag* f = flags.Lookup(s.substr(2));
    return f != nullptr && !f->IsBool();
  }
  // A cluster of shorthands: the first non-boolean takes the rest of the word,
  // or the next word when it ends the cluster.
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '=') return false;
    const Flag* f = flags.LookupShorthand(s.substr(i, 1));
    // An unknown shorthand ends the check, and the following word is treated as an ordinary word.
    if (f == nullptr) return false;
    if (!f->IsBool()) return i + 1 == s.size();
  }
  return false;
}

// Positions of the words that are not flags or flag values.
std::vector<size_t> WordPositions(const Args& args, const FlagSet& flags) {
  // Nothing after "--" can name a subcommand. A lone "-" and empty words are skipped as well.
  std::vector<size_t> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (s.size() > 1 && s[0] == '-') {
      if (TakesNextWord(s, flags)) ++i;
      continue;
    }
    if (!s.empty() && s != "-") out.push_back(i);
  }
  return out;
}

// Each word is shown in backticks, except a word that itself contains a backtick, which is quoted
// instead.
std::string QuoteBackticks(const Args& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].find('`') == std::string::npos ? "`" + args[i] + "`" : base::Quote(args[i]);
  }
  return out + "]";
}

// Flushes what a command printed. Output that did not reach its stream (a
// full disk, a closed descriptor) is a failure: whoever reads it would
// otherwise take a truncated or empty answer for a successful one.
base::Result<void> FlushOutput(std::ostream& out) {
  // errno is reset so that a value left over from an earlier call is not reported as the cause of
  // this flush.
  errno = 0;
  out.flush();
  bool failed = !out;
  int err = errno;
  // Identity of the object, not its contents: only the real std::cout also has the C stdio buffer
  // flushed and checked.
  const bool is_stdout = &out == &std::cout;
  if (is_stdout) {
    // Text may also have gone to the C stream directly.
    if (std::fflush(stdout) != 0) {
      failed = true;
      err = errno;
    }
    if (std::ferror(stdout)) failed = true;
  }
  if (!failed) return {};
  std::string what = is_stdout ? "standard output" : "output";
  // The cause is known when this flush was the write that failed.
  if (err == 0) return base::Fail("cannot write " + what);
  return base::Fail(base::ErrnoError(is_stdout ? "write /dev/stdout" : "write output", err));
}

// Never truncates: a name longer than the width is returned as it is.
std::string Pad(const std::string& s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

}  // namespace

// Same wording as Find's unknown-command error, so a stray word reads the same whichever check
// catches it.
ArgsFunc NoArgs() {
  return [](const Command& cmd, const Args& args) -> base::Result<void> {
    if (!args.empty())
      return base::Fail("unknown command " + base::Quote(args[0]) + " for " + base::Quote(cmd.CommandPath()));
    return {};
  };
}

ArgsFunc ArbitraryArgs() {
  return [](const Command&, const Args&) -> base::Result<void> { return {}; };
}

ArgsFunc ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Result<void> {
    if (static_cast<int>(args.size()) != n)
      return base::Fail("accepts " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    return {};
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Result<void> {
    if (static_cast<int>(args.size()) > n)
      return base::Fail("accepts at most " + std::to_string(n) + " arg(s), received " + std::to_string(args.size()));
    return {};
  };
}

std::shared_ptr<Command> Command::New(std::string use, std::string short_help) {
  auto c = std::make_shared<Command>();
  c->use = std::move(use);
  c->short_help = std::move(short_help);
  return c;
}

// Copying the shared_ptr members makes the copy share its FlagSet objects and child commands with
// the original. Only the parent link is cleared.
std::shared_ptr<Command> Command::Copy() const {
  auto c = std::make_shared<Command>(*this);
  c->parent_ = nullptr;
  return c;
}

// With no space in use, npos makes substr return the whole string.
std::string Command::Name() const {
  auto i = use.find(' ');
  return use.substr(0, i);
}

std::string Command::DisplayName() const {
  auto it = annotations.find(kCommandDisplayNameAnnotation);
  return it != annotations.end() ? it->second : Name();
}

// Only the topmost command contributes its display name. A root shown as "tool" with child "get"
// gives "tool get".
std::string Command::CommandPath() const {
  if (parent_ != nullptr) return parent_->CommandPath() + " " + Name();
  return DisplayName();
}

// The first occurrence of the name in the use string is replaced by the display name; this only
// differs for an annotated root. " [flags]" is appended unless it is already present, disabled, or
// the command has no available flags.
std::string Command::UseLine() const {
  std::string u = use;
  std::string name = Name();
  if (auto i = u.find(name); i != std::string::npos) u.replace(i, name.size(), DisplayName());
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + u : u;
  if (disable_flags_in_use_line) return line;
  if (HasAvailableFlags() && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

bool Command::HasAlias(std::string_view word) const {
  return std::find(aliases.begin(), aliases.end(), word) != aliases.end();
}

// The widths only grow here; RemoveCommand recomputes them from the remaining children.
void Command::UpdatePaddings(const Command& child) {
  max_name_len_ = std::max(max_name_len_, child.Name().size());
  max_path_len_ = std::max(max_path_len_, child.CommandPath().size());
}

// parent_ is set before UpdatePaddings, so the path width counted includes this command's own
// path.
void Command::AddCommand(std::shared_ptr<Command> child) {
  if (child.get() == this) throw std::logic_error("command can't be a child of itself");
  child->parent_ = this;
  UpdatePaddings(*child);
  children_.push_back(std::move(child));
}

// The child's parent link is cleared only if it still points here. The help command pointer is
// dropped if that command is removed, so no dangling pointer is left behind.
void Command::RemoveCommand(const Command* child) {
  auto it = std::find_if(children_.begin(), children_.end(), [&](const auto& c) { return c.get() == child; });
  if (it == children_.end()) return;
  if ((*it)->parent_ == this) (*it)->parent_ = nullptr;
  if (help_command_ == child) help_command_ = nullptr;
  children_.erase(it);
  max_name_len_ = max_path_len_ = 0;
  for (const auto& c : children_) UpdatePaddings(*c);
}

Command& Command::Root() { return parent_ != nullptr ? parent_->Root() : *this; }
const Command& Command::Root() const { return parent_ != nullptr ? parent_->Root() : *this; }

// Raw pointers into children_, which keeps ownership. The stable sort keeps equal names in the
// order they were added.
std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

bool Command::IsAvailableCommand() const {
  if (!deprecated.empty() || hidden) return false;
  if (parent_ != nullptr && parent_->help_command_ == this) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  for (const auto& c : children_)
    if (c->IsAvailableCommand()) return true;
  return false;
}

// A non-runnable leaf passes the loop with no children to check, so it counts as a help topic.
bool Command::IsAdditionalHelpTopicCommand() const {
  if (Runnable() || !deprecated.empty() || hidden) return false;
  for (const auto& c : children_)
    if (!c->IsAdditionalHelpTopicCommand()) return false;
  return true;
}

bool Command::HasHelpSubCommands() const {
  for (const auto& c : children_)
    if (c->IsAdditionalHelpTopicCommand()) return true;
  return false;
}

// At least 11 characters. Siblings "completion" (10) and "get" give max(11, 10) = 11.
size_t Command::NamePadding() const {
  if (parent_ == nullptr) return 11;
  return std::max<size_t>(11, parent_->max_name_len_);
}

size_t Command::CommandPathPadding() const {
  if (parent_ == nullptr) return 11;
  return std::max<size_t>(11, parent_->max_path_len_);
}

// AllFlags is recomputed at each level, because a child may define flags that take a value and so
// change which words are flag values. Only the first non-flag word is tried at each level, and it
// is erased from rest so the leftover words keep their order.
Command::Found Command::Find(const Args& words) {
  Command* c = this;
  Args rest = words;
  while (true) {
    FlagSet flags = c->AllFlags();
    auto pos = WordPositions(rest, flags);
    if (pos.empty()) break;
    const std::string& word = rest[pos[0]];
    Command* next = nullptr;
    for (const auto& child : c->children_) {
      if (child->Name() == word || child->HasAlias(word)) {
        next = child.get();
        break;
      }
    }
    if (next == nullptr) break;
    rest.erase(rest.begin() + static_cast<std::ptrdiff_t>(pos[0]));
    c = next;
  }
  Found found{c, rest, std::nullopt};
  // A command without a run function, or a root with children, takes no stray
  // words unless it checks arguments itself: they are a mistyped command.
  if (!c->args && (!c->Runnable() || (c->parent_ == nullptr && c->HasSubCommands()))) {
    auto pos = WordPositions(rest, c->AllFlags());
    if (!pos.empty()) {
      const std::string& word = rest[pos[0]];
      std::string msg = "unknown command " + base::Quote(word) + " for " + base::Quote(c->CommandPath());
      std::vector<std::string> suggestions;
      std::string lower = base::ToLower(word);
      for (Command* child : c->Commands()) {
        if (!child->IsAvailableCommand() && !child->IsAdditionalHelpTopicCommand()) continue;
        std::string name = base::ToLower(child->Name());
        if (Levenshtein(lower, name) <= 2 || StartsWith(name, lower)) suggestions.push_back(child->Name());
      }
      if (!suggestions.empty()) {
        msg += "\n\nDid you mean this?\n";
        for (const auto& s : suggestions) msg += "\t" + s + "\n";
      }
      found.error = base::Error(msg, base::ErrorKind::kNotFound);
    }
  }
  return found;
}

// This command's local flags go in first, then its own persistent ones.
FlagSet Command::LocalFlags() const {
  FlagSet out;
  for (const auto& [name, f] : flags_->All()) out.Add(f);
  for (const auto& [name, f] : pflags_->All()) out.Add(f);
  return out;
}

// Ancestors are visited nearest first. A name defined on this command, locally or as persistent,
// hides the inherited flag.
FlagSet Command::InheritedFlags() const {
  FlagSet out;
  for (const Command* p = parent_; p != nullptr; p = p->parent_)
    for (const auto& [name, f] : p->pflags_->All())
      if (flags_->Lookup(name) == nullptr && pflags_->Lookup(name) == nullptr) out.Add(f);
  return out;
}

FlagSet Command::AllFlags() const {
  FlagSet out = LocalFlags();
  FlagSet inherited = InheritedFlags();
  for (const auto& [name, f] : inherited.All()) out.Add(f);
  return out;
}

// Local flags count only for this command itself. Persistent flags are searched from here upward,
// so a nearer definition wins.
Flag* Command::LookupFlag(std::string_view name) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c == this)
      if (Flag* f = flags_->Lookup(name)) return f;
    if (Flag* f = c->pflags_->Lookup(name)) return f;
  }
  return nullptr;
}

bool Command::HasAvailableFlags() const { return AllFlags().HasAvailable(); }
bool Command::HasAvailableLocalFlags() const { return LocalFlags().HasAvailable(); }
bool Command::HasAvailableInheritedFlags() const { return InheritedFlags().HasAvailable(); }

// Only this command's own flags can be marked, not inherited ones. The annotation value is
// replaced with {"true"}, which is what ValidateRequiredFlags looks for.
base::Result<void> Command::MarkFlagRequired(std::string_view name) {
  Flag* f = flags_->Lookup(name);
  if (f == nullptr) f = pflags_->Lookup(name);
  if (f == nullptr) return base::Fail("no such flag -" + std::string(name), base::ErrorKind::kNotFound);
  f->annotations[kRequiredFlagAnnotation] = {"true"};
  return {};
}

// The group key is the names joined by spaces; ValidateFlagGroups splits it back with Fields. An
// undefined name throws, because it is a setup error. The find check keeps repeated marking from
// listing the same group twice.
static void MarkGroup(Command& cmd, const char* key, const std::vector<std::string>& names) {
  std::string group = base::Join(names, " ");
  for (const auto& n : names) {
    Flag* f = cmd.LookupFlag(n);
    if (f == nullptr) throw std::logic_error("flag " + base::Quote(n) + " is not defined for a flag group");
    auto& groups = f->annotations[key];
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  }
}

void Command::MarkFlagsOneRequired(const std::vector<std::string>& names) {
  MarkGroup(*this, kOneRequiredGroupAnnotation, names);
}
void Command::MarkFlagsMutuallyExclusive(const std::vector<std::string>& names) {
  MarkGroup(*this, kMutuallyExclusiveGroupAnnotation, names);
}
void Command::MarkFlagsRequiredTogether(const std::vector<std::string>& names) {
  MarkGroup(*this, kRequiredTogetherGroupAnnotation, names);
}

// Any help flag, inherited ones included, prevents adding another. If "h" is already a shorthand,
// the help flag is added with no shorthand.
void Command::InitDefaultHelpFlag() {
  if (LookupFlag("help") != nullptr) return;
  std::string name = DisplayName();
  bool h_taken = AllFlags().LookupShorthand("h") != nullptr;
  flags_->Bool("help", h_taken ? "" : "h", false, "help for " + (name.empty() ? std::string("this command") : name));
}

std::ostream& Command::OutOrStdout() const {
  for (const Command* c = this; c != nullptr; c = c->parent_)
    if (c->out_ != nullptr) return *c->out_;
  return std::cout;
}

std::ostream& Command::ErrOrStderr() const {
  for (const Command* c = this; c != nullptr; c = c->parent_)
    if (c->err_ != nullptr) return *c->err_;
  return std::cerr;
}

// Without any Execute on the tree, a shared default-constructed Context is returned.
const base::Context& Command::Context() const {
  for (const Command* c = this; c != nullptr; c = c->parent_)
    if (c->ctx_) return *c->ctx_;
  static const base::Context background;
  return background;
}

// The nearest ancestor's usage function is applied to this command, not to the ancestor.
std::string Command::UsageString() const {
  for (const Command* c = this; c != nullptr; c = c->parent_)
    if (c->usage_func) return c->usage_func(*this);
  return DefaultUsage(*this);
}

// A command that is neither runnable nor has children, such as a help topic, prints only its text.
std::string Command::HelpString() const {
  std::string out;
  std::string text = TrimRight(long_help.empty() ? short_help : long_help);
  if (!text.empty()) out += text + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

// Execute flushes the output after the command, and checks it.
void Command::Help() const { OutOrStdout() << HelpString(); }

// Flag values are set as they are met, so for a repeated flag the later value is the one set last.
// A deprecation warning is printed each time a deprecated flag is set.
base::Result<void> Command::ParseFlags(const Args& args, Args& positional) {
  FlagSet flags = AllFlags();
  auto set = [&](Flag& f, std::string_view value) -> base::Result<void> {
    if (!f.deprecated.empty())
      ErrOrStderr() << "Flag --" << f.Name() << " has been deprecated, " << f.deprecated << "\n";
    auto r = f.Set(value);
    if (!r) {
      std::string name = f.Shorthand().empty() ? "--" + f.Name() : "-" + f.Shorthand() + ", --" + f.Name();
      return base::Fail("invalid argument " + base::Quote(value) + " for " + base::Quote(name) +
                        " flag: " + r.error().Message());
    }
    return {};
  };
  auto bad = [](std::string msg) { return base::Fail(std::move(msg)); };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Words that are not flags go to positional in order, mixed freely with flags.
    if (s.size() < 2 || s[0] != '-') {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      // Rejects "---x" and "--=v".
      if (body.empty() || body[0] == '-' || body[0] == '=') return bad("bad flag syntax: " + s);
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = flags.Lookup(name);
      if (f == nullptr) return bad("unknown flag: --" + std::string(name));
      // "--count=3" uses the text after "="; a boolean "--verbose" becomes "true"; "--count 3"
      // consumes the next word through ++i.
      if (eq != std::string_view::npos) {
        if (auto r = set(*f, body.substr(eq + 1)); !r) return r;
      } else if (f->IsBool()) {
        if (auto r = set(*f, "true"); !r) return r;
      } else if (i + 1 < args.size()) {
        if (auto r = set(*f, args[++i]); !r) return r;
      } else {
        return bad("flag needs an argument: " + s);
      }
      continue;
    }
    // One or more shorthands: "-v", "-abc", "-n5", "-n=5", "-n 5".
    std::string_view rest = std::string_view(s).substr(1);
    while (!rest.empty()) {
      // A whole character, so that a message never shows half of one.
      std::string_view c = rest.substr(0, base::DecodeRune(rest, 0).second);
      if (c == "=") return bad("bad flag syntax: " + s);
      Flag* f = flags.LookupShorthand(c);
      if (f == nullptr) return bad("unknown shorthand flag: '" + std::string(c) + "' in " + s);
      rest.remove_prefix(c.size());
      if (!rest.empty() && rest[0] == '=') {
        if (auto r = set(*f, rest.substr(1)); !r) return r;
        break;
      }
      if (f->IsBool()) {
        if (auto r = set(*f, "true"); !r) return r;
        continue;
      }
      if (!rest.empty()) {
        if (auto r = set(*f, rest); !r) return r;
      } else if (i + 1 < args.size()) {
        if (auto r = set(*f, args[++i]); !r) return r;
      } else {
        return bad("flag needs an argument: '" + std::string(c) + "' in " + s);
      }
      break;
    }
  }
  return {};
}

// Flags are taken in sorted order, so the message is stable, for example: required flag(s) "a",
// "b" not set.
base::Result<void> Command::ValidateRequiredFlags() {
  std::vector<std::string> missing;
  for (Flag* f : AllFlags().Sorted()) {
    auto it = f->annotations.find(kRequiredFlagAnnotation);
    if (it != f->annotations.end() && !it->second.empty() && it->second[0] == "true" && !f->Changed())
      missing.push_back(f->Name());
  }
  if (missing.empty()) return {};
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) names += (i ? ", \"" : "\"") + missing[i] + "\"";
  return base::Fail("required flag(s) " + names + " not set");
}

base::Result<void> Command::ValidateFlagGroups() {
  FlagSet flags = AllFlags();
  // group key ("a b c") -> flag name -> whether it was given
  using Status = std::map<std::string, std::map<std::string, bool>>;
  // Each member of a group is seeded as not given; emplace leaves an entry already recorded as
  // given untouched. The flag that carries the annotation then records its real state. MarkGroup
  // annotates every member, so every member reports its own state.
  auto collect = [&](const char* key) {
    Status status;
    for (Flag* f : flags.Sorted()) {
      auto it = f->annotations.find(key);
      if (it == f->annotations.end()) continue;
      for (const auto& group : it->second) {
        auto names = base::Fields(group);
        // A group naming a flag this command does not have is not checked here.
        bool complete = std::all_of(names.begin(), names.end(), [&](const auto& n) { return flags.Lookup(n); });
        if (!complete) continue;
        auto& g = status[group];
        for (const auto& n : names) g.emplace(n, false);
        g[f->Name()] = f->Changed();
      }
    }
    return status;
  };
  auto fail = [](std::string msg) { return base::Fail(std::move(msg)); };
  // Checks run as required-together, then one-required, then mutually-exclusive, each over group
  // keys in map order. The first failure is returned. With "a b" required together and only a
  // given, unset is [b] (1 of 2), so this fails.
  for (const auto& [group, st] : collect(kRequiredTogetherGroupAnnotation)) {
    std::vector<std::string> unset;
    for (const auto& [name, given] : st)
      if (!given) unset.push_back(name);
    if (!unset.empty() && unset.size() != st.size())
      return fail("if any flags in the group [" + group + "] are set they must all be set; missing " +
                  base::FormatList(unset));
  }
  for (const auto& [group, st] : collect(kOneRequiredGroupAnnotation)) {
    if (std::none_of(st.begin(), st.end(), [](const auto& e) { return e.second; }))
      return fail("at least one of the flags in the group [" + group + "] is required");
  }
  for (const auto& [group, st] : collect(kMutuallyExclusiveGroupAnnotation)) {
    std::vector<std::string> given;
    for (const auto& [name, g] : st)
      if (g) given.push_back(name);
    if (given.size() > 1)
      return fail("if any flags in the group [" + group + "] are set none of the others can be; " +
                  base::FormatList(given) + " were all set");
  }
  return {};
}

// Order matters here. The help flag is checked after parsing but before the argument check, so
// "--help" works with any number of words. Validation comes after the pre-run hook and is skipped
// when flags were not parsed.
base::Result<void> Command::ExecuteCommand(const Args& argv) {
  if (!deprecated.empty())
    ErrOrStderr() << "Command " << base::Quote(Name()) << " is deprecated, " << deprecated << "\n";
  InitDefaultHelpFlag();
  Args positional;
  if (disable_flag_parsing) positional = argv;
  else if (auto r = ParseFlags(argv, positional); !r) return r;
  if (Flag* h = LookupFlag("help"); h != nullptr && h->IsBool() && h->GetBool()) return base::Fail(HelpRequested());
  if (!Runnable()) return base::Fail(HelpRequested());
  if (args) {
    if (auto r = args(*this, positional); !r) return r;
  }
  // Only the nearest hook runs, the command's own included; ancestors further up are not called.
  for (Command* p = this; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run) {
      p->persistent_pre_run(*this, positional);
      break;
    }
  }
  if (!disable_flag_parsing) {
    if (auto r = ValidateRequiredFlags(); !r) return r;
    if (auto r = ValidateFlagGroups(); !r) return r;
  }
  return run(*this, positional);
}

base::Result<void> Command::Execute(const Args& argv) { return ExecuteContext(base::Context::Background(), argv); }

// A call on any command is forwarded to the root, so every run starts from the top of the tree.
base::Result<void> Command::ExecuteContext(const base::Context& ctx, const Args& argv) {
  if (parent_ != nullptr) return Root().ExecuteContext(ctx, argv);
  InitDefaultHelpCmd();
  InitDefaultCompletionCmd();
  ctx_ = std::make_shared<base::Context>(ctx);

  std::shared_ptr<Command> complete;
  if (!argv.empty() && argv[0] == "__complete") complete = NewCompleteCommand();
  if (complete) AddCommand(complete);
  // The destructor removes the temporary "__complete" command on every return path. It is never
  // listed, and repeated Execute calls do not add it twice.
  struct Detach {
    Command* root;
    Command* c;
    ~Detach() {
      if (c) root->RemoveCommand(c);
    }
  } detach{this, complete.get()};

  Found found = Find(argv);
  Command* cmd = found.cmd;
  // The error is returned even when silenced; silencing affects only printing.
  if (found.error) {
    if (!silence_errors) {
      PrintError(ErrOrStderr(), *found.error);
      ErrOrStderr() << "Run '" << cmd->CommandPath() << " --help' for usage.\n" << std::flush;
    }
    return base::Fail(*found.error);
  }
  // The root keeps the context, and the found command gets the same pointer directly.
  if (cmd != this) cmd->ctx_ = ctx_;
  auto r = cmd->ExecuteCommand(found.rest);
  // A help request prints help and becomes success, then goes through the same flush check as a
  // normal run.
  if (!r && r.error().Is(HelpRequested())) {
    cmd->Help();
    r = {};
  }
  // A run that succeeded can still fail here if its output was not written. Usage is not printed
  // for that failure.
  if (r) {
    r = FlushOutput(cmd->OutOrStdout());
    if (r) return r;
    if (!cmd->silence_errors && !silence_errors) PrintError(ErrOrStderr(), r.error());
    ErrOrStderr() << std::flush;
    return r;
  }
  // Either the found command or the root can silence the error or usage text.
  if (!cmd->silence_errors && !silence_errors) PrintError(ErrOrStderr(), r.error());
  if (!cmd->silence_usage && !silence_usage) ErrOrStderr() << cmd->UsageString() << "\n";
  ErrOrStderr() << std::flush;
  return r;
}

// Does nothing for a root without children or one that already has a help command, so calling it
// on every Execute adds only one.
void Command::InitDefaultHelpCmd() {
  if (!HasSubCommands() || help_command_ != nullptr) return;
  auto help = Command::New("help [command]", "Help about any command");
  help->long_help = "Help provides help for any command in the application.\nSimply type " + DisplayName() +
                    " help [path to command] for full details.";
  // Resolves the topic from the root. An unknown topic writes its own report and silences the
  // framework's printing, so the report does not appear twice.
  help->run = [](Command& c, const Args& args) -> base::Result<void> {
    Found f = c.Root().Find(args);
    if (f.error) {
      // The message and the root's usage are the whole report; the status says it failed.
      c.ErrOrStderr() << "Unknown help topic " << QuoteBackticks(args) << "\n" << c.Root().UsageString() << std::flush;
      c.silence_errors = c.silence_usage = true;
      return base::Fail("unknown help topic " + QuoteBackticks(args), base::ErrorKind::kNotFound);
    }
    // Ensures the help flag exists, so the printed usage lists it even for a command that has not
    // run yet.
    f.cmd->InitDefaultHelpFlag();
    f.cmd->Help();
    return {};
  };
  help_command_ = help.get();
  AddCommand(std::move(help));
}

// Depth-first, parents before children, with children in name order because Commands() is sorted.
void Walk(Command& cmd, const std::function<void(Command&)>& fn) {
  fn(cmd);
  for (Command* c : cmd.Commands()) Walk(*c, fn);
}

// Sections appear in a fixed order: usage lines, aliases (own name first), examples, commands,
// local flags, global flags, help topics, and the closing hint.
std::string DefaultUsage(const Command& cmd) {
  std::string out = "Usage:";
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  if (cmd.HasAvailableSubCommands()) out += "\n  " + cmd.CommandPath() + " [command]";
  if (!cmd.aliases.empty())
    out += "\n\nAliases:\n  " + base::Join(
                                    [&] {
                                      std::vector<std::string> names{cmd.Name()};
                                      names.insert(names.end(), cmd.aliases.begin(), cmd.aliases.end());
                                      return names;
                                    }(),
                                    ", ");
  if (!cmd.example.empty()) out += "\n\nExamples:\n" + cmd.example;
  if (cmd.HasAvailableSubCommands()) {
    out += "\n\nAvailable Commands:";
    for (const Command* c : cmd.Commands())
      if (c->IsAvailableCommand()) out += "\n  " + Pad(c->Name(), c->NamePadding()) + " " + c->short_help;
  }
  if (cmd.HasAvailableLocalFlags()) out += "\n\nFlags:\n" + TrimRight(cmd.LocalFlags().FlagUsages());
  if (cmd.HasAvailableInheritedFlags()) out += "\n\nGlobal Flags:\n" + TrimRight(cmd.InheritedFlags().FlagUsages());
  if (cmd.HasHelpSubCommands()) {
    out += "\n\nAdditional help topics:";
    for (const Command* c : cmd.Commands())
      if (c->IsAdditionalHelpTopicCommand())
        out += "\n  " + Pad(c->CommandPath(), c->CommandPathPadding()) + " " + c->short_help;
  }
  if (cmd.HasAvailableSubCommands())
    out += "\n\nUse \"" + cmd.CommandPath() + " [command] --help\" for more information about a command.";
  return out + "\n";
}

}  // namespace cli
