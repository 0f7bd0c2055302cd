// A small shell-script game in a real install folder of a temp root, with the launcher's data
// and game-data folders pointed inside that root through a product of the test's own prefix.
// The script writes what it was given (arguments, environment, folder, descriptors) to files in
// "out" and exits with the status held in "out/exit-code", or waits while "out/hold" exists.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/base/catalogue.hpp"
#include "core/product/product.hpp"
#include "tests/core/launch/scoped_env.hpp"

namespace kvr::test {

inline constexpr const char* kScript = R"sh(#!/bin/sh
out="$KVRLAUNCHTEST_OUT"
cat /proc/$$/environ > "$out/environ"
for a in "$@"; do printf '%s\0' "$a"; done > "$out/args"
pwd > "$out/pwd"
if [ -n "$KVRLAUNCHTEST_FD" ] && [ -e /proc/$$/fd/$KVRLAUNCHTEST_FD ]; then
  echo open > "$out/fd"
else
  echo closed > "$out/fd"
fi
: > "$out/started"
while [ -e "$out/hold" ]; do sleep 0.02; done
exit "$(cat "$out/exit-code" 2>/dev/null || echo 0)"
)sh";

class ScriptGame {
 public:
  ScriptGame() {
    char tmpl[] = "/tmp/kvr-launch-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    std::filesystem::create_directories(out());
    product_ = kvr::product();
    product_.env_prefix = "KVRLAUNCHTEST";
    set_env("KVRLAUNCHTEST_DATA_DIR", (root_ / "data").string());
    set_env("KVRLAUNCHTEST_GAME_DATA_DIR", (root_ / "game data").string());
    set_env("KVRLAUNCHTEST_OUT", out().string());
    game_.id = "script";
    game_.name = "Script Game";
    game_.folders.data = "Script";
    game_.contract.env_prefix = "SCRIPT";
    game_.linux = PlatformBuild{{"bin/run.sh"}};
    write_script(0755);
  }
  ~ScriptGame() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScriptGame(const ScriptGame&) = delete;
  ScriptGame& operator=(const ScriptGame&) = delete;

  // Sets a variable of the launcher's own environment until the end of the test.
  void set_env(const std::string& name, const std::string& value) { env_.set(name, value); }
  void unset_env(const std::string& name) { env_.unset(name); }

  void write_script(mode_t mode) {
    std::filesystem::create_directories(install() / "bin");
    std::ofstream(exe()) << kScript;
    ::chmod(exe().c_str(), mode);
  }
  void set_exit_code(int code) { std::ofstream(out() / "exit-code") << code; }
  void hold() { std::ofstream(out() / "hold") << ""; }
  void release() { std::filesystem::remove(out() / "hold"); }

  // Waits (up to 10 s) until the script has written everything it reports.
  void wait_started() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(out() / "started")) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("not started");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::string read(const std::string& name) const {
    std::ifstream in(out() / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> args() const { return split0(read("args")); }
  // The child's environment as it saw it, from /proc.
  std::map<std::string, std::string> environ_seen() const {
    std::map<std::string, std::string> out;
    for (const std::string& entry : split0(read("environ"))) {
      size_t eq = entry.find('=');
      out[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    return out;
  }

  static std::vector<std::string> split0(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', start)) {
      out.push_back(text.substr(start, at - start));
      start = at + 1;
    }
    return out;
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path install() const { return root_ / "install"; }
  std::filesystem::path exe() const { return install() / "bin" / "run.sh"; }
  std::filesystem::path out() const { return root_ / "out"; }
  Game& game() { return game_; }
  const Product& product() const { return product_; }

 private:
  ScopedEnv env_;  // first member: put back after everything else is gone
  std::filesystem::path root_;
  Product product_;
  Game game_;
};

}  // namespace kvr::test
