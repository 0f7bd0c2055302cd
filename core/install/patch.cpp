#include "core/install/patch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <memory>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kvr {

namespace {

constexpr size_t kWriteStep = 8 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close is seen.
  void close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw system_error(errno);
  }

 private:
  int fd_;
};

// A read-only view of a whole file.
class Mapping {
 public:
  explicit Mapping(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throw system_error(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw system_error(errno);
    if (!S_ISREG(st.st_mode))
      throw system_error(EINVAL, fmt::format("{} is not a file", path.string()));
    size_ = size_t(st.st_size);
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) throw system_error(errno);
    data_ = p;
  }
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const void* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

Error zstd_error(size_t code) {
  return message_error(fmt::format("patch: {}", ZSTD_getErrorName(code)));
}

void write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    data += n;
    size -= size_t(n);
  }
}

}  // namespace

void apply_patch(const std::filesystem::path& old_file, std::string_view patch,
                 const std::filesystem::path& output, uint64_t max_size) {
  Mapping old(old_file);
  create_dirs(output.parent_path());

  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) throw message_error("patch: out of memory");
  size_t rc = ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, 31);
  if (ZSTD_isError(rc)) throw zstd_error(rc);
  rc = ZSTD_DCtx_refPrefix(dctx.get(), old.data(), old.size());
  if (ZSTD_isError(rc)) throw zstd_error(rc);

  Fd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) throw system_error(errno);

  char buf[kWriteStep];
  ZSTD_inBuffer in{patch.data(), patch.size(), 0};
  uint64_t written = 0;
  size_t last = 1;  // 0 once the frame has ended and is flushed
  while (last != 0) {
    ZSTD_outBuffer o{buf, sizeof buf, 0};
    const size_t in_before = in.pos;
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(last)) throw zstd_error(last);
    if (o.pos == 0 && in.pos == in_before) throw message_error("patch: cut off inside its frame");
    written += o.pos;
    if (written > max_size) throw message_error("patch: decodes to more than the file's size");
    write_all(out.get(), buf, o.pos);
  }
  // The reference prefix covers one frame only; anything after it would decode without it.
  if (in.pos != in.size) throw message_error("patch: data after its frame");
  out.close();
}

}  // namespace kvr
