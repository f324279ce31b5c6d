// Fixtures for the BAM reader tests: raw BAM bytes built by hand (compressed
// with bgzip), synthetic sorted BAM files made with samtools, and record
// copying through our reader and writer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/bamimpl.h"
#include "support/test_util.h"

namespace bamtest {

inline void put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

struct Ref {
  std::string name;
  uint32_t len;
};

// Uncompressed BAM header bytes.
inline std::string raw_header(const std::string& text, const std::vector<Ref>& refs) {
  std::string s = "BAM\1";
  put32(s, static_cast<uint32_t>(text.size()));
  s += text;
  put32(s, static_cast<uint32_t>(refs.size()));
  for (const Ref& r : refs) {
    put32(s, static_cast<uint32_t>(r.name.size() + 1));
    s += r.name;
    s.push_back('\0');
    put32(s, r.len);
  }
  return s;
}

// Fields of one raw record; data is the block after the core (built from
// name, CIGAR, bases and aux unless given whole).
struct RawRecord {
  int32_t tid = 0;
  int32_t pos = 0;
  uint16_t bin = 4681;
  uint8_t mapq = 60;
  int l_qname = -1;  // -1: from name
  uint16_t flag = 0;
  std::vector<uint32_t> cigar;  // (len << 4 | op)
  std::optional<int32_t> l_qseq;  // unset: from seq
  int32_t mtid = -1;
  int32_t mpos = -1;
  int32_t isize = 0;
  std::string name = "r1";
  std::string seq = "ACGTA";
  std::string aux;
  std::optional<int64_t> block_size;  // unset: 32 + data
};

inline std::string raw_record(const RawRecord& r) {
  std::string data = r.name;
  data.push_back('\0');
  for (uint32_t c : r.cigar) put32(data, c);
  std::string packed((r.seq.size() + 1) / 2, '\0');
  static const char codes[] = "=ACMGRSVTWYHKDBN";
  for (size_t i = 0; i < r.seq.size(); ++i) {
    const char* p = strchr(codes, r.seq[i]);
    int code = p ? static_cast<int>(p - codes) : 15;
    packed[i / 2] = static_cast<char>(packed[i / 2] | (i % 2 == 0 ? code << 4 : code));
  }
  data += packed;
  data += std::string(r.seq.size(), '\x1e');
  data += r.aux;
  int l_qname = r.l_qname >= 0 ? r.l_qname : static_cast<int>(r.name.size() + 1);
  int32_t l_qseq = r.l_qseq ? *r.l_qseq : static_cast<int32_t>(r.seq.size());
  std::string s;
  put32(s, static_cast<uint32_t>(r.block_size ? *r.block_size : 32 + static_cast<int64_t>(data.size())));
  put32(s, static_cast<uint32_t>(r.tid));
  put32(s, static_cast<uint32_t>(r.pos));
  put32(s, uint32_t(r.bin) << 16 | uint32_t(r.mapq) << 8 | static_cast<uint32_t>(l_qname & 0xff));
  put32(s, uint32_t(r.flag) << 16 | static_cast<uint32_t>(r.cigar.size()));
  put32(s, static_cast<uint32_t>(l_qseq));
  put32(s, static_cast<uint32_t>(r.mtid));
  put32(s, static_cast<uint32_t>(r.mpos));
  put32(s, static_cast<uint32_t>(r.isize));
  return s + data;
}

// Compresses raw bytes with bgzip into path (with the end-of-file block).
inline void bgzip_to(const std::string& raw, const std::string& path) {
  testutil::write_file(path + ".raw", raw);
  if (testutil::run("bgzip -c '" + path + ".raw' > '" + path + "'") != 0)
    throw std::runtime_error("bgzip failed for " + path);
}

// SAM text of a BAM file (header included) as samtools prints it.
inline std::string samtools_text(const std::string& path, const std::string& extra = "") {
  int st = 0;
  std::string out = testutil::run_output("samtools view --no-PG -h '" + path + "' " + extra + " 2>/dev/null", &st);
  if (st != 0) return "samtools failed: " + std::to_string(st);
  return out;
}

// Copies every record of in to out through BAMImpl (reader and writer).
// Returns the record count, or -1 on failure (text in *why).
inline long copy_bam(const std::string& in, const std::string& out, std::string* why) {
  BAMImpl reader(in.c_str());
  if (reader.open("r") < 0 || reader.readHeader() < 0) {
    *why = std::string("read header: ") + reader.errorText();
    return -1;
  }
  BAMImpl writer(out.c_str());
  if (writer.open("w") < 0) {
    *why = "open output";
    return -1;
  }
  writer.setHeader(reader.header);
  if (writer.writeHeader() < 0) {
    *why = std::string("write header: ") + writer.errorText();
    return -1;
  }
  bam1_t* b = nullptr;
  long n = 0;
  int r;
  while ((r = reader.bam_read1(b)) > 0) {
    if (writer.write(b) < 0) {
      *why = std::string("write: ") + writer.errorText();
      bam1_free(b);
      return -1;
    }
    ++n;
  }
  bam1_free(b);
  if (r < 0) {
    *why = std::string("read: ") + reader.errorText();
    return -1;
  }
  writer.setHeader(nullptr);
  if (writer.close() < 0) {
    *why = std::string("close: ") + writer.errorText();
    return -1;
  }
  return n;
}

struct SynthContig {
  std::string name;
  int len;
  int reads;
  int span;  // reads start in [0, span)
};

// A coordinate-sorted, indexed BAM of random reads (M/I/D/N/S CIGARs, some
// placed unmapped reads) on the given contigs, then unplaced reads.
inline void make_sorted_bam(const std::string& bam, const std::vector<SynthContig>& contigs, int unplaced,
                            unsigned seed) {
  std::mt19937 rng(seed);
  auto rnd = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n";
  for (const SynthContig& c : contigs) sam += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.len) + "\n";
  sam += "@RG\tID:g1\tSM:s1\n";
  static const char bases[] = "ACGT";
  int serial = 0;
  for (const SynthContig& c : contigs) {
    for (int i = 0; i < c.reads; ++i) {
      int pos = 1 + rnd(c.span);
      int a = 20 + rnd(80), b = 10 + rnd(40);
      std::string cigar;
      switch (rnd(6)) {
        case 0: cigar = std::to_string(a) + "M"; break;
        case 1: cigar = std::to_string(a) + "M" + std::to_string(1 + rnd(5)) + "D" + std::to_string(b) + "M"; break;
        case 2: cigar = std::to_string(1 + rnd(10)) + "S" + std::to_string(a) + "M"; break;
        case 3: cigar = std::to_string(a) + "M" + std::to_string(100 + rnd(20000)) + "N" + std::to_string(b) + "M"; break;
        case 4: cigar = std::to_string(a) + "M" + std::to_string(1 + rnd(4)) + "I" + std::to_string(b) + "M"; break;
        default: cigar = std::to_string(1 + rnd(3)) + "M"; break;
      }
      // Query length from the CIGAR text.
      int qlen = 0;
      int num = 0;
      for (char ch : cigar) {
        if (ch >= '0' && ch <= '9') { num = num * 10 + (ch - '0'); continue; }
        if (ch == 'M' || ch == 'I' || ch == 'S') qlen += num;
        num = 0;
      }
      std::string seq, qual;
      for (int k = 0; k < qlen; ++k) {
        seq.push_back(bases[rnd(4)]);
        qual.push_back(static_cast<char>('#' + rnd(40)));
      }
      int flag = rnd(2) ? 16 : 0;
      std::string name = "q" + std::to_string(serial++);
      if (rnd(40) == 0) {  // placed unmapped
        sam += name + "\t4\t" + c.name + "\t" + std::to_string(pos) + "\t0\t*\t=\t" + std::to_string(pos) + "\t0\t" + seq +
               "\t" + qual + "\tRG:Z:g1\n";
        continue;
      }
      sam += name + "\t" + std::to_string(flag) + "\t" + c.name + "\t" + std::to_string(pos) + "\t" +
             std::to_string(rnd(61)) + "\t" + cigar + "\t*\t0\t0\t" + seq + "\t" + qual + "\tRG:Z:g1\tNM:i:" +
             std::to_string(rnd(5)) + "\n";
    }
  }
  for (int i = 0; i < unplaced; ++i) {
    std::string seq(30 + rnd(20), 'A');
    for (char& ch : seq) ch = bases[rnd(4)];
    sam += "u" + std::to_string(i) + "\t4\t*\t0\t0\t*\t*\t0\t0\t" + seq + "\t*\n";
  }
  testutil::write_file(bam + ".sam", sam);
  if (testutil::run("samtools sort --no-PG -o '" + bam + "' '" + bam + ".sam' 2>/dev/null") != 0 ||
      testutil::run("samtools index '" + bam + "'") != 0)
    throw std::runtime_error("samtools could not sort or index " + bam);
}

