/*
 * Parses the compiled-in JSON text on the first call of product() and hands out a reference to
 * that one object from then on. The helpers below it derive variable names, links, the page's
 * reply and the feed address from the description they are passed. product() ends the process on a
 * bad text, while parse_product lets the error reach its caller.
 */
#include "core/product/product.hpp"

#include <cstdio>
#include <cstdlib>

namespace kvr {

namespace embedded {
extern const std::string_view product_json;
extern const std::string_view logo_svg;
extern const std::string_view mark_svg;
}  // namespace embedded

std::string Product::env_var(std::string_view suffix) const {
  return fmt::format("{}_{}", env_prefix, suffix);
}

Product parse_product(std::string_view text) { return json::read<Product>(text); }

const Product& product() {
  // A function-local static is the one-time cell: concurrent first callers wait for the first.
  static const Product parsed = [] {
    try {
      return parse_product(embedded::product_json);
    } catch (const Error& e) {
      std::fprintf(stderr, "the embedded product.json is valid: %s\n", e.what());
      std::abort();
    }
  }();
  return parsed;
}

std::string_view product_logo_svg() { return embedded::logo_svg; }
std::string_view product_mark_svg() { return embedded::mark_svg; }

std::string get_product_reply(const Product& p) {
  // Dumping through a JSON value quotes and escapes the SVG text, so its own quotes and line feeds
  // cannot break the object written around it.
  auto as_string = [](std::string_view s) { return json::Value(std::string(s)).dump(); };
  // Written as a record, not a parsed value, so the members keep the description's order.
  return fmt::format(R"({{"product":{},"logo":{},"mark":{}}})", json::write_compact(p),
                     as_string(product_logo_svg()), as_string(product_mark_svg()));
}

std::string product_link(const Product& p, Environment env, std::string_view name) {
  std::string link = "/";
  // A missing name, or a value that is no string, leaves "/", which opens the site itself.
  if (auto it = p.links.find(std::string(name)); it != p.links.end() && it->second.is_string()) {
    link = it->second.get<std::string>();
  }
  if (link.starts_with("https://")) return link;
  return fmt::format("{}{}", p.environment(env).site, link);
}

const std::string& update_feed(const Product& p, Environment env) {
  const EnvironmentInfo& info = p.environment(env);
  // The reference points into p and must not outlive it.
  return info.update_feed_linux ? *info.update_feed_linux : info.update_feed;
}

}  // namespace kvr
