// The one way other threads reach the window's thread: work handed to the GLib main context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace kvr {

// True on the thread that runs the window's loop (the one that entered the process).
bool on_window_thread();

// Runs `work` on the main thread: at once when called there, else queued for the loop's next
// turn. From another thread, work is dropped once the loop has ended, queued work included.
void run_on_main(std::function<void()> work);

// Marks the window loop as ended, so waiting callers get their fallback instead of hanging and
// work from other threads is dropped.
void main_loop_ended();
bool main_loop_running();

// Runs `work` on the main thread and waits for its answer; `fallback` when the loop has ended
// or does not answer within `limit`.
template <class T>
T ask_main(std::function<T()> work, T fallback,
           std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  if (!main_loop_running()) return fallback;
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> answer;
  };
  auto shared = std::make_shared<Shared>();
  run_on_main([shared, work = std::move(work)] {
    T answer = work();
    std::lock_guard lock(shared->mutex);
    shared->answer = std::move(answer);
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait_for(lock, limit, [&] { return shared->answer.has_value(); })) {
    return fallback;
  }
  return *shared->answer;
}

}  // namespace kvr
