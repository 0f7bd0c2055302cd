// The page the launcher carries: its build output, each file one brotli stream, generated into a
// source by the build, with the page's content-security policy and its script hash source.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace kvr {

struct EmbeddedFile {
  std::string_view path;    // "/index.html", "/assets/index-….js"
  std::string_view stored;  // one brotli stream
  size_t size;              // bytes after decompression
};

std::span<const EmbeddedFile> embedded_page_files();
// The text of the page's policy file, without its line end.
std::string_view embedded_page_policy();
// "'sha256-…'" of the module script that index.html loads.
std::string_view embedded_page_script_hash();

}  // namespace kvr
