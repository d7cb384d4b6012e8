// Blob content on its way from a transfer to where it is kept: checked
// against its descriptor as it streams, and carried between threads through
// a bounded ring of buffers with the hashing on a thread of its own, so that
// receiving, hashing and writing a large blob overlap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/oci/types.h"
#include "lib/oci/verify.h"

namespace oci {

// One blob from one producer (a transfer's body callback) to one reader.
// The producer copies into a ring of fixed buffers and waits while the ring
// is full, which holds the connection back: memory stays at the ring's size
// whatever the blob's, and a slow reader slows the transfer instead of
// filling memory. A full buffer is hashed by the pipe's own thread while the
// reader copies it out; it is reused once both are done with it. The reader
// gets the end of the stream only once size and digest have been checked.
class BlobPipe {
 public:
  static constexpr size_t kSlotSize = size_t{1} << 20;
  static constexpr size_t kSlots = 8;

  explicit BlobPipe(Descriptor desc, size_t slots = kSlots, size_t slot_size = kSlotSize);
  ~BlobPipe();
  BlobPipe(const BlobPipe&) = delete;
  BlobPipe& operator=(const BlobPipe&) = delete;

  // Producer. Fails once the reader has gone or `ctx` is done, also while
  // it waits for room, and on more bytes than the descriptor's size.
  base::Result<void> Put(const base::Context& ctx, std::string_view chunk);
  // No more bytes; `err` (a failed transfer) is what the reader gets once it
  // has read what arrived before it.
  void End(std::optional<base::Error> err = std::nullopt);

  // Reader: like ReadStream::Read, 0 at a checked end; a failed check or
  // transfer is an error, then and on every later call.
  base::Result<size_t> Read(char* buf, size_t size);
  // The reader is gone: Put fails from now on.
  void Close();

  const Descriptor& descriptor() const { return desc_; }
  // The most bytes the pipe holds at once.
  size_t Capacity() const { return slot_size_ * slots_.size(); }

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    size_t len = 0;
  };
  void HashLoop();
  // Makes the slot being filled visible to the hasher and the reader.
  void PublishLocked();

  const Descriptor desc_;
  const size_t slot_size_;
  std::vector<Slot> slots_;
  ContentVerifier size_check_;  // counts what the producer puts, refuses overflow early
  ContentVerifier check_;       // hashes, on the hasher thread (or the producer's without one)

  mutable std::mutex mu_;
  std::condition_variable space_cv_, data_cv_;
  // Slots counted from the start: published, hashed, read whole.
  uint64_t published_ = 0, hashed_ = 0, consumed_ = 0;
  size_t fill_ = 0;      // bytes in the slot being filled (published_ % N)
  size_t read_off_ = 0;  // bytes read of slot consumed_ % N
  bool ended_ = false, closed_ = false, checked_ = false;
  std::optional<base::Error> err_;
  std::thread hasher_;
};

}  // namespace oci
