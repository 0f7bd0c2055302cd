#include "core/api/token_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/base/json.hpp"
#include "core/local/folders.hpp"

namespace kvr {

namespace {

// Unicode white space, as UTF-8: ASCII blanks and line ends, NEL, NBSP, the U+2000 block, the
// line and paragraph separators, U+202F, U+205F and U+3000.
size_t white_space_at(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) return 2;
  if (c == 0xe1 && i + 2 < s.size() && b(i + 1) == 0x9a && b(i + 2) == 0x80) return 3;
  if (c == 0xe2 && i + 2 < s.size()) {
    unsigned char c1 = b(i + 1), c2 = b(i + 2);
    if (c1 == 0x80 && (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) return 3;
    if (c1 == 0x81 && c2 == 0x9f) return 3;
  }
  if (c == 0xe3 && i + 2 < s.size() && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n = white_space_at(s, start);
    if (n == 0) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: step back over whole UTF-8 sequences (the text is valid UTF-8).
  for (;;) {
    size_t lead = s.size();
    if (lead == 0) break;
    do {
      --lead;
    } while (lead > 0 && (static_cast<unsigned char>(s[lead]) & 0xc0) == 0x80);
    if (white_space_at(s, lead) != s.size() - lead) break;
    s.remove_suffix(s.size() - lead);
  }
  return s;
}

}  // namespace

std::filesystem::path token_file_path(Environment env, const Product& p) {
  return data_dir(p) / fmt::format("sign-in-{}.token", environment_name(env));
}

std::optional<std::filesystem::path> token_file_override(const Product& p) {
  const char* v = std::getenv(p.env_var("TOKEN_FILE").c_str());
  if (v == nullptr || !json::valid_utf8(v)) return std::nullopt;
  return std::filesystem::path(v);
}

std::optional<std::string> read_token(Environment env, const Product& p) {
  std::filesystem::path path = token_file_override(p).value_or(token_file_path(env, p));
  std::string text;
  try {
    text = read_file(path);
  } catch (const Error&) {
    return std::nullopt;  // no file, no permission: the player starts signed out
  }
  if (!json::valid_utf8(text)) return std::nullopt;
  std::string_view token = trim_unicode(text);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

void write_token(Environment env, std::string_view token, const Product& p) {
  std::filesystem::path path = token_file_path(env, p);
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) throw message_error("the launcher's data folder");
  with_context(fmt::format("create {}", parent.string()), [&] { create_dirs(parent); });

  std::filesystem::path tmp = atomic_temp_path(path);
  ::unlink(tmp.c_str());  // a leftover of a crashed run with our process id
  // 0600 from the first moment: the token is never readable by others, not even briefly.
  int fd = with_context("save the sign-in", [&] {
    int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f < 0) throw system_error(errno);
    return f;
  });
  try {
    write_all(fd, token);
    if (::fsync(fd) != 0) throw system_error(errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  with_context("save the sign-in", [&] {
    if (::close(fd) != 0) throw system_error(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw system_error(errno);
  });
  sync_dir(parent);
}

void set_token(ApiClient& client, std::optional<std::string> token, const Product& p) {
  if (token) {
    write_token(client.environment, *token, p);
  } else {
    // Signing out must always succeed: a file that is already gone is what we want.
    ::unlink(token_file_path(client.environment, p).c_str());
  }
  client.token = std::move(token);
}

}  // namespace kvr
