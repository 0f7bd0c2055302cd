// make-build FOLDER BUILD PREFIX KEY OUT [--previous FOLDER BUILD] [--level N] [--kid TEXT]:
// the studio's side of a build, as far as tests, demos and benchmarks need it. Every regular
// file below FOLDER is cut into the launcher's chunks; each chunk not yet in OUT is stored
// zstd-compressed as "chunks/{2 hex}/{hash}.zst"; a file that changed since the previous build
// gets a zstd patch against its old copy under "patches/{sha256}.zst"; the manifest is signed
// with KEY (from keygen) into "manifests/{BUILD}.json". Prints the manifest's SHA-256.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/crypto.hpp"
#include "core/base/envelope.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/fastcdc.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "tools/devtool/commands.hpp"

namespace kvr::devtool {

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path folder;
  std::string build;
  std::string prefix;
  fs::path key;
  fs::path out;
  // Set together with previous_build by --previous; while it is empty, no patches are made.
  std::optional<fs::path> previous_folder;
  std::string previous_build;
  // Used for chunks and patches alike.
  int level = 3;
  std::string kid = "release";
};

Options parse(const Args& args) {
  Options o;
  const std::vector<std::string> positional =
      parse_options(args, [&](const std::string& a, const OptionValue& value) {
        if (a == "--previous") {
          // The order of these two calls is the order of the words: "--previous old 1.0" gives the
          // folder "old" and the build "1.0".
          o.previous_folder = value();
          o.previous_build = value();
        } else if (a == "--level") {
          const std::string v = value();
          try {
            o.level = std::stoi(v);
          } catch (const std::exception&) {
            throw UsageError{fmt::format("--level takes a number, not {}", v)};
          }
        } else if (a == "--kid") {
          o.kid = value();
        } else {
          return false;
        }
        return true;
      });
  if (positional.size() != 5) throw UsageError{"make-build takes FOLDER BUILD PREFIX KEY OUT"};
  o.folder = positional[0];
  o.build = positional[1];
  o.prefix = positional[2];
  o.key = positional[3];
  o.out = positional[4];
  return o;
}

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
using Cctx = std::unique_ptr<ZSTD_CCtx, CctxFree>;

// zstd returns sizes and error codes in the same size_t, so a result must pass through here before
// it is used as a size.
void check_zstd(size_t rc) {
  if (ZSTD_isError(rc)) throw message_error(fmt::format("zstd: {}", ZSTD_getErrorName(rc)));
}

// A read-only view of a whole file.
class Mapping {
 public:
  explicit Mapping(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw system_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // close() may overwrite errno, so it is saved first. The descriptor is closed by hand
      // because a constructor that throws gets no destructor call.
      const int e = errno;
      ::close(fd);
      throw system_error(e);
    }
    size_ = size_t(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null data_ and bytes() gives an
    // empty view. Otherwise the mapping stays valid after the descriptor is closed.
    if (size_ != 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        throw system_error(e);
      }
      data_ = p;
    }
    ::close(fd);
  }
  ~Mapping() {
    if (data_) ::munmap(data_, size_);
  }
  // A copy would unmap the same memory twice.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

// The regular files below `root` as manifest paths, in byte order of the path; links and the
// launcher's own folder are left out.
std::vector<std::string> list_files(const fs::path& root) try {
  std::vector<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const auto rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory() && !it->is_symlink() && rel == ".launcher") {
      // Keeps the walk out of the folder's contents; skipping the entry alone would still list the
      // files in it.
      it.disable_recursion_pending();
      continue;
    }
    // Must come before the is_regular_file test, which follows links and would accept a link to a
    // file.
    if (it->is_symlink()) {
      fmt::print(stderr, "make-build: leaving out the symbolic link {}\n", rel);
      continue;
    }
    if (it->is_regular_file()) paths.push_back(rel);
  }
  // The directory walk has no defined order; sorting keeps it from affecting the order of files in
  // the manifest.
  std::sort(paths.begin(), paths.end());
  return paths;
} catch (const fs::filesystem_error& e) {
  throw system_error(e.code().value());
}

