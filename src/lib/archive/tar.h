// A tar writer producing POSIX ustar entries, with a PAX extended header in
// front of an entry whose names or numbers do not fit ustar. Output depends
// only on the headers and contents given, so archives are reproducible.
// And the one tar reader of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/archive/reader.h"
#include "lib/archive/writer.h"
#include "lib/base/error.h"

namespace archive {

inline constexpr size_t kBlockSize = 512;

enum TypeFlag : char {
  kTypeReg = '0',
  kTypeLink = '1',
  kTypeSymlink = '2',
  kTypeChar = '3',
  kTypeBlock = '4',
  kTypeDir = '5',
  kTypeFifo = '6',
  kTypeCont = '7',
  kTypeXHeader = 'x',
  kTypeXGlobal = 'g',
  kTypeGnuLongName = 'L',
  kTypeGnuLongLink = 'K',
};

struct TarHeader {
  std::string name = {};
  std::string linkname = {};
  char typeflag = kTypeReg;
  int64_t mode = 0;  // permission bits (and set-id/sticky bits)
  int64_t uid = 0, gid = 0;
  int64_t size = 0;   // content bytes; only regular files carry any
  int64_t mtime = 0;  // whole seconds since the Unix epoch
  std::string uname = {}, gname = {};
  int64_t devmajor = 0, devminor = 0;
};

class TarWriter {
 public:
  explicit TarWriter(Writer& out) : out_(out) {}

  // Finishes the previous entry and starts a new one.
  base::Result<void> WriteHeader(const TarHeader& h);
  // Content of the current entry; at most the size its header declared.
  base::Result<void> Write(std::string_view data);
  // Finishes the last entry and writes the two zero blocks that end the
  // archive. Nothing may be written afterwards.
  base::Result<void> Close();

 private:
  base::Result<void> FinishEntry();
  base::Result<void> WriteBlock(std::string_view block);

  Writer& out_;
  int64_t remaining_ = 0;  // content bytes still owed to the current entry
  int64_t padding_ = 0;    // zero bytes after it up to the block boundary
  bool closed_ = false;
};

// An entry as read: the header with its PAX records and GNU long names
// applied. An old-style regular file (type NUL) reads as kTypeReg, or as
// kTypeDir when its name ends in "/". Links, devices, directories and FIFOs
// carry no content, whatever size their header states.
struct TarEntry : TarHeader {
  int64_t mtime_nsec = 0;
  bool has_atime = false;  // a PAX "atime" record was given
  int64_t atime = 0, atime_nsec = 0;
};

// Reads ustar, PAX and GNU archives from a stream, trusting nothing in them:
// every header's checksum and numbers are checked, sizes and offsets cannot
// overflow, extended headers are bounded, and an archive that ends anywhere
// but at its end-of-archive block is an error. An input with no bytes at all
// is an empty archive. An error sticks: every later call returns it.
class TarReader {
 public:
  explicit TarReader(Reader& in) : in_(in) {}

  // The next entry, passing over what is left of the current one; none at the
  // end of the archive.
  base::Result<std::optional<TarEntry>> Next();
  // Content of the current entry; 0 at its end.
  base::Result<size_t> Read(char* buf, size_t size);
  // Archive bytes consumed so far; right after Next, where the entry's
  // content starts.
  int64_t Offset() const { return offset_; }

 private:
  base::Result<std::optional<TarEntry>> ReadEntry();
  base::Result<size_t> ReadBlock(char* block);
  base::Result<void> Consume(int64_t n);
  base::Result<std::string> ReadMeta(int64_t size);

  Reader& in_;
  int64_t remaining_ = 0, padding_ = 0, offset_ = 0;
  bool done_ = false;
  std::optional<base::Error> failed_;
};

// Extended headers and GNU long names larger than this are refused.
inline constexpr int64_t kMaxTarMetaSize = 1 << 20;

// The whole content of the current entry, when it is at most `limit` bytes.
base::Result<std::string> ReadEntryContent(TarReader& tar, const TarEntry& entry, int64_t limit);

}  // namespace archive
