#include "vusk/commands/models/option_records.h"

namespace vusk::commands::models {

void FlagsForPull::AttachTo(cli::Command& cmd) {
  FlagsWithExactRevision::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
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
  out.push_back({"OutputDir", "", &OutputDir});
}
std::string FlagsForPull::GoString() const {
  return goStringOf(kTypeName, {{"FlagsWithExactRevision", FlagsWithExactRevision::GoString()},
                                {"FlagForVerbose", FlagForVerbose::GoString()},
                                {"FlagForRepoCreds", FlagForRepoCreds::GoString()},
                                {"OutputDir", goString(OutputDir)}});
}

void FlagsForPush::AttachTo(cli::Command& cmd) {
  FlagsWithModelName::AttachTo(cmd);
  FlagForTag::AttachTo(cmd);
  FlagForVerbose::AttachTo(cmd);
  FlagForRepoCreds::AttachTo(cmd);
  cmd.Flags().StringArray("exclude", "x", {".git*"},
                          "Ignore files matching this glob pattern.  May be repeated to ignore multiple patterns.\n"
                          "NOTE: double-star globbing is not supported.");
  cmd.Flags().Bool("skip-validation", "", false, "Bypass model content validation before pushing.");
  cmd.Flags().String("format", "", "v1.0.0", "Model artifact format (internal).").hidden = true;
}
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
  out.push_back({"SkipValidation", "skip-validation", &SkipValidation});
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

}  // namespace vusk::commands::models
