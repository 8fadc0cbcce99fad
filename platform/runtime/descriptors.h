#pragma once

// Open-file descriptors of the process: its limit and a reserve that only
// the Redis client draws on.
//
// Every descriptor of the process counts against one limit, and the kernel
// hands out any free one to whoever asks first. Without a reserve, idle
// connections to the HTTP endpoint can take every descriptor; Redis then
// cannot dial again after a restart and the host stops blocking. The
// reserve holds spare descriptors (open on /dev/null). Just before the
// Redis client makes a socket it releases one spare, so the socket takes
// its place; when the socket closes, the spare is opened again at once.
// The accept loop thus meets "too many open files" at the limit minus the
// reserve and backs off, while Redis still dials.
//
// Releasing and making the socket must follow each other with no other
// descriptor opened between them, and giving back must follow the close
// the same way: on the client's I/O thread, which also runs the accept
// loop, both happen within one step of that thread.

#include <mutex>
#include <vector>

namespace moatline::runtime {

// Raises the soft limit on open files to the hard limit (which only a
// privileged process may raise) and returns the new soft limit; -1 when the
// limits cannot be read or set (the old limit then stays).
long RaiseOpenFilesLimit();

class DescriptorReserve;

// One spare released from a reserve for one socket. Move-only; giving it
// back (GiveBack() or the destructor) opens the spare again. An empty one,
// released when the reserve had no spare left, gives nothing back.
// REQUIRES: destroyed before its reserve.
class SpareDescriptor {
 public:
  SpareDescriptor() = default;
  SpareDescriptor(SpareDescriptor&& other) noexcept;
  SpareDescriptor& operator=(SpareDescriptor&& other) noexcept;
  ~SpareDescriptor() { GiveBack(); }

  // Call right after the socket that used the spare has closed.
  void GiveBack();
  // True while it holds a released spare.
  explicit operator bool() const { return reserve_ != nullptr; }

 private:
  friend class DescriptorReserve;
  explicit SpareDescriptor(DescriptorReserve* reserve) : reserve_(reserve) {}
  DescriptorReserve* reserve_ = nullptr;
};

// A set of spare descriptors. Thread-safe.
class DescriptorReserve {
 public:
  DescriptorReserve() = default;
  ~DescriptorReserve();
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  // Sets the number of descriptors the reserve stands for (spares held plus
  // spares released) and opens spares up to it; false when the process had
  // fewer free descriptors (the reserve then holds what it got and fills up
  // later). A smaller size closes spares held beyond it.
  bool Resize(int size);

  // Closes one spare for a socket about to be made. Refills first whatever
  // an earlier give-back could not reopen. Empty when no spare is held.
  SpareDescriptor Release();

  // Spares held now, and the size.
  int Held() const;
  int Size() const;

 private:
  friend class SpareDescriptor;
  void giveBack();
  // Opens spares until held plus released reaches the size. Holds mu_.
  bool fill();

  mutable std::mutex mu_;
  int size_ = 0;
  int released_ = 0;
  std::vector<int> spares_;
};

// The process's reserve for the Redis client. Empty (size 0, every release
// empty) until the daemon sizes it at start-up.
DescriptorReserve& RedisReserve();

}  // namespace moatline::runtime
