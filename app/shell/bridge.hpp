// The page's one way to the launcher: the script message handler "kvr", with reply. A message is
// {cmd, args}; the reply is the command's JSON value or its error text. "dialog:pick_folder"
// opens the desktop's folder picker. Events go to the page's window.__kvrEvent with the name and
// the payload's JSON text passed as arguments, never written into the script.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "app/commands/command_layer.hpp"

namespace kvr {

// "The launcher refused a request from another page."
inline constexpr std::string_view kForeignPageText =
    "The launcher refused a request from another page.";

// Answers the page's messages through `host`; `host` must outlive the view.
void attach_bridge(WebKitWebView* view, CommandHost& host);

// Main thread only.
void send_event(WebKitWebView* view, const std::string& name, const std::string& payload_json);

}  // namespace kvr
