// The beyond-contig set (beyond_contig_set.py): a small seeded BAM whose
// records include pairs and single reads placed at or past their contig's
// end (or running past it), each with a copy of lower quality; the same
// without the records that run past the end; and the list of those.
#pragma once

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/test_util.h"

namespace beyondset {

inline std::string q(const std::string& s) { return "'" + s + "'"; }

// Writes ref.fa, in.bam, inside.bam and past.txt into dir.
inline bool make(const std::string& dir) {
  return testutil::run(std::string(testutil::test_python()) + " " + q(std::string(PELMORIX_SOURCE_DIR) +
                                                                      "/tests/support/beyond_contig_set.py") +
                       " " + q(dir)) == 0;
}

// A record's key: its name and which read of the template it is.
inline std::string key(const std::string& name, int flag) {
  return name + ((flag & 0x40) ? " first" : (flag & 0x80) ? " second" : " single");
}

// The records of a SAM/BAM/CRAM (samtools view args file): key -> flag.
// A key seen twice maps to -1.
inline std::map<std::string, int> records(const std::string& args) {
  std::istringstream in(testutil::run_output("samtools view " + args + " | cut -f1,2"));
  std::map<std::string, int> out;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    const int flag = std::stoi(line.substr(tab + 1));
    auto [it, fresh] = out.emplace(key(line.substr(0, tab), flag), flag);
    if (!fresh) it->second = -1;
  }
  return out;
}

// The keys past.txt lists ("name<TAB>first|second|single").
inline std::set<std::string> listed(const std::string& path) {
  std::istringstream in(testutil::read_file(path));
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out.insert(line.substr(0, tab) + " " + line.substr(tab + 1));
  }
  return out;
}

}  // namespace beyondset
