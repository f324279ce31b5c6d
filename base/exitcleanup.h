// Files and directories that the process removes on its way out: temporary
// outputs that were never put in place and the run's temporary directories.
//
// An entry is added before the file or directory is created and dropped
// once it no longer needs removing (a temporary output renamed into place).
// Whatever is still listed is removed by `ExitCleanup::run`, which the
// process calls at exit, at quick_exit and, once `installSignalHandlers`
// was called, on SIGINT, SIGTERM, SIGHUP and SIGPIPE (then the signal's
// default action ends the process, so its status names the signal), and from
// the crash handlers (SIGSEGV, SIGBUS, SIGABRT, ...). Directories are removed
// with everything in them. Once run has started, no new file is made in a
// listed folder through `openForWriting` or `make_temp_file`.
//
// `run` is async-signal-safe; `add` and `drop` may be called from any
// thread. Entries belong to the process that added them: a forked child
// never removes its parent's files.
#pragma once

#include <signal.h>
#include <stdio.h>

#include <exception>
#include <string>

// The one line a run that failed with e ends with: the message of the
// project's own exceptions as it is (a trailing newline dropped), "Error: "
// and what() of any other std::exception, "Error: unknown exception" for
// anything else.
// A run that ran out of a resource says which: "Error: out of memory" for
// std::bad_alloc, "Error: cannot create thread: " and the reason for the
// std::system_error (EAGAIN) that a thread that cannot be made raises; a
// write refused by the file-size limit (EFBIG) names the limit.
std::string exceptionText(std::exception_ptr e);
// True when e says that memory or threads ran out: such a failure ends the
// run with its one line and status 255 wherever it is raised, even where
// nothing catches it (see terminate_handler).
bool isResourceExhaustion(std::exception_ptr e);

class ExitCleanup {
 public:
  enum Kind { File = 1, Directory = 2 };

  // Held around creating a path and listing it (or finding `closed`): the
  // termination signals wait in this thread meanwhile, and `run` waits, up to
  // a second, for the sections open in other threads to end. So a path
  // created just as a signal arrives is never left behind.
  class Section {
   public:
    Section();
    ~Section();
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

   private:
    sigset_t saved;
  };

  // Lists path; returns the entry's id. Throws RuntimeError when the path is
  // too long or the list is full. Registers the exit handlers on first use.
  static int add(const char* path, Kind kind);
  // Forgets an entry without touching its path (a negative id is ignored).
  static void drop(int id);
  // Removes the entry's path now and forgets it.
  static void removeNow(int id);
  // Removes every listed path of this process and forgets it.
  static void run();
  // Handles SIGINT, SIGTERM, SIGHUP and SIGPIPE: run, then the default
  // action. (The crash handlers of procguard call run too.)
  static void installSignalHandlers();
  // True once run has started: files created from then on are not listed
  // for removal any more and must be removed by their creator.
  static bool closed();
  // Ends the process after a failure: text and a newline on standard error,
  // then quick_exit(status), whose handlers remove what is listed. Only the
  // first caller does so; a thread that fails while another one is already
  // ending the process waits for the end instead.
  [[noreturn]] static void fail(const std::string& text, int status);
  // Opens path for writing, truncated, and returns the descriptor (-1 with
  // errno on failure). A missing path is created, except once run has
  // started: a temporary output that run has just removed is not made again
  // by a writer that was about to open it.
  static int openForWriting(const char* path);
  // The same as a stream ("w"); null with errno on failure.
  static FILE* fopenForWriting(const char* path);
};
