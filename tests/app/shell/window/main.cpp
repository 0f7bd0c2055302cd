// The window tests need the toolkit started before any test makes a window. A failing test
// leaves a screenshot of the display at its first failure and says where it is, with the event
// log when one is kept, so a red run shows what the window showed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class ShotOnFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override {
    test_ = &test;
    taken_ = false;
  }

  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed() || taken_ || !test_) return;
    taken_ = true;
    if (!make_folder()) return;
    std::string name = std::string(test_->test_suite_name()) + "." + test_->name();
    std::replace(name.begin(), name.end(), '/', '_');
    const std::string path = folder_ + "/" + name + ".png";
    gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"),
                     const_cast<gchar*>("root"), const_cast<gchar*>(path.c_str()), nullptr};
    gint status = 0;
    if (g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                     nullptr, &status, nullptr) &&
        g_spawn_check_wait_status(status, nullptr)) {
      std::fprintf(stderr, "screenshot: %s\n", path.c_str());
    }
    if (const char* log = std::getenv("KVR_EVENT_LOG"))
      std::fprintf(stderr, "event log: %s\n", log);
  }

 private:
  bool make_folder() {
    if (!folder_.empty()) return true;
    char tmpl[] = "/tmp/kvr-window-shots-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    folder_ = tmpl;
    return true;
  }

  const ::testing::TestInfo* test_ = nullptr;  // the running test (gtest's own lock is held here)
  bool taken_ = false;
  std::string folder_;  // made at the first failure, kept after the run
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new ShotOnFailure);
  return RUN_ALL_TESTS();
}
