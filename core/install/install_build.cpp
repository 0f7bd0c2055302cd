/*
 * Runs one install as a fixed chain of phases over a single shared InstallRun; an exception from
 * one phase skips the rest, so no report is returned.
 */
#include "core/install/install_build.hpp"

#include "core/install/install_run.hpp"

namespace kvr {

InstallReport install_build(const std::filesystem::path& install_dir, PartSource& source,
                            const ProgressCallback& progress, const Manifest& manifest,
                            const InstallControl& control, bool verify) {
  InstallRun run(install_dir, source, progress, manifest, control, verify);
  start_run(run);
  check_files(run);
  index_chunks(run);
  patch_files(run);
  download_and_assemble(run);
  return finish_run(run);
}

}  // namespace kvr
