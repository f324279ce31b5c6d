// Unique temporary files.
#pragma once

#include <string>

// Creates a new, empty file in dir (a private folder of the process, removed
// at exit, when dir is empty) named after the last component of path with a
// random six-character part before its last slen characters, and returns its
// name. The file is made exclusively: an existing file is never reused, and
// the name handed back is never the one given. Throws RuntimeError "Failed to
// create temporary file in %s: %s\n" when no file can be made.
std::string make_temp_file(const std::string& dir, const std::string& path, int slen);

// Creates a new private run folder (mode 0700) named stem, "_" and six
// random characters, and puts its name in made. The folder is made
// exclusively: an existing one (another run's, even one whose process id
// was the same, in another PID namespace or on another host sharing the
// folder) is never taken over. Returns 0, or an errno value.
int makeRunTempDir(const std::string& stem, std::string& made);
