// Data that several test processes share (simulated sets, tables, a peer's
// output): made once per build tree, safe for test processes running in
// parallel.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testutil {

// The data is made in build/testdata/once/<name>-<hash of key>, where key
// holds everything it depends on (the generator's arguments, the text of its
// scripts, a version). make(dir) fills a fresh private folder and returns
// true on success; the folder is then renamed into place, so a finished
// folder is never seen half written, a failed or killed maker leaves nothing
// under the final name, and parallel processes wait for one maker (a lock)
// instead of doing the work twice. Returns the finished folder, or an empty
// string when make failed. Tests only read the folder (or copy from it).
std::string built_once(const std::string& name, const std::string& key,
                       const std::function<bool(const std::string& dir)>& make);
// The bytes of the named files, for a built_once key.
std::string files_key(const std::vector<std::string>& paths);
// The size, modification time and inode of each named file ("-" for a
// missing one): a key part that changes whenever a file is rebuilt, for
// files too large to read (programs, libraries, simulated reads).
std::string files_stamp(const std::vector<std::string>& paths);
// files_stamp of the built driver program and of its shared layers.
std::string driver_stamp();

}  // namespace testutil
