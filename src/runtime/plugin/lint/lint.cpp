/*
 * Lints the tree that the lint command hangs in against the built-in word list. decodeTerms parses
 * that list, NewCommandLinter puts it with the lint command into a runner, and Run calls Init then
 * Execute on a term check and a flag check, both starting at the lint command's parent. Findings
 * are merged into one map keyed by use string, which Output prints as a table.
 */
#include "runtime/plugin/lint/lint.h"

#include <algorithm>
#include <ostream>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "runtime/component/output_writer.h"

namespace runtime::plugin::lint {

bool contains(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// The first word of a use string, e.g. "get NAME [flags]" gives "get"; a blank use gives "".
std::string rawUse(std::string_view use) {
  auto words = base::Fields(use);
  return words.empty() ? "" : words[0];
}

// The list is ours and fixed, so the decoder takes exactly its shape: an
// optional "---", then "key:" lines each followed by "  - word" items.
base::Result<morvaTerms> decodeTerms(std::string_view yaml) {
  morvaTerms t;
  // The list that item lines go into; it is null until a key line, so an item before any key is an
  // error.
  std::vector<std::string>* list = nullptr;
  int line_no = 0;
  for (const auto& raw : base::Split(yaml, "\n")) {
    ++line_no;
    std::string_view line = raw;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines, "---" and comment lines are skipped wherever they stand; line_no still counts
    // them, so errors name the document line.
    if (base::TrimSpace(line).empty() || line == "---" || line.starts_with("#")) continue;
    auto bad = [&] {
      return base::Fail("yaml: line " + std::to_string(line_no) + ": cannot decode " + base::Quote(line));
    };
    // Items need exactly two spaces before the dash; the word is trimmed, and an empty word fails.
    if (line.starts_with("  - ")) {
      if (list == nullptr) return bad();
      std::string word(base::TrimSpace(line.substr(4)));
      if (word.empty()) return bad();
      list->push_back(std::move(word));
      continue;
    }
    // Keys must match the whole line, and a repeated key appends to the same list; a key that
    // never appears leaves its list empty.
    if (line == "nouns:") list = &t.Nouns;
    else if (line == "verbs:") list = &t.Verbs;
    else if (line == "global-flags:") list = &t.GlobalFlags;
    else if (line == "command-flags:") list = &t.CmdFlags;
    else return bad();
  }
  return t;
}

base::Result<morvaTerms> loadPluginWords(cli::Command& cmd) {
  auto t = decodeTerms(kPluginWords);
  if (!t) cmd.ErrOrStderr() << "Unmarshal: " << t.error().Message();
  return t;
}

base::Result<CommandLintRunner> NewCommandLinter(cli::Command& cmd) {
  auto words = loadPluginWords(cmd);
  if (!words) return base::Fail(words.error());
  return CommandLintRunner(Results{}, commandLintConfig{std::move(*words), &cmd});
}

void QYDTerms::Init(const commandLintConfig& config) {
  cmd = config.cmd->Parent();
  nouns = config.cliTerms.Nouns;
  verbs = config.cliTerms.Verbs;
}

std::optional<Results> QYDTerms::Execute() {
  Results results;
  // Returns no map at all when there is no parent or the parent carries no-lint; that annotation
  // is read only on this command, not on its children.
  if (cmd == nullptr || cmd->annotations.count("no-lint") != 0) return std::nullopt;
  std::string top = rawUse(cmd->use);
  if (!contains(nouns, top)) results[cmd->use].push_back("unknown top-level term " + top + ", expected standard noun");
  for (cli::Command* child : cmd->Commands()) {
    std::string word = rawUse(child->use);
    // A child passes with either a noun or a verb; lint and help are left out.
    if (word == "lint" || word == "help") continue;
    if (!contains(nouns, word) && !contains(verbs, word))
      results[cmd->use].push_back("unknown subcommand term " + word + ", expected standard term");
  }
  return results;
}

void QYDFlags::Init(const commandLintConfig& config) {
  cmd = config.cmd->Parent();
  cmdFlags = config.cliTerms.CmdFlags;
  globalFlags = config.cliTerms.GlobalFlags;
  results.clear();
}

std::optional<Results> QYDFlags::Execute() {
  // Unlike the term check, always returns a map, possibly empty.
  if (cmd != nullptr) lint(*cmd);
  return results;
}

void QYDFlags::lint(cli::Command& c) {
  if (c.use == "lint") return;
  // Own persistent flags are checked against the global names below.
  for (cli::Flag* f : c.LocalFlags().Sorted()) {
    if (c.PersistentFlags().Lookup(f->Name()) != nullptr) continue;
    if (f->annotations.count("no-lint") != 0) continue;
    if (contains(cmdFlags, f->Name())) continue;
    results[c.use].push_back("unexpected flag " + f->Name() + ", expected standard flag");
  }
  for (cli::Flag* f : c.PersistentFlags().Sorted())
    if (!contains(globalFlags, f->Name()))
      results[c.use].push_back("unexpected global flag " + f->Name() + ", expected standard flag");
  // A child without flags of its own hides its subtree from the check.
  for (cli::Command* child : c.Commands())
    if (!child->Flags().Empty() || !child->PersistentFlags().Empty()) lint(*child);
}

bool CommandLintRunner::Run() {
  bool clean = true;
  QYDTerms terms;
  QYDFlags flags;
  // Each Run makes fresh checks, and each gets Init before Execute.
  for (commandLint* check : std::initializer_list<commandLint*>{&terms, &flags}) {
    check->Init(config);
    auto found = check->Execute();
    if (!found) continue;
    for (const auto& [use, messages] : *found) {
      auto& list = results[use];
      list.insert(list.end(), messages.begin(), messages.end());
      // Any key in a check's result marks the run as not clean; a check that returned nothing does
      // not.
      clean = false;
    }
  }
  return clean;
}

void CommandLintRunner::Output() const {
  auto& out = config.cmd->OutOrStdout();
  auto writer =
      component::NewOutputWriterWithOptions(out, std::string(component::kTableOutputType), {}, {"command", "lint"});
  // One row per message; the map's order sorts the rows by use string.
  for (const auto& [use, messages] : results)
    for (const auto& m : messages) writer->AddRow({json::Value(use), json::Value(m)});
  writer->Render();
  out << "---\n" << std::flush;
}

}  // namespace runtime::plugin::lint
