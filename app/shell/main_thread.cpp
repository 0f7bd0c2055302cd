#include "app/shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace kvr {
namespace {

// The thread that entered the process: it runs the window's loop. Set before main() runs.
const std::thread::id window_thread = std::this_thread::get_id();

std::atomic<bool> loop_ended{false};

// Work from other threads, in the order it came; each idle call on the window thread takes the
// oldest. The queue's own lock hands the work over (GLib's locks are invisible to the sanitizers).
std::mutex queue_mutex;
std::deque<std::function<void()>> queue;

// Work that was queued while the loop ran but comes round only after its end is dropped: the
// window and the page may be half torn down by then.
gboolean run_oldest(gpointer) {
  std::function<void()> work;
  {
    std::lock_guard lock(queue_mutex);
    if (queue.empty()) return G_SOURCE_REMOVE;
    work = std::move(queue.front());
    queue.pop_front();
  }
  if (!loop_ended) work();
  return G_SOURCE_REMOVE;
}

}  // namespace

bool on_window_thread() { return std::this_thread::get_id() == window_thread; }

void run_on_main(std::function<void()> work) {
  if (on_window_thread()) {
    work();
    return;
  }
  // Never run on the caller, even while no loop turns (before it starts, or after its end,
  // when the caller could take the context itself): GTK and WebKit belong to the window thread.
  if (loop_ended) return;
  {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(work));
  }
  g_idle_add_full(G_PRIORITY_DEFAULT, run_oldest, nullptr, nullptr);
}

void main_loop_ended() { loop_ended = true; }
bool main_loop_running() { return !loop_ended; }

}  // namespace kvr
