// The commands that belong to no family: the product description for the page, and quitting.
#include <cstdlib>

#include "app/commands/command_layer.hpp"
#include "core/local/log.hpp"

namespace kvr {

void add_basic_commands(CommandTable& table) {
  table.add("get_product", Runs::AtOnce,
            [](CommandHost& host) { return get_product_reply(host.product); });

  // Does not ask about a running download or game: the page asked the player first.
  table.add("quit_app", Runs::AtOnce, [](CommandHost& host) {
    if (!host.desktop.request_exit(0)) {
      append_log("failed to exit: the window event loop did not take the request", host.product);
      std::exit(0);
    }
    return reply_null();
  });
}

}  // namespace kvr
