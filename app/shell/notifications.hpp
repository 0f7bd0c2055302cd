// Desktop notifications through the freedesktop notification service on the session bus. Sending
// happens on a thread of its own, so callers never wait for the desktop; failures are dropped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kvr {

class Notifier {
 public:
  // `app_name` is the sender the desktop shows beside each notification.
  explicit Notifier(std::string app_name);
  ~Notifier();  // sends what is queued, then stops
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues one notification and returns at once.
  void show(const std::string& title, const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `text` with "&", "<" and ">" escaped, for a service that reads the body as markup.
std::string escape_body_markup(std::string_view text);

}  // namespace kvr
