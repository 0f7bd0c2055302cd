// The session-bus connection the shell's bus modules share the making of. Texts they put on the bus
// go through json::lossy_utf8 first: GVariant aborts the process on invalid UTF-8.
#pragma once

#include <gio/gio.h>

namespace kvr {

// A new connection to the user's session bus, apart from the shell's shared one, so whatever it
// owns goes away with it. Null, with `error` set, when there is no bus or it cannot be reached.
GDBusConnection* connect_session_bus(GError** error);

}  // namespace kvr