// Turns files into manifest entries and writes their parts to the output folder. One zstd context
// serves chunks and patches, so each use resets it first. The Options are held by reference and
// must outlive the builder.
class Builder {
 public:
  explicit Builder(const Options& o) : o_(o), cctx_(ZSTD_createCCtx()) {
    if (!cctx_) throw message_error("zstd: out of memory");
  }

  // Reads the file once, feeding each piece to both its own hash and the whole file's. The chunk
  // list keeps file order and repeats, since the pieces joined in that order make up the file.
  ManifestFile add_file(const std::string& path) {
    const fs::path source = install_file_path(o_.folder, path);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) throw system_error(errno);
    // The last field is true if any execute bit is set: mode 0755 gives true, 0644 gives false.
    ManifestFile file{path, 0, "", {}, {}, (st.st_mode & 0111) != 0};
    Sha256 whole;
    FileChunker chunker(source);
    while (auto piece = chunker.next()) {
      const std::string_view bytes(reinterpret_cast<const char*>(piece->bytes.data()),
                                   piece->bytes.size());
      const std::string hash = sha256_hex(bytes);
      store_chunk(hash, bytes);
      file.chunks.push_back({hash, bytes.size()});
      file.size += bytes.size();
      whole.update(bytes);
    }
    file.sha256 = whole.hex();
    // Comes last because add_patch compares against the size and hash filled in above.
    if (o_.previous_folder) add_patch(file);
    return file;
  }

  uint64_t chunks_written() const { return chunks_written_; }
  uint64_t patches_written() const { return patches_written_; }

 private:
  void store_chunk(const std::string& hash, std::string_view bytes) {
    // A chunk already handled in this run, in this file or another, needs neither a disk lookup
    // nor compression.
    if (!seen_.insert(hash).second) return;
    const fs::path target = o_.out / part_key(hash);
    if (fs::exists(target)) return;  // the same bytes, from an earlier build
    // The bound is the worst case for this input, so the frame fits in one call; the excess is cut
    // off once the real size is known.
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    // Also clears the parameters, or a chunk stored after a patch would inherit its window size
    // and long-distance matching.
    check_zstd(ZSTD_CCtx_reset(cctx_.get(), ZSTD_reset_session_and_parameters));
    check_zstd(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_compressionLevel, o_.level));
    check_zstd(ZSTD_CCtx_setParameter(cctx_.get(), ZSTD_c_checksumFlag, 1));
    const size_t n =
        ZSTD_compress2(cctx_.get(), frame.data(), frame.size(), bytes.data(), bytes.size());
    check_zstd(n);
    frame.resize(n);
    write_atomic(target, frame);
    ++chunks_written_;
  }

  // A patch in zstd's patch-from form: the old file is the frame's reference prefix, with a
  // window wide enough to reach back over all of it.
  void add_patch(ManifestFile& file) {
    const fs::path old_path = install_file_path(*o_.previous_folder, file.path);
    struct stat st {};
    // No regular file at this path in the previous build means there is nothing to patch from; the
    // chunks alone serve it.
    if (::stat(old_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // An unchanged file needs no patch. The size is compared first, so the old file is hashed only
    // when the sizes agree.
    if (uint64_t(st.st_size) == file.size && file_sha256(old_path) == file.sha256) return;

    // Both mappings must last until the loop below ends: zstd reads the old bytes as its prefix
    // and the new ones as input without copying them up front.
    const Mapping old_file(old_path);
    const Mapping new_file(install_file_path(o_.folder, file.path));
    const size_t reach = std::max(old_file.bytes().size(), new_file.bytes().size());
    // Ends as the smallest log from 10 whose power of two exceeds the larger file, capped at 31.
    // With 5000 old and 3000 new bytes, 4096 is too small and 8192 is enough, so it is 13.
    int window_log = 10;
    while (window_log < 31 && (size_t(1) << window_log) < reach + 1) ++window_log;

    ZSTD_CCtx* c = cctx_.get();
    check_zstd(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters));
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, o_.level));
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1));
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log));
    check_zstd(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1));
    // Compression fails if the input turns out to have another length.
    check_zstd(ZSTD_CCtx_setPledgedSrcSize(c, new_file.bytes().size()));
    // A prefix holds for the next frame only, so it is set anew for each patch, after the reset
    // that would drop it.
    check_zstd(ZSTD_CCtx_refPrefix(c, old_file.bytes().data(), old_file.bytes().size()));

    // Streamed out so that the patch of a large file needs no buffer of its size.
    std::string patch;
    std::string buffer(ZSTD_CStreamOutSize(), '\0');
    ZSTD_inBuffer in{new_file.bytes().data(), new_file.bytes().size(), 0};
    for (;;) {
      ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
      // The return value is what remains to be flushed, and 0 means the frame is complete. `in`
      // keeps its position between rounds, while `out` starts afresh each time.
      const size_t left = ZSTD_compressStream2(c, &out, &in, ZSTD_e_end);
      check_zstd(left);
      // The size test that follows may leave a frame half written; the reset before the next chunk
      // or patch discards it. For an empty new file, 0 is the limit, so it gets no patch.
      patch.append(buffer.data(), out.pos);
      // Not worth serving: the launcher would never prefer it to the chunks.
      if (patch.size() >= file.size) return;
      if (left == 0) break;
    }
    // A patch is named by the hash of its compressed bytes, while a chunk is named by the hash of
    // its uncompressed ones.
    const std::string hash = sha256_hex(patch);
    const std::string key = fmt::format("patches/{}.zst", hash);
    write_atomic(o_.out / key, patch);
    file.patches.push_back({o_.previous_build, key, patch.size(), hash});
    ++patches_written_;
  }

  const Options& o_;
  Cctx cctx_;
  std::unordered_set<std::string> seen_;
  uint64_t chunks_written_ = 0;
  uint64_t patches_written_ = 0;
};

}  // namespace

