// Power cuts during a fresh install and a patch update. Every file operation of one run below the
// game folder is recorded (file_ops.hpp); for a cut after operation k the folder is rebuilt as
// the disk would hold it, under two models:
//   strict:       a file's bytes and a folder's entries as of their last flush;
//   journal-like: every folder change up to the cut in order, each file with its size and time as
//                 of the cut but its bytes only as far as its last flush (zeros after that).
// On each rebuilt folder the next install runs. It must end byte-exact, or fail with a clear
// error after which a check-and-repair run ends byte-exact; never a success with wrong bytes or
// with files of both builds. A cut once the journal is on disk must download nothing again.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>

#include "core/base/error.hpp"
#include "core/install/folder_source.hpp"
#include "core/install/install_build.hpp"
#include "core/install/install_folder.hpp"
#include "tests/core/install/folder_tree.hpp"
#include "tests/core/install/scoped_data_dir.hpp"
#include "tests/core/install/test_builds.hpp"
#include "tests/core/install/test_files.hpp"
#include "tests/powercut/file_ops.hpp"

namespace kvr {
namespace {

namespace fs = std::filesystem;
using powercut::Entry;
using powercut::Event;
using testing::Files;

enum class Model { Strict, JournalLike };

class CountingSource : public PartSource {
 public:
  explicit CountingSource(fs::path root) : folder_(std::move(root)) {}
  std::string fetch_part(const std::string& key) override {
    std::string body = folder_.fetch_part(key);
    bytes_ += body.size();
    return body;
  }
  uint64_t bytes() const { return bytes_; }

 private:
  FolderSource folder_;
  std::atomic<uint64_t> bytes_{0};
};

void install(const fs::path& game, PartSource& source, const Manifest& m, bool verify = false) {
  InstallControl control;
  install_build(
      game, source, [](InstallProgress) {}, m, control, verify);
}

// One run as recorded: the folder before it and the events of its calls.
struct Recording {
  powercut::Snapshot before;
  std::vector<Event> events;
  size_t calls = 0;
};

// The folder a cut before call `k` leaves.
class Rebuild {
 public:
  Rebuild(const Recording& run, size_t k, Model model) : model_(model) {
    for (const Event& f : run.before.folders) take_listing(f);
    for (const Event& f : run.before.files) take_flush(f);
    for (const Event& e : run.events) {
      if (e.op >= k) break;
      if (e.kind == Event::FileFlush) {
        take_flush(e);
      } else if (e.kind == Event::FolderFlush || model_ == Model::JournalLike) {
        take_listing(e);
      }
    }
  }

  void make(uint64_t root_ino, const fs::path& out) {
    std::map<uint64_t, fs::path> made;
    make_folder(root_ino, out, made, 0);
  }

 private:
  struct Seen {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    uint32_t mode = 0644;
  };

  void take_listing(const Event& e) {
    folders_[e.ino] = &e.entries;
    if (model_ == Model::JournalLike) {
      for (const Entry& entry : e.entries)
        seen_[entry.ino] = {entry.size, entry.mtime_ns, entry.mode};
    }
  }
  void take_flush(const Event& e) {
    flushed_[e.ino] = &e;
    seen_[e.ino] = {e.size, e.mtime_ns, e.mode};
  }

  void make_folder(uint64_t ino, const fs::path& at, std::map<uint64_t, fs::path>& made,
                   int depth) {
    fs::create_directories(at);
    const auto it = folders_.find(ino);
    // A folder made in the run whose entries never reached the disk stays empty.
    if (it == folders_.end() || depth > 32) return;
    for (const Entry& e : *it->second) {
      const fs::path place = at / e.name;
      if (e.type == 'd') {
        make_folder(e.ino, place, made, depth + 1);
        continue;
      }
      if (const auto m = made.find(e.ino); m != made.end()) {
        fs::create_hard_link(m->second, place);
        continue;
      }
      const auto flush = flushed_.find(e.ino);
      std::string bytes = flush == flushed_.end() ? std::string() : flush->second->bytes;
      Seen meta{bytes.size(), e.mtime_ns, e.mode};
      if (const auto s = seen_.find(e.ino); s != seen_.end()) meta = s->second;
      if (model_ == Model::JournalLike) bytes.resize(meta.size, '\0');
      testing::write_bytes(place, bytes);
      ::chmod(place.c_str(), meta.mode);
      const struct timespec times[2] = {
          {0, UTIME_OMIT}, {meta.mtime_ns / 1'000'000'000, meta.mtime_ns % 1'000'000'000}};
      ::utimensat(AT_FDCWD, place.c_str(), times, 0);
      made.emplace(e.ino, place);
    }
  }

