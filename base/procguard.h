// Crash and terminate handlers, and small facts about the machine and the
// process.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

// Installs crash_signal_handler for SIGABRT, SIGBUS, SIGILL, SIGFPE and
// SIGSEGV and terminate_handler as the std::terminate handler. Call first
// thing in main.
void install_crash_handlers();

// Stack size of every thread the programs make: what the engines are run
// with under the usual 8 MiB stack limit.
inline constexpr size_t kThreadStackBytes = size_t(8) << 20;

// Call first thing in main: ignores SIGXFSZ (writes beyond ulimit -f fail
// with EFBIG through the writers' error paths) and gives threads made from
// then on stacks of kThreadStackBytes, whatever ulimit -s says.
void install_resource_guards();

// Runs body(argc, argv) on a thread with a stack of kThreadStackBytes and
// returns its result: the main programs' own work does not depend on the
// stack limit either (a main thread under ulimit -s 64 has 64 KiB). When
// that thread cannot be made, body runs here.
int run_with_own_stack(int (*body)(int, char**), int argc, char** argv);

// Prints "Signal %d:", the code, fault address, registers and a backtrace on
// standard error, then restores the default action so the fault repeats and
// ends the process the default way.
void crash_signal_handler(int sig, siginfo_t* info, void* context);

// Puts sig back to its default action (async-signal-safe), so that a fault
// repeated on return ends the process the default way.
void restore_default_action(int sig);

// Prints "Uncaught exception \"type\": text" for the exception in flight and
// aborts; aborts silently when there is none. Memory or threads that ran
// out (isResourceExhaustion) end the process with their one line and
// status 255 instead.
[[noreturn]] void terminate_handler();

// Kernel and processor description for the run header (static text, built on
// the first call).
const char* system_info_text();

// The architecture the program was built for ("aarch64", "x86_64").
const char* arch_name();

// Seconds since the epoch, microsecond resolution.
double wall_time();

// Peak and current resident set size in bytes (current: 0 when unknown).
uint64_t peak_rss();
long current_rss();

// The number of processors the calling thread may run on (its affinity
// mask, as taskset or a scheduler's cpuset leaves it), at least 1.
int usable_cpu_count();

// Start-up zlib probe; returns zlib's status, which callers ignore.
int check_zlib_version();
