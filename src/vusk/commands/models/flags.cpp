/*
 * Defines the flag parts, the option records of the models subcommands built from them, and the
 * Binder that fills them. A record inherits several parts. Its AttachTo, GetUseText, Fields and
 * GoString each call those parts in one fixed order and then add the record's own flags, so the
 * use line, field list and rendered record line up. Decode must follow BindFlags, and checks such
 * as Validate and ResolvePassword only make sense on a decoded record. invocationPrefix must be
 * set before AttachTo copies it.
 */
#include "vusk/commands/models/flags.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "lib/base/casemap.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/term/password.h"

namespace vusk::commands::models {

// Read at each FlagsWithModelStore::AttachTo; empty until assigned.
std::string invocationPrefix;

namespace {

// The flag parts register their flags with storage of the flag's own: the
// record is filled by the decoder, never directly by the parser.
void requireFlag(cli::Command& cmd, const std::string& name) {
  // A failed mark on a name fixed in code is thrown as std::logic_error instead of returned.
  if (auto r = cmd.MarkFlagRequired(name); !r) {
    throw std::logic_error("programmer error: this should never happen: " + r.error().Message());
  }
}

// Pairs become name:value separated by ", "; no pairs give an empty string.
std::string join(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i].first + ":" + fields[i].second;
  }
  return out;
}

}  // namespace

// For example, goStringOf("FlagForVerbose", {{"Verbose", "3"}}) gives
// models.FlagForVerbose{Verbose:3}. Values go in as given, so a nested record's own form can serve
// as a value.
std::string goStringOf(const std::string& type, const std::vector<std::pair<std::string, std::string>>& fields) {
  return "models." + type + "{" + join(fields) + "}";
}
std::string goString(const std::string& s) { return base::Quote(s); }
// An empty list renders as []string{}; otherwise elements are quoted with base::Quote and
// separated by ", ".
std::string goString(const std::vector<std::string>& v) {
  std::string out = "[]string{";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + base::Quote(v[i]);
  return out + "}";
}
std::string goString(bool b) { return b ? "true" : "false"; }
std::string goString(int32_t i) { return std::to_string(i); }

// --- FlagsWithModelStore

