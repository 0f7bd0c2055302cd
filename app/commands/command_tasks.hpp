// How task commands run: each on a thread of its own. Commands are few, and most wait for the
// central lock; a fixed pool whose threads all waited for it would keep the commands that never
// take it (cancel the sign-in, take the deep link, pause or stop the install) from running.
#pragma once

#include <chrono>
#include <functional>

namespace kvr {

// Starts `work` on a new detached thread. Throws the system error when no thread can be made.
// The bookkeeping lives for the whole process, so a task still running when the process ends
// touches nothing that was destroyed; such a task simply gets no reply.
void start_task(std::function<void()> work);

// Waits until no task runs, at most `limit`; false when some still run. Tests call it before
// they tear down the state the tasks use.
bool wait_for_tasks(std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace kvr
