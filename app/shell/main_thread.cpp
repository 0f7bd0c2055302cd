#include "app/shell/main_thread.hpp"

#include <glib.h>

#include <atomic>

namespace kvr {
namespace {

std::atomic<bool> loop_ended{false};

gboolean run_once(gpointer data) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
  return G_SOURCE_REMOVE;
}

}  // namespace

void run_on_main(std::function<void()> work) {
  g_main_context_invoke(nullptr, run_once, new std::function<void()>(std::move(work)));
}

void main_loop_ended() { loop_ended = true; }
bool main_loop_running() { return !loop_ended; }

}  // namespace kvr