  Model model_;
  std::map<uint64_t, const std::vector<Entry>*> folders_;
  std::map<uint64_t, const Event*> flushed_;
  std::map<uint64_t, Seen> seen_;
};

// The first cut after which the journal is on disk as far as the engine can tell: after the
// flush of ".launcher" that shows it.
size_t journal_written(const Recording& run, const fs::path& game) {
  const std::string launcher = launcher_dir(game).string();
  for (const Event& e : run.events) {
    if (e.kind != Event::FolderFlush || e.path != launcher) continue;
    for (const Entry& entry : e.entries) {
      if (entry.name == "swap-journal.json") return e.op + 1;
    }
  }
  return run.calls + 1;
}

// `count` cut points spread evenly over [from, to].
void spread(std::set<size_t>& cuts, size_t from, size_t to, size_t count) {
  if (to < from) return;
  for (size_t i = 0; i < count; ++i)
    cuts.insert(from + (to - from) * i / std::max<size_t>(1, count - 1));
}

struct Outcome {
  size_t cut = 0;
  bool after_journal = false;
  uint64_t downloaded_again = 0;
  std::string error;  // of the first run, when it failed
};

struct PowerCutFixture : ::testing::Test {
  testing::TempDir dir;
  testing::ScopedDataDir data{dir / "data"};
  fs::path parts = dir / "parts";
  Files v1, v2;
  Manifest m1, m2;