void FlagsWithModelStore::AttachTo(cli::Command& cmd) {
  // Taken at attach time and never decoded, since no FieldRef points at programName.
  programName = invocationPrefix;
  // Left optional for the parser so that VUSK_MODELSTORE alone can supply it; Validate enforces
  // presence after decoding.
  cmd.Flags().String("modelStore", "s", "",
                     "Model store to use, e.g. harbor.example.com/my-project (required, or set environment variable "
                     "VUSK_MODELSTORE)");
}
std::string FlagsWithModelStore::GetUseText() const { return " --modelStore STORE"; }
base::Result<void> FlagsWithModelStore::Validate() const {
  // An empty value covers the case of no flag, no environment variable and the empty default.
  if (ModelStore.empty()) return base::Fail("missing required flag --modelStore (or set env var VUSK_MODELSTORE)");
  return {};
}
// With an empty key this field is matched through its lower-cased name, modelstore.
void FlagsWithModelStore::Fields(std::vector<FieldRef>& out) { out.push_back({"ModelStore", "", &ModelStore}); }
std::string FlagsWithModelStore::GoString() const {
  return goStringOf("FlagsWithModelStore", {{"programName", goString(programName)}, {"ModelStore", goString(ModelStore)}});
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
std::string FlagsWithModelName::GoString() const {
  // The base's full record form is nested as the value of the FlagsWithModelStore field.
  return goStringOf("FlagsWithModelName",
                    {{"FlagsWithModelStore", FlagsWithModelStore::GoString()}, {"ModelName", goString(ModelName)}});
}

// --- FlagForTag

void FlagForTag::AttachTo(cli::Command& cmd) {
  cmd.Flags().String("tag", "t", "", "Tag to identify a model revision (required)");
}
void FlagForTag::Fields(std::vector<FieldRef>& out) { out.push_back({"Tag", "", &Tag}); }
std::string FlagForTag::GoString() const { return goStringOf("FlagForTag", {{"Tag", goString(Tag)}}); }

// --- FlagsWithExactRevision

void FlagsWithExactRevision::AttachTo(cli::Command& cmd) {
  FlagsWithModelName::AttachTo(cmd);
  FlagForTag::AttachTo(cmd);
  cmd.Flags().String("digest", "d", "", "Digest to identify a model revision");
  // With MarkFlagsOneRequired below, exactly one of --tag and --digest must be given.
  cmd.MarkFlagsMutuallyExclusive({"tag", "digest"});
  cmd.MarkFlagsOneRequired({"tag", "digest"});
}
// Yields " --modelStore STORE --modelName NAME {--tag TAG | --digest DIGEST}".
std::string FlagsWithExactRevision::GetUseText() const {
  return FlagsWithModelName::GetUseText() + " {--tag TAG | --digest DIGEST}";
}
void FlagsWithExactRevision::Fields(std::vector<FieldRef>& out) {
  FlagsWithModelName::Fields(out);
  FlagForTag::Fields(out);
  out.push_back({"Digest", "", &Digest});
}
std::string FlagsWithExactRevision::GoString() const {
  return goStringOf("FlagsWithExactRevision", {{"FlagsWithModelName", FlagsWithModelName::GoString()},
                                               {"FlagForTag", FlagForTag::GoString()},
                                               {"Digest", goString(Digest)}});
}

// --- FlagForAutomaticYes

void FlagForAutomaticYes::AttachTo(cli::Command& cmd) {
  cmd.Flags().Bool("yes", "y", false, "Automatic 'yes' as answer to the interactive confirmation prompt.");
}
std::string FlagForAutomaticYes::GetUseText() const { return " [--yes]"; }
void FlagForAutomaticYes::Fields(std::vector<FieldRef>& out) { out.push_back({"Yes", "", &Yes}); }
std::string FlagForAutomaticYes::GoString() const { return goStringOf("FlagForAutomaticYes", {{"Yes", goString(Yes)}}); }

// --- FlagForVerbose

void FlagForVerbose::AttachTo(cli::Command& cmd) {
  cmd.Flags().Int32("verbose", "v", 0, "Output verbosity. 0-9.");
}
std::string FlagForVerbose::GetUseText() const { return " [--verbose N]"; }
void FlagForVerbose::Fields(std::vector<FieldRef>& out) { out.push_back({"Verbose", "", &Verbose}); }
std::string FlagForVerbose::GoString() const { return goStringOf("FlagForVerbose", {{"Verbose", goString(Verbose)}}); }

// --- FlagForRepoCreds

void FlagForRepoCreds::AttachTo(cli::Command& cmd) {
  // Neither credential flag has a shorthand. Their names contain a dash, which is why their fields
  // carry explicit keys.
  cmd.Flags().String("repo-user", "", "", "Username for model store registry");
  cmd.Flags().String("repo-pass", "", "",
                     "Password for model store registry. If omitted with --repo-user set, prompts interactively.");
}
std::string FlagForRepoCreds::GetUseText() const { return " [--repo-user USER] [--repo-pass PASS]"; }
base::Result<void> FlagForRepoCreds::ResolvePassword() {
  // Prompts only when there is a user but no password, e.g. --repo-user given while neither
  // --repo-pass nor VUSK_REPO-PASS is set, so it must run after decoding.
  if (RepoUser.empty() || !RepoPass.empty()) return {};
  auto pw = term::ReadPassword(STDIN_FILENO, [] { std::cout << "Password: " << std::flush; });
  // The read error is wrapped and returned, and RepoPass is left empty.
  if (!pw) return base::Fail(base::Error::Wrap(pw.error(), "failed to read password"));
  RepoPass = std::move(*pw);
  // Ends the prompt line once the password has been read.
  std::cout << "\n" << std::flush;
  return {};
}
void FlagForRepoCreds::Fields(std::vector<FieldRef>& out) {
  // Lower-cased, RepoUser is repouser, which never equals repo-user, so the keys must be given
  // explicitly.
  out.push_back({"RepoUser", "repo-user", &RepoUser});
  out.push_back({"RepoPass", "repo-pass", &RepoPass});
}
std::string FlagForRepoCreds::GoString() const {
  // A non-empty password is rendered as kPasswordMask; an empty one stays visible as empty.
  return goStringOf("FlagForRepoCreds", {{"RepoUser", goString(RepoUser)},
                                         {"RepoPass", goString(RepoPass.empty() ? RepoPass : kPasswordMask)}});
}

// --- records

void FlagsForPull::AttachTo(cli::Command& cmd) {
  FlagsWithExactRevision::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
  // Defaults to the current directory. Its key, outputdir, matches the field OutputDir by
  // lower-casing.
  cmd.Flags().String("outputDir", "o", ".", "Store model files here.  Must be an existing empty directory.");
}
// Yields " --modelStore STORE --modelName NAME {--tag TAG | --digest DIGEST} [--verbose N]
// [--repo-user USER] [--repo-pass PASS] [--outputDir DIR]".
std::string FlagsForPull::GetUseText() const {
  return FlagsWithExactRevision::GetUseText() + FlagForVerbose::GetUseText() + FlagForRepoCreds::GetUseText() +
         " [--outputDir DIR]";
}
// Fields come out as ModelStore, ModelName, Tag, Digest, Verbose, RepoUser, RepoPass, OutputDir.
// Any bound flag without a field here would surface in Decode as an invalid key.
void FlagsForPull::Fields(std::vector<FieldRef>& out) {
  FlagsWithExactRevision::Fields(out);
  FlagForVerbose::Fields(out);
  FlagForRepoCreds::Fields(out);
  out.push_back({"OutputDir", "", &OutputDir});
}
// kTypeName names the outer record, and each part's own form nests inside it as a field value.
std::string FlagsForPull::GoString() const {
  return goStringOf(kTypeName, {{"FlagsWithExactRevision", FlagsWithExactRevision::GoString()},
                                {"FlagForVerbose", FlagForVerbose::GoString()},
                                {"FlagForRepoCreds", FlagForRepoCreds::GoString()},
                                {"OutputDir", goString(OutputDir)}});
}

// Uses FlagsWithModelName and FlagForTag rather than FlagsWithExactRevision, so push registers no
// --digest flag and no tag/digest group.
void FlagsForPush::AttachTo(cli::Command& cmd) {
  FlagsWithModelName::AttachTo(cmd);
  FlagForTag::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
  // When -x is not given on the command line, VUSK_EXCLUDE is split on commas, e.g. "*.tmp,docs"
  // gives two patterns.
  cmd.Flags().StringArray("exclude", "x", {".git*"},
                          "Ignore files matching this glob pattern.  May be repeated to ignore multiple patterns.\n"
                          "NOTE: double-star globbing is not supported.");
  cmd.Flags().Bool("skip-validation", "", false, "Bypass model content validation before pushing.");
  // Hidden from help and left out of GetUseText, yet still decoded into Format and settable
  // through VUSK_FORMAT.
  cmd.Flags().String("format", "", "v1.0.0", "Model artifact format (internal).").hidden = true;
}
// Here --tag appears without brackets and without a digest alternative.
std::string FlagsForPush::GetUseText() const {
  return FlagsWithModelName::GetUseText() + " --tag TAG" + FlagForVerbose::GetUseText() +
         FlagForRepoCreds::GetUseText() + " [--exclude PATTERN...]" + " [--skip-validation]";
}
void FlagsForPush::Fields(std::vector<FieldRef>& out) {
  FlagsWithModelName::Fields(out);
  FlagForTag::Fields(out);
  FlagForVerbose::Fields(out);
  FlagForRepoCreds::Fields(out);
  out.push_back({"Exclude", "", &Exclude});
  // The explicit key is needed, since SkipValidation lower-cased is skipvalidation, which lacks
  // the dash.
  out.push_back({"SkipValidation", "skip-validation", &SkipValidation});
  // The key equals the lower-cased name, so this field would match either way.
  out.push_back({"Format", "format", &Format});
}
std::string FlagsForPush::GoString() const {
  return goStringOf(kTypeName, {{"FlagsWithModelName", FlagsWithModelName::GoString()},
                                {"FlagForTag", FlagForTag::GoString()},
                                {"FlagForVerbose", FlagForVerbose::GoString()},
                                {"FlagForRepoCreds", FlagForRepoCreds::GoString()},
                                {"Exclude", goString(Exclude)},
                                {"SkipValidation", goString(SkipValidation)},
                                {"Format", goString(Format)}});
}

// Listing models needs only the store, with no model name or revision flags.
void FlagsForListModels::AttachTo(cli::Command& cmd) {
  FlagsWithModelStore::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
}
std::string FlagsForListModels::GetUseText() const {
  return FlagsWithModelStore::GetUseText() + FlagForVerbose::GetUseText() + FlagForRepoCreds::GetUseText();
}
void FlagsForListModels::Fields(std::vector<FieldRef>& out) {
  FlagsWithModelStore::Fields(out);
  FlagForVerbose::Fields(out);
  FlagForRepoCreds::Fields(out);
}
std::string FlagsForListModels::GoString() const {
  return goStringOf(kTypeName, {{"FlagsWithModelStore", FlagsWithModelStore::GoString()},
                                {"FlagForVerbose", FlagForVerbose::GoString()},
                                {"FlagForRepoCreds", FlagForRepoCreds::GoString()}});
}

// Listing revisions needs a model name but no revision.
void FlagsForListRevisions::AttachTo(cli::Command& cmd) {
  FlagsWithModelName::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
}
std::string FlagsForListRevisions::GetUseText() const {
  return FlagsWithModelName::GetUseText() + FlagForVerbose::GetUseText() + FlagForRepoCreds::GetUseText();
}
void FlagsForListRevisions::Fields(std::vector<FieldRef>& out) {
  FlagsWithModelName::Fields(out);
  FlagForVerbose::Fields(out);
  FlagForRepoCreds::Fields(out);
}
std::string FlagsForListRevisions::GoString() const {
  return goStringOf(kTypeName, {{"FlagsWithModelName", FlagsWithModelName::GoString()},
                                {"FlagForVerbose", FlagForVerbose::GoString()},
                                {"FlagForRepoCreds", FlagForRepoCreds::GoString()}});
}

// Adds --yes to the model-name flags.
void FlagsForDeleteModel::AttachTo(cli::Command& cmd) {
  FlagsWithModelName::AttachTo(cmd);
  FlagForAutomaticYes::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
}
std::string FlagsForDeleteModel::GetUseText() const {
  return FlagsWithModelName::GetUseText() + FlagForAutomaticYes::GetUseText() + FlagForVerbose::GetUseText() +
         FlagForRepoCreds::GetUseText();
}
void FlagsForDeleteModel::Fields(std::vector<FieldRef>& out) {
  FlagsWithModelName::Fields(out);
  FlagForAutomaticYes::Fields(out);
  FlagForVerbose::Fields(out);
  FlagForRepoCreds::Fields(out);
}
std::string FlagsForDeleteModel::GoString() const {
  return goStringOf(kTypeName, {{"FlagsWithModelName", FlagsWithModelName::GoString()},
                                {"FlagForAutomaticYes", FlagForAutomaticYes::GoString()},
                                {"FlagForVerbose", FlagForVerbose::GoString()},
                                {"FlagForRepoCreds", FlagForRepoCreds::GoString()}});
}

// Combines the exact-revision flags with --yes, so one of --tag or --digest is required here.
void FlagsForDeleteRevision::AttachTo(cli::Command& cmd) {
  FlagsWithExactRevision::AttachTo(cmd);
  FlagForAutomaticYes::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
}
std::string FlagsForDeleteRevision::GetUseText() const {
  return FlagsWithExactRevision::GetUseText() + FlagForAutomaticYes::GetUseText() + FlagForVerbose::GetUseText() +
         FlagForRepoCreds::GetUseText();
}
void FlagsForDeleteRevision::Fields(std::vector<FieldRef>& out) {
  FlagsWithExactRevision::Fields(out);
  FlagForAutomaticYes::Fields(out);
  FlagForVerbose::Fields(out);
  FlagForRepoCreds::Fields(out);
}
std::string FlagsForDeleteRevision::GoString() const {
  return goStringOf(kTypeName, {{"FlagsWithExactRevision", FlagsWithExactRevision::GoString()},
                                {"FlagForAutomaticYes", FlagForAutomaticYes::GoString()},
                                {"FlagForVerbose", FlagForVerbose::GoString()},
                                {"FlagForRepoCreds", FlagForRepoCreds::GoString()}});
}

// --- Binder

void Binder::BindFlags(const cli::Command& cmd) {
  // Clearing first lets a rebind replace the keys, and names differing only in case collapse into
  // one key.
  keys.clear();
  const cli::FlagSet all = cmd.AllFlags();
  for (const auto& [name, flag] : all.All()) {
    // Help has no field, so skipping it keeps Decode from reporting it as an invalid key.
    if (name == "help") continue;
    std::string key = base::ToLower(name);
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  }
}

// With envPrefix "VUSK", key "outputdir" gives VUSK_OUTPUTDIR.
std::string Binder::EnvName(const std::string& key) const { return envPrefix + "_" + base::ToUpper(key); }

namespace {

// Returns the first flag whose lower-cased name equals the key, or nullptr when none does.
const cli::Flag* flagForKey(const cli::Command& cmd, const std::string& key) {
  const cli::FlagSet all = cmd.AllFlags();
  for (const auto& [name, flag] : all.All()) {
    if (base::ToLower(name) == key) return cmd.LookupFlag(name);
  }
  return nullptr;
}

// A value of a key: the flag's typed value, or a text from the environment.
struct Source {
  const cli::Flag* flag = nullptr;
  bool from_env = false;
  std::string text;
};

std::string typeName(const FieldRef& f) {
  // The case numbers follow the order of the alternatives in FieldRef::target; the result is used
  // only in the mismatch message.
  switch (f.target.index()) {
    case 0: return "string";
    case 1: return "[]string";
    case 2: return "bool";
    default: return "int32";
  }
}

base::Result<void> assign(FieldRef& field, const Source& src) {
  // On this path src.flag is non-null, since Decode skips keys without a flag before calling.
  if (!src.from_env) {
    const cli::Flag& fl = *src.flag;
    bool ok = true;
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (fl.Type() == cli::FlagType::kString) *p = fl.GetString();
            else ok = false;
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            if (fl.Type() == cli::FlagType::kStringArray) *p = fl.GetStringArray();
            else ok = false;
          } else if constexpr (std::is_same_v<T, bool>) {
            if (fl.Type() == cli::FlagType::kBool) *p = fl.GetBool();
            else ok = false;
          } else {
            if (fl.Type() == cli::FlagType::kInt32) *p = fl.GetInt32();
            else ok = false;
          }
        },
        field.target);
    // For example: 'Verbose' expected type 'int32', got followed by the flag's own type name.
    if (!ok) {
      return base::Fail("'" + field.name + "' expected type '" + typeName(field) + "', got " + fl.TypeName());
    }
    return {};
  }
  // Texts of the environment are converted weakly.
  return std::visit(
      [&](auto* p) -> base::Result<void> {
        using T = std::remove_pointer_t<decltype(p)>;
        // Strings are copied as they are. Lists are split on commas, and an empty text gives an
        // empty list.
        if constexpr (std::is_same_v<T, std::string>) {
          *p = src.text;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          *p = src.text.empty() ? std::vector<std::string>{} : base::Split(src.text, ",");
        } else if constexpr (std::is_same_v<T, bool>) {
          // A text that ParseBool rejects fails only this field, which keeps its earlier value.
          auto b = cli::ParseBool(src.text);
          if (!b) return base::Fail("cannot parse '" + field.name + "' as bool: " + b.error().Message());
          *p = *b;
        } else {
          auto i = cli::ParseInt32(src.text);
          if (!i) return base::Fail("cannot parse '" + field.name + "' as int32: " + i.error().Message());
          *p = *i;
        }
        return {};
      },
      field.target);
}

}  // namespace