int make_build(const Args& args) {
  const Options o = parse(args);
  // The name becomes part of a path: "a/b" would put the manifest at "manifests/a/b.json", in a
  // subfolder.
  if (!path_is_safe(o.build) || o.build.find('/') != std::string::npos) {
    throw UsageError{fmt::format("a build name must be usable as a file name, not {}", o.build)};
  }
  // Read before any file is processed, so an unreadable key stops the run before anything is
  // written.
  const Ed25519SigningKey key = with_context(fmt::format("read the key {}", o.key.string()),
                                             [&] { return Ed25519SigningKey::read_pem(o.key); });

  Manifest manifest;
  manifest.format = o.prefix + "-manifest";
  manifest.v = 1;
  manifest.build = o.build;
  manifest.created = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  Builder builder(o);
  for (const std::string& path : with_context(fmt::format("read {}", o.folder.string()),
                                              [&] { return list_files(o.folder); })) {
    if (!path_is_safe(path)) throw message_error(fmt::format("unsafe path {}", path));
    manifest.files.push_back(
        with_context(fmt::format("add {}", path), [&] { return builder.add_file(path); }));
  }
  // Needs the complete list, and runs before signing so that a list it rejects is not published.
  // Parts already written stay in the output folder.
  check_manifest_paths(manifest.files);

  Envelope envelope;
  envelope.format = o.prefix + "-signed-manifest";
  envelope.kid = o.kid;
  envelope.payload = base64url_encode(write_manifest(manifest));
  // Signs the base64url text, not the JSON inside it, so the payload must be in its final form by
  // now.
  envelope.sig = base64url_encode(key.sign(envelope.payload));
  const std::string document = write_envelope(envelope);
  const fs::path target = o.out / "manifests" / (o.build + ".json");
  // Written after all the parts, so a run that fails earlier leaves no manifest naming parts that
  // were not stored.
  write_atomic(target, document);

  // The summary goes to stderr so that stdout carries the hash alone, ready for a script to
  // capture.
  fmt::print(stderr, "make-build: {} files, {} new chunks, {} patches, manifest {}\n",
             manifest.files.size(), builder.chunks_written(), builder.patches_written(),
             target.string());
  // Hashes the whole signed document as written to disk, not just the manifest inside it.
  fmt::print("{}\n", sha256_hex(document));
  std::fflush(stdout);
  return 0;
}

}  // namespace kvr::devtool
