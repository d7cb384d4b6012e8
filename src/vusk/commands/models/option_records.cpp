/*
 * Implements the per-command option records by delegating to their flag parts in a fixed order.
 * AttachTo registers the parts' flags and then the record's own flags, GetUseText concatenates the
 * parts' use pieces, and Fields appends field references for the decoder in the same part order.
 * RecordForm nests each part's printed form under the part's type name. A field with an empty key
 * is matched to a decode key by its name without regard to case; a flag whose name differs from
 * the field name by more than case needs an explicit key.
 */
#include "vusk/commands/models/option_records.h"

namespace vusk::commands::models {

void FlagsForPull::AttachTo(cli::Command& cmd) {
  FlagsWithExactRevision::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
  // The default "." is later made absolute by the pull handler.
  cmd.Flags().String("outputDir", "o", ".", "Store model files here.  Must be an existing empty directory.");
}
std::string FlagsForPull::GetUseText() const {
  return FlagsWithExactRevision::GetUseText() + FlagForVerbose::GetUseText() + FlagForRepoCreds::GetUseText() +
         " [--outputDir DIR]";
}
void FlagsForPull::Fields(std::vector<FieldRef>& out) {
  FlagsWithExactRevision::Fields(out);
  FlagForVerbose::Fields(out);
  FlagForRepoCreds::Fields(out);
  // The empty key matches the lower-case flag key "outputdir" by name without regard to case.
  out.push_back({"OutputDir", "", &OutputDir});
}
std::string FlagsForPull::RecordForm() const {
  return recordForm(kTypeName, {{"FlagsWithExactRevision", FlagsWithExactRevision::RecordForm()},
                                {"FlagForVerbose", FlagForVerbose::RecordForm()},
                                {"FlagForRepoCreds", FlagForRepoCreds::RecordForm()},
                                {"OutputDir", valueForm(OutputDir)}});
}

void FlagsForPush::AttachTo(cli::Command& cmd) {
  FlagsWithModelName::AttachTo(cmd);
  FlagForTag::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
  // Repeating -x adds one pattern per occurrence, as the second push example does.
  cmd.Flags().StringArray("exclude", "x", {".git*"},
                          "Ignore files matching this glob pattern.  May be repeated to ignore multiple patterns.\n"
                          "NOTE: double-star globbing is not supported.");
  cmd.Flags().Bool("skip-validation", "", false, "Bypass model content validation before pushing.");
  // Hidden from help but still decoded, through the explicit key "format".
  cmd.Flags().String("format", "", "v1.0.0", "Model artifact format (internal).").hidden = true;
}
std::string FlagsForPush::GetUseText() const {
  // The tag appears as a literal " --tag TAG" piece because FlagForTag has no use piece of its
  // own.
  return FlagsWithModelName::GetUseText() + " --tag TAG" + FlagForVerbose::GetUseText() +
         FlagForRepoCreds::GetUseText() + " [--exclude PATTERN...]" + " [--skip-validation]";
}
void FlagsForPush::Fields(std::vector<FieldRef>& out) {
  FlagsWithModelName::Fields(out);
  FlagForTag::Fields(out);
  FlagForVerbose::Fields(out);
  FlagForRepoCreds::Fields(out);
  out.push_back({"Exclude", "", &Exclude});
  // An explicit key is needed because "SkipValidation" without regard to case is "skipvalidation",
  // not the key "skip-validation".
  out.push_back({"SkipValidation", "skip-validation", &SkipValidation});
  out.push_back({"Format", "format", &Format});
}
std::string FlagsForPush::RecordForm() const {
  return recordForm(kTypeName, {{"FlagsWithModelName", FlagsWithModelName::RecordForm()},
                                {"FlagForTag", FlagForTag::RecordForm()},
                                {"FlagForVerbose", FlagForVerbose::RecordForm()},
                                {"FlagForRepoCreds", FlagForRepoCreds::RecordForm()},
                                {"Exclude", valueForm(Exclude)},
                                {"SkipValidation", valueForm(SkipValidation)},
                                {"Format", valueForm(Format)}});
}

// The list record takes the store only, with no model name or revision flags.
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
std::string FlagsForListModels::RecordForm() const {
  return recordForm(kTypeName, {{"FlagsWithModelStore", FlagsWithModelStore::RecordForm()},
                                {"FlagForVerbose", FlagForVerbose::RecordForm()},
                                {"FlagForRepoCreds", FlagForRepoCreds::RecordForm()}});
}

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
std::string FlagsForListRevisions::RecordForm() const {
  return recordForm(kTypeName, {{"FlagsWithModelName", FlagsWithModelName::RecordForm()},
                                {"FlagForVerbose", FlagForVerbose::RecordForm()},
                                {"FlagForRepoCreds", FlagForRepoCreds::RecordForm()}});
}

// The delete record adds the yes part, whose flag lets doDeleteModel skip the confirmation.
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
std::string FlagsForDeleteModel::RecordForm() const {
  return recordForm(kTypeName, {{"FlagsWithModelName", FlagsWithModelName::RecordForm()},
                                {"FlagForAutomaticYes", FlagForAutomaticYes::RecordForm()},
                                {"FlagForVerbose", FlagForVerbose::RecordForm()},
                                {"FlagForRepoCreds", FlagForRepoCreds::RecordForm()}});
}

// Delete-revision takes the exact revision part, so tag and digest reach the OCI client that names
// the revision.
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
std::string FlagsForDeleteRevision::RecordForm() const {
  return recordForm(kTypeName, {{"FlagsWithExactRevision", FlagsWithExactRevision::RecordForm()},
                                {"FlagForAutomaticYes", FlagForAutomaticYes::RecordForm()},
                                {"FlagForVerbose", FlagForVerbose::RecordForm()},
                                {"FlagForRepoCreds", FlagForRepoCreds::RecordForm()}});
}

}  // namespace vusk::commands::models
