/*
 * Each log function builds one JSON object and passes it to append_line, which does nothing
 * outside development builds.
 */
#include "app/shell/event_log.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kvr {
namespace {

#ifdef KVR_DEV_BUILD
void append_line(const json::Value& line) {
  // Read once, on the first call; later changes to the variable have no effect.
  static const char* path = std::getenv("KVR_EVENT_LOG");
  if (path == nullptr || *path == '\0') return;
  static std::mutex mutex;
  std::string text = json::write_compact(line) + "\n";
  // Held over open, write and close, so lines from different threads do not mix.
  std::lock_guard lock(mutex);
  if (FILE* file = std::fopen(path, "a")) {
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
}
#else
void append_line(const json::Value&) {}
#endif

}  // namespace

void log_call(std::string_view cmd, const json::Value& args) {
  append_line({{"kind", "call"}, {"cmd", cmd}, {"args", args}});
}

void log_reply(std::string_view cmd, std::string_view value_json, bool is_error) {
  json::Value line = {{"kind", "reply"}, {"cmd", cmd}};
  if (is_error) {
    line["error"] = value_json;
  } else {
    try {
      // JSON text is nested as a real value; text that does not parse is kept as a plain string.
      line["value"] = json::parse(value_json);
    } catch (const std::exception&) {
      line["value"] = value_json;
    }
  }
  append_line(line);
}

void log_event(std::string_view name, const json::Value& payload) {
  append_line({{"kind", "event"}, {"name", name}, {"payload", payload}});
}

}  // namespace kvr