// What samtools reads through the index beside a BAM: idxstats, the records
// of each region in turn (names and positions), and the count of unplaced
// records. Two indexes of one file agree when this text does.
inline std::string index_judgement(const std::string& bam, const std::string& regions) {
  int st1 = 0, st2 = 0, st3 = 0;
  std::string s = testutil::run_output("samtools idxstats '" + bam + "' 2>&1", &st1);
  s += testutil::run_output("samtools view '" + bam + "' $(cat '" + regions + "') 2>&1 | cut -f 1-4 | cksum", &st2);
  s += testutil::run_output("samtools view -c '" + bam + "' '*' 2>&1", &st3);
  if (st1 || st2 || st3) return "samtools failed: " + s;
  return s;
}

// n random regions ("name:beg-end", one a line) over the contigs, mostly
// short, a quarter of them up to 30 kb.
inline std::string random_regions(const std::vector<SynthContig>& contigs, int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  for (int i = 0; i < n; ++i) {
    const auto& c = contigs[rng() % contigs.size()];
    int beg = static_cast<int>(rng() % static_cast<unsigned>(c.len));
    int len = 1 + static_cast<int>(rng() % (rng() % 4 == 0 ? 30000 : 2000));
    out += c.name + ":" + std::to_string(beg + 1) + "-" + std::to_string(std::min(c.len, beg + len)) + "\n";
  }
  return out;
}

