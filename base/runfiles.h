// The files of one run: which files are the same (by device and inode, or
// by resolved name), which outputs are streams, and the run's list of its
// inputs and outputs, so that no output of a run replaces one of its inputs
// (the reads, their indexes, the reference and its .fai/.dict, VCF, model,
// interval and parameter files) or another output.
//
// The programs call `enable` once with their command line. From then on
// every input opened for reading (IOHandle::open) and every output and
// output index started (OutputFile) is entered here, and each new entry is
// compared with every entry of the other kind and with every other output:
// by resolved name (so "./x", "d/../x" and a path through a symbolic link
// are one file) and by device and inode where the file is there (so hard
// links are caught). The words of the command line that name a file count
// as well: an output named twice on it is refused even when the other word
// names a file read without IOHandle. A match ends the process with one
// line naming both roles and the file, status 1, before the output's name
// is touched (outputs are written under temporary names until the end of
// the run, so what is already open is removed, never put in place).
//
// Streams ("-", FIFOs, character devices, sockets, and the links under /dev
// and /proc such as /dev/stdout) are never entered: they get no index and
// are written directly.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace runfiles {

// The first entry that names the same file as an earlier one (same device
// and inode, or the same text for files that cannot be examined, such as
// remote inputs): {earlier, later}, or {npos, npos} when every file is
// given once.
std::pair<size_t, size_t> firstRepeatedFile(const std::vector<std::string>& paths);

// "-", a path that is there and is not a regular file (a FIFO, a character
// device, a socket, a directory), or a link under /dev or /proc (/dev/stdout,
// /dev/fd/N, /proc/self/fd/N) whatever it points to.
bool isStream(const std::string& path);

// Starts the run's list; the words of argv (and the values of "--name=value"
// words) that name a file are kept as command-line names.
void enable(int argc, char** argv);
bool enabled();

// The algorithm on whose behalf files are opened from now on ("" none);
// named in the roles of the entries.
void setOwner(const std::string& name);

// An input of the run with its role ("reads input", "reference", ...; empty:
// "input", after the owner's name). Local paths only; streams and remote objects are passed over. A
// file entered before keeps its first role.
void addInput(const std::string& path, const std::string& role = std::string());
// The same, and the index and dictionary files that are there beside it
// ("x.bam.bai", "x.bai", "x.fa.fai", "x.dict", "x.vcf.gz.tbi", ...); the
// role as in addInput.
void addInputWithIndexes(const std::string& path, const std::string& role);

// An output of the run (role "output", "output index", ...); returns its
// entry (-1 when nothing was entered: a stream, or no list).
int addOutput(const std::string& path, const std::string& role);
// An output that the run will open later (at the end of its pass): checked
// now as addOutput would, so that the run is refused before it starts (also
// when it is there and the user may not write it: "Failed to open file %s,
// Permission denied"); the addOutput of the same name later takes this
// entry over.
void declareOutput(const std::string& path, const std::string& role);
// Forgets an output entry: an output abandoned, or an intermediate file put
// in place for the run to read back.
void dropOutput(int entry);

}  // namespace runfiles
