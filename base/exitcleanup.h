// Files and directories that the process removes on its way out: temporary
// outputs that were never put in place and the run's temporary directories.
//
// An entry is added before the file or directory is created and dropped
// once it no longer needs removing (a temporary output renamed into place).
// Whatever is still listed is removed by `ExitCleanup::run`, which the
// process calls at exit, at quick_exit and, once `installSignalHandlers`
// was called, on SIGINT, SIGTERM and SIGHUP (then the signal's default
// action ends the process, so its status names the signal). Directories are
// removed with everything in them.
//
// `run` is async-signal-safe; `add` and `drop` may be called from any
// thread. Entries belong to the process that added them: a forked child
// never removes its parent's files.
#pragma once

#include <signal.h>
#include <stdio.h>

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
  // Handles SIGINT, SIGTERM and SIGHUP: run, then the default action.
  static void installSignalHandlers();
  // True once run has started: files created from then on are not listed
  // for removal any more and must be removed by their creator.
  static bool closed();
  // Opens path for writing, truncated, and returns the descriptor (-1 with
  // errno on failure). A missing path is created, except once run has
  // started: a temporary output that run has just removed is not made again
  // by a writer that was about to open it.
  static int openForWriting(const char* path);
  // The same as a stream ("w"); null with errno on failure.
  static FILE* fopenForWriting(const char* path);
};
