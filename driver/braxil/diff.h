// braxil diff: record-by-record comparison of two coordinate-sorted BAM
// files, position group by position group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace braxil {

// The order that sorts a position group: read name, pair bits,
// secondary/supplementary bits, then the rest of the record.
int diff_compare(const char* a, const char* b);
// The record key: the first four criteria of that order.
int diff_key_compare(const char* a, const char* b);

struct DiffCounts {
  uint64_t only_first = 0, only_second = 0, differing = 0, equal = 0;
};

// Compares the two files and writes the report to standard output. A
// position group larger than group_cap bytes is sorted through part files.
DiffCounts run_diff(const std::string& first, const std::string& second, int threads, int max_print,
                    size_t group_cap = size_t(1) << 30);

// The subcommand: options, then run_diff.
int diff_main(int argc, char** argv);

}  // namespace braxil
