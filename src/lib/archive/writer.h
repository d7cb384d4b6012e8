// Byte sinks that the archive writers stack on each other.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"

namespace archive {

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes all of `data` or fails.
  virtual base::Result<void> Write(std::string_view data) = 0;
};

// Appends to a string the caller owns.
class StringWriter : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  base::Result<void> Write(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

// Passes every write to each writer in turn; the first failure stops it.
class MultiWriter : public Writer {
 public:
  explicit MultiWriter(std::vector<Writer*> writers) : writers_(std::move(writers)) {}
  base::Result<void> Write(std::string_view data) override {
    for (Writer* w : writers_) {
      if (auto r = w->Write(data); !r) return r;
    }
    return {};
  }

 private:
  std::vector<Writer*> writers_;
};

}  // namespace archive
