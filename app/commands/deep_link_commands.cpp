// The page collects the deep link that waits for it; only the link's own slot is locked.
#include "app/commands/command_layer.hpp"
#include "core/desktop/deep_link.hpp"

namespace kvr {

void add_deep_link_commands(CommandTable& table) {
  table.add("take_deep_link", Runs::Task, [](CommandHost& host) {
    const std::optional<DeepLink> link = host.state.pending_deep_link.take();
    return link ? reply_json(deep_link_text(*link)) : reply_null();
  });
}

}  // namespace kvr
