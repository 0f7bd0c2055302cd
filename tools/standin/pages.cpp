/*
 * Builds the sign-in and message pages as strings, with their styles inline and no script. Text
 * from outside passes through html_escape on its way into the markup, while the fixed head and
 * foot go in as they are. The sign-in page keeps no state on the server: the request's values
 * travel through hidden fields and come back with the button pressed.
 */
#include "tools/standin/pages.hpp"

#include <fmt/format.h>

namespace kvr::standin {

namespace {

constexpr std::string_view kHead =
    "<!doctype html><meta charset=\"utf-8\"><title>Development sign-in</title>"
    "<body style=\"margin:0;display:grid;place-items:center;height:100vh;background:#121315;"
    "color:#ece6d8;font:16px Arial,sans-serif\"><div style=\"max-width:460px;padding:24px\">"
    "<p style=\"font-size:12px;letter-spacing:.22em;text-transform:uppercase;color:#e2c27a\">"
    "Local stand-in: development only</p>";
constexpr std::string_view kFoot = "</div></body>";

// Only the value is escaped; the name goes in raw, so pass a literal.
std::string hidden(std::string_view name, std::string_view value) {
  return fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", name, html_escape(value));
}

}  // namespace

// Goes through the text once, so an ampersand it writes is not escaped again: "a<b&c" becomes
// "a&lt;b&amp;c". Both quote marks are covered, so the result also fits inside a quoted attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string account_page(const std::vector<Account>& accounts, const std::string& challenge,
                         const std::string& redirect_uri, const std::string& state) {
  // Built once, as the account forms and the cancel form carry the same fields.
  std::string fields = hidden("challenge", challenge) + hidden("redirect_uri", redirect_uri) +
                       hidden("state", state);
  std::string out(kHead);
  out += "<h1 style=\"font-weight:600\">Sign in</h1><p>Choose a development account.</p>";
  for (const auto& a : accounts) {
    // A browser sends the name and value of the button pressed, so the account's id arrives as
    // `account`. An account without a display name shows its id instead.
    out += fmt::format(
        "<form method=\"post\" action=\"/launcher/signin\">{}"
        "<button name=\"account\" value=\"{}\" style=\"margin:4px 0;padding:8px 16px\">{} "
        "&lt;{}&gt;</button></form>",
        fields, html_escape(a.id), html_escape(a.display_name.value_or(a.id)),
        html_escape(a.email));
  }
  out += fmt::format(
      "<form method=\"post\" action=\"/launcher/signin\">{}"
      "<button name=\"cancel\" value=\"1\" style=\"margin-top:12px\">Cancel</button></form>",
      fields);
  return out + std::string(kFoot);
}

std::string message_page(std::string_view heading, std::string_view text) {
  return fmt::format("{}<h1 style=\"font-weight:600\">{}</h1><p>{}</p>{}", kHead,
                     html_escape(heading), html_escape(text), kFoot);
}

}  // namespace kvr::standin
