#include "app/commands/notify_commands.hpp"

namespace kvr {

std::string notify_user(Desktop& desktop, const std::string& title, const std::string& body) {
  desktop.show_notification(title, body);
  return "null";
}

}  // namespace kvr
