#pragma once

// The process's one I/O thread: a single asio::io_context, run by one thread
// with a work guard, on which every network task of the system runs as a
// coroutine, the subscriber task included. With one thread, coroutines need
// no strands. The main thread never runs the context: it waits on futures.

#include <asio/io_context.hpp>

namespace moatline::runtime {

// The process-wide context (created on first use).
asio::io_context& IoContext();

// Starts the I/O thread if it is not running yet. Thread-safe.
void StartIoThread();

// True when called on the I/O thread. Blocking entry points assert it is
// false: a blocking wait there would deadlock the whole process.
bool OnIoThread();

}  // namespace moatline::runtime
