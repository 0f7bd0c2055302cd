// A small content folder for the stand-in's tests: development keys, one game "demo" with two
// builds (each file one zstd part, the manifest signed into its envelope), two accounts, news
// and a leaderboard. Big enough to show each endpoint, small enough to build per test.
#pragma once

#include <zstd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/base/crypto.hpp"
#include "core/base/envelope.hpp"
#include "core/base/files.hpp"
#include "core/install/manifest.hpp"
#include "tests/core/install/test_files.hpp"
#include "tools/standin/content.hpp"
#include "tools/standin/sample.hpp"

namespace kvr::standin::testing {

using kvr::testing::TempDir;
using Json = nlohmann::json;

// Builds a complete content folder on disk that load_content accepts, and keeps in memory what
// went into it so that tests can compare. The ContentFolder constructor writes the keys first,
// then two builds through write_build, which stores compressed parts and hands the manifest to
// write_signed_manifest, and last the JSON description that ties them together. One release key
// signs both builds, and its public half goes into the game record as base64 text. Tests change
// the description in memory and must call save() before loading it.
inline std::string key_text(const Ed25519SigningKey& key) {
  Ed25519PublicKey pub = key.public_key();
  return base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size()));
}

inline std::string zstd_compress(std::string_view bytes) {
  // ZSTD_compressBound gives the worst-case size, so the buffer has room even for input that
  // doesn't shrink; the string is cut to the real length afterwards.
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 3);
  // zstd reports failure through the same size_t, as a huge value, so this check has to come
  // before the resize.
  if (ZSTD_isError(n)) throw message_error("zstd compress failed");
  out.resize(n);
  return out;
}

// Signs the manifest into its envelope as manifests/{build}.json of a game's folder.
inline void write_signed_manifest(const fs::path& folder, const Manifest& m,
                                  const Ed25519SigningKey& release_key) {
  Envelope e;
  e.format = "demo-signed-manifest";
  e.kid = "demo-release";
  e.payload = base64url_encode(write_manifest(m));
  // The signature covers the base64url text rather than the manifest's JSON, so the payload must
  // be set first and stay unchanged afterwards.
  e.sig = base64url_encode(release_key.sign(e.payload));
  create_dirs(folder / "manifests");
  write_atomic(folder / manifest_path(m.build), write_envelope(e));
}

// Writes one build into a game's folder as make-build lays it out: chunks/{2 hex}/{hash}.zst for
// every file (one chunk each) and the signed manifest as manifests/{build}.json.
inline Manifest write_build(const fs::path& folder, const std::string& name,
                            const std::map<std::string, std::string>& files,
                            const Ed25519SigningKey& release_key) {
  Manifest m;
  m.format = "demo-manifest";
  m.v = 1;
  m.build = name;
  m.commit = "0000000";
  m.flavour = "test";
  m.created = 1767139200;
  for (const auto& [path, bytes] : files) {
    ManifestFile f;
    f.path = path;
    f.size = bytes.size();
    f.sha256 = sha256_hex(bytes);
    // An empty file is still listed, with size 0 and the hash of no bytes, but it has no chunks
    // and no part on disk.
    if (!bytes.empty()) {
      // Hash and size describe the uncompressed bytes. With one chunk per file, the chunk's hash
      // equals the file's.
      f.chunks.push_back({f.sha256, bytes.size()});
      // A hash starting "ab12" goes to chunks/ab/ab12... with ".zst" added. Builds in the same
      // folder share the part of an unchanged file, since equal bytes give an equal path.
      fs::path part = folder / "chunks" / f.sha256.substr(0, 2) / (f.sha256 + ".zst");
      create_dirs(part.parent_path());
      write_atomic(part, zstd_compress(bytes));
    }
    // The path alone decides this: "bin/demo" becomes executable, "data/world.pak" does not.
    f.exec = path.starts_with("bin/");
    m.files.push_back(f);
  }
  write_signed_manifest(folder, m, release_key);
  return m;
}

// Takes the public key as key_text writes it; it must belong to the key that signs the game's
// manifests. The record leaves out `you`, which load_content refuses here.
inline Json demo_game(const std::string& release_key) {
  return {{"id", "demo"},
          {"state", "released"},
          {"sort", 1},
          {"name", "Demo"},
          {"site", "https://kaverine.example/games/demo"},
          {"channels",
           {{{"id", "release"}, {"label", "Release"}}, {{"id", "beta"}, {"label", "Beta"}}}},
          {"build", {{"executables", {"bin/demo"}}}},
          {"linux", {{"executables", {"bin/demo"}}}},
          {"folders", {{"data", "Demo"}, {"defaultGame", "Game"}}},
          {"contract", {{"formatPrefix", "demo"}, {"envPrefix", "DEMO"}}},
          {"releasePublicKey", release_key}};
}

