/*
 * Counts the running tasks: start_task raises the count, the Finished guard lowers it, and
 * wait_for_tasks sleeps until it is zero.
 */
#include "app/commands/command_tasks.hpp"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace kvr {

namespace {

struct Running {
  std::mutex mutex;
  std::condition_variable idle;
  size_t count = 0;
};

// Never destroyed: a detached thread may finish after static destruction has begun.
Running& running() {
  static Running* r = new Running;
  return *r;
}

struct Finished {
  ~Finished() {
    Running& r = running();
    {
      std::lock_guard lock(r.mutex);
      --r.count;
    }
    r.idle.notify_all();
  }
};

}  // namespace

void start_task(std::function<void()> work) {
  Running& r = running();
  {
    std::lock_guard lock(r.mutex);
    // Counted before the thread exists, so a wait begun right after start_task returns can't miss
    // the new task.
    ++r.count;
  }
  try {
    std::thread([work = std::move(work)] {
      Finished finished;
      work();
    }).detach();
  } catch (...) {
    // No thread took the count over, so this guard gives it back.
    Finished undo;
    throw;
  }
}

bool wait_for_tasks(std::chrono::milliseconds limit) {
  Running& r = running();
  std::unique_lock lock(r.mutex);
  return r.idle.wait_for(lock, limit, [&] { return r.count == 0; });
}

}  // namespace kvr
