// The page's notification command.
#pragma once

#include <string>

#include "core/desktop.hpp"

namespace kvr {

// notify_user: one desktop notification with the page's title and body, unchanged. Runs at once
// and answers null whatever the desktop makes of it; deciding when to notify is the page's part.
std::string notify_user(Desktop& desktop, const std::string& title, const std::string& body);

}  // namespace kvr
