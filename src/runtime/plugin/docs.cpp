/*
 * Builds the hidden generate-docs command, which writes Markdown pages for a tree that stands for
 * the host: a root named qel, the plugin root below it, and deep copies of the command map's
 * source commands grafted in at their destination paths. The --docs-dir flag and the run function
 * share the file-scope docsDir. A run checks that directory, attaches the plugin root to a fresh
 * doc root, grafts the copies, writes the pages and detaches the plugin root again.
 */
#include "runtime/plugin/docs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/cli/markdown.h"
#include "runtime/plugin/plugin.h"
#include "runtime/plugin/usage.h"

namespace runtime::plugin {

namespace {

constexpr const char* kDefaultDocsDir = "docs/cli/commands";

// The process-wide value of --docs-dir.
std::string docsDir;

std::shared_ptr<cli::Command> newDocRoot() {
  auto root = cli::Command::New("qel", "The main QEL CLI");
  root->disable_auto_gen_tag = true;
  return root;
}

// Names not already starting with qel get the qel_ prefix, so "foo" becomes "qel_foo" while
// "qel_foo" stays as it is.
std::string linkHandler(const std::string& name) { return name.starts_with("qel") ? name : "qel_" + name; }

std::string DirError(const std::string& dir) {
  return "error reading docs output directory '" + dir +
         "', make sure directory exists or provide docs output directory as input value to '--docs-dir' flag";
}

cli::RunFunc getGenDocFn(PluginDescriptor* descriptor) {
  return [descriptor](cli::Command& cmd, const cli::Args&) -> base::Result<void> {
    if (docsDir.empty()) docsDir = kDefaultDocsDir;
    struct stat st;
    if (stat(docsDir.c_str(), &st) != 0) {
      std::string cause = std::strerror(errno);
      if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
      return base::Fail(DirError(docsDir) + ": stat " + docsDir + ": " + cause, base::ErrorKind::kNotFound);
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail(DirError(docsDir));

    cli::Command* pluginRoot = cmd.Parent();
    if (pluginRoot == nullptr) return base::Fail("generate-docs has no plugin root");
    auto docRoot = newDocRoot();
    rebuildQelCommandTree(*docRoot, *pluginRoot, descriptor);
    auto written = cli::GenMarkdownTreeCustom(
        *docRoot, docsDir, [](const std::string&) { return std::string(); }, linkHandler);
    // The plugin root goes back to being the root of its own tree.
    docRoot->RemoveCommand(pluginRoot);
    // Checked only after the removal above, so a failed write still leaves the plugin root
    // detached from docRoot.
    if (!written) return base::Fail("error generating docs " + base::Quote(written.error().Message()));
    return {};
  };
}

}  // namespace

std::vector<std::string> hierarchyFromPath(const std::string& path) { return base::Fields(path); }

void cloneChildCommands(cli::Command& copy) {
  // The copy starts with the copied command's children; each is swapped for a
  // copy of its own, leaving the copied tree as it was.
  auto children = copy.Children();
  // Loops over a snapshot of the children because the removal and addition below change the copy's
  // own list.
  for (const auto& child : children) {
    auto child_copy = child->Copy();
    cloneChildCommands(*child_copy);
    // Decided before the swap, while the help command still points at the original child;
    // afterwards the copy takes over that role.
    bool is_help = copy.HelpCommand() == child.get() || child->use == "help [command]";
    copy.RemoveCommand(child.get());
    copy.AddCommand(child_copy);
    if (is_help) copy.SetHelpCommand(child_copy.get());
  }
}

std::shared_ptr<cli::Command> deepCopy(const cli::Command& cmd) {
  auto copy = cmd.Copy();
  cloneChildCommands(*copy);
  return copy;
}

void mapCommand(cli::Command& docRoot, std::shared_ptr<cli::Command> copy, const CommandMapEntry* entry) {
  if (entry == nullptr || entry->DestinationCommandPath.empty()) return;
  auto words = hierarchyFromPath(entry->DestinationCommandPath);
  // Walks the destination one prefix at a time: for "a b c" with nothing under docRoot it adds a
  // placeholder "a", then "b" under it, then the renamed copy "c" under "b". An existing prefix is
  // reused, and when the full path already exists the copy is dropped.
  for (size_t i = 1; i <= words.size(); ++i) {
    std::vector<std::string> prefix(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
    auto found = findSubCommandByHierarchy(docRoot, prefix, matchOnCommandName);
    if (found.parent == nullptr) return;
    if (found.found != nullptr) continue;
    if (i == words.size()) {
      copy->hidden = false;
      if (!entry->Description.empty()) copy->short_help = entry->Description;
      if (!entry->Aliases.empty()) {
        // With aliases in the entry, the copy's aliases become the destination word followed by
        // them, e.g. destination "x y" with alias "z" gives {"y", "z"}; otherwise the source's
        // aliases stay.
        copy->aliases = {words.back()};
        copy->aliases.insert(copy->aliases.end(), entry->Aliases.begin(), entry->Aliases.end());
      }
      copy->use = words.back();
      found.parent->AddCommand(copy);
    } else {
      found.parent->AddCommand(cli::Command::New(words[i - 1]));
    }
  }
}

void rebuildQelCommandTree(cli::Command& docRoot, cli::Command& pluginRoot, PluginDescriptor* d) {
  docRoot.AddCommand(pluginRoot.shared_from_this());
  if (d == nullptr || d->CommandMap.empty()) return;
  // Descending order puts the empty root source last, e.g. "list", "cluster get", "", so the root
  // entry is grafted after all others; among entries with the same destination, the first in this
  // order is kept.
  std::sort(d->CommandMap.begin(), d->CommandMap.end(), [](const CommandMapEntry& a, const CommandMapEntry& b) {
    return a.SourceCommandPath > b.SourceCommandPath;
  });
  for (const auto& entry : d->CommandMap) {
    auto source =
        findSubCommandByHierarchy(pluginRoot, hierarchyFromPath(entry.SourceCommandPath), matchOnCommandName).found;
    if (source == nullptr) continue;
    mapCommand(docRoot, deepCopy(*source), &entry);
    if (source == &pluginRoot) pluginRoot.hidden = true;
  }
}

std::shared_ptr<cli::Command> newGenDocsCmd(PluginDescriptor& descriptor) {
  auto c = cli::Command::New("generate-docs", "Generate Markdown reference pages for all subcommands");
  c->hidden = true;
  c->args = cli::ArbitraryArgs();
  c->Flags().String("docs-dir", "d", kDefaultDocsDir, "destination for docs output", &docsDir);
  c->run = getGenDocFn(&descriptor);
  return c;
}

}  // namespace runtime::plugin
