#include "lib/oci/blob_pipe.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace oci {

namespace {

constexpr auto kCancelPoll = std::chrono::milliseconds(50);

// Buffers no larger than the blob: a pull of many small files would
// otherwise spend its time on memory it never uses.
size_t SlotSize(size_t want, int64_t blob_size) {
  if (blob_size >= 0 && static_cast<uint64_t>(blob_size) < want) want = static_cast<size_t>(blob_size);
  return std::max<size_t>(want, 1);
}

}  // namespace

BlobPipe::BlobPipe(Descriptor desc, size_t slots, size_t slot_size)
    : desc_(std::move(desc)),
      slot_size_(SlotSize(slot_size, desc_.size)),
      slots_(std::max<size_t>(slots, 1)),
      size_check_(desc_.digest, desc_.size, /*hash=*/false),
      check_(desc_.digest, desc_.size) {
  // A blob that fits one buffer has nothing to overlap: the producer hashes it.
  if (desc_.size < 0 || static_cast<uint64_t>(desc_.size) > slot_size_) hasher_ = std::thread([this] { HashLoop(); });
}

BlobPipe::~BlobPipe() {
  Close();
  if (hasher_.joinable()) hasher_.join();
}

void BlobPipe::HashLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    data_cv_.wait(lock, [&] { return hashed_ < published_ || ended_ || closed_ || err_; });
    if (closed_ || err_) return;
    if (hashed_ == published_) return;  // ended, and everything hashed
    const Slot& s = slots_[hashed_ % slots_.size()];
    lock.unlock();
    // The producer leaves a published buffer alone until it is hashed.
    auto ok = check_.Update(std::string_view(s.data.get(), s.len));
    lock.lock();
    if (!ok && !err_) err_ = ContentError(ok.error());
    ++hashed_;
    space_cv_.notify_all();
    data_cv_.notify_all();
  }
}

void BlobPipe::PublishLocked() {
  slots_[published_ % slots_.size()].len = fill_;
  ++published_;
  fill_ = 0;
  data_cv_.notify_all();
}

base::Result<void> BlobPipe::Put(const base::Context& ctx, std::string_view chunk) {
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return base::Fail("stream closed");
  if (err_) return base::Fail(*err_);
  if (auto ok = size_check_.Update(chunk); !ok) {
    err_ = ContentError(ok.error());
    data_cv_.notify_all();
    return base::Fail(*err_);
  }
  const size_t n_slots = slots_.size();
  while (!chunk.empty()) {
    if (fill_ == 0) {
      // A buffer is free once both the hasher and the reader are past it.
      // The wait looks at the context now and then: nothing else wakes it
      // when a transfer is cancelled while its reader is not reading.
      while (published_ - std::min(hashed_, consumed_) >= n_slots && !closed_ && !err_) {
        if (space_cv_.wait_for(lock, kCancelPoll) == std::cv_status::timeout) {
          if (auto done = ctx.Err()) return base::Fail(*done);
        }
      }
      if (closed_) return base::Fail("stream closed");
      if (err_) return base::Fail(*err_);
    }
    Slot& s = slots_[published_ % n_slots];
    lock.unlock();
    if (!s.data) s.data.reset(new char[slot_size_]);
    size_t n = std::min(chunk.size(), slot_size_ - fill_);
    std::memcpy(s.data.get() + fill_, chunk.data(), n);
    chunk.remove_prefix(n);
    bool full = fill_ + n == slot_size_;
    if (full && !hasher_.joinable()) {
      if (auto ok = Checked(check_.Update(std::string_view(s.data.get(), slot_size_))); !ok) return ok;
    }
    lock.lock();
    fill_ += n;
    if (full) {
      PublishLocked();
      if (!hasher_.joinable()) ++hashed_;
    }
  }
  return {};
}

void BlobPipe::End(std::optional<base::Error> err) {
  std::unique_lock<std::mutex> lock(mu_);
  if (ended_) return;
  if (err && !err_) err_ = std::move(err);
  if (fill_ > 0 && !err_) {
    if (!hasher_.joinable()) {
      const Slot& s = slots_[published_ % slots_.size()];
      lock.unlock();
      auto ok = check_.Update(std::string_view(s.data.get(), fill_));
      lock.lock();
      if (!ok && !err_) err_ = ContentError(ok.error());
      ++hashed_;
    }
    PublishLocked();
  }
  ended_ = true;
  data_cv_.notify_all();
  space_cv_.notify_all();
}

base::Result<size_t> BlobPipe::Read(char* buf, size_t size) {
  if (size == 0) return size_t{0};
  std::unique_lock<std::mutex> lock(mu_);
  data_cv_.wait(lock, [&] { return consumed_ < published_ || ended_ || closed_ || err_; });
  if (err_) return base::Fail(*err_);
  if (closed_) return base::Fail("stream closed");
  if (consumed_ == published_) {
    // The end: it counts only once every byte is hashed and checked.
    data_cv_.wait(lock, [&] { return hashed_ == published_ || err_; });
    if (err_) return base::Fail(*err_);
    if (!checked_) {
      checked_ = true;
      if (auto ok = check_.Finish(); !ok) {
        err_ = ContentError(ok.error());
        return base::Fail(*err_);
      }
    }
    return size_t{0};
  }
  // Published buffers stay put until consumed_ passes them.
  const uint64_t first = consumed_, avail = published_ - consumed_;
  size_t off = read_off_;
  lock.unlock();
  size_t n = 0;
  uint64_t done = 0;
  while (n < size && done < avail) {
    const Slot& s = slots_[(first + done) % slots_.size()];
    size_t take = std::min(size - n, s.len - off);
    std::memcpy(buf + n, s.data.get() + off, take);
    n += take;
    off += take;
    if (off == s.len) {
      ++done;
      off = 0;
    }
  }
  lock.lock();
  consumed_ += done;
  read_off_ = off;
  if (done > 0) space_cv_.notify_all();
  return n;
}

void BlobPipe::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  data_cv_.notify_all();
  space_cv_.notify_all();
}

}  // namespace oci