// The merge fixtures of samtools' test data lack a sort order and sample
// names: marks the header coordinate-sorted and gives every @RG an SM equal
// to its ID.
inline std::string with_sort_order_and_samples(const std::string& sam) {
  std::string out, line;
  size_t at = 0;
  while (at < sam.size()) {
    size_t nl = sam.find('\n', at);
    line = sam.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? sam.size() : nl + 1;
    if (line.rfind("@HD\t", 0) == 0) line += "\tSO:coordinate";
    if (line.rfind("@RG\t", 0) == 0) {
      size_t id = line.find("\tID:");
      size_t end = line.find('\t', id + 1);
      line += "\tSM:" + line.substr(id + 4, end == std::string::npos ? std::string::npos : end - id - 4);
    }
    out += line + "\n";
  }
  return out;
}

// Writes SAM text to sam and converts it to bam with samtools; throws when
// samtools fails.
inline void sam_text_to_bam(const std::string& text, const std::string& sam, const std::string& bam) {
  testutil::write_file(sam, text);
  if (testutil::run("samtools view --no-PG -b -o '" + bam + "' '" + sam + "'") != 0)
    throw std::runtime_error("samtools view failed for " + sam);
}

// The text an Exception thrown by f carries, without its "Error: " prefix;
// "no exception" when f returns.
template <typename F>
std::string thrown(F f) {
  try {
    f();
  } catch (const Exception& e) {
    std::string what = e.what();
    return what.rfind("Error: ", 0) == 0 ? what.substr(7) : "unprefixed: " + what;
  }
  return "no exception";
}

}  // namespace bamtest
