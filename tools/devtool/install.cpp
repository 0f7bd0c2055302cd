// install MANIFEST PUBLIC_KEY PREFIX FOLDER [--parts DIR] [--verify] [--limit BYTES_PER_SECOND]:
// opens a signed manifest made by make-build and installs (updates, checks, repairs) FOLDER from
// the parts beside it, as the launcher would. Progress lines while it runs, the report at the
// end; Ctrl-C stops the run cleanly, so the next run resumes it.
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/base/envelope.hpp"
#include "core/base/error.hpp"
#include "core/base/files.hpp"
#include "core/install/folder_source.hpp"
#include "core/install/install_build.hpp"
#include "core/install/manifest.hpp"
#include "core/install/progress.hpp"
#include "tools/devtool/commands.hpp"

namespace kvr::devtool {

namespace {

namespace fs = std::filesystem;

struct Options {
  fs::path manifest;
  std::string public_key;
  std::string prefix;
  fs::path folder;
  std::optional<fs::path> parts;
  bool verify = false;
  uint64_t limit = 0;
};

Options parse(const Args& args) {
  Options o;
  const std::vector<std::string> positional =
      parse_options(args, [&](const std::string& a, const OptionValue& value) {
        if (a == "--verify") {
          o.verify = true;
        } else if (a == "--parts") {
          o.parts = value();
        } else if (a == "--limit") {
          const std::string v = value();
          size_t used = 0;
          try {
            o.limit = std::stoull(v, &used);
          } catch (const std::exception&) {
            used = 0;
          }
          if (used == 0 || used != v.size() || v[0] == '-') {
            throw UsageError{fmt::format("--limit takes bytes per second, not {}", v)};
          }
        } else {
          return false;
        }
        return true;
      });
  if (positional.size() != 4) throw UsageError{"install takes MANIFEST PUBLIC_KEY PREFIX FOLDER"};
  o.manifest = positional[0];
  o.public_key = positional[1];
  o.prefix = positional[2];
  o.folder = positional[3];
  return o;
}

// The launcher's rule for where parts lie: the manifest's address before its first
// "/manifests/"; for a manifest outside such a folder, the folder it lies in.
fs::path parts_folder(const fs::path& manifest) {
  const std::string text = manifest.string();
  const auto at = text.find("/manifests/");
  if (at != std::string::npos) return fs::path(text.substr(0, at));
  return manifest.has_parent_path() ? manifest.parent_path() : fs::path(".");
}

// One line when the phase changes, then at most twice a second.
class ProgressPrinter {
 public:
  void operator()(const InstallProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    if (p.phase == phase_ && now - last_ < std::chrono::milliseconds(500)) return;
    phase_ = p.phase;
    last_ = now;
    std::string line = fmt::format("{}: {} of {} bytes", p.message, p.done_bytes, p.total_bytes);
    if (p.files_total != 0) line += fmt::format(", {} of {} files", p.files_done, p.files_total);
    if (p.bytes_per_second != 0) line += fmt::format(", {} bytes/s", p.bytes_per_second);
    if (p.downloaded_bytes != 0) line += fmt::format(", {} bytes downloaded", p.downloaded_bytes);
    fmt::print("{}\n", line);
    std::fflush(stdout);
  }

 private:
  std::string phase_;
  std::chrono::steady_clock::time_point last_;
};

// Ctrl-C and SIGTERM stop the run at its next control point instead of killing it mid-write.
void stop_on_signals(InstallControl& control) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started after this
  std::thread([set, &control] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      fmt::print(stderr, "stopping...\n");
      control.cancel();
    }
  }).detach();
}

int run_install(const Options& o) {
  const Manifest manifest = with_context(fmt::format("open {}", o.manifest.string()), [&] {
    const std::string bytes = read_file(o.manifest);
    return open_signed_manifest(read_envelope(std::string_view(bytes)), o.prefix, o.public_key);
  });
  FolderSource source(o.parts.value_or(parts_folder(o.manifest)));

  // Lives to the end of the process: the signal thread may still hold it.
  static InstallControl control;
  control.set_bandwidth_limit(o.limit);
  stop_on_signals(control);

  ProgressPrinter printer;
  const ProgressCallback progress = [&printer](InstallProgress p) { printer(p); };
  const InstallReport r = install_build(o.folder, source, progress, manifest, control, o.verify);
  fmt::print(
      "installed {}: {} files changed, {} bytes downloaded, {} bytes reused, {:.2f} seconds\n",
      r.build, r.changed_files, r.downloaded_bytes, r.reused_bytes, r.seconds);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// Every failure, of the manifest or of the run, as the sentence the launcher would show, with
// the error's whole chain below it for the developer.
int install(const Args& args) {
  const Options o = parse(args);
  try {
    return run_install(o);
  } catch (const Error& e) {
    fmt::print(stderr, "kvr-devtool install: {}\n  ({})\n", user_message(e),
               fmt::join(e.chain(), ": "));
    return 1;
  }
}

}  // namespace kvr::devtool
