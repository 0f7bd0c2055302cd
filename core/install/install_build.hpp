// The install engine's one operation: make an install folder hold exactly the build a manifest
// describes, reusing what is on disk and downloading the rest. Installing, updating and
// check-and-repair are the same run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/install/progress.hpp"

namespace kvr {

struct Manifest;
class PartSource;

// The result of a run.
struct InstallReport {
  std::string build;
  uint64_t changed_files = 0;     // files made anew, by patch or by assembling
  uint64_t downloaded_bytes = 0;  // parts and patches fetched in the run
  uint64_t reused_bytes = 0;      // bytes of the files to assemble that needed no download
  double seconds = 0;             // start to end on the monotonic clock

  bool operator==(const InstallReport&) const = default;
};

// Runs the phases checking, indexing, patching, downloading, assembling and finishing, in this
// order. `verify` hashes every file whose length matches instead of trusting the install record.
// Blocks; pause and stop reach it through `control`. Throws Cancelled, Corrupt, or the error of
// the step that failed; whatever was written stays on disk for the next attempt.
InstallReport install_build(const std::filesystem::path& install_dir, PartSource& source,
                            const ProgressCallback& progress, const Manifest& manifest,
                            const InstallControl& control, bool verify);

}  // namespace kvr
