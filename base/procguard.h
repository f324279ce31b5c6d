// Crash and terminate handlers, and small facts about the machine and the
// process.
#pragma once

#include <signal.h>

#include <cstdint>

// Installs crash_signal_handler for SIGABRT, SIGBUS, SIGILL, SIGFPE and
// SIGSEGV and terminate_handler as the std::terminate handler. Call first
// thing in main.
void install_crash_handlers();

// Prints "Signal %d:", the code, fault address, registers and a backtrace on
// standard error, then restores the default action so the fault repeats and
// ends the process the default way.
void crash_signal_handler(int sig, siginfo_t* info, void* context);

// Puts sig back to its default action (async-signal-safe), so that a fault
// repeated on return ends the process the default way.
void restore_default_action(int sig);

// Prints "Uncaught exception \"type\": text" for the exception in flight and
// aborts; aborts silently when there is none.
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

// Start-up zlib probe; returns zlib's status, which callers ignore.
int check_zlib_version();
