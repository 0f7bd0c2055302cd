// Builds for the install-engine tests, laid out as the service serves them: small content-defined
// chunks stored as zstd parts under "chunks/{2 hex}/{hash}.zst", patches against the previous
// build's bytes under "patches/{sha256}.zst", and the Manifest that lists them.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>

#include "core/base/crypto.hpp"
#include "core/install/fastcdc.hpp"
#include "core/install/manifest.hpp"
#include "core/install/parts.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/core/install/zstd_helpers.hpp"

namespace kvr::testing {

using Files = std::map<std::string, std::string>;  // manifest path to contents

// Small chunks keep the fixtures small while still giving files of many chunks.
inline constexpr ChunkSizes kTestChunkSizes{4096, 16384, 65536, 1};

struct PreviousBuild {
  std::string build;
  const Files* files = nullptr;
};

inline Manifest make_build(const fs::path& parts, const std::string& build, const Files& files,
                           const std::set<std::string>& exec = {}, PreviousBuild previous = {}) {
  Manifest m{"demo-manifest", 1, build, "c0ffee", "linux", 1700000000, {}};
  for (const auto& [path, bytes] : files) {
    ManifestFile f{path, bytes.size(), sha256_hex(bytes), {}, {}, exec.contains(path)};
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    for (const Chunk& c : chunk_buffer({data, bytes.size()}, kTestChunkSizes)) {
      const std::string_view piece(bytes.data() + c.offset, c.length);
      const std::string hash = sha256_hex(piece);
      f.chunks.push_back({hash, c.length});
      if (!fs::exists(parts / part_key(hash)))
        write_bytes(parts / part_key(hash), zstd_frame(piece));
    }
    if (previous.files) {
      const auto old = previous.files->find(path);
      if (old != previous.files->end() && old->second != bytes) {
        const std::string patch = zstd_frame(bytes, old->second);
        const std::string key = "patches/" + sha256_hex(patch) + ".zst";
        write_bytes(parts / key, patch);
        f.patches.push_back({previous.build, key, patch.size(), sha256_hex(patch)});
      }
    }
    m.files.push_back(std::move(f));
  }
  return m;
}

}  // namespace kvr::testing
