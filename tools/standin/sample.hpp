// The sample content of the stand-in, made at set-up time: fresh development keys and five games
// built with the developer tool's make-build: "ember-trail" (two builds, patches between them),
// "pocket-hello" (its Linux build really starts), "starfall" (coming soon), "vornhale" (the
// studio's first game, installed by the older launcher, whose settings and install lie in
// legacy/; its "test" channel has no build) and "ostreval" (its parts come from the content host,
// its beta needs a newer launcher, its Arena board needs a board token). Accounts: "dev", the
// unverified "tester" and "guest", who may use no channel. News and devlogs, the launcher's update
// feed offering the launcher's own version, and the development product description that points
// the launcher at the stand-in.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kvr::standin {

namespace fs = std::filesystem;

constexpr int kProductionPort = 8470;
constexpr int kStagingPort = 8471;
constexpr int kProductionContentPort = 8472;  // the content host beside each
constexpr int kStagingContentPort = 8473;

struct SampleOptions {
  fs::path folder;   // the content folder to fill (created; must be empty or absent)
  fs::path devtool;  // the kvr-devtool executable
  fs::path product;  // the production product description to derive the development one from
  int port = kProductionPort;
  int staging_port = kStagingPort;
};

void make_sample_content(SampleOptions options);

// Runs make-build of the developer tool: the files of `source` as build `build` into `out` (the
// game's folder, shared by its builds), signed with `key`, with patches against `previous` (the
// source folder of build `previous_build`) when given.
void run_make_build(const fs::path& devtool, const fs::path& source, const std::string& build,
                    const std::string& format_prefix, const fs::path& key, const fs::path& out,
                    const fs::path& previous = {}, const std::string& previous_build = {});

// Writes a fresh development secret for the stand-in's tokens (mode 0600).
void write_token_secret(const fs::path& content);

// The development product description: `production_text` with both environments pointing at
// 127.0.0.1 on the given ports and carrying the given catalogue keys (base64), and, when given,
// the development update signing key's text in place of the production one.
std::string development_product(const std::string& production_text, int port, int staging_port,
                                const std::string& production_key, const std::string& staging_key,
                                const std::string& updater_key = "");

// Writes `content`/product.json: the development product description for a stand-in of that
// content on the given ports, derived from the production description `production`, with the
// content's keys.
void write_development_product(const fs::path& content, const fs::path& production, int port,
                               int staging_port);

// The development key that signs the launcher packages served from "launcher/".
fs::path updater_key_path(const fs::path& content);

}  // namespace kvr::standin
