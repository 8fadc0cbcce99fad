#pragma once

// Makes one system call fail on the calling thread only, for tests of the
// paths that handle a refusal from the kernel (a socket() or bind() that
// fails) without changing the machine. A seccomp filter answers the call
// with `err` instead of running it; other threads, and processes started
// before, are not affected; processes and threads the thread starts later
// inherit the filter. The filter cannot be removed: run the code under test
// on a thread of its own, e.g.
//
//   std::thread([&] { FailSyscall(SYS_socket, EPROTONOSUPPORT); r = Open(); }).join();

namespace moatline::testsupport {

// Returns false (with errno set) when the filter could not be installed.
bool FailSyscall(long nr, int err);

// The same for calls whose argument number `arg` (from 0) equals `value` in
// its low 32 bits: FailSyscallWith(SYS_setsockopt, 2, TCP_INQ, ENOPROTOOPT)
// refuses that one option and lets every other setsockopt() through.
bool FailSyscallWith(long nr, unsigned arg, unsigned value, int err);

}  // namespace moatline::testsupport
