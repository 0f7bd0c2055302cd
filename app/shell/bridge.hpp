// The page's one way to the launcher: the script message handler "kvr", with reply. A message is
// {cmd, args, id, key}: `key` is the secret that only the page's own top frame is given (a user
// script injected into that frame alone), so a message from any other frame is refused. The
// message is answered at once, inside its handler; the command's JSON value or error text comes
// later through the page's window.__kvrReply(id, kind, text), "kind" being "value" or "error".
// Nothing of the message's WebKit or JavaScriptCore objects outlives its handler, so a reply may
// come however late. "dialog:pick_folder" opens the desktop's folder picker. Events go to the
// page's window.__kvrEvent with the name and the payload's JSON text passed as arguments, never
// written into the script.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "app/commands/command_layer.hpp"

namespace kvr {

// "The launcher refused a request from another page."
inline constexpr std::string_view kForeignPageText =
    "The launcher refused a request from another page.";

// Answers the page's messages through `host`; `host` must outlive the view. Makes this start's
// secret and hands it to the view's top frame.
void attach_bridge(WebKitWebView* view, CommandHost& host);

// Main thread only.
void send_event(WebKitWebView* view, const std::string& name, const std::string& payload_json);

}  // namespace kvr
