// The local model directory a push sends: its checks, the walk that decides
// which entries become layers, the exclusion globs, the content validation and
// the rules for symbolic links inside it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace vusk::operations::models {

// Extensions of model weights files, in the order error messages list them.
inline const std::vector<std::string> kWeightsExtensions = {".safetensors", ".bin", ".gguf"};

enum class EntryType { kRegular, kDirectory, kSymlink, kFifo, kSocket, kCharDevice, kBlockDevice, kOther };

// The kind of entry a stat mode describes.
EntryType entryTypeOfMode(unsigned mode);

// "a named pipe", "a socket", ... for messages about entries that cannot be pushed.
const char* describeEntryType(EntryType type);

// What the walk knows of an entry without following it.
struct WalkEntry {
  std::string name;
  EntryType type = EntryType::kOther;
  bool IsDir() const { return type == EntryType::kDirectory; }
};

using WalkVisitor = std::function<base::Result<void>(const std::string& rel_path, const WalkEntry& entry)>;

struct PushSource {
  std::string Dir;
  std::vector<std::string> Exclude;
  bool SkipValidation = false;

  base::Result<void> VerifyNotEmpty() const;
  // Checks the directory and replaces Dir by its cleaned absolute form.
  base::Result<void> VerifyRootDir();
  // Whether some pattern matches the whole relative path.
  base::Result<bool> ExcludesMatches(const std::string& rel_path) const;
  // Visits, depth first in byte order of names, every entry that becomes a
  // layer or a link: files and other non-directories, and empty directories.
  // Excluded directories are skipped with everything under them.
  base::Result<void> Walk(const WalkVisitor& visit);
  // Model weights present, and a JSON config.json unless it is a GGUF model.
  base::Result<void> ValidateModelContent() const;
};

base::Result<bool> isDirectoryEmpty(const std::string& path);
base::Result<bool> isPathInsideRoot(const std::string& path, const std::string& root);
// True for an acceptable link; every unacceptable link gives an error.
base::Result<bool> isValidSymlink(const std::string& link_path, const std::string& root);

}  // namespace vusk::operations::models
