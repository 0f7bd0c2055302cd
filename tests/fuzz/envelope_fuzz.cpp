// Signed envelopes, two ways; the first byte picks one.
//  - Outside bytes as an envelope, with one fixed key: a signature never checks out for a forged
//    input, and nothing but an error of ours comes back (the key text parser gets the bytes too).
//    A seed with a signature of the right length that is not the key's reaches the check itself.
//  - The bytes as a catalogue payload, signed here with the environment's key as the service
//    would sign it: whatever open_catalogue returns is for its environment, ordered by (sort,
//    id), and holds only games that pass check_game, whose names and paths stay in their place.
#include <algorithm>
#include <string>

#include "core/api/catalogue_fetch.hpp"
#include "core/base/catalogue.hpp"
#include "core/base/crypto.hpp"
#include "core/base/envelope.hpp"
#include "core/base/error.hpp"
#include "core/product/product.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using kvr::fuzz::require;

struct FixedKey {
  kvr::Ed25519SigningKey key = kvr::Ed25519SigningKey::from_seed(std::string(32, 'k'));
  std::string key64 = [this] {
    const auto pub = key.public_key();
    return kvr::base64_encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32));
  }();
};

const FixedKey& fixed() {
  static const FixedKey k;
  return k;
}

// The embedded product with the fixed key for the production list.
const kvr::Product& signing_product() {
  static const kvr::Product p = [] {
    kvr::Product copy = kvr::product();
    copy.environments.production.catalogue_public_key = fixed().key64;
    return copy;
  }();
  return p;
}

kvr::fuzz::DeepPoint signature_refused("a 64-byte signature refused by the key");
kvr::fuzz::DeepPoint catalogue_opened("a signed catalogue opened");
kvr::fuzz::DeepPoint game_kept("a game kept by the check");

bool stays_below(const std::string& path) {
  const std::filesystem::path root = "/install";
  const std::string rel = (root / path).lexically_normal().lexically_relative(root).string();
  return !rel.empty() && rel != "." && !rel.starts_with("..");
}

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void open_signed_catalogue(std::string_view payload) {
  kvr::Envelope envelope{"kvr-catalogue", "key-1", kvr::base64url_encode(payload), ""};
  envelope.sig = kvr::base64url_encode(fixed().key.sign(envelope.payload));
  kvr::Catalogue catalogue;
  try {
    catalogue = kvr::open_catalogue(kvr::Environment::Production, envelope, signing_product());
  } catch (const kvr::Error&) {
    return;
  }
  catalogue_opened.reached();
  require(catalogue.v == 1 && catalogue.env == "production", "a list for another environment");
  require(std::is_sorted(catalogue.games.begin(), catalogue.games.end(),
                         [](const kvr::Game& a, const kvr::Game& b) {
                           return a.sort != b.sort ? a.sort < b.sort : a.id < b.id;
                         }),
          "the games are not in (sort, id) order");
  for (const kvr::Game& g : catalogue.games) {
    game_kept.reached();
    try {
      kvr::check_game(g);
    } catch (const kvr::Error&) {
      kvr::fuzz::finding("a kept game fails the check");
    }
    require(plain_name(g.id), "a game id that is no plain name");
    for (const std::string* name : {&g.folders.data, &g.folders.default_game}) {
      require(plain_name(*name), "a folder name that is no plain name");
    }
    for (const std::string& s : g.folders.saves) require(plain_name(s), "a saves folder name");
    for (const auto* paths : {&g.build.executables, g.macos ? &g.macos->executables : nullptr,
                              g.linux ? &g.linux->executables : nullptr}) {
      if (!paths) continue;
      for (const std::string& p : *paths) require(stays_below(p), "an executable path leaves");
    }
    if (g.build.prerequisites) {
      require(stays_below(*g.build.prerequisites), "a prerequisites path leaves");
    }
  }
}

void open_outside_envelope(std::string_view text) {
  try {
    const kvr::Envelope envelope = kvr::read_envelope(text);
    kvr::open_envelope_payload(envelope, "kvr-signed-manifest", fixed().key64);
    // Only the holder of the seed can sign; a fuzzer that found a signature found a forgery.
    kvr::fuzz::finding("an envelope opened without the key's signature");
  } catch (const kvr::Error& e) {
    if (e.text() == "signature does not match") signature_refused.reached();
  }
  try {
    kvr::parse_verifying_key(text);
  } catch (const kvr::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = kvr::fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    open_outside_envelope(rest);
  } else {
    open_signed_catalogue(rest);
  }
  return 0;
}