class ContentFolder {
 public:
  ContentFolder() {
    fs::path keys = dir_ / "keys";
    create_dirs(keys);
    catalogue_key_.write_pem(catalogue_key_path(dir_.path(), Environment::Production));
    staging_key_.write_pem(catalogue_key_path(dir_.path(), Environment::Staging));
    write_token_secret(dir_.path());
    old_files_ = {{"bin/demo", "#!/bin/sh\necho demo 1.0\n"},
                  {"data/world.pak", kvr::testing::random_bytes(100000, 1)},
                  {"empty.txt", ""}};
    // Build 1.1 starts as a copy of 1.0, so the pair covers a changed file (bin/demo), an added
    // one (data/extra.pak) and two unchanged ones, one of them empty.
    new_files_ = old_files_;
    new_files_["bin/demo"] = "#!/bin/sh\necho demo 1.1\n";
    new_files_["data/extra.pak"] = kvr::testing::random_bytes(5000, 2);
    old_manifest_ = write_build(game_folder(dir_.path(), "demo"), "1.0", old_files_, release_key_);
    new_manifest_ = write_build(game_folder(dir_.path(), "demo"), "1.1", new_files_, release_key_);
    // Build names here must match the manifests written above, and each offer must name a listed
    // build. nlohmann reads braces as an object when every element is a pair starting with a
    // string, and as an array otherwise, which is why one-entry lists such as `games` need an
    // extra pair of braces.
    description_ = {
        {"accounts",
         {{{"id", "dev"}, {"email", "dev@kaverine.example"}, {"displayName", "Dev"}},
          {{"id", "other"}, {"email", "other@kaverine.example"}, {"verified", false}}}},
        {"games",
         {{{"game", demo_game(key_text(release_key_))},
           {"builds",
            {{{"name", "1.0"}, {"notes", "First."}}, {{"name", "1.1"}, {"minLauncher", "0.1.0"}}}},
           {"offers", {{"release", "1.0"}, {"beta", "1.1"}}},
           {"grade", "owner"}}}},
        {"posts",
         {{{"id", "p3"},
           {"slug", "demo-log"},
           {"title", "Demo log"},
           {"publish_at", 3},
           {"kind", "devlog"},
           {"game", "demo"}},
          {{"id", "p2"},
           {"slug", "second"},
           {"title", "Second"},
           {"summary", "Two."},
           {"publish_at", 2}},
          {{"id", "p1"}, {"slug", "first"}, {"title", "First"}, {"publish_at", 1}}}},
        {"leaderboards",
         {{"demo", {{"modes", {{"ranked", {{{"rank", 1}, {"name", "Ash"}, {"score", 10}}}}}}}}}}};
    save();
  }

  void save() const { write_atomic(dir_ / "standin.json", description_.dump(2)); }

  const fs::path& path() const { return dir_.path(); }
  // Edits through this reference stay in memory until save() writes them to standin.json.
  Json& description() { return description_; }
  std::string catalogue_key() const { return key_text(catalogue_key_); }
  std::string staging_key() const { return key_text(staging_key_); }
  std::string release_key() const { return key_text(release_key_); }
  const std::map<std::string, std::string>& old_files() const { return old_files_; }
  const std::map<std::string, std::string>& new_files() const { return new_files_; }
  const Manifest& old_manifest() const { return old_manifest_; }
  const Manifest& new_manifest() const { return new_manifest_; }

 private:
  TempDir dir_;
  // The keys are generated afresh for each fixture, before the constructor body runs, so a
  // signature made by one fixture doesn't verify with the keys of another.
  Ed25519SigningKey catalogue_key_ = Ed25519SigningKey::generate();
  Ed25519SigningKey staging_key_ = Ed25519SigningKey::generate();
  // Unlike the two keys above, this one is never written to the folder; only its public half
  // appears there, in the description.
  Ed25519SigningKey release_key_ = Ed25519SigningKey::generate();
  // Uncompressed contents by path, for 1.0 and 1.1 in that order.
  std::map<std::string, std::string> old_files_, new_files_;
  Manifest old_manifest_, new_manifest_;
  Json description_;
};

}  // namespace kvr::standin::testing
