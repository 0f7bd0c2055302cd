// Copying an install folder to a new place and proving the copy before anyone relies on it.
#pragma once

#include <filesystem>
#include <string>

namespace kvr {

struct Manifest;

// What happens to the symbolic links of a copied tree.
enum class CopyLinks { Skip, Keep };

// Copies the regular files and folders below `source` to `target` (created with its parents),
// contents and permission bits; with CopyLinks::Keep each symbolic link is made again with the
// same target text (never followed), otherwise links are skipped; pipes, sockets and devices are
// skipped. Errors: "create {target}", "read {source}", "copy {file}" or the bare system error.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& target,
               CopyLinks links = CopyLinks::Skip);

// Copies a game's install folder and, given the manifest it holds, checks that every listed file
// arrived at its length, then makes the runnable files runnable. On any failure the target is
// removed again; the source is never changed. A target that exists and is not empty, or that
// lies inside the source (or holds it), is refused before anything is copied or removed.
void copy_install_checked(const std::string& name, const std::filesystem::path& source,
                          const std::filesystem::path& target, const Manifest* manifest,
                          CopyLinks links = CopyLinks::Skip);

}  // namespace kvr
