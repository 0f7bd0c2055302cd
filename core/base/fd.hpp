// An owned file descriptor, closed when it goes out of scope.
#pragma once

namespace kvr {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes what it held before, quietly.
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen; throws the system error.
  void close();

 private:
  int fd_;
};

}  // namespace kvr
