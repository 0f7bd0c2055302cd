#include "app/commands/command_layer.hpp"

#include <fmt/format.h>

namespace kvr {

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

bool dispatch_command(CommandHost& host, const std::string& name, const json::Value&,
                      Reply reply) {
  if (name == "get_product") {
    reply.value(get_product_reply(host.product));
    return true;
  }
  if (name == "quit_app") {
    host.desktop.request_exit(0);
    reply.value("null");
    return true;
  }
  return false;
}

}  // namespace kvr
