// Spreading the install engine's work on files over the cores: how many threads a phase uses, and
// running a job for every item on them, each thread taking the next item in order.
#pragma once

#include <cstddef>
#include <functional>

namespace kvr {

// The cores of the machine, at least 1 and at most `cap`.
size_t worker_count(size_t cap);

// Calls job(i, w) for every i below n on up to `workers` threads (the caller's among them), each
// taking the next i in turn; w, below `workers`, tells the threads apart. `job` handles its own
// errors: one that escapes ends the program.
void for_each_on_workers(size_t n, size_t workers,
                         const std::function<void(size_t item, size_t worker)>& job);

}  // namespace kvr
