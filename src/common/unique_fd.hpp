// An owned file descriptor: closed when its owner goes, so that no error path leaks one.
#pragma once

namespace dmcheck {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) noexcept : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& other) noexcept : fd_(other.release()) {}
  unique_fd& operator=(unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;

  int get() const noexcept { return fd_; }
  // The descriptor, no longer owned: the caller closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the one held, if any, and holds fd; a close's error is not looked at.
  void reset(int fd = -1) noexcept;
  // Closes it now, for a caller that must know whether the close failed (after writes, before
  // a rename): 0, or the errno value. EINTR counts as closed: Linux has freed the descriptor
  // then, and a second close could close another thread's file.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace dmcheck
