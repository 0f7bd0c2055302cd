// The studio's content for the game page: news posts and the Arena boards. Neither changes any
// state of the launcher; the board token lives only for the one command that fetched it.
#include <functional>
#include <mutex>

#include "app/commands/command_layer.hpp"
#include "core/api/status.hpp"

namespace kvr {

namespace {

// One request of the board command. A refusal of the service gives none (so `refused` can tell
// what it was); a failure to reach it goes on as the command's error.
std::optional<json::Value> board_request(const std::function<json::Value()>& request,
                                         std::optional<ApiError>* refused = nullptr) {
  try {
    return request();
  } catch (const Error& e) {
    const ApiError* api = e.find<ApiError>();
    if (!api || api->variant == ApiError::Variant::Network) throw;
    if (refused) *refused = *api;
    return std::nullopt;
  }
}

// The Arena board. A board that is not found while signed in is asked once more with a board
// token, the one credential a restricted board answers; any other refusal is no board.
json::Value leaderboard(const ApiClient& client, const std::string& game, const std::string& mode) {
  std::optional<ApiError> refused;
  if (auto board = board_request([&] { return fetch_leaderboard(client, game, mode); }, &refused))
    return *board;
  if (refused->status != 404 || !client.token) return nullptr;

  auto reply = board_request([&] { return pvp_token(client, game); });
  if (!reply || !reply->is_object()) return nullptr;
  auto token = reply->find("token");
  if (token == reply->end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return nullptr;

  ApiClient with_board_token = client;
  with_board_token.token = token->get<std::string>();
  return board_request([&] { return fetch_leaderboard(with_board_token, game, mode); })
      .value_or(nullptr);
}

}  // namespace

void add_news_commands(CommandTable& table) {
  // Holds the central lock for the whole request. A 401 signs nobody out here.
  table.add("news", Runs::Task, [](const Args& args) -> CommandBody {
    std::optional<std::string> game = args.optional_text("game");
    return [game](CommandHost& host) {
      std::lock_guard lock(host.state.app_lock);
      return reply_json(json::to_value(fetch_news(host.state.app.api, game)));
    };
  });

  // Works on a copy of the client, so its requests hold up no other command.
  table.add("leaderboard", Runs::Task, [](const Args& args) -> CommandBody {
    std::string game = args.text("game");
    std::string mode = args.text("mode");
    return [game, mode](CommandHost& host) {
      ApiClient client;
      {
        std::lock_guard lock(host.state.app_lock);
        client = host.state.app.api;
      }
      if (!path_safe_id(game) || (mode != "ranked" && mode != "open")) return reply_null();
      return reply_json(leaderboard(client, game, mode));
    };
  });
}

}  // namespace kvr
