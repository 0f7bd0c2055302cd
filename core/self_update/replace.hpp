// Replaces the launcher's own image by a new one in one step: the new bytes go to a temporary
// file in the same folder, are flushed to disk with the old file's mode, and are renamed over the
// old one, so a crash or a failure leaves the old file or the new one, never a torn one.
#pragma once

#include <filesystem>
#include <string_view>

namespace kvr {

// Unlike write_atomic, the target must exist (its mode is kept: an AppImage must stay
// executable), and a failure removes the temporary file again. Throws the system error with the
// context "replace {target}".
void replace_file_keeping_mode(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kvr