  void SetUp() override {
    for (int i = 0; i < 5; ++i) {
      v1[fmt::format("data/{}/pack{}.bin", i % 2, i)] =
          testing::random_bytes(60'000 + 30'000 * i, i + 1);
    }
    v1["bin/run"] = "#!/bin/sh\necho run\n";
    v1["small.cfg"] = "one chunk, linked from the store";
    v1["leaves.txt"] = "only in the first build";
    v1["data/old/gone.bin"] = testing::random_bytes(20'000, 77);
    v2 = v1;
    v2.erase("leaves.txt");
    v2.erase("data/old/gone.bin");
    for (int i : {1, 3}) {
      std::string& bytes = v2[fmt::format("data/{}/pack{}.bin", i % 2, i)];
      for (size_t at = 5'000; at < bytes.size(); at += 23'000) bytes[at] ^= 0x5a;
    }
    v2["small.cfg"] = "changed, still one chunk";
    v2["data/new/added.bin"] = testing::random_bytes(90'000, 99);
    v2["data/new/note.txt"] = "new";
    m1 = testing::make_build(parts, "b1", v1, {"bin/run"});
    m2 = testing::make_build(parts, "b2", v2, {"bin/run"}, {"b1", &v1});
  }

  // Records one run of `target` over `game` (holding `from` installed, or nothing, then changed
  // by `prepare` when given), a check-and-repair run when `verify`.
  Recording record(const fs::path& game, const Manifest* from, const Manifest& target,
                   const powercut::LeftOut& left_out = {}, bool verify = false,
                   const std::function<void(const fs::path&)>& prepare = {}) {
    fs::create_directories(game);
    if (from) {
      CountingSource source(parts);
      install(game, source, *from);
    }
    if (prepare) prepare(game);
    Recording run;
    run.before = powercut::snapshot(game);
    powercut::start_recording(game, left_out);
    CountingSource source(parts);
    try {
      install(game, source, target, verify);
    } catch (...) {
      powercut::stop_recording(run.calls);
      throw;
    }
    run.events = powercut::stop_recording(run.calls);
    return run;
  }

  // Cuts the recorded run at each chosen point under `model`, runs the next install and returns
  // what went wrong (empty when nothing did); `outcomes` gets a line per cut. With `previous`,
  // the earlier build kept for a rollback must end as it is there.
  std::vector<std::string> cut_and_recover(const fs::path& game, const Recording& run, Model model,
                                           const Files& target_files, const Manifest& target,
                                           std::vector<Outcome>& outcomes,
                                           const std::optional<Files>& previous) {
    const size_t journal = journal_written(run, game);
    std::set<size_t> cuts;
    // Before the journal nothing can be kept but the download; from it on, every call.
    spread(cuts, 0, std::min(journal, run.calls), 12);
    for (size_t k = journal; k <= run.calls; ++k) cuts.insert(k);
    std::vector<std::string> wrong;
    const char* model_name = model == Model::Strict ? "strict" : "journal-like";
    for (const size_t k : cuts) {
      const fs::path cut = dir / fmt::format("cut-{}-{}", model_name, k);
      Rebuild(run, k, model).make(run.before.root_ino, cut);
      Outcome outcome;
      outcome.cut = k;
      outcome.after_journal = k >= journal;
      CountingSource source(parts);
      const std::string where = fmt::format("{} cut after call {} of {}", model_name, k, run.calls);
      try {
        install(cut, source, target);
      } catch (const Error& e) {
        outcome.error = e.text();
        try {
          install(cut, source, target, /*verify=*/true);
        } catch (const Error& again) {
          wrong.push_back(fmt::format("{}: failed with \"{}\", then the repair with \"{}\"", where,
                                      e.text(), again.text()));
        }
      }
      outcome.downloaded_again = source.bytes();
      const Files files = testing::files_of(testing::tree(cut));
      if (files != target_files) {
        wrong.push_back(fmt::format("{}: {} with files that are not the build's", where,
                                    outcome.error.empty() ? "success" : "repair"));
      }
      for (const ManifestFile& f : target.files) {
        struct stat st {};
        if (f.exec && (::stat((cut / f.path).c_str(), &st) != 0 || !(st.st_mode & S_IXUSR))) {
          wrong.push_back(fmt::format("{}: {} is not runnable", where, f.path));
        }
      }
      if (read_install_index(cut).build != target.build) {
        wrong.push_back(fmt::format("{}: the record names another build", where));
      }
      if (previous && testing::files_of(testing::tree(previous_dir(cut), true)) != *previous) {
        wrong.push_back(fmt::format("{}: the earlier build is not kept as it was", where));
      }
      if (outcome.after_journal && outcome.downloaded_again != 0) {
        wrong.push_back(fmt::format("{}: after the journal, {} bytes downloaded again", where,
                                    outcome.downloaded_again));
      }
      outcomes.push_back(outcome);
      fs::remove_all(cut);
    }
    return wrong;
  }

  // The whole check of one run under both models; prints the bytes downloaded again per cut.
  // `repair`: the run checks and repairs the build that `prepare` damaged after an update, and
  // must keep the earlier build for a rollback.
  std::vector<std::string> check_run(const std::string& name, const Manifest* from,
                                     const Files& target_files, const Manifest& target,
                                     const powercut::LeftOut& left_out = {},
                                     const std::function<void(const fs::path&)>& prepare = {}) {
    const fs::path game = dir / name;
    const bool repair = bool(prepare);
    const Recording run = record(game, from, target, left_out, repair, prepare);
    std::optional<Files> previous;
    if (repair) previous = testing::files_of(testing::tree(previous_dir(game), true));
    EXPECT_EQ(testing::files_of(testing::tree(game)), target_files) << "the recorded run itself";
    std::vector<std::string> wrong;
    for (const Model model : {Model::Strict, Model::JournalLike}) {
      std::vector<Outcome> outcomes;
      for (std::string& w :
           cut_and_recover(game, run, model, target_files, target, outcomes, previous)) {
        wrong.push_back(std::move(w));
      }
      uint64_t total = 0;
      uint64_t after = 0;
      size_t errors = 0;
      std::string line;
      for (const Outcome& o : outcomes) {
        total += o.downloaded_again;
        if (o.after_journal) after += o.downloaded_again;
        if (!o.error.empty()) ++errors;
        line += fmt::format(" {}{}:{}", o.cut, o.after_journal ? "j" : "", o.downloaded_again);
      }
      std::cout << fmt::format(
          "{} {}: {} calls, journal on disk after {}, {} cuts, {} failed runs then "
          "repaired, bytes downloaded again {} in all, {} after the journal\n  cut:bytes{}\n",
          name, model == Model::Strict ? "strict" : "journal-like", run.calls,
          journal_written(run, game), outcomes.size(), errors, total, after, line);
    }
    return wrong;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST_F(PowerCutFixture, AFreshInstallCutAnywhereEndsExactAndKeepsWhatTheJournalPromised) {
  const auto wrong = check_run("fresh", nullptr, v1, m1);
  EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

TEST_F(PowerCutFixture, APatchUpdateCutAnywhereEndsExactAndKeepsWhatTheJournalPromised) {
  const auto wrong = check_run("update", &m1, v2, m2);
  EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

// Check files after an update, with one file the update changed and one it kept damaged: cut
// anywhere, the next run ends exact and "previous" still holds the earlier build for a rollback.
TEST_F(PowerCutFixture, ARepairAfterAnUpdateCutAnywhereKeepsTheEarlierBuild) {
  const auto wrong = check_run("repair", &m1, v2, m2, {}, [this](const fs::path& game) {
    CountingSource source(parts);
    install(game, source, m2);
    testing::write_bytes(game / "data/1/pack1.bin", "damaged");
    testing::write_bytes(game / "data/0/pack0.bin", "damaged too");
  });
  EXPECT_TRUE(wrong.empty()) << joined(wrong);
}

// The check itself can fail. Recorded as if the engine left out a flush:
//  - of the staged files before the journal: under the journal-like model an update's cuts after
//    the journal end as successes with wrong bytes (files of the right size and time, of zeros);
//  - of the game folder itself: under the strict model a fresh install's ".launcher" never
//    reaches the disk, and cuts after the journal download the whole build again.
TEST_F(PowerCutFixture, AnEngineLeavingOutAFlushIsReported) {
  const struct {
    const char* name;
    bool update;
    powercut::LeftOut left_out;
    const char* report;
  } cases[] = {
      {"staged_files", true,
       [](const std::string& path) { return path.find("/.launcher/staging/") != path.npos; },
       "success with files that are not the build's"},
      {"game_folder", false,
       [this](const std::string& path) { return fs::path(path) == dir / "game_folder"; },
       "after the journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto wrong = c.update ? check_run(c.name, &m1, v2, m2, c.left_out)
                                : check_run(c.name, nullptr, v1, m1, c.left_out);
    bool reported = false;
    for (const std::string& w : wrong) reported |= w.find(c.report) != std::string::npos;
    EXPECT_TRUE(reported) << joined(wrong);
  }
}

}  // namespace
}  // namespace kvr
