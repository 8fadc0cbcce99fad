#pragma once

// Process-wide runtime behaviour: signals, the abort report and the stack
// dumps. The dump on a quit signal runs in a signal handler and uses only
// async-signal-safe calls (write(2), backtrace_symbols_fd, _exit): never
// malloc or a logger's lock. The abort report runs on an ordinary thread.

#include <string_view>

namespace moatline::runtime {

// Call once at the very start of main, before other threads exist:
//  - interrupt, termination and hang-up keep their default action (ending
//    the process by that signal); interrupt and hang-up already ignored at
//    start stay ignored;
//  - quit prints the stack of the thread that takes it and exits with 2;
//  - the two user-defined signals and the alarm signal are ignored;
//  - the broken-pipe signal keeps its default action;
//  - backtrace() is primed so that its later use in a fault path does not
//    load a library.
void Init();

// Primes backtrace() alone (Init calls it).
void PrimeBacktrace();

// The abort report: "panic: " and `message` (each line break inside it
// followed by a tab), an empty line, a line naming `task`, the stack trace of
// the calling thread; then exit status 2. The first line and the empty line
// leave in one write, and both loggers stay locked from the start of the
// report to the end of the process, so no log line of another thread lands
// inside it. Safe to call from any thread that holds neither logger's lock.
[[noreturn]] void Panic(std::string_view message, std::string_view task);

// Writes the calling thread's stack trace to standard error.
void WriteStackTrace();

}  // namespace moatline::runtime
