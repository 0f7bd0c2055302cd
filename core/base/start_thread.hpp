// How the threads that outlive a command start: an install job and a game's exit watcher. The
// caller passes the starter, so the command layer can keep count of them and a test can refuse
// one and see that nothing is left marked busy.
#pragma once

#include <functional>

namespace kvr {

// Runs the work on a new thread that nobody joins. Throws when no thread can be made; the work
// has then not run and never will.
using StartThread = std::function<void(std::function<void()>)>;

}  // namespace kvr
