// The stored sign-in token: one small file per environment in the data folder, written with
// owner-only permissions from its creation, so the player stays signed in across starts.
// `{envPrefix}_TOKEN_FILE` may name another file that is only ever read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/client.hpp"
#include "core/base/environment.hpp"
#include "core/product/product.hpp"

namespace kvr {

// "sign-in-{environment}.token" in the data folder.
std::filesystem::path token_file_path(Environment env, const Product& p = product());

// The path `{envPrefix}_TOKEN_FILE` names; none when unset or not UTF-8. Empty counts as set.
std::optional<std::filesystem::path> token_file_override(const Product& p = product());

// The token with white space trimmed, or none; a missing, unreadable or empty file is none.
std::optional<std::string> read_token(Environment env, const Product& p = product());

// Replaces the environment's token file (never the override) through a 0600 temporary file.
void write_token(Environment env, std::string_view token, const Product& p = product());

// Stores the token (or removes the file when there is none), then gives it to `client`. A failed
// write leaves the client's token as it was; a failed removal is ignored.
void set_token(ApiClient& client, std::optional<std::string> token, const Product& p = product());

}  // namespace kvr
