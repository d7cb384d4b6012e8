/*
 * Defines the flag parts. Each part's AttachTo registers flags, GetUseText adds its piece of the
 * use line, Fields gives the decoder pointers to its members, and RecordForm renders them.
 * Composite parts call their bases first, so fields and record pieces come out in base order.
 * invocationPrefix must be set before AttachTo, which copies it.
 */
#include "vusk/commands/models/flag_parts.h"

#include <unistd.h>

#include <iostream>
#include <stdexcept>

#include "lib/term/password.h"

namespace vusk::commands::models {

// Copied into programName when FlagsWithModelStore attaches, so a later change reaches only parts
// attached afterwards.
std::string invocationPrefix;

namespace {

// The flag parts register their flags with storage of the flag's own: the
// record is filled by the decoder, never directly by the parser.
void requireFlag(cli::Command& cmd, const std::string& name) {
  // Flag names are fixed in code, so a failure to mark one is thrown as a logic error instead of
  // returned.
  if (auto r = cmd.MarkFlagRequired(name); !r) {
    throw std::logic_error("programmer error: this should never happen: " + r.error().Message());
  }
}

}  // namespace

// --- FlagsWithModelStore

void FlagsWithModelStore::AttachTo(cli::Command& cmd) {
  // No FieldRef points at programName, so the decoder never touches it; it appears only in
  // RecordForm.
  programName = invocationPrefix;
  // Not marked required for the parser, so that VUSK_MODELSTORE alone can supply the store;
  // Validate checks the decoded value instead.
  cmd.Flags().String("modelStore", "s", "",
                     "Model store to use, e.g. harbor.example.com/my-project (required, or set environment variable "
                     "VUSK_MODELSTORE)");
}
std::string FlagsWithModelStore::GetUseText() const { return " --modelStore STORE"; }
base::Result<void> FlagsWithModelStore::Validate() const {
  // Meant for a decoded record. An empty store then means that neither the flag, its environment
  // variable nor the empty default gave a value.
  if (ModelStore.empty()) return base::Fail("missing required flag --modelStore (or set env var VUSK_MODELSTORE)");
  return {};
}
void FlagsWithModelStore::Fields(std::vector<FieldRef>& out) { out.push_back({"ModelStore", "", &ModelStore}); }
std::string FlagsWithModelStore::RecordForm() const {
  return recordForm("FlagsWithModelStore",
                    {{"programName", valueForm(programName)}, {"ModelStore", valueForm(ModelStore)}});
}

// --- FlagsWithModelName

void FlagsWithModelName::AttachTo(cli::Command& cmd) {
  FlagsWithModelStore::AttachTo(cmd);
  cmd.Flags().String("modelName", "m", "", "Model name (required)");
  // Required at parse time, unlike --modelStore.
  requireFlag(cmd, "modelName");
}
std::string FlagsWithModelName::GetUseText() const { return FlagsWithModelStore::GetUseText() + " --modelName NAME"; }
void FlagsWithModelName::Fields(std::vector<FieldRef>& out) {
  FlagsWithModelStore::Fields(out);
  out.push_back({"ModelName", "", &ModelName});
}
std::string FlagsWithModelName::RecordForm() const {
  // The base's whole record form becomes this field's value, giving
  // models.FlagsWithModelName{FlagsWithModelStore:models.FlagsWithModelStore{...}, ModelName:...}.
  return recordForm("FlagsWithModelName",
                    {{"FlagsWithModelStore", FlagsWithModelStore::RecordForm()}, {"ModelName", valueForm(ModelName)}});
}

// --- FlagForTag

void FlagForTag::AttachTo(cli::Command& cmd) {
  cmd.Flags().String("tag", "t", "", "Tag to identify a model revision (required)");
}
void FlagForTag::Fields(std::vector<FieldRef>& out) { out.push_back({"Tag", "", &Tag}); }
std::string FlagForTag::RecordForm() const { return recordForm("FlagForTag", {{"Tag", valueForm(Tag)}}); }

// --- FlagsWithExactRevision

void FlagsWithExactRevision::AttachTo(cli::Command& cmd) {
  FlagsWithModelName::AttachTo(cmd);
  FlagForTag::AttachTo(cmd);
  cmd.Flags().String("digest", "d", "", "Digest to identify a model revision");
  // Together with the one-required group, exactly one of --tag and --digest must be given.
  cmd.MarkFlagsMutuallyExclusive({"tag", "digest"});
  cmd.MarkFlagsOneRequired({"tag", "digest"});
}
std::string FlagsWithExactRevision::GetUseText() const {
  // Yields " --modelStore STORE --modelName NAME {--tag TAG | --digest DIGEST}".
  return FlagsWithModelName::GetUseText() + " {--tag TAG | --digest DIGEST}";
}
void FlagsWithExactRevision::Fields(std::vector<FieldRef>& out) {
  // Field order follows the bases: ModelStore, ModelName, Tag, then Digest.
  FlagsWithModelName::Fields(out);
  FlagForTag::Fields(out);
  out.push_back({"Digest", "", &Digest});
}
std::string FlagsWithExactRevision::RecordForm() const {
  return recordForm("FlagsWithExactRevision", {{"FlagsWithModelName", FlagsWithModelName::RecordForm()},
                                               {"FlagForTag", FlagForTag::RecordForm()},
                                               {"Digest", valueForm(Digest)}});
}

// --- FlagForAutomaticYes

void FlagForAutomaticYes::AttachTo(cli::Command& cmd) {
  cmd.Flags().Bool("yes", "y", false, "Automatic 'yes' as answer to the interactive confirmation prompt.");
}
std::string FlagForAutomaticYes::GetUseText() const { return " [--yes]"; }
void FlagForAutomaticYes::Fields(std::vector<FieldRef>& out) { out.push_back({"Yes", "", &Yes}); }
std::string FlagForAutomaticYes::RecordForm() const {
  return recordForm("FlagForAutomaticYes", {{"Yes", valueForm(Yes)}});
}

// --- FlagForVerbose

void FlagForVerbose::AttachTo(cli::Command& cmd) { cmd.Flags().Int32("verbose", "v", 0, "Output verbosity. 0-9."); }
std::string FlagForVerbose::GetUseText() const { return " [--verbose N]"; }
void FlagForVerbose::Fields(std::vector<FieldRef>& out) { out.push_back({"Verbose", "", &Verbose}); }
std::string FlagForVerbose::RecordForm() const {
  return recordForm("FlagForVerbose", {{"Verbose", valueForm(Verbose)}});
}

// --- FlagForRepoCreds

void FlagForRepoCreds::AttachTo(cli::Command& cmd) {
  cmd.Flags().String("repo-user", "", "", "Username for model store registry");
  cmd.Flags().String("repo-pass", "", "",
                     "Password for model store registry. If omitted with --repo-user set, prompts interactively.");
}
std::string FlagForRepoCreds::GetUseText() const { return " [--repo-user USER] [--repo-pass PASS]"; }
base::Result<void> FlagForRepoCreds::ResolvePassword() {
  // Prompts only when a user is set and no password came from the flag or VUSK_REPO-PASS, so it
  // belongs after decoding.
  if (RepoUser.empty() || !RepoPass.empty()) return {};
  auto pw = term::ReadPassword(STDIN_FILENO, [] { std::cout << "Password: " << std::flush; });
  // A read failure is wrapped and returned, and RepoPass stays empty.
  if (!pw) return base::Fail(base::Error::Wrap(pw.error(), "failed to read password"));
  RepoPass = std::move(*pw);
  std::cout << "\n" << std::flush;
  return {};
}
void FlagForRepoCreds::Fields(std::vector<FieldRef>& out) {
  // Explicit keys are needed: lower-cased, RepoUser gives repouser, which never equals the flag
  // key repo-user.
  out.push_back({"RepoUser", "repo-user", &RepoUser});
  out.push_back({"RepoPass", "repo-pass", &RepoPass});
}
std::string FlagForRepoCreds::RecordForm() const {
  return recordForm("FlagForRepoCreds", {{"RepoUser", valueForm(RepoUser)},
                                         {"RepoPass", valueForm(RepoPass.empty() ? RepoPass : kPasswordMask)}});
}

}  // namespace vusk::commands::models
