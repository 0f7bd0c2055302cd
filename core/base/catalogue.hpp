// The catalogue payload and the records of one game, as the service sends them, and the safety
// check every game passes before the launcher uses it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"

namespace kvr {

struct ChannelInfo {
  std::string id;
  std::string label;
  std::string about;
};

struct Build {
  std::vector<std::string> executables;
  std::optional<std::string> prerequisites;
  std::optional<std::string> pass_data_dir_arg;  // "-…={dataDir}"
};

struct PlatformBuild {
  std::vector<std::string> executables;  // relative to the install folder, best first
};

struct GameFolders {
  std::string data;          // the game's data folder name, in the user data folder
  std::string default_game;  // where the older launcher installed it, inside `data`
  std::vector<std::string> saves;
};

struct Contract {
  std::string format_prefix;  // "{}-signed-manifest", "{}-manifest"
  std::string env_prefix;     // "{}_API", "{}_CHANNEL", "{}_TOKEN" for a started game
};

// What the account that fetched the list may do with the game.
struct You {
  bool visible = false;
  bool install = false;
  bool tester = false;
  std::string grade;
  std::vector<std::string> channels;
};

// One game. Every member is a value, so a copy is deep.
struct Game {
  std::string id;
  std::string state;
  int64_t sort = 0;
  std::string name;
  std::string studio;
  std::string tagline;
  std::string site;
  std::string site_staging;
  std::map<std::string, json::Value> links;
  std::vector<ChannelInfo> channels;
  Build build;
  std::optional<PlatformBuild> macos;
  std::optional<PlatformBuild> linux;
  GameFolders folders;
  Contract contract;
  std::string release_public_key;
  json::Value theme;
  json::Value art;
  json::Value text;
  std::optional<json::Value> legacy;
  You you;

  // A deep copy, for a game that leaves the central state.
  Game clone() const { return *this; }
};

struct Catalogue {
  uint32_t v = 0;
  std::string env;
  int64_t at = 0;
  std::optional<std::string> account;
  std::vector<Game> games;
};

// Refuses a game whose id, folder names, paths or arguments could reach outside their place:
// "bad game id {}", "bad folder names for {}", "bad executable paths for {}", "bad data folder
// argument for {}", "bad environment prefix for {}", "bad legacy settings file for {}".
void check_game(const Game& game);

// A safe folder name (the whole name): 1 to 64 bytes of ASCII letters, digits, " ", ".", "-"
// and "_", not beginning with ".".
bool is_name_char(std::string_view name);

}  // namespace kvr

template <>
struct kvr::json::Record<kvr::ChannelInfo> {
  static constexpr std::string_view name = "ChannelInfo";
  static constexpr auto fields =
      std::make_tuple(req("id", &ChannelInfo::id), req("label", &ChannelInfo::label),
                      def("about", &ChannelInfo::about));
};

template <>
struct kvr::json::Record<kvr::Build> {
  static constexpr std::string_view name = "Build";
  static constexpr auto fields = std::make_tuple(req("executables", &Build::executables),
                                                 opt("prerequisites", &Build::prerequisites),
                                                 opt("passDataDirArg", &Build::pass_data_dir_arg));
};

template <>
struct kvr::json::Record<kvr::PlatformBuild> {
  static constexpr std::string_view name = "PlatformBuild";
  static constexpr auto fields = std::make_tuple(req("executables", &PlatformBuild::executables));
};

template <>
struct kvr::json::Record<kvr::GameFolders> {
  static constexpr std::string_view name = "GameFolders";
  static constexpr auto fields = std::make_tuple(req("data", &GameFolders::data),
                                                 req("defaultGame", &GameFolders::default_game),
                                                 def("saves", &GameFolders::saves));
};

template <>
struct kvr::json::Record<kvr::Contract> {
  static constexpr std::string_view name = "Contract";
  static constexpr auto fields = std::make_tuple(req("formatPrefix", &Contract::format_prefix),
                                                 req("envPrefix", &Contract::env_prefix));
};

template <>
struct kvr::json::Record<kvr::You> {
  static constexpr std::string_view name = "You";
  static constexpr auto fields = std::make_tuple(
      req("visible", &You::visible), req("install", &You::install), def("tester", &You::tester),
      def("grade", &You::grade), def("channels", &You::channels));
};

template <>
struct kvr::json::Record<kvr::Game> {
  static constexpr std::string_view name = "Game";
  static constexpr auto fields = std::make_tuple(
      req("id", &Game::id), req("state", &Game::state), def("sort", &Game::sort),
      req("name", &Game::name), def("studio", &Game::studio), def("tagline", &Game::tagline),
      req("site", &Game::site), def("siteStaging", &Game::site_staging), def("links", &Game::links),
      req("channels", &Game::channels), req("build", &Game::build), opt("macos", &Game::macos),
      opt("linux", &Game::linux), req("folders", &Game::folders), req("contract", &Game::contract),
      req("releasePublicKey", &Game::release_public_key), def("theme", &Game::theme),
      def("art", &Game::art), def("text", &Game::text), opt("legacy", &Game::legacy),
      req("you", &Game::you));
};

template <>
struct kvr::json::Record<kvr::Catalogue> {
  static constexpr std::string_view name = "Catalogue";
  static constexpr auto fields = std::make_tuple(
      req("v", &Catalogue::v), req("env", &Catalogue::env), req("at", &Catalogue::at),
      opt("account", &Catalogue::account), req("games", &Catalogue::games));
};
