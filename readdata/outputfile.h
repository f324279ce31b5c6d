// OutputFile: an output written under a temporary name beside it and put in
// place only when it is complete, so that a failed or interrupted run never
// leaves a file that looks finished and never damages an older file of the
// same name.
//
// How a writer uses it:
//
//   OutputFile out(path);                      // may throw RuntimeError
//   std::string idx = out.addIndex(path + ".tbi");
//   ... write the data to out.path() and the index to idx ...
//   out.finish();                              // writing is complete
//
// A regular file (or a name not yet present) is written at a dot name with a
// random suffix in the output's own directory, created exclusively with the
// mode of a normal output. "-", a FIFO, a character device, a symbolic link
// or any other non-regular path is written directly: path() is the output's
// own name and nothing is renamed. Each index is decided the same way; a
// stream ("-", /dev/stdout, a FIFO, a device) has no index beside it.
//
// An existing file that the user may not write (access(W_OK)) is refused
// with "Failed to open file %s, Permission denied". Each output and index is
// entered in the run's list of files (base/runfiles.h), which ends the run
// when it names an input or another output.
//
// finish() removes stale indexes of an earlier run beside the output
// (".bai", ".csi", ".crai", ".tbi", ".idx" that this output does not write)
// and the earlier copies of its own indexes, renames the output and then
// its indexes into place, all under a lock on the output's folder (flock),
// so that two processes writing one name never leave the data of one
// beside the index of the other. While
// `deferUntilRunEnd` is in force (the driver's run) finish() only queues the
// output and `commitAll` puts every queued output in place when the whole
// run has succeeded. An OutputFile destroyed (or discarded) before finish()
// removes its temporary files; a process that ends early removes them
// through ExitCleanup.
#pragma once

#include <string>
#include <vector>

class OutputFile {
 public:
  OutputFile() = default;
  explicit OutputFile(const std::string& target) { open(target); }
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Starts an output named target (discarding one in progress). Throws
  // RuntimeError "Failed to open file %s, %s\n" when the temporary file
  // cannot be created (for example in a missing directory).
  void open(const std::string& target);
  // Adds an index written with the output; returns the name to write it at,
  // or "" for an index beside a stream ("/dev/stdout.bai": none is written).
  std::string addIndex(const std::string& target);
  // Leaves out an index added before (one that could not be built): its
  // temporary file is removed and nothing is put under its name.
  void skipIndex(const std::string& path);

  // Where the writer writes the data.
  const std::string& path() const { return data.path; }
  // The output's own name.
  const std::string& target() const { return data.target; }
  bool direct() const { return data.direct; }
  // A stream (runfiles::isStream): written directly, and addIndex answers
  // "" for an index beside it.
  bool isStream() const { return streamed; }
  bool isOpen() const { return opened; }

  // Writing is complete: the files go in place now or at commitAll. Throws
  // RuntimeError when a rename fails (the temporary files are removed).
  void finish();
  // The same, always at once: for intermediate files of a run that the run
  // itself reads back before it ends.
  void finishNow();
  // Removes the temporary files; nothing appears under the output's name.
  void discard();

  // From now on finish() queues outputs for commitAll.
  static void deferUntilRunEnd(bool on = true);
  // Puts every queued output in place, in the order they were finished
  // (each index before its output). Throws RuntimeError on the first
  // failing rename; what is still queued is then removed.
  static void commitAll();

  struct File {
    std::string target;
    std::string path;
    int cleanupId = -1;
    bool direct = true;
    int entry = -1;  // in the run's list of files (runfiles)
  };

 private:
  // Hands the output file and its indexes over and leaves this closed.
  void release(File& file, std::vector<File>& fileIndexes);

  File data;
  std::vector<File> indexes;
  bool opened = false;
  bool streamed = false;
};
