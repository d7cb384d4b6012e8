/*
 * Writes Markdown reference pages for a command tree. GenMarkdownTreeCustom walks the Listed
 * children first, then renders the command's own page into memory, behind the text from the
 * prepend callback. It then replaces the file on disk in one commit. The page names and SEE ALSO
 * links both come from FileName, passed through the caller's link handler, so the links point at
 * the files the tree walk writes.
 */
#include "lib/cli/markdown.h"

#include <ctime>
#include <sstream>

#include "lib/base/replace_file.h"

namespace cli {

namespace {

// Example: the command path "app config set" becomes "app_config_set.md".
std::string FileName(const Command& cmd) {
  std::string name = cmd.CommandPath() + ".md";
  for (char& c : name)
    if (c == ' ') c = '_';
  return name;
}

// Listed decides both which children get pages and which get SEE ALSO links, so every link has a
// page written by the same tree walk.
bool Listed(const Command& c) { return c.IsAvailableCommand() && !c.IsAdditionalHelpTopicCommand(); }

bool HasSeeAlso(const Command& cmd) {
  if (cmd.HasParent()) return true;
  for (const Command* c : cmd.Commands())
    if (Listed(*c)) return true;
  return false;
}

// A disable_auto_gen_tag on the command or any ancestor suppresses the dated footer for the whole
// subtree.
bool AutoGenTag(const Command& cmd) {
  for (const Command* c = &cmd; c != nullptr; c = c->Parent())
    if (c->disable_auto_gen_tag) return false;
  return true;
}

}  // namespace

void GenMarkdownCustom(Command& cmd, std::ostream& out, const LinkHandler& link) {
  // Adds the help flag if it is absent, so that it shows up under Options.
  cmd.InitDefaultHelpFlag();
  const std::string name = cmd.CommandPath();
  out << "## " << name << "\n\n" << cmd.short_help << "\n\n";
  if (!cmd.long_help.empty()) out << "### Synopsis\n\n" << cmd.long_help << "\n\n";
  if (cmd.Runnable()) out << "```\n" << cmd.UseLine() << "\n```\n\n";
  if (!cmd.example.empty()) out << "### Examples\n\n```\n" << cmd.example << "\n```\n\n";
  if (FlagSet local = cmd.LocalFlags(); local.HasAvailable())
    out << "### Options\n\n```\n" << local.FlagUsages() << "```\n\n";
  if (FlagSet inherited = cmd.InheritedFlags(); inherited.HasAvailable())
    out << "### Options inherited from parent commands\n\n```\n" << inherited.FlagUsages() << "```\n\n";
  if (HasSeeAlso(cmd)) {
    out << "### SEE ALSO\n\n";
    if (const Command* parent = cmd.Parent())
      out << "* [" << parent->CommandPath() << "](" << link(FileName(*parent)) << ")\t - " << parent->short_help
          << "\n";
    for (const Command* child : cmd.Commands()) {
      if (!Listed(*child)) continue;
      out << "* [" << name << " " << child->Name() << "](" << link(FileName(*child)) << ")\t - " << child->short_help
          << "\n";
    }
    out << "\n";
  }
  if (AutoGenTag(cmd)) {
    char date[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%-d-%b-%Y", &tm);
    out << "###### Auto generated on " << date << "\n";
  }
}

base::Result<void> GenMarkdownTreeCustom(Command& cmd, const std::string& dir, const FilePrepender& prepend,
                                         const LinkHandler& link) {
  for (Command* c : cmd.Commands()) {
    if (!Listed(*c)) continue;
    // The first failing child stops the walk: its later siblings and this command's page are not
    // written.
    if (auto r = GenMarkdownTreeCustom(*c, dir, prepend, link); !r) return r;
  }
  std::string path = dir + "/" + FileName(cmd);
  std::ostringstream page;
  page << prepend(path);
  GenMarkdownCustom(cmd, page, link);
  // Put in place whole, so that a run cut short leaves no partial page. An
  // existing page is overwritten as it would be in place: through a link,
  // keeping its mode.
  auto target = base::FollowLinks(path);
  if (!target) return base::FailWrap(target.error(), "open " + path);
  auto out = base::FileReplacement::Begin(*target, 0666, /*exact_mode=*/false);
  if (!out) return base::FailWrap(out.error(), "open " + path);
  if (auto ok = base::WriteAll(out->fd(), page.str()); !ok) return base::FailWrap(ok.error(), "write " + path);
  if (auto ok = out->Commit(); !ok) return base::FailWrap(ok.error(), "write " + path);
  return {};
}

}  // namespace cli
