/*
 * Builds the `models` command group and runs its six subcommands. setupCommand gives each
 * subcommand an option record of its own type. At run time the record is decoded from flags, VUSK_
 * environment variables and defaults, validated, and handed to a do* handler along with an
 * HTTP-tracing context. Handlers resolve a prompted password, parse the model store, open an OCI
 * or Harbor client and print results on standard output. Failures go to standard error through one
 * escaping printer and end the run through exitWith; the two list handlers lay out server texts in
 * space-padded tables.
 */
#include "vusk/commands/models/models.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "lib/base/exit.h"
#include "lib/base/printable_lines.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/term/tabwriter.h"
#include "vusk/commands/repo/repo.h"
#include "vusk/operations/models/format.h"
#include "vusk/operations/models/oci_client.h"
#include "vusk/operations/trace.h"

namespace vusk::commands::models {

namespace ops = vusk::operations::models;

namespace {

// Host placed by exampleLine between the two halves of every example line.
constexpr char kExampleHost[] = "harbor.example.com";

// Ends the process from inside a run: everything printed so far stays.
[[noreturn]] void exitWith(int code) {
  // Both streams are flushed before the throw, so output buffered so far is written before the
  // exit request unwinds the run.
  std::cout.flush();
  std::cerr.flush();
  throw base::ExitRequest{code};
}

// Everything the subcommands write on standard error goes through here, so
// that a peer's text inside a message reaches the terminal escaped.
// Returns the bytes written.
size_t printOnStderr(const std::string& text) {
  // The text is escaped by PrintableLines before writing, so the returned count is of the escaped
  // text and can exceed the input's size.
  std::string out = base::PrintableLines(text);
  std::cerr << out << std::flush;
  return out.size();
}

// A handler may change the record, since doPull and the others fill the password through
// ResolvePassword.
template <class Opts>
using Handler = base::Result<void> (*)(const base::Context&, Opts&);

// Makes the command runnable with a zeroed option record of its own that the
// run fills from flags, environment and defaults.
template <class Opts>
std::shared_ptr<cli::Command> setupCommand(std::shared_ptr<cli::Command> cmd, Handler<Opts> handler) {
  // Binder and record are held by shared pointers captured in the run closure, so they live as
  // long as the command rather than this call.
  auto binder = std::make_shared<Binder>();
  auto opts = std::make_shared<Opts>();
  // Flags are registered at setup so the parser knows them before any run; BindFlags later looks
  // them up by key on the same command.
  opts->AttachTo(*cmd);
  // The subcommands take flags only; a positional argument is rejected by the command library.
  cmd->args = cli::NoArgs();
  cmd->run = [binder, opts, handler](cli::Command& c, const cli::Args&) -> base::Result<void> {
    // Binding happens at run time, after parsing, and fills binder->keys, which the decode failure
    // message lists.
    binder->BindFlags(c);
    std::vector<FieldRef> fields;
    opts->Fields(fields);
    // A decode failure names every bound key and the record's printed form, then ends with status
    // 1 instead of returning the error.
    if (auto r = binder->Decode(c, fields); !r) {
      printOnStderr("Error parsing configuration (keys: " + base::FormatList(binder->keys) +
                    ", struct: " + opts->RecordForm() + "): " + r.error().Message() + "\n");
      exitWith(1);
    }
    // Validation sees the layered, decoded values, not the raw flags.
    if (auto r = opts->Validate(); !r) {
      printOnStderr(r.error().Message() + "\n");
      exitWith(1);
    }
    base::Context ctx = operations::WithHTTPTracing(c.Context());
    if (auto r = handler(ctx, *opts); !r) {
      // Standard output is flushed first so that anything the handler printed comes before the
      // error line.
      std::cout.flush();
      printOnStderr("Error: " + r.error().Message() + "\n");
      exitWith(1);
    }
    // Success is returned only when the handler succeeds; every failure path above exits instead.
    return {};
  };
  // The record's use pieces are appended to the command's use word, e.g. "pull" followed by the
  // revision, verbosity and credential pieces and " [--outputDir DIR]".
  cmd->use += opts->GetUseText();
  return cmd;
}

std::shared_ptr<cli::Command> newCommand(const std::string& use, const std::string& short_help,
                                         const std::string& example) {
  auto cmd = cli::Command::New(use, short_help);
  cmd->example = example;
  return cmd;
}

// For example, with invocationPrefix "qel p", the halves " models list --modelStore " and
// "/my-models" give "qel p models list --modelStore harbor.example.com/my-models";
// invocationPrefix must be set before this is called.
std::string exampleLine(const std::string& before, const std::string& after) {
  return invocationPrefix + before + kExampleHost + after;
}

// A store text that does not parse fails here with the parser's error, before any client is made;
// tag and digest pass through unchanged.
base::Result<ops::OciClient> ociClientFor(const FlagsWithExactRevision& rev, const FlagForRepoCreds& creds) {
  auto store = ops::ParseModelStore(rev.ModelStore);
  if (!store) return base::Fail(store.error());
  return ops::NewOciClient(*store, rev.ModelName, rev.Tag, rev.Digest, creds.RepoUser, creds.RepoPass);
}

// Only the registry and project of the parsed store reach the Harbor client; doListModels passes
// an empty model name, as it lists the whole project.
base::Result<ops::HarborClient> harborClientFor(const base::Context& ctx, const std::string& model_store,
                                                const std::string& model_name, const FlagForRepoCreds& creds) {
  auto store = ops::ParseModelStore(model_store);
  if (!store) return base::Fail(store.error());
  return ops::NewHarborClient(ctx, store->Registry, store->Project, model_name, creds.RepoUser, creds.RepoPass);
}

// `dir` on the working directory, cleaned lexically ("." and ".." resolved
// without following links, no trailing separator).
base::Result<std::string> absolutePath(const std::string& dir) {
  // For example, "a/../b/" in /home/u becomes "/home/u/a/../b/", is normalized to "/home/u/b/" and
  // is trimmed to "/home/u/b"; "/" itself stays, since the loop keeps one character.
  std::error_code ec;
  // An empty path made absolute is the working directory.
  std::filesystem::path p = std::filesystem::absolute(dir.empty() ? "." : dir, ec);
  // A failure to make the path absolute is reported as a getwd error carrying the error code's
  // value.
  if (ec) return base::Fail(base::ErrnoError("getwd", ec.value()));
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// --- handlers

base::Result<void> doPush(const base::Context& ctx, FlagsForPush& opts) {
  // The password is resolved before the store is parsed or the client is made, so a prompt comes
  // before any network use.
  if (auto r = opts.ResolvePassword(); !r) return r;
  auto store = ops::ParseModelStore(opts.ModelStore);
  if (!store) return base::Fail(store.error());
  // The digest is empty because a push has no digest until the upload gives one; the content is
  // taken from the current directory.
  auto client = ops::NewOciClient(*store, opts.ModelName, opts.Tag, "", opts.RepoUser, opts.RepoPass);
  if (!client) return base::Fail(client.error());
  auto desc = client->PushFromLocalDir(ctx, ".", opts.Exclude, opts.SkipValidation, opts.Format);
  if (!desc) return base::Fail(desc.error());
  std::cout << "Image Digest: " << desc->digest << "\n";
  if (!opts.Tag.empty()) std::cout << "Tag: " << opts.Tag << "\n";
  std::cout << "Remote Reference: " << client->RemoteReference().String() << "\n";
  // The suggested pull line names the digest just pushed rather than the tag, so it fetches this
  // exact revision.
  std::cout << "To pull this exact model, use\n   " << opts.programName << " models pull --modelStore "
            << opts.ModelStore << " --modelName " << opts.ModelName << " --digest " << desc->digest << "\n";
  return {};
}

base::Result<void> doPull(const base::Context& ctx, FlagsForPull& opts) {
  if (auto r = opts.ResolvePassword(); !r) return r;
  auto client = ociClientFor(opts, opts);
  if (!client) return base::Fail(client.error());
  // The reference is taken before the pull so it can be printed both before and after the
  // transfer.
  std::string ref = client->RemoteReference().String();
  auto dir = absolutePath(opts.OutputDir);
  // An empty OutputDir means the working directory; the error message names the directory text as
  // given.
  if (!dir) return base::Fail(base::Error::Wrap(dir.error(), "reading output directory " + opts.OutputDir));
  std::cout << "Pulling from " << ref << " into " << *dir << "\n" << std::flush;
  // Each warning goes to standard error, and its result is discarded so that a failed warning
  // write does not stop the pull.
  auto desc = client->PullToLocalDir(ctx, *dir, [](const std::string& msg) { (void)warnOnStderr(msg); });
  if (!desc) return base::Fail(desc.error());
  std::cout << "Pulled " << ref << "\n";
  std::cout << "Image Digest: " << desc->digest << "\n";
  return {};
}

base::Result<void> doListModels(const base::Context& ctx, FlagsForListModels& opts) {
  if (auto r = opts.ResolvePassword(); !r) return r;
  // The empty model name lets the client list every model of the store.
  auto client = harborClientFor(ctx, opts.ModelStore, "", opts);
  if (!client) return base::Fail(client.error());
  auto list = client->ListModels(ctx);
  if (!list) return base::Fail(list.error());
  output(*list);
  return {};
}

base::Result<void> doListRevisions(const base::Context& ctx, FlagsForListRevisions& opts) {
  if (auto r = opts.ResolvePassword(); !r) return r;
  auto client = harborClientFor(ctx, opts.ModelStore, opts.ModelName, opts);
  if (!client) return base::Fail(client.error());
  auto list = client->ListRevisionsWithManifests(ctx);
  if (!list) return base::Fail(list.error());
  // The pointers point into list, which outlives the outputRevisions call.
  std::vector<const ops::RevisionWithManifest*> refs;
  for (const auto& r : *list) refs.push_back(&r);
  outputRevisions(refs);
  return {};
}

base::Result<void> doDeleteModel(const base::Context& ctx, FlagsForDeleteModel& opts) {
  if (auto r = opts.ResolvePassword(); !r) return r;
  // The client is made before the question, so a bad store or failed login fails without
  // prompting.
  auto client = harborClientFor(ctx, opts.ModelStore, opts.ModelName, opts);
  if (!client) return base::Fail(client.error());
  if (!opts.Yes && !confirmContinue()) {
    std::cout << "Aborting.\n";
    // A declined confirmation exits with status 100, apart from the status 1 of errors, and
    // nothing is deleted.
    exitWith(100);
  }
  if (auto r = client->DeleteModel(ctx); !r) return r;
  std::cout << "Deleted model " << opts.ModelName << "\n";
  return {};
}

base::Result<void> doDeleteRevision(const base::Context& ctx, FlagsForDeleteRevision& opts) {
  if (auto r = opts.ResolvePassword(); !r) return r;
  auto client = ociClientFor(opts, opts);
  if (!client) return base::Fail(client.error());
  if (!opts.Yes && !confirmContinue()) {
    std::cout << "Aborting.\n";
    exitWith(100);
  }
  // The reference is shown before the delete starts and flushed, so it is visible while the
  // request runs.
  std::string ref = client->RemoteReference().String();
  std::cout << "Deleting from " << ref << " ...\n" << std::flush;
  auto desc = client->DeleteModelRevision(ctx);
  if (!desc) return base::Fail(desc.error());
  std::cout << "Deleted revision " << ref << "\n";
  return {};
}

// --- prompts and output

bool confirmContinue() {
  std::cout << "Continue? [y/n]: " << std::flush;
  std::string line;
  // Only end of input with nothing read gives no; a last line without a newline is still read and
  // judged.
  if (!std::getline(std::cin, line) && line.empty()) return false;
  auto words = base::Fields(line);
  // For example, " y " and "Y" give yes, while "yes", "y y" and an empty line give no.
  return words.size() == 1 && (words[0] == "y" || words[0] == "Y");
}

// The count is of the escaped text; an error is returned when the stream is in a failed state
// after the write.
base::Result<size_t> warnOnStderr(const std::string& message) {
  size_t n = printOnStderr("WARNING: " + message + "\n");
  if (!std::cerr) return base::Fail("writing to standard error");
  return n;
}

namespace {

// Cells of at least 15 columns, 10 blanks beyond the widest one.
term::TabWriter newTableWriter() { return term::TabWriter(std::cout, 15, 1, 10, ' ', 0); }

// Texts from the server, each escaped when it would not print as it is, so
// that one item stays one cell and one row.
std::string cell(const std::string& text) { return base::Printable(text); }
// Each item is escaped on its own before joining, and the separator is put between items
// unescaped.
std::string cells(const std::vector<std::string>& texts, const std::string& sep) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(cell(t));
  return base::Join(out, sep);
}

}  // namespace

// The whole table is written in one piece so the tab writer can size every column from all rows;
// write and flush results are ignored.
void output(const std::vector<ops::ModelListEntry>& models) {
  auto w = newTableWriter();
  std::string text = "NAME\tREVISIONS\tFORMATS\n";
  for (const auto& m : models) {
    text += cell(m.Name) + "\t" + std::to_string(m.RevisionCount) + "\t" + cells(m.Formats, ", ") + "\n";
  }
  (void)w.Write(text);
  (void)w.Flush();
  std::cout.flush();
}

// The format column shows the format annotation, or an empty cell when it is absent; layers come
// from the manifest and sizes use two decimals.
void outputRevisions(const std::vector<const ops::RevisionWithManifest*>& revisions) {
  auto w = newTableWriter();
  std::string text = "DIGEST\tLAST PUSHED\tFORMAT\tLAYERS\tSIZE\tTAGS\n";
  for (const auto* r : revisions) {
    const auto& a = r->Artifact;
    auto f = a.annotations.find(ops::kFormatVersionAnnotation);
    std::vector<std::string> tags;
    for (const auto& t : a.tags) tags.push_back(t.name);
    text += cell(a.digest) + "\t" + cell(formatPushTime(a.push_time)) + "\t" +
            cell(f == a.annotations.end() ? "" : f->second) + "\t" + std::to_string(r->Manifest.Layers) + "\t" +
            humanByteSize(a.size, 2) + "\t" + cells(tags, ",") + "\n";
  }
  (void)w.Write(text);
  (void)w.Flush();
  std::cout.flush();
}

std::string humanByteSize(int64_t size, int decimals) {
  constexpr int64_t kMiB = 1048576, kGiB = 1073741824;
  if (size < kMiB) return std::to_string(size) + " bytes";
  double v = size < kGiB ? static_cast<double>(size) / kMiB : static_cast<double>(size) / kGiB;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return std::string(buf) + (size < kGiB ? " MiB" : " GiB");
}

// An empty time prints as the zero time; a text the parser rejects is shown unchanged rather than
// dropped.
std::string formatPushTime(const std::string& text) {
  if (text.empty()) return "0001-01-01T00:00:00.000Z";
  auto t = ops::parseHarborTime(text);
  if (!t) return text;
  return t->date + "T" + t->clock + "." + t->millis + t->zone;
}

// --- the tree

std::shared_ptr<cli::Command> Commands(const std::string& pluginName) {
  // Set first, because every exampleLine call below reads it.
  invocationPrefix = "qel " + pluginName;
  auto group = cli::Command::New("models", "Manage models");
  group->silence_usage = true;

  group->AddCommand(setupCommand<FlagsForPull>(
      newCommand(
          "pull", "Pull a model revision from a remote Model Store into the current working directory",
          exampleLine(" models pull --modelStore ", "/my-models --modelName meta-llama/llama-3-8b-instruct --tag v1")),
      doPull));
  // The push example holds two invocations joined by a newline: one with long flags, one with the
  // short forms and repeated excludes.
  group->AddCommand(setupCommand<FlagsForPush>(
      newCommand("push", "Push a model revision from the current working directory into a remote Model Store",
                 exampleLine(" models push --modelStore ",
                             "/my-models --modelName meta-llama/llama-3-8b-instruct --tag latest") +
                     "\n" +
                     exampleLine(" models push -s ",
                                 "/my-models -m my-org/custom-model -t v0.1.0 -x .git -x 'test/*' -x '*/*.tmp'")),
      doPush));
  group->AddCommand(setupCommand<FlagsForDeleteModel>(
      newCommand("delete", "Deletes a model (including all revisions) from the remote Model Store",
                 exampleLine(" models delete --modelStore ", "/my-models --modelName meta-llama/llama-3-8b-instruct")),
      doDeleteModel));
  group->AddCommand(setupCommand<FlagsForDeleteRevision>(
      newCommand("delete-revision", "Deletes a single revision of a model from the remote Model Store",
                 exampleLine(" models delete-revision --modelStore ",
                             "/my-models --modelName meta-llama/llama-3-8b-instruct --tag v1")),
      doDeleteRevision));
  group->AddCommand(
      setupCommand<FlagsForListModels>(newCommand("list", "List the models in a remote Model Store",
                                                  exampleLine(" models list --modelStore ", "/my-models")),
                                       doListModels));
  group->AddCommand(setupCommand<FlagsForListRevisions>(
      newCommand(
          "list-revisions", "List the revisions of a model",
          exampleLine(" models list-revisions --modelStore ", "/my-models --modelName meta-llama/llama-3-8b-instruct")),
      doListRevisions));
  // The repo subgroup builds its own commands and does not go through setupCommand.
  group->AddCommand(repo::Commands());
  return group;
}

}  // namespace vusk::commands::models
