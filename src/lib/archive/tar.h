// A tar writer producing POSIX ustar entries, with a PAX extended header in
// front of an entry whose names or numbers do not fit ustar. Output depends
// only on the headers and contents given, so archives are reproducible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  kTypeXHeader = 'x',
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

}  // namespace archive
