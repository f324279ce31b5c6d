// The records of an uncompressed BAM stream (compressed into BGZF here, as
// in bam_raw) written as CRAM through CramWriter against a fixed small
// reference, in containers small enough that an input makes several, then
// read back through openReadFile. The writer may refuse a record with an
// error; what it accepts must decode, and each record must come back with
// its name, placement, flags, CIGAR, bases and qualities.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "readdata/BamHandle.h"
#include "readdata/bam.h"
#include "readdata/bamimpl.h"
#include "readdata/bgzfhandle.h"
#include "readdata/cram/cramref.h"
#include "readdata/cram/cramwriter.h"
#include "readdata/fahandle.h"
#include "readdata/iohandle.h"

namespace {

struct Records {
  std::vector<bam1_t*> v;
  ~Records() {
    for (bam1_t* b : v) bam1_free(b);
  }
};

[[noreturn]] void mismatch(const bam1_t* in, const bam1_t* out, const char* what) {
  char a[512], b[512];
  bam1_debug_text(in, a, sizeof a, 1, nullptr, 0);
  if (out) bam1_debug_text(out, b, sizeof b, 1, nullptr, 0);
  std::fprintf(stderr, "cram_write: %s differs\n  in:  %s\n  out: %s\n", what, a, out ? b : "(none)");
  std::abort();
}

// The contigs of the fixed reference (its .fai).
const std::map<std::string, uint32_t>& reference_contigs() {
  static const std::map<std::string, uint32_t> m = [] {
    std::map<std::string, uint32_t> out;
    std::ifstream fai("/usr/share/htslib-test/test/ce.fa.fai");
    std::string name;
    uint32_t len = 0;
    while (fai >> name >> len) {
      out[name] = len;
      fai.ignore(1 << 20, '\n');
    }
    return out;
  }();
  return m;
}

// Inputs outside what the writer is asked to keep: a header contig the
// reference lacks (the reference loader ends the process, as it should for
// a run), @SQ text that disagrees with the binary reference list and
// zero-length operations (CRAM has no form for them: samtools too reads
// 5M0X5M back as 10M). Positions below -1 and CIGAR operation codes 9 to 15
// never get here: the BAM reader refuses them.
bool applicable(const bam_header_t* h, const std::vector<bam1_t*>& recs) {
  const std::string text = h->text ? std::string(h->text, h->l_text) : std::string();
  // The @SQ lines in order, each with one SN and one LN, as the binary list.
  std::vector<std::string> sq;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string l = text.substr(at, nl - at);
    at = nl + 1;
    if (l.compare(0, 4, "@SQ\t") != 0) {
      if (l.find("@SQ") != std::string::npos) return false;
      continue;
    }
    std::string sn, ln;
    int nsn = 0, nln = 0;
    for (size_t f = 4; f <= l.size();) {
      size_t t = l.find('\t', f);
      if (t == std::string::npos) t = l.size();
      const std::string field = l.substr(f, t - f);
      if (field.compare(0, 3, "SN:") == 0) sn = field.substr(3), ++nsn;
      if (field.compare(0, 3, "LN:") == 0) ln = field.substr(3), ++nln;
      f = t + 1;
    }
    if (nsn != 1 || nln != 1) return false;
    sq.push_back(sn + "\t" + ln);
  }
  if (sq.size() != static_cast<size_t>(h->n_targets)) return false;
  for (int32_t i = 0; i < h->n_targets; ++i) {
    auto it = reference_contigs().find(h->target_name[i]);
    if (it == reference_contigs().end() || h->target_len[i] == 0) return false;
    if (sq[static_cast<size_t>(i)] != std::string(h->target_name[i]) + "\t" + std::to_string(h->target_len[i]))
      return false;
  }
  for (const bam1_t* b : recs)
    for (uint32_t k = 0; k < b->core.n_cigar; ++k)
      if (bam_cigar_oplen(bam1_cigar(b)[k]) == 0) return false;
  return true;
}

// A CIGAR as CRAM keeps it: = and X read back as M (samtools reads them
// back so too), and neighbouring operations of one kind as one.
std::vector<std::pair<uint32_t, uint64_t>> stored_cigar(const bam1_t* b) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
    uint32_t op = bam_cigar_op(bam1_cigar(b)[k]);
    if (op == BAM_CEQUAL || op == BAM_CDIFF) op = BAM_CMATCH;
    const uint64_t len = bam_cigar_oplen(bam1_cigar(b)[k]);
    if (!out.empty() && out.back().first == op)
      out.back().second += len;
    else
      out.emplace_back(op, len);
  }
  return out;
}

