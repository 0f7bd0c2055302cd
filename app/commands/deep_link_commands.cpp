// The deep link that waits for the page; only the link's own slot is locked. The page looks at
// it first and lets it go once it has opened what the link names, so a link it cannot open yet
// (signed out and offline, or without a game list) still waits for its next reload.
#include <optional>
#include <string>
#include <utility>

#include "app/commands/command_layer.hpp"
#include "core/desktop/deep_link.hpp"

namespace kvr {

namespace {

std::string link_reply(const std::optional<DeepLink>& link) {
  return link ? reply_json(deep_link_text(*link)) : reply_null();
}

}  // namespace

void add_deep_link_commands(CommandTable& table) {
  table.add("peek_deep_link", Runs::Task,
            [](CommandHost& host) { return link_reply(host.state.pending_deep_link.get()); });

  // Without `link`, takes whatever waits; with it, only that link, so a newer one handed over
  // meanwhile stays for the page.
  table.add("take_deep_link", Runs::Task, [](const Args& args) -> CommandBody {
    return [opened = args.optional_text("link")](CommandHost& host) {
      const std::optional<DeepLink> wanted =
          opened ? deep_link_from_text(*opened) : std::optional<DeepLink>();
      return link_reply(host.state.pending_deep_link.with([&](std::optional<DeepLink>& slot) {
        if (opened && slot != wanted) return std::optional<DeepLink>();
        return std::exchange(slot, std::nullopt);
      }));
    };
  });
}

}  // namespace kvr
