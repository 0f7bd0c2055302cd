// The build manifest: a build's files with their hashes, content-defined chunks and patches,
// opened from its signed envelope; and the small file operations done on manifest files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/envelope.hpp"
#include "core/base/json.hpp"

namespace kvr {

// One content-defined chunk of a file, written as the JSON array [hash, size].
struct ChunkPair {
  std::string hash;  // SHA-256 of the chunk's bytes, 64 lower-case hex characters
  uint64_t size = 0;
  bool operator==(const ChunkPair&) const = default;
};

// A way to make a file from its copy in the build named `from` (a zstd frame decoded against the
// old file).
struct Patch {
  std::string from;
  std::string key;
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const Patch&) const = default;
};

struct ManifestFile {
  std::string path;
  uint64_t size = 0;
  std::string sha256;
  std::vector<ChunkPair> chunks;
  std::vector<Patch> patches;
  bool exec = false;
  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::string format;
  uint32_t v = 0;
  std::string build;
  std::string commit;
  std::string flavour;
  int64_t created = 0;
  std::vector<ManifestFile> files;
  bool operator==(const Manifest&) const = default;
};

template <>
struct json::Codec<ChunkPair> {
  static ChunkPair read(Reader& r);
  static void write(Writer& w, const ChunkPair& c);
};

template <>
struct json::Record<Patch> {
  static constexpr std::string_view name = "Patch";
  static constexpr auto fields =
      std::make_tuple(json::req("from", &Patch::from), json::req("key", &Patch::key),
                      json::req("size", &Patch::size), json::req("sha256", &Patch::sha256));
};

template <>
struct json::Record<ManifestFile> {
  static constexpr std::string_view name = "ManifestFile";
  static constexpr auto fields = std::make_tuple(
      json::req("path", &ManifestFile::path), json::req("size", &ManifestFile::size),
      json::req("sha256", &ManifestFile::sha256), json::req("chunks", &ManifestFile::chunks),
      json::def("patches", &ManifestFile::patches),
      json::def("exec", &ManifestFile::exec, /*omit_default=*/true));
};

template <>
struct json::Record<Manifest> {
  static constexpr std::string_view name = "Manifest";
  static constexpr auto fields = std::make_tuple(
      json::req("format", &Manifest::format), json::req("v", &Manifest::v),
      json::req("build", &Manifest::build), json::req("commit", &Manifest::commit),
      json::req("flavour", &Manifest::flavour), json::req("created", &Manifest::created),
      json::req("files", &Manifest::files));
};

Manifest read_manifest(std::string_view json_text);
std::string write_manifest(const Manifest& manifest);  // compact

// The path rule for one manifest path. Refused: "..", a leading "/", "\", ":", control
// characters (NUL included), a path that names the install folder itself ("", ".", "./"), and
// one whose first piece is ".launcher" (the launcher's own folder).
bool path_is_safe(std::string_view path);

// The path's pieces without empty and "." pieces, joined by "/": two paths that name the same
// place have the same reduced form. None when the path breaks the path rule.
std::optional<std::string> reduced_path(std::string_view path);

// Checks every path of a file list: the path rule, no two files at one place, and no file that
// is also a folder of another file. Throws "unsafe path in manifest: {}".
void check_manifest_paths(const std::vector<ManifestFile>& files);

// Opens the envelope (format "{prefix}-signed-manifest", the game's release key), then checks
// kind and version, every path and every chunk list.
Manifest open_signed_manifest(const Envelope& envelope, std::string_view format_prefix,
                              std::string_view release_public_key);

// The folder with the path's "/"-separated pieces appended one by one, empty and "." pieces
// left out (the place the reduced path names); never leaves the folder by being absolute.
std::filesystem::path install_file_path(const std::filesystem::path& folder, std::string_view path);

// Adds 0755 to every `exec` file that lacks one of the execute bits; a link at or on the way to
// one is refused, never followed.
void make_runnable(const std::filesystem::path& folder, const Manifest& manifest);

// SHA-256 of a file's contents in constant memory, as 64 lower-case hex characters.
std::string file_sha256(const std::filesystem::path& path);

}  // namespace kvr
