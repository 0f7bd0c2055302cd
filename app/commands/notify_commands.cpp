// The page's desktop notification. Deciding when to notify is the page's part: a call while the
// window is in front still notifies.
#include "app/commands/command_layer.hpp"

namespace kvr {

void add_notify_commands(CommandTable& table) {
  // At once: the shell only queues the notification, and whatever the desktop makes of it, the
  // answer is null.
  table.add("notify_user", Runs::AtOnce, [](const Args& args) -> CommandBody {
    std::string title = args.text("title");
    std::string body = args.text("body");
    return [title, body](CommandHost& host) {
      host.desktop.show_notification(title, body);
      return reply_null();
    };
  });
}

}  // namespace kvr
