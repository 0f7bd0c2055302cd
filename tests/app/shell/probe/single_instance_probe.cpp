// A launcher stand-in for the hand-off tests: claims the single-instance name of the id given as
// its first argument and then behaves as start-up does. A first instance prints "first" and one
// line per later start until its standard input closes; without a bus it prints "unguarded".
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/shell/single_instance.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::vector<std::string> args(argv, argv + argc);
  kvr::SingleInstance guard([](const std::vector<std::string>& later, const std::string& cwd) {
    std::string line = "call";
    for (const std::string& a : later) line += " " + a;
    std::printf("%s cwd=%s\n", line.c_str(), cwd.c_str());
    std::fflush(stdout);
  });
  try {
    switch (guard.claim(argv[1], args, kvr::current_folder_text())) {
      case kvr::InstanceRole::HandedOver:
        return 0;
      case kvr::InstanceRole::First:
        std::printf("first\n");
        break;
      case kvr::InstanceRole::Unguarded:
        std::printf("unguarded\n");
        break;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "build the launcher: %s\n", e.what());
    return 101;
  }
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