// For each bound key, finds the field, chooses the flag or the environment as source and assigns;
// all failures are gathered into one result.
base::Result<void> Binder::Decode(const cli::Command& cmd, std::vector<FieldRef>& fields) const {
  std::vector<std::string> problems, unused;
  for (const auto& key : keys) {
    FieldRef* field = nullptr;
    for (auto& f : fields) {
      // An explicit key needs exact equality; otherwise the lower-cased field name is compared
      // with the key.
      if (f.key.empty() ? base::ToLower(f.name) == key : f.key == key) {
        field = &f;
        break;
      }
    }
    // A key without a field is noted, and decoding carries on with the other keys.
    if (!field) {
      unused.push_back(key);
      continue;
    }
    Source src;
    src.flag = flagForKey(cmd, key);
    // A key with no matching flag on this command is skipped without error.
    if (!src.flag) continue;
    // A flag set on the command line wins. Otherwise a non-empty environment variable is used, and
    // an empty or unset one leaves the flag's default in place.
    if (!src.flag->Changed()) {
      if (const char* env = std::getenv(EnvName(key).c_str()); env && *env) {
        src.from_env = true;
        src.text = env;
      }
    }
    // Failures are collected instead of returned early, so one run reports every bad value.
    if (auto r = assign(*field, src); !r) problems.push_back(r.error().Message());
  }
  // Unmatched keys are reported together as one problem, e.g. "has invalid keys: foo, bar".
  if (!unused.empty()) problems.push_back("has invalid keys: " + base::Join(unused, ", "));
  if (!problems.empty()) {
    // Two problems give "2 error(s) decoding: first; second", tagged as kInvalidArgument.
    return base::Fail(std::to_string(problems.size()) + " error(s) decoding: " + base::Join(problems, "; "),
                      base::ErrorKind::kInvalidArgument);
  }
  return {};
}

}  // namespace vusk::commands::models
