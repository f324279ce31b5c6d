// What a local input file holds when it is of a form that its reader does
// not take: a FIFO or other non-file where a seekable file is needed, gzip
// where BGZF (or no compression) is needed, SAM text where BAM or CRAM is
// needed. The readers ask before they open a file, so that the user reads
// what was found and what to do instead of a parse error.
#pragma once

#include <string>

enum class InputRole {
  Reads,      // -i: an indexed BAM or CRAM
  Reference,  // -r: an uncompressed FASTA with its .fai
  Intervals,  // an interval file: plain text, or BGZF named .gz
  Variants,   // a VCF: plain text, or BGZF
};

// Empty when path is a URL, standard input, missing, or of a form the role
// takes (the reader's own checks then apply); otherwise one line without
// the "Error: " prefix and without a line end.
std::string wrongInputForm(const char* path, InputRole role);
