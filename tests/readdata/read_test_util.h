// Reads for the read-record and clip tests: records parsed from SAM lines,
// owned BAMReads, and reads read whole from SAM fixture files.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/read.h"
#include "readdata/samhandle.h"

namespace readtest {

struct RecordDeleter {
  void operator()(bam1_t* b) const { bam1_free(b); }
};
using Record = std::unique_ptr<bam1_t, RecordDeleter>;

// A record from one SAM line on contigs chr1 (length 1000) and chr2 (500).
inline Record sam_record(const std::string& line) {
  static SamHeaderInfo info("@SQ\tSN:chr1\tLN:1000\n@SQ\tSN:chr2\tLN:500\n");
  std::string text = line + "\n";
  Record b(bam1_init());
  parseSamLine(&info, text.data(), static_cast<int>(text.size()), b.get(), nullptr, nullptr, 0);
  return b;
}

// Fields of a SAM line from the parts the tests vary.
inline std::string sam_line(const std::string& name, int flag, int pos1, const std::string& cigar,
                            const std::string& seq, const std::string& qual = "*", const std::string& rest = "",
                            int mapq = 60, const std::string& mate = "*\t0\t0") {
  std::string s = name + "\t" + std::to_string(flag) + "\tchr1\t" + std::to_string(pos1) + "\t" +
                  std::to_string(mapq) + "\t" + cigar + "\t" + mate + "\t" + seq + "\t" + qual;
  if (!rest.empty()) s += "\t" + rest;
  return s;
}

inline std::unique_ptr<BAMRead> bam_read(const std::string& line, const ReadGroup* rg = nullptr, int extra = 0) {
  Record b = sam_record(line);
  return std::make_unique<BAMRead>(b.get(), rg, extra);
}

// A read of `n` bases (A..., quality 30) with the given CIGAR at 1-based pos1.
inline std::unique_ptr<BAMRead> simple_read(int pos1, const std::string& cigar, int n, int flag = 0,
                                           const std::string& name = "r") {
  return bam_read(sam_line(name, flag, pos1, cigar, std::string(n, 'A'), std::string(n, '?')));
}

inline std::vector<uint32_t> parse_cigar(const std::string& s) {
  std::vector<uint32_t> out;
  uint32_t n = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + (c - '0');
      continue;
    }
    out.push_back(bam_cigar_gen(n, static_cast<uint32_t>(strchr(BAM_CIGAR_STR, c) - BAM_CIGAR_STR)));
    n = 0;
  }
  return out;
}

// A read that owns plain arrays, as the read classes of other layers do.
struct OwnRead : Read {
  OwnRead(Locus p, const std::string& cig, int n, const std::string& nm = "own") : nameText(nm) {
    cigarWords = parse_cigar(cig);
    seq.assign(n, 'C');
    q.assign(n, 30);
    name = nameText.c_str();
    cigar = cigarWords.data();
    ncigar = static_cast<int32_t>(cigarWords.size());
    bases = reinterpret_cast<const uint8_t*>(seq.data());
    quals = q.data();
    len = n;
    tid = 0;
    pos = p;
    end = p + static_cast<Locus>(cigar_ref_length(cigar, ncigar));
    rg = nullptr;
  }
  OwnRead(const OwnRead&) = delete;
  // Bases as letters and qualities as Phred+33 text, both len long.
  void setContent(const std::string& letters, const std::string& phred33) {
    seq = letters;
    q.clear();
    for (char c : phred33) q.push_back(static_cast<uint8_t>(c - 33));
    bases = reinterpret_cast<const uint8_t*>(seq.data());
    quals = q.data();
  }
  std::string nameText;
  std::vector<uint32_t> cigarWords;
  std::string seq;
  std::vector<uint8_t> q;
};

// Every record of a SAM file, with the reference names.
struct SamFile {
  std::vector<Record> records;
  std::vector<std::string> names;
};

inline SamFile read_sam_file(const std::string& path) {
  SamFile f;
  SAMHandle sam(path.c_str());
  sam.open("r");
  if (sam.readHeader() < 0) return f;
  for (int i = 0; sam.header() && i < sam.header()->n_targets; ++i) f.names.push_back(sam.header()->target_name[i]);
  for (;;) {
    bam1_t* b = nullptr;
    if (sam.readRecord(b) != 1) {
      bam1_free(b);
      break;
    }
    f.records.emplace_back(b);
  }
  return f;
}

}  // namespace readtest
