// The launcher's registration with the desktop, made at every start of the first instance: its
// icon, its desktop entry as the handler of its URL scheme, and the two desktop tools told about
// the entry.
#pragma once

#include <string>

#include "core/base/desktop.hpp"
#include "core/product/product.hpp"

namespace kvr {

// Writes the icon and the entry that starts `command` (nothing at all when it is empty), then
// starts "xdg-mime" and "update-desktop-database" without waiting for them. Every failure is
// dropped: the launcher runs as well unregistered.
void register_desktop_entry(Desktop& desktop, const std::string& command,
                            const Product& p = product());

}  // namespace kvr
