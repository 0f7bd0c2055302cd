#include "core/install/workers.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace kvr {

size_t worker_count(size_t cap) {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(cap, 1));
}

void for_each_on_workers(size_t n, size_t workers,
                         const std::function<void(size_t item, size_t worker)>& job) {
  std::atomic<size_t> next{0};
  auto work = [&](size_t worker) noexcept {
    for (size_t i; (i = next.fetch_add(1)) < n;) job(i, worker);
  };
  std::vector<std::jthread> threads;
  const size_t count = std::min(std::max<size_t>(workers, 1), n);
  for (size_t t = 1; t < count; ++t) threads.emplace_back(work, t);
  if (n > 0) work(0);
}

}  // namespace kvr
