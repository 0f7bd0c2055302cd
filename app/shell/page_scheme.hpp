// The launcher's own URI scheme, from which the window loads the page it carries. Every reply,
// a miss included, names its content type and carries the page's content-security policy.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/shell/embedded_page.hpp"

namespace kvr {

// Not the deep-link scheme: links of that one come from outside and are never loaded.
inline constexpr std::string_view kPageScheme = "kvr-app";
inline constexpr std::string_view kPageOrigin = "kvr-app://localhost";
inline constexpr std::string_view kPageAddress = "kvr-app://localhost/index.html";

struct PageReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Type first

  const std::string& content_type() const { return headers.front().second; }
};

// The policy sent with the page: the policy file's text with the script sources of the page
// ('self' and the build's hash source of its module script) added.
std::string page_policy(std::string_view policy_text, std::string_view script_hash);

// Serves one request path ("/" is the page; query and fragment are ignored). A path that is not
// one of `files` exactly, or that holds a "." or ".." segment, gets 404.
PageReply serve_page(std::span<const EmbeddedFile> files, std::string_view path,
                     const std::string& policy);

}  // namespace kvr
