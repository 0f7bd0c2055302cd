// From the process entry to its end: the command line, the central state, the application
// context made on a thread with an 8 MiB stack, the window and its page, the event loop, and the
// last window place written before the process leaves.
#pragma once

namespace kvr {

// Never returns: ends the process with the loop's exit code, 0 after a hand-off to a running
// launcher, or 101 when start-up fails.
[[noreturn]] void run(int argc, char** argv);

}  // namespace kvr
