/*
 * Answers page requests from the files embedded in the program. serve_page cuts the path down,
 * looks for an exact match, decompresses the file on each request and wraps it with its type and
 * policy; the failures it detects end in the same 404 reply.
 */
#include "app/shell/page_scheme.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>

namespace kvr {
namespace {

std::string_view content_type_of(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // Endings are compared with their case, and an unlisted one falls back to plain bytes.
  for (auto [ending, type] : kTypes) {
    if (path.ends_with(ending)) return type;
  }
  return "application/octet-stream";
}

bool has_dot_segment(std::string_view path) {
  size_t start = 0;
  // `<=` also visits the empty segment after a final slash. Only whole segments count: "/a/../b"
  // is caught, "/a..b" is not.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Empty when the stream does not decode to exactly `size` bytes.
std::string decompress(const EmbeddedFile& file) {
  std::string out(file.size, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(
          file.stored.size(), reinterpret_cast<const uint8_t*>(file.stored.data()), &size,
          reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.size) {
    return {};
  }
  return out;
}

PageReply reply(int status, std::string_view type, std::string body, const std::string& policy) {
  return {status,
          std::move(body),
          {{"Content-Type", std::string(type)}, {"Content-Security-Policy", policy}}};
}

}  // namespace

// The policy text must not hold a script-src of its own: browsers keep the first of two equal
// directives and would ignore the one added here.
std::string page_policy(std::string_view policy_text, std::string_view script_hash) {
  return fmt::format("{}; script-src 'self' {}", policy_text, script_hash);
}

PageReply serve_page(std::span<const EmbeddedFile> files, std::string_view path,
                     const std::string& policy) {
  // "/index.html?x=1#top" becomes "/index.html"; without either mark the search gives npos and the
  // whole path stays.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  if (!has_dot_segment(path)) {
    for (const auto& file : files) {
      if (file.path != path) continue;
      std::string body = decompress(file);
      // A length other than the recorded one means decoding failed, so the request gets 404 rather
      // than a damaged body.
      if (body.size() != file.size) break;
      return reply(200, content_type_of(path), std::move(body), policy);
    }
  }
  return reply(404, "text/plain; charset=utf-8", "Not found", policy);
}

}  // namespace kvr
