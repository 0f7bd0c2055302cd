/*
 * Turns manifests from JSON into checked data and their paths into places on disk.
 * open_signed_manifest opens the envelope, then lets a manifest through only if its format, its
 * paths and its chunk sizes hold up; read_manifest parses without those checks. reduced_path and
 * install_file_path split a path by the same rule, dropping empty and "." pieces, so the spelling
 * that was checked names the place that is used. install_file_path refuses nothing itself, so a
 * path has to pass reduced_path first.
 */
#include "core/install/manifest.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <unordered_set>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/install/below.hpp"

namespace kvr {

namespace {

constexpr std::string_view kOwnFolder = ".launcher";

// The places taken by the files seen so far, to refuse a second file at one place and a file
// that is also another file's folder.
class PathSet {
 public:
  // Takes a path from reduced_path, since places are compared as plain strings. After "a/b", both
  // "a" (already a folder) and "a/b/c" (its parent is a file) are refused. All parents are tested
  // before the first insert, so a refused path leaves both sets unchanged.
  bool add(const std::string& reduced) {
    if (files_.contains(reduced) || folders_.contains(reduced)) return false;
    for (size_t at = reduced.find('/'); at != std::string::npos; at = reduced.find('/', at + 1)) {
      if (files_.contains(reduced.substr(0, at))) return false;
    }
    for (size_t at = reduced.find('/'); at != std::string::npos; at = reduced.find('/', at + 1)) {
      folders_.insert(reduced.substr(0, at));
    }
    files_.insert(reduced);
    return true;
  }

 private:
  std::unordered_set<std::string> files_;
  std::unordered_set<std::string> folders_;
};

Error unsafe_path(std::string_view path) {
  return message_error(fmt::format("unsafe path in manifest: {}", path));
}

bool chunks_add_up(const ManifestFile& file) {
  uint64_t total = 0;
  for (const ChunkPair& c : file.chunks) {
    // `total` never exceeds file.size here, so the subtraction cannot wrap. With size 10 and
    // chunks 6 and 5, the second is refused because 5 > 4. An empty file without chunks passes.
    if (c.size > file.size - total) return false;  // also stops a wrapping sum
    total += c.size;
  }
  return total == file.size;
}

struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

// Hash first, size second; write keeps the same order so that a written manifest reads back.
ChunkPair json::Codec<ChunkPair>::read(json::Reader& r) {
  auto pair = Codec<std::pair<std::string, uint64_t>>::read(r);
  return ChunkPair{std::move(pair.first), pair.second};
}

void json::Codec<ChunkPair>::write(json::Writer& w, const ChunkPair& c) {
  Codec<std::pair<std::string, uint64_t>>::write(w, {c.hash, c.size});
}

Manifest read_manifest(std::string_view json_text) { return json::read<Manifest>(json_text); }

std::string write_manifest(const Manifest& manifest) { return json::write_compact(manifest); }

std::optional<std::string> reduced_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  // Refuses two dots anywhere, so a plain name such as "a..b" is refused too.
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  for (char c : path) {
    // Where char is signed, UTF-8 bytes above 0x7f would be negative and count as control
    // characters without this cast.
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return std::nullopt;
  }
  std::string out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      // `out` is still empty after skipped pieces, so "./.launcher/x" is refused as well, while
      // "data/.launcher" passes.
      if (out.empty() && piece == kOwnFolder) return std::nullopt;
      if (!out.empty()) out += '/';
      out += piece;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;  // names the install folder itself
  return out;
}

bool path_is_safe(std::string_view path) { return reduced_path(path).has_value(); }

void check_manifest_paths(const std::vector<ManifestFile>& files) {
  PathSet seen;
  for (const ManifestFile& f : files) {
    auto reduced = reduced_path(f.path);
    if (!reduced || !seen.add(*reduced)) throw unsafe_path(f.path);
  }
}

Manifest open_signed_manifest(const Envelope& envelope, std::string_view format_prefix,
                              std::string_view release_public_key) {
  auto manifest = open_envelope<Manifest>(
      envelope, fmt::format("{}-signed-manifest", format_prefix), release_public_key);
  if (manifest.format != fmt::format("{}-manifest", format_prefix) || manifest.v != 1) {
    throw message_error(fmt::format("unsupported manifest {} v{}", manifest.format, manifest.v));
  }
  PathSet seen;
  for (const ManifestFile& f : manifest.files) {
    auto reduced = reduced_path(f.path);
    if (!reduced || !seen.add(*reduced)) throw unsafe_path(f.path);
    if (!chunks_add_up(f)) {
      throw message_error(fmt::format("chunks of {} do not add up to its size", f.path));
    }
  }
  return manifest;
}

std::filesystem::path install_file_path(const std::filesystem::path& folder,
                                        std::string_view path) {
  std::filesystem::path out = folder;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    // A piece never holds a slash, so /= always appends; a leading "/" cannot make the result
    // replace `folder`.
    if (!piece.empty() && piece != ".") out /= std::string(piece);
    start = end + 1;
  }
  return out;
}

void make_runnable(const std::filesystem::path& folder, const Manifest& manifest) {
  for (const ManifestFile& f : manifest.files) {
    if (!f.exec) continue;
    // The joined path serves only the message; folder and path are handed on separately.
    with_context(fmt::format("make {} runnable", install_file_path(folder, f.path).string()),
                 [&] { make_runnable_below(folder, f.path); });
  }
}

std::string file_sha256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw system_error(errno);
  FdCloser closer{fd};
  // Small enough to stay in the core's own cache between the read and the hash: a third faster
  // than 1 MiB.
  constexpr size_t kBuffer = 64 << 10;
  // Left uninitialised, as only the `n` bytes just read are hashed; short reads are therefore
  // fine.
  auto buffer = std::make_unique_for_overwrite<char[]>(kBuffer);
  Sha256 hash;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), kBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw system_error(errno);
    }
    if (n == 0) break;
    hash.update(buffer.get(), size_t(n));
  }
  return hash.hex();
}

}  // namespace kvr
