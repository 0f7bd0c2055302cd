// Manifests as the service would sign them (the input is the payload, signed here with a fixed
// key): whatever opens obeys the path rule, and every path stays below the install folder.
#include <string>

#include "core/base/crypto.hpp"
#include "core/base/envelope.hpp"
#include "core/base/error.hpp"
#include "core/install/manifest.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

struct FixedSigner {
  kvr::Ed25519SigningKey key = kvr::Ed25519SigningKey::from_seed(std::string(32, 'm'));
  // Built from key, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string key64 = [this] {
    const auto pub = key.public_key();
    return kvr::base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
  }();
};

void check_path(const std::string& path) {
  using kvr::fuzz::require;
  const auto reduced = kvr::reduced_path(path);
  require(reduced.has_value(), "an opened manifest holds a path the rule refuses");
  // Reducing must be idempotent, so that one file has one reduced spelling.
  require(kvr::reduced_path(*reduced) == reduced, "a reduced path reduces further");
  const std::filesystem::path root = "/install";
  const std::filesystem::path place = kvr::install_file_path(root, path);
  require(place == kvr::install_file_path(root, *reduced), "two spellings, two places");
  // Works on the text alone, so /install need not exist; a place of /install/a/b gives "a/b", and
  // /x would give "../x", which the next check refuses.
  const std::string rel = place.lexically_relative(root).string();
  require(!rel.empty() && rel != "." && !rel.starts_with(".."), "a path leaves the folder");
  require(!rel.starts_with(".launcher"), "a path names the launcher's own folder");
}

kvr::fuzz::DeepPoint opened("a signed manifest opened");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Made on the first input and kept, so the same input meets the same key in each run.
  static const FixedSigner signer;
  const std::string_view payload = kvr::fuzz::text_of(data, size);
  kvr::Envelope envelope{"kvr-signed-manifest", "key-1", kvr::base64url_encode(payload), ""};
  // The signature covers the base64url text, not the raw bytes, so the payload must be encoded
  // first.
  envelope.sig = kvr::base64url_encode(signer.key.sign(envelope.payload));
  kvr::Manifest manifest;
  try {
    manifest = kvr::open_signed_manifest(envelope, "kvr", signer.key64);
  } catch (const kvr::Error&) {
    // Refusal is a normal outcome for arbitrary input; an exception of another type is not caught
    // and ends the run.
    return 0;
  }
  opened.reached();
  try {
    // Opening should already have applied this rule, so a throw here is a finding, not a refusal.
    kvr::check_manifest_paths(manifest.files);
  } catch (const kvr::Error&) {
    kvr::fuzz::finding("an opened manifest fails the path check");
  }
  for (const kvr::ManifestFile& f : manifest.files) {
    check_path(f.path);
    // Chunks of 3 and 5 bytes need a file size of 8; a file with no chunks needs 0.
    uint64_t total = 0;
    for (const kvr::ChunkPair& c : f.chunks) total += c.size;
    kvr::fuzz::require(total == f.size, "chunks that do not add up were accepted");
  }
  kvr::fuzz::require(kvr::read_manifest(kvr::write_manifest(manifest)) == manifest,
                     "a manifest does not read back as written");
  return 0;
}
