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

// Creates a private run folder (mode 0700). An existing path is accepted
// only when it is a directory (not a symbolic link) owned by this user and
// not writable by group or others. Returns 0, or an errno value.
int makeRunTempDir(const std::string& path);