// The record as CRAM stores it: no CIGAR, or no reference, is unmapped.
bool stored_mapped(const bam1_t* b) { return b->core.n_cigar && b->core.tid >= 0 && !(b->core.flag & BAM_FUNMAP); }

void compare(const bam1_t* in, const bam1_t* out) {
  if (std::strcmp(bam1_qname(in), bam1_qname(out)) != 0) mismatch(in, out, "name");
  if (in->core.tid != out->core.tid || in->core.pos != out->core.pos) mismatch(in, out, "placement");
  // Without 0x1 the mate bits mean nothing; the decoder may set 0x1 then
  // (a stored mate-reverse bit sets it, in samtools' reader too).
  // Bits above the twelve SAM flags are not stored.
  uint16_t ignore = BAM_FUNMAP | 0xF000;
  if (!(in->core.flag & BAM_FPAIRED) && (in->core.flag & (BAM_FREAD1 | BAM_FREAD2 | BAM_FMREVERSE)))
    ignore |= BAM_FPAIRED;
  if ((in->core.flag & ~ignore) != (out->core.flag & ~ignore) || (stored_mapped(in) && (out->core.flag & BAM_FUNMAP)))
    mismatch(in, out, "flags");
  if (stored_mapped(in) && stored_cigar(in) != stored_cigar(out)) mismatch(in, out, "CIGAR");
  if (in->core.l_qseq != out->core.l_qseq) mismatch(in, out, "length");
  const uint8_t *si = bam1_seq(in), *so = bam1_seq(out);
  for (int i = 0; i < in->core.l_qseq; ++i) {
    const int x = bam1_seqi(si, i);
    // '=' reads back as the reference base.
    if (x != 0 && x != bam1_seqi(so, i)) mismatch(in, out, "bases");
  }
  if (in->core.l_qseq && std::memcmp(bam1_qual(in), bam1_qual(out), static_cast<size_t>(in->core.l_qseq)) != 0 &&
      bam1_qual(in)[0] != 0xff)
    mismatch(in, out, "qualities");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = fuzzutil::scratchDir();
  const std::string bam = dir + "/w.bam", cram = dir + "/w.cram";
  {
    BGZFHandle out(IOHandle::open(bam.c_str(), "w"), 1);
    if (size) out.write(data, size);
    if (out.close() < 0) return 0;
  }
  static FAHandle* reference = new FAHandle("/usr/share/htslib-test/test/ce.fa");
  Records in;
  BAMImpl input(IOHandle::open(bam.c_str(), "r"), "fuzz.bam");
  try {
    if (input.open("r") < 0 || input.readHeader() < 0) return 0;
    bam1_t* b = nullptr;
    while (in.v.size() < 2000 && input.bam_read1(b) > 0) {
      in.v.push_back(b);
      b = nullptr;
    }
    bam1_free(b);
  } catch (const std::exception&) {
    return 0;
  }
  if (!applicable(input.header, in.v)) return 0;
  // Every record written comes back, also one placed past its contig's end.
  std::vector<const bam1_t*> kept;
  try {
    CramWriter w(cram, reference, {{"bases_per_container", "2000"}});
    w.open(nullptr, input.header, 1, 1);
    for (bam1_t* b : in.v) {
      if (w.write(b) < 0) return 0;
      kept.push_back(b);
    }
    if (w.done() < 0) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  try {
    std::unique_ptr<BAMHandle> h(openReadFile(cram.c_str(), reference, false));
    if (h->readHeader() != 0) {
      std::fprintf(stderr, "cram_write: our CRAM's header does not read back\n");
      std::abort();
    }
    bam1_t* b = nullptr;
    size_t n = 0;
    for (; h->bam_read1(b) > 0; ++n) {
      if (n >= kept.size()) mismatch(b, nullptr, "record count");
      compare(kept[n], b);
    }
    bam1_free(b);
    if (n != kept.size()) mismatch(kept[n], nullptr, "record count");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cram_write: our CRAM does not decode: %s\n", e.what());
    std::abort();
  }
  return 0;
}
