/*
 * Raises the process's open-file limit and keeps a stock of /dev/null descriptors to trade for
 * sockets. Resizing, releasing and giving back all run the same refill under one mutex, which
 * opens spares until those held plus those out reach the size. A released spare is a handle
 * pointing back to its reserve.
 */
#include "platform/runtime/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <utility>

namespace moatline::runtime {

long RaiseOpenFilesLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  }
  // RLIM_INFINITY can exceed LONG_MAX; a plain cast could then turn negative and read as failure.
  return limit.rlim_cur > static_cast<rlim_t>(LONG_MAX) ? LONG_MAX
                                                        : static_cast<long>(limit.rlim_cur);
}

SpareDescriptor::SpareDescriptor(SpareDescriptor&& other) noexcept
    : reserve_(std::exchange(other.reserve_, nullptr)) {}

SpareDescriptor& SpareDescriptor::operator=(SpareDescriptor&& other) noexcept {
  if (this != &other) {
    GiveBack();
    reserve_ = std::exchange(other.reserve_, nullptr);
  }
  return *this;
}

void SpareDescriptor::GiveBack() {
  // Clears the pointer first, so a second call or the destructor does nothing.
  if (reserve_ != nullptr) std::exchange(reserve_, nullptr)->giveBack();
}

DescriptorReserve::~DescriptorReserve() {
  for (int fd : spares_) ::close(fd);
}

bool DescriptorReserve::fill() {
  while (static_cast<int>(spares_.size()) + released_ < size_) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    spares_.push_back(fd);
  }
  return true;
}

bool DescriptorReserve::Resize(int size) {
  std::lock_guard lock(mu_);
  size_ = size < 0 ? 0 : size;
  // With size 4 and one spare out, Resize(2) closes two of the three held, leaving one.
  while (!spares_.empty() && static_cast<int>(spares_.size()) + released_ > size_) {
    ::close(spares_.back());
    spares_.pop_back();
  }
  return fill();
}

SpareDescriptor DescriptorReserve::Release() {
  std::lock_guard lock(mu_);
  // A failed refill is no obstacle here: one held spare is enough.
  fill();
  if (spares_.empty()) return SpareDescriptor();
  ::close(spares_.back());
  spares_.pop_back();
  // Counted before the lock is dropped, or another thread's refill could reopen the place just
  // freed.
  ++released_;
  return SpareDescriptor(this);
}

void DescriptorReserve::giveBack() {
  std::lock_guard lock(mu_);
  --released_;
  // Reopens the spare in the place the socket just left. Should that place
  // be taken already, the reserve is short until a later release or
  // give-back finds a free descriptor.
  fill();
}

int DescriptorReserve::Held() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(spares_.size());
}

int DescriptorReserve::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

DescriptorReserve& RedisReserve() {
  // Never deleted, so handles destroyed during process exit still find their reserve.
  static DescriptorReserve* reserve = new DescriptorReserve();
  return *reserve;
}

}  // namespace moatline::runtime
