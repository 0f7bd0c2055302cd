// The session-bus pieces the shell's bus modules share: a connection of their own, and texts made
// safe for the bus (GVariant aborts the process on invalid UTF-8).
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

namespace kvr {

// A new connection to the user's session bus, apart from the shell's shared one, so whatever it
// owns goes away with it. Null, with `error` set, when there is no bus or it cannot be reached.
GDBusConnection* connect_session_bus(GError** error);

// `text` with every invalid UTF-8 sequence replaced.
std::string bus_text(std::string_view text);

}  // namespace kvr
