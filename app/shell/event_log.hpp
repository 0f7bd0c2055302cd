// Test builds only: when the development build runs with "KVR_EVENT_LOG" naming a file, every
// command call, reply and event to the page is appended to it as one JSON line, so window tests
// can check the page's traffic without reading pixels. Other builds never read the variable.
#pragma once

#include <string_view>

#include "core/base/json.hpp"

namespace kvr {

// {"kind":"call","cmd":…,"args":…}
void log_call(std::string_view cmd, const json::Value& args);
// {"kind":"reply","cmd":…,"value":…} or {"kind":"reply","cmd":…,"error":…}
void log_reply(std::string_view cmd, std::string_view value_json, bool is_error);
// {"kind":"event","name":…,"payload":…}
void log_event(std::string_view name, const json::Value& payload);

}  // namespace kvr
