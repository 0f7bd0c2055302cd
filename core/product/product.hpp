// The product description compiled into the launcher: who it is, its folders, the service
// endpoints and keys of both environments, links and branding. Parsed once, never changed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/environment.hpp"
#include "core/base/json.hpp"

namespace kvr {

struct Ids {
  std::string installer_app_id;
  std::string bundle_identifier;
  std::string app_user_model_id;
  std::string credential_service;
  std::optional<std::string> url_scheme;
  std::string registry_key;
};

struct Folders {
  std::string data;
  std::string launcher_program;
  std::string library;
};

struct EnvironmentInfo {
  std::string site;
  std::string api;
  std::string catalogue_public_key;
  std::string update_feed;
  std::optional<std::string> update_feed_macos;
  std::optional<std::string> update_feed_linux;
  std::string credential_suffix;
};

struct Environments {
  EnvironmentInfo production;
  EnvironmentInfo staging;
};

struct Legacy {
  std::string credential_service;
  std::string installer_app_id;
  std::string game;
};

struct Product {
  std::string id;
  std::string name;
  std::string launcher_name;
  std::string studio;
  std::string version;
  std::string publisher;
  std::string copyright;
  std::string env_prefix;
  Ids ids;
  Folders folders;
  std::string updater_public_key;
  Environments environments;
  std::map<std::string, json::Value> links;
  json::Value branding;
  std::optional<Legacy> legacy;

  const EnvironmentInfo& environment(Environment e) const {
    return e == Environment::Staging ? environments.staging : environments.production;
  }
  // The URL scheme of the desktop registration; "kvr" when the description names none.
  std::string url_scheme() const { return ids.url_scheme.value_or("kvr"); }
  // "{prefix}_{suffix}", the name of one of the launcher's environment variables.
  std::string env_var(std::string_view suffix) const;
};

// The embedded description, parsed on first use; a text that does not parse stops the program.
const Product& product();

// Reads a description text; throws the reader's error.
Product parse_product(std::string_view text);

// The embedded images, SVG texts ending with a line feed.
std::string_view product_logo_svg();
std::string_view product_mark_svg();

// The reply of the page's get_product command: {"product":…,"logo":…,"mark":…}, compact; the
// product's members in the order of its fields (links and branding, free-form, by key).
std::string get_product_reply(const Product& p = product());

// The address a named product link opens in the given environment.
std::string product_link(const Product& p, Environment env, std::string_view name);

// The self-update feed: updateFeedLinux when present, else updateFeed.
const std::string& update_feed(const Product& p, Environment env);

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::Ids> {
  static constexpr std::string_view name = "Ids";
  static constexpr auto fields = std::make_tuple(
      req("installerAppId", &Ids::installer_app_id),
      req("bundleIdentifier", &Ids::bundle_identifier),
      req("appUserModelId", &Ids::app_user_model_id),
      req("credentialService", &Ids::credential_service), opt("urlScheme", &Ids::url_scheme),
      req("registryKey", &Ids::registry_key));
};

template <>
struct kvr::json::Record<kvr::Folders> {
  static constexpr std::string_view name = "Folders";
  static constexpr auto fields =
      std::make_tuple(req("data", &Folders::data),
                      req("launcherProgram", &Folders::launcher_program),
                      req("library", &Folders::library));
};

template <>
struct kvr::json::Record<kvr::EnvironmentInfo> {
  static constexpr std::string_view name = "EnvironmentInfo";
  static constexpr auto fields = std::make_tuple(
      req("site", &EnvironmentInfo::site), req("api", &EnvironmentInfo::api),
      req("cataloguePublicKey", &EnvironmentInfo::catalogue_public_key),
      req("updateFeed", &EnvironmentInfo::update_feed),
      opt("updateFeedMacos", &EnvironmentInfo::update_feed_macos),
      opt("updateFeedLinux", &EnvironmentInfo::update_feed_linux),
      req("credentialSuffix", &EnvironmentInfo::credential_suffix));
};

template <>
struct kvr::json::Record<kvr::Environments> {
  static constexpr std::string_view name = "Environments";
  static constexpr auto fields = std::make_tuple(req("production", &Environments::production),
                                                 req("staging", &Environments::staging));
};

template <>
struct kvr::json::Record<kvr::Legacy> {
  static constexpr std::string_view name = "Legacy";
  static constexpr auto fields =
      std::make_tuple(req("credentialService", &Legacy::credential_service),
                      req("installerAppId", &Legacy::installer_app_id),
                      req("game", &Legacy::game));
};

template <>
struct kvr::json::Record<kvr::Product> {
  static constexpr std::string_view name = "Product";
  static constexpr auto fields = std::make_tuple(
      req("id", &Product::id), req("name", &Product::name),
      req("launcherName", &Product::launcher_name), req("studio", &Product::studio),
      req("version", &Product::version), req("publisher", &Product::publisher),
      req("copyright", &Product::copyright), req("envPrefix", &Product::env_prefix),
      req("ids", &Product::ids), req("folders", &Product::folders),
      req("updaterPublicKey", &Product::updater_public_key),
      req("environments", &Product::environments), req("links", &Product::links),
      req("branding", &Product::branding), opt("legacy", &Product::legacy));
};
