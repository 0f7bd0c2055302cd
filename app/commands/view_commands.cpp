// The commands that only answer a View.
#include "app/commands/command_layer.hpp"
#include "app/commands/view.hpp"

namespace kvr {

void add_view_commands(CommandTable& table) {
  table.add("get_view", Runs::Task,
            [](CommandHost& host) { return build_view(host.state, host.product); });
  table.add("refresh", Runs::Task,
            [](CommandHost& host) { return refresh_state(host.state, host.product); });
}

}  // namespace kvr
