// HybridStage1: options, outputs and the run; windows, haplotypes and read
// pieces; insertion mode; haplotype variant records.
#include "algo/hybrid/HybridHapCut.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/cmdline.h"
#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/headertext.h"
#include "readdata/interval.h"
#include "readdata/vcf/GenomeIndex.h"

namespace {

TemplateAlgoBuilder<HybridStage1> builder("HybridStage1");

// Each option takes a value, the on/off ones included, and has 0 as its return code. The
// constructor therefore picks the option by name, through the index that parse() fills in. The row
// of nulls ends the table.
const OptionSet::Entry kOptions[] = {
    {"cut_len", 1, 0, nullptr},       {"cut_step", 1, 0, nullptr},          {"cut_indel", 1, 0, nullptr},
    {"split_size", 1, 0, nullptr},    {"split_overlap", 1, 0, nullptr},     {"fa_file", 1, 0, nullptr},
    {"bed_file", 1, 0, nullptr},      {"hap_bam", 1, 0, nullptr},           {"hap_bed", 1, 0, nullptr},
    {"hap_vcf", 1, 0, nullptr},       {"hap_mode", 1, 0, nullptr},          {"assemble_mode", 1, 0, nullptr},
    {"kmer_missing_rate", 1, 0, nullptr}, {"mk_max_hapcnt", 1, 0, nullptr}, {"mk_avg_bq", 1, 0, nullptr},
    {"prune_factor", 1, 0, nullptr},  {"mk_max_init_hapcnt", 1, 0, nullptr}, {"ploidy", 1, 0, nullptr},
    {"error_free_kmer_share", 1, 0, nullptr}, {"scale_error_cap", 1, 0, nullptr}, {"bound_kmer_growth", 1, 0, nullptr},
    {"phase_kmer_paths", 1, 0, nullptr}, {"assembly_flank", 1, 0, nullptr},
    {"rejoin_kmer_walks", 1, 0, nullptr}, {"phase_walk_alternatives", 1, 0, nullptr}, {"debug", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The options a model bundle may set: the tuning options only.
const std::vector<std::string> kBundleOptions = {
    "cut_len",       "cut_step",          "split_size", "split_overlap",
    "hap_mode",      "assemble_mode",     "kmer_missing_rate", "mk_max_hapcnt", "mk_avg_bq",
    "prune_factor",  "mk_max_init_hapcnt", "ploidy", "error_free_kmer_share", "scale_error_cap",
    "bound_kmer_growth", "phase_kmer_paths", "assembly_flank", "rejoin_kmer_walks", "phase_walk_alternatives"};

constexpr uint32_t kWindowReadMask = 0x360704;
// Serves two purposes: the line length of FASTA output, and the number of N bases that
// writeInsertions() puts after each insertion. Changing it also moves the coordinates of joined
// insertions.
constexpr int kLineWidth = 70;
constexpr size_t kCopyBlock = 16384;

bool isNoCoorContig(const char* c) { return c && strcmp(c, "NO_COOR") == 0; }

// The whole text has to be a number, so "0.5x" fails. out is written even when the result is
// false, and strtod also accepts "nan" and "inf", so callers that need a range must test it
// themselves.
bool parseReal(const char* text, double& out) {
  if (!text || !*text) return false;
  char* end = nullptr;
  out = strtod(text, &end);
  return end != text && *end == 0;
}

// 150 bases become lines of 70, 70 and 10. With n == 0 nothing is written, not even a newline.
void writeLines(FILE* fp, const char* bases, size_t n) {
  for (size_t i = 0; i < n; i += kLineWidth) {
    fwrite(bases + i, 1, std::min<size_t>(kLineWidth, n - i), fp);
    fputc('\n', fp);
  }
}

// Lower-case bases and N fail the test. An empty run passes, so an allele of length zero is not
// rejected here.
bool upperAcgt(const char* b, long n) {
  for (long i = 0; i < n; ++i)
    if (b[i] != 'A' && b[i] != 'C' && b[i] != 'G' && b[i] != 'T') return false;
  return true;
}

// Reference position of read offset target, resuming from the previous
// call: M, = and X advance both; I and S the read only (an offset inside
// them maps to where they stand); D and N the reference only.
struct OffsetWalk {
  // Index of the CIGAR operation the walk stands on; ref and qoff below are the positions where
  // that operation begins.
  size_t i = 0;
  int64_t ref = 0;
  int qoff = 0;
};

// The walk only moves forward, so targets given to one OffsetWalk must not decrease. With pos 100
// and 10M5I10M, offset 12 lies in the insertion and gives 110, and offset 20 gives 110 + (20 - 15)
// = 115.
Locus offsetLocus(const Read& r, OffsetWalk& w, int target) {
  for (; int(w.i) < r.ncigar; ++w.i) {
    const uint32_t c = r.cigar[w.i];
    const uint32_t op = bam_cigar_op(c);
    const int len = int(bam_cigar_oplen(c));
    const bool q = Cigar::consumesRead(op), ref = Cigar::consumesRef(op);
    // An offset equal to the end of an operation belongs to the next one that consumes read bases.
    // With pos 100 and 10M5D10M, offset 10 gives 115, after the deletion. The walk is not advanced
    // on return, so the next call can land in the same operation.
    if (q && target < w.qoff + len) return Locus(ref ? w.ref + (target - w.qoff) : w.ref);
    if (q) w.qoff += len;
    if (ref) w.ref += len;
  }
  // Reached when the target is at or past the end of the read: the end offset gives the reference
  // end of the alignment, and anything beyond counts on one for one.
  return Locus(w.ref + (target - w.qoff));
}

}  // namespace

// ---------------------------------------------------------------- helpers

namespace hybridcut {

// Accepts only text that is a decimal number to its end and fits 32 bits. On failure out keeps its
// old value, so a default survives a bad option.
bool parseInt32(const char* text, int32_t& out) {
  if (!text || !*text) return false;
  // strtol sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like a failure.
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (errno || *end || end == text || v < INT32_MIN || v > INT32_MAX) return false;
  out = int32_t(v);
  return true;
}

// Lists the windows that one shard [from, to) has to build. For len 1000, size 400 and overlap 100
// the contig has 0-400, 300-700 and 600-1000, and a window goes to the shard that holds its start.
// overlap must be smaller than size, or the step would not move forward; the constructor checks
// this.
void windowsOf(Locus len, int size, int overlap, Locus from, Locus to, bool keepEarlier, std::vector<Window>& out) {
  out.clear();
  if (len == 0) return;
  if (int64_t(len) <= size) {
    // A contig no longer than one window gets a single window, which goes to the shard starting at
    // 0 or, with keepEarlier, to the one that opens the run on this contig.
    if (from == 0 || (keepEarlier && from < len)) out.push_back({0, len, false});
    return;
  }
  const int64_t step = int64_t(size) - overlap;
  for (int64_t s = 0;; s += step) {
    const int64_t e = std::min<int64_t>(s + size, len);
    const bool inside = s >= from && s < to;
    // Takes windows that start before the shard but reach into it. With from = 500 in the example
    // above, 300-700 is added and 0-400 is not. Other shards must not do this, because the shard
    // before them already owns such windows.
    const bool earlier = keepEarlier && s < from && e > from;
    // The flag set here only says that the window is not at the contig start. Engine::init()
    // replaces it with a test against the run intervals.
    if (inside || earlier) out.push_back({Locus(s), Locus(e), s > 0});
    // Stops at the first window that touches the contig end; a further one would lie wholly inside
    // the overlap.
    if (e >= int64_t(len) || s >= int64_t(to)) break;
  }
}

// The last piece is cut short at the end instead of being moved back as in cutRead(). For len 250,
// cutLen 100 and step 60 the pieces are 0-100, 60-160, 120-220 and 180-250. A sequence shorter
// than cutLen gives none.
void sequencePieces(int len, int cutLen, int step, std::vector<std::pair<int, int>>& out) {
  out.clear();
  if (len < cutLen || cutLen < 1 || step < 1) return;
  for (int s = 0;; s += step) {
    const int e = std::min(len, s + cutLen);
    out.emplace_back(s, e);
    if (e >= len) break;
  }
}

// Cuts the part between the soft clips into pieces of equal length and maps both ends to the
// reference. Pieces are appended, so the caller clears the list, and each one points at r, which
// must outlive them.
void cutRead(const Read& r, std::vector<ReadClip>& pieces, int length, int step) {
  int lead = 0, trail = 0;
  r.getSoftClipLengths(lead, trail);
  int s = lead;
  const int end = r.len - trail;
  ReadClip c;
  c.read = &r;
  if (length < end - s) {
    // Starts and ends each rise from piece to piece, but taken in turn they go back (end 100, then
    // start 60). Each therefore needs a walk of its own.
    OffsetWalk ws, we;
    ws.ref = we.ref = r.pos;
    for (;;) {
      int e = s + length;
      if (e > end) {
        // The last piece slides back to keep its full length. With an aligned part of 0-250,
        // length 100 and step 60, the fourth piece would be 180-280 and becomes 150-250,
        // overlapping its neighbour more.
        s = end - length;
        e = end;
      }
      c.soff = s;
      c.eoff = e;
      c.sloc = offsetLocus(r, ws, s);
      c.eloc = offsetLocus(r, we, e);
      pieces.push_back(c);
      if (e == end) break;
      s += step;
    }
  } else {
    // A part no longer than length stays whole, possibly shorter than the other pieces, and takes
    // its place straight from the alignment.
    c.soff = s;
    c.eoff = end;
    c.sloc = r.pos;
    c.eloc = r.end;
    pieces.push_back(c);
  }
}

// Keeps insertions longer than 100 bases with 50 bases of read on each side, limited to the read.
// Insertions at 300-450 and 540-700 widen to 250-500 and 490-750, which overlap and become one
// range, 250-750.
void insertionRanges(const Read& r, std::vector<std::pair<int, int>>& out) {
  out.clear();
  Read::Alignment a;
  // The end is at least one past the start, so a read that covers no reference base still gives a
  // non-empty range to walk.
  r.beginAlignment(a, r.pos, r.end > r.pos ? r.end : r.pos + 1, Read::INS);
  while (r.nextAlignment(a)) {
    if (a.eoff - a.soff <= 100) continue;
    const int s = std::max(a.soff - 50, 0), e = std::min(a.eoff + 50, r.len);
    if (!out.empty() && out.back().second >= s)
      out.back().second = e;
    else
      out.emplace_back(s, e);
  }
}

// Compares each haplotype with the window's reference, gathers the differences by start position
// and turns each position into one VCF line. next runs on from window to window as the first
// position not yet reported, so windows must be passed in rising order. Positions are 0-based
// until the text is made.
void windowVariants(const char* contig, Locus ws, const std::vector<unsigned char>& ref,
                    const std::vector<HapUtil::Hap>& haps, Locus lowest, Locus& next, int debug,
                    std::vector<VariantLine>& out) {
  // refBases and alt point into the reference and haplotype buffers, not at copies, so a record is
  // valid only while those live. kind is 0 for a substitution and 1 for any other event.
  struct AlleleRec {
    int hap;
    const char* refBases;
    int refLen;
    const char* alt;
    int altLen;
    int kind;
  };
  const char* refText = reinterpret_cast<const char*>(ref.data());
  const Locus we = ws + Locus(ref.size());
  const GenomeLoc loc(int32_t(ws), int32_t(we), contig);
  const Haplotype refHap = Haplotype::reference(refText, loc);
  std::map<Locus, std::vector<AlleleRec>> sites;
  std::vector<Event> events;
  for (size_t h = 0; h < haps.size(); ++h) {
    const HapUtil::Hap& hp = haps[h];
    const Haplotype hap(hp.seq.data(), hp.seq.size(),
                        GenomeLoc(hp.pos, hp.pos + hp.cigar.getReferenceLength(), contig), false, 0, hp.cigar);
    events.clear();
    hap.getEvents(refHap, events, 0);
    if (debug > 1) {
      hap.printEvents(stderr, refHap, false);
      fprintf(stderr, "\n");
    }
    AlleleRec* last = nullptr;
    Locus lastStart = 0;
    for (const Event& e : events) {
      if (e.type == Event::END_CLIP) continue;
      // Signed arithmetic lets an event that starts before the window show up as a negative
      // offset. Events not wholly inside the window are dropped.
      const long rs = long(e.loc.start) - long(ws), rl = long(e.loc.stop) - long(e.loc.start);
      if (rs < 0 || rs + rl > long(ref.size())) continue;
      const char* alt = hp.seq.data() + e.offset;
      if (!upperAcgt(refText + rs, rl) || !upperAcgt(alt, e.length)) continue;
      // Consecutive events of one haplotype at the same position become one record with the longer
      // of each length. It keeps the first event's alt pointer and kind, so a substitution
      // followed by an insertion at the same base stays kind 0 and keeps the haplotype's own first
      // base.
      if (last && lastStart == Locus(e.loc.start)) {
        last->refLen = std::max(last->refLen, int(rl));
        last->altLen = std::max(last->altLen, int(e.length));
        continue;
      }
      std::vector<AlleleRec>& v = sites[Locus(e.loc.start)];
      v.push_back({int(h), refText + rs, int(rl), alt, int(e.length), e.type == Event::SUBSTITUTION ? 0 : 1});
      // This pointer into the vector is renewed after each push_back and starts as null for each
      // haplotype, so a reallocation does not leave it pointing at old memory.
      last = &v.back();
      lastStart = Locus(e.loc.start);
    }
  }
  std::vector<std::string> alts;
  for (auto& [P, recs] : sites) {
    // lowest leaves the overlap to the window before, and next drops positions already passed. The
    // map is sorted, so raising next inside the loop does not hide later sites of this window.
    if (P < ws || P >= we || P < lowest || P < next) continue;
    next = P + 1;
    int a = 0;
    // All alleles of a site share one REF, as long as the longest reference stretch that any
    // haplotype replaces there.
    for (const AlleleRec& r : recs) a = std::max(a, r.refLen);
    const long off = long(P - ws);
    a = int(std::min<long>(a, long(ref.size()) - off));
    const std::string refAllele(refText + off, size_t(a));
    alts.clear();
    int gt[2] = {0, 0};
    for (const AlleleRec& r : recs) {
      if (r.altLen == 0) continue;
      std::string allele;
      // The first base of an insertion or deletion comes from the reference, so a mismatch in the
      // haplotype's own first base does not get into the allele.
      if (r.kind == 1)
        allele = std::string(1, refText[off]) + std::string(r.alt + 1, size_t(r.altLen - 1));
      else
        allele.assign(r.alt, size_t(r.altLen));
      // A shorter event is filled up with reference bases to match the shared REF. If one
      // haplotype has ACG to A and the other A to T, REF is ACG and the alleles are A and TCG.
      if (r.refLen < a) allele.append(refText + off + r.refLen, size_t(a - r.refLen));
      // Equal alleles share one number, so two haplotypes with the same change give 1/1 and a
      // single ALT entry.
      auto it = std::find(alts.begin(), alts.end(), allele);
      if (it == alts.end()) {
        alts.push_back(allele);
        it = alts.end() - 1;
      }
      const int number = int(it - alts.begin()) + 1;
      // Haplotype 0 fills the first genotype slot and any other haplotype the second. A slot with
      // no allele at this site stays 0, the reference.
      gt[r.hap == 0 ? 0 : 1] = number;
    }
    // A lone haplotype stands for both copies, so its allele is written as homozygous.
    if (haps.size() == 1) gt[1] = gt[0];
    std::string altText;
    for (size_t i = 0; i < alts.size(); ++i) altText += (i ? "," : "") + alts[i];
    char buf[64];
    snprintf(buf, sizeof buf, "\t%u\t.\t", unsigned(P + 1));
    std::string text = std::string(contig) + buf + refAllele + "\t" + altText + "\t.\tPASS\t.\tGT\t" +
                       std::to_string(gt[0]) + "/" + std::to_string(gt[1]) + "\n";
    if (debug > 1)
      fprintf(stderr, "Output variant at %s:%d %s %s %d/%d\n", contig, int(P + 1), refAllele.c_str(), altText.c_str(),
              gt[0], gt[1]);
    // The 0-based position and REF length travel beside the text because writeVariants() passes
    // them to the record guard.
    out.push_back({P, a, std::move(text)});
  }
}

}  // namespace hybridcut

// ---------------------------------------------------------------- algorithm

HybridStage1::HybridStage1(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kOptions);
  // In Help mode the object stays without an output path and none of the checks below run. init()
  // and done() return early in that mode to match.
  if (printHelp(opts, usageText("-i input.bam [driver_options]", "[algo_options] output.bam"))) return;
  // argc and argv go in by pointer and may be changed by this call, so the command line is
  // recorded and parsed only afterwards.
  applyModelFile(*this, &argc, &argv, opts, kBundleOptions);
  commandLine = algoCommandLine(c.commandLine, argc, argv);
  // Set before the parse loop, so a prune_factor option still overrides it.
  param.prune_factor = 3;
  int ch, idx = 0;
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    if (ch != 0) {
      opts.reset();
      throw InvalidArgument(name + ": unknown option");
    }
    const std::string opt = opts.getEntries()[size_t(idx)].name;
    const char* arg = optarg;
    // Parses into a setting or throws an error naming the option and its text. The parser is reset
    // first, as on the other error paths.
    auto integer = [&](int32_t& field) {
      if (!hybridcut::parseInt32(arg, field)) {
        opts.reset();
        throw InvalidArgument(name + ": invalid value " + (arg ? arg : "") + " for " + opt);
      }
    };
    // On/off options are read as integers into this variable, and any non-zero value switches them
    // on.
    int32_t flag = 0;
    if (opt == "cut_len") integer(settings.cut_len);
    else if (opt == "cut_step") integer(settings.cut_step);
    else if (opt == "cut_indel") {
      integer(flag);
      settings.cut_indel = flag != 0;
    } else if (opt == "split_size") integer(settings.split_size);
    else if (opt == "split_overlap") integer(settings.split_overlap);
    else if (opt == "fa_file") faPath = arg;
    else if (opt == "bed_file") bedPath = arg;
    else if (opt == "hap_bam") hapBamPath = arg;
    else if (opt == "hap_bed") hapBedPath = arg;
    else if (opt == "hap_vcf") hapVcfPath = arg;
    else if (opt == "hap_mode") integer(param.hap_mode);
    else if (opt == "assemble_mode") integer(param.assemble_mode);
    else if (opt == "kmer_missing_rate") {
      if (!parseReal(arg, param.kmer_missing_rate)) {
        opts.reset();
        throw InvalidArgument(name + ": invalid value " + (arg ? arg : "") + " for " + opt);
      }
    } else if (opt == "error_free_kmer_share") {
      // Written as !(x >= 0) rather than x < 0 because "nan" parses as a number and every
      // comparison with NaN is false; this form rejects it.
      if (!parseReal(arg, param.error_free_kmer_share) || !(param.error_free_kmer_share >= 0) ||
          param.error_free_kmer_share >= 1) {
        opts.reset();
        throw InvalidArgument(name + ": invalid value " + (arg ? arg : "") + " for " + opt);
      }
    } else if (opt == "scale_error_cap") {
      integer(flag);
      param.scale_error_cap = flag != 0;
    } else if (opt == "bound_kmer_growth") {
      integer(flag);
      param.bound_kmer_growth = flag != 0;
    } else if (opt == "phase_kmer_paths") {
      integer(flag);
      param.phase_kmer_paths = flag != 0;
    } else if (opt == "rejoin_kmer_walks") {
      integer(flag);
      param.rejoin_kmer_walks = flag != 0;
    } else if (opt == "phase_walk_alternatives") {
      integer(param.phase_walk_alternatives);
      if (param.phase_walk_alternatives < 0) {
        opts.reset();
        throw InvalidArgument(name + ": invalid value " + (arg ? arg : "") + " for " + opt);
      }
    } else if (opt == "assembly_flank") {
      integer(param.assembly_flank);
      if (param.assembly_flank < 0) {
        opts.reset();
        throw InvalidArgument(name + ": invalid value " + (arg ? arg : "") + " for " + opt);
      }
    } else if (opt == "mk_max_hapcnt") integer(param.mk_max_hapcnt);
    else if (opt == "mk_avg_bq") integer(param.mk_avg_bq);
    else if (opt == "prune_factor") integer(param.prune_factor);
    else if (opt == "mk_max_init_hapcnt") integer(param.mk_max_init_hapcnt);
    else if (opt == "ploidy") integer(param.ploidy);
    else if (opt == "debug") {
      // The level is stored twice: settings.debug controls the variant texts, while param.debug
      // goes to the assembly and makes submitWindow() bypass the pool.
      integer(settings.debug);
      param.debug = settings.debug;
    }
  }
  // optind is copied before the parser is reset, so finding the output argument does not depend on
  // what reset() leaves behind.
  const int rest = optind;
  opts.reset();
  if (rest >= argc) throw InvalidArgument(name + ": missing output file");
  if (rest + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  outPath = argv[rest];
  if (!bedPath.empty() && faPath.empty()) throw InvalidArgument(name + ": missing fa file");
  if (!faPath.empty() && bedPath.empty()) throw InvalidArgument(name + ": missing bed file");
  if (!hapBamPath.empty() && hapBedPath.empty()) throw InvalidArgument(name + ": missing hapbed file");
  if (!hapBedPath.empty() && hapBamPath.empty()) throw InvalidArgument(name + ": missing hapbam file");
  if (c.reference && !c.reads) throw InvalidArgument(name + ": Missing bam input");
  if (!c.reference && c.reads) throw InvalidArgument(name + ": Missing reference");
  if (!c.reference && !c.reads) throw InvalidArgument(name + ": Missing reference and bam input");
  // windowsOf() moves on by split_size - split_overlap, which has to be positive for its loop to
  // end.
  if (settings.split_overlap >= settings.split_size)
    throw InvalidArgument(name + ": split_overlap must be smaller than split_size");
  // With a step of 0, cutRead() would produce the same piece without end.
  if (settings.cut_step < 1) throw InvalidArgument(name + ": invalid cut_step " + std::to_string(settings.cut_step));
  if (settings.cut_len < 1) throw InvalidArgument(name + ": invalid cut_len " + std::to_string(settings.cut_len));
  // Insertion mode describes its joined sequence in the FASTA and BED outputs, and
  // writeInsertions() writes nothing unless both are open.
  if (settings.cut_indel && faPath.empty()) throw InvalidArgument(name + ": missing fa file");
  if (settings.cut_indel && bedPath.empty()) throw InvalidArgument(name + ": missing bed file");
  if (param.ploidy < 1) throw InvalidArgument(name + ": invalid ploidy " + std::to_string(param.ploidy));
  if (param.assemble_mode != 0 && param.assemble_mode != 1)
    throw InvalidArgument(name + ": invalid assemble_mode " + std::to_string(param.assemble_mode));
  // Comes last because it takes prune_factor, mk_avg_bq and kmer_missing_rate as the options left
  // them.
  MultiKmerAssembler::estimateThresholds(param.min_kmer_size, param.prune_factor, param.asm_params, param.mk_avg_bq,
                                         0.5, param.kmer_missing_rate, 200);
}

HybridStage1::~HybridStage1() {
  // Closes streams that closeText() did not get to, as after a failed run. closeText() clears fp,
  // so nothing is closed twice, and stdout stays open.
  for (TextOutput* t : {&mainOut, &faOut, &bedOut, &hapBedOut})
    if (t->fp && !t->isStdout) fclose(t->fp);
}

// A path of "-" means stdout. Otherwise the stream is opened on the path that out.file supplies,
// and closeText() calls finish() on it once all data is written.
void HybridStage1::openText(TextOutput& out, const std::string& path) {
  out.path = path;
  if (path == "-") {
    out.fp = stdout;
    out.isStdout = true;
    return;
  }
  try {
    out.file.open(path);
    out.fp = fopen(out.file.path().c_str(), "w");
  } catch (const RuntimeError&) {
    out.fp = nullptr;
  }
  if (!out.fp) {
    // errno is saved before discard(), which may change it.
    const int e = errno;
    out.file.discard();
    throw RuntimeError(name + ": Cannot open file " + path + ", " + strerror(e));
  }
}

// Does nothing for an output that was not opened or is already closed. fp is cleared before the
// close, so if this throws the destructor does not close the stream again.
void HybridStage1::closeText(TextOutput& out) {
  if (!out.fp) return;
  FILE* fp = out.fp;
  out.fp = nullptr;
  // An earlier failed write can leave only the stream's error flag set while fclose() still
  // succeeds, so both are checked. finish() is reached only if neither reports a problem.
  const bool bad = ferror(fp) != 0;
  const int rc = out.isStdout ? fflush(fp) : fclose(fp);
  if (bad || rc != 0)
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", out.path.c_str(), strerror(errno ? errno : EIO)));
  if (!out.isStdout) out.file.finish();
}

void HybridStage1::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  ctx->reference->getContigs(contigs, contigMap);
  if (ctx->intervals) {
    IntervalMap m;
    ctx->intervals->getIntervals(m);
    for (auto& [contig, list] : m) {
      auto& v = runIntervals[contig];
      for (const Interval& i : list) v.emplace_back(i.start, i.end);
      // firstRunPosition() takes the front element as the lowest start, which holds only for a
      // sorted list.
      std::sort(v.begin(), v.end());
    }
  }
  if (!hapBamPath.empty()) {
    BamHeaderSpec spec;
    spec.header = ctx->reads->getHeader();
    addProgramLine(spec, "pelmorix-" + name, commandLine, "");
    hapBam = std::make_unique<HapBamWriter>(ctx->reads->getHeader(), spec, std::map<std::string, std::string>());
    // Each window belongs to one shard: no part repeats a region.
    hapBam->skipRepeatedRegions = false;
  }
  openText(mainOut, outPath);
  // The constructor has made sure that these two paths are given together or not at all.
  if (!faPath.empty() && !bedPath.empty()) {
    openText(faOut, faPath);
    openText(bedOut, bedPath);
  }
  if (hapBam) {
    try {
      hapBam->open(hapBamPath.c_str());
    } catch (const RuntimeError& e) {
      throw RuntimeError(name + ": Cannot open file " + hapBamPath + ", " + e.what());
    }
  }
  if (!hapBedPath.empty()) openText(hapBedOut, hapBedPath);
  if (!hapVcfPath.empty()) {
    vcfHeader.setContigs(contigs, nullptr);
    vcfHeader.addLine("reference", ("file://" + redactCommandLine(ctx->reference->getPath())).c_str());
    vcfHeader.addCommandLine(name, commandLine);
    vcfHeader.addSample("HAP");
    vcfHeader.addStandardFormat("GT");
    vcfHeader.addEntry("FILTER", "PASS", "Description", "\"Site contains at least one allele that passes filters\"",
                       nullptr);
    vcf = std::make_unique<VCFWriter>(name, VCFWriter::defaultParam());
    vcf->open(hapVcfPath.c_str());
    vcf->index->setContigs(contigs);
    // The header is written once here; merge() then adds the records of each shard.
    vcf->writeHeader(vcfHeader);
  }
}

// With no intervals the whole genome is in the run. Once there are some, a contig without an entry
// is outside it. Intervals are half-open: 100-200 holds 100 but not 200.
bool HybridStage1::inRun(const std::string& contig, Locus p) const {
  if (runIntervals.empty()) return true;
  auto it = runIntervals.find(contig);
  if (it == runIntervals.end()) return false;
  for (const auto& [s, e] : it->second)
    if (p >= s && p < e) return true;
  return false;
}

// Engine::init() compares this with the shard start to find the one shard per contig that also
// takes windows beginning before it.
Locus HybridStage1::firstRunPosition(const std::string& contig) const {
  if (runIntervals.empty()) return 0;
  auto it = runIntervals.find(contig);
  return it == runIntervals.end() || it->second.empty() ? 0 : it->second.front().first;
}

// Copies a shard's temporary file to the end of the output, then deletes it. An empty name means
// that the shard had no such part. Data lands in the order of the calls, so the order of merge()
// calls sets the order of the output.
void HybridStage1::appendPart(const std::string& part, TextOutput& out) {
  if (part.empty()) return;
  FILE* in = fopen(part.c_str(), "r");
  if (!in) throw InvalidArgument(name + ": cannot open file " + part + ", " + strerror(errno));
  std::vector<char> buf(kCopyBlock);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in)) > 0)
    if (!out.fp || fwrite(buf.data(), 1, n, out.fp) != n) {
      // Saved before fclose(), which could overwrite the reason for the failed write.
      const int e = errno;
      fclose(in);
      throw RuntimeError(err_msg("%s: Failed to write to file %s: %s\n", name.c_str(), out.path.c_str(), strerror(e)));
    }
  fclose(in);
  unlink(part.c_str());
}

void HybridStage1::merge(const Shard& shard, Algo::Result* result) {
  // Takes over the Result that Engine::done() released, so it is freed when this method ends, also
  // on an exception.
  std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
  if (!r) return;
  appendPart(r->mainPart, mainOut);
  appendPart(r->faPart, faOut);
  appendPart(r->bedPart, bedOut);
  // The writer takes an int, so a shard end beyond INT_MAX is capped instead of turning negative.
  if (hapBam && !r->bamPart.empty()) hapBam->merge(r->bamPart.c_str(), int(std::min<Locus>(shard.end, Locus(INT_MAX))));
  appendPart(r->hapBedPart, hapBedOut);
  if (vcf && !r->vcfPart.empty()) {
    vcf->mergeFile(r.get(), r->vcfPart.c_str());
    unlink(r->vcfPart.c_str());
  }
}

void HybridStage1::done() {
  if (ctx->mode == Help) return;
  closeText(mainOut);
  closeText(faOut);
  closeText(bedOut);
  closeText(hapBedOut);
  if (hapBam) hapBam->close();
  if (vcf) {
    vcf->close();
    vcf.reset();
  }
}

Algo::Engine* HybridStage1::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// ---------------------------------------------------------------- engine

HybridStage1::Engine::Engine(const AlgoContext& c, HybridStage1* a)
    : Algo::Engine(c, a), stage(a), param(&a->param), s(&a->settings) {
  // Each engine gets writers of its own, derived from the stage's. Those exist only after
  // HybridStage1::init(), so engines must be created after it.
  if (a->hapBam) hapBam = std::make_unique<HapBamWriter>(*a->hapBam);
  if (a->vcf) vcf.reset(a->vcf->clone());
}

HybridStage1::Engine::~Engine() {
  // Parts of a failed run.
  for (Part* p : {&mainPart, &faPart, &bedPart, &hapBedPart}) {
    // Engine::done() clears each path once the Result holds it, so only files that nobody took
    // over are deleted here.
    if (p->fp) fclose(p->fp);
    if (!p->path.empty()) unlink(p->path.c_str());
  }
  if (!bamPart.empty()) unlink(bamPart.c_str());
  if (!vcfPart.empty()) unlink(vcfPart.c_str());
}

void HybridStage1::Engine::openPart(Part& p, const std::string& target) {
  // The path is stored before the file is opened, so the destructor removes the temporary file
  // even if fopen() fails.
  p.path = tempfile(target == "-" ? std::string("stdout") : target, 0);
  p.fp = fopen(p.path.c_str(), "w");
  if (!p.fp) throw RuntimeError(stage->name + ": Cannot open file " + p.path + ", " + strerror(errno));
}

// fp is cleared first so that the destructor does not close the stream again if this throws; the
// path stays set, and the destructor then deletes the file.
void HybridStage1::Engine::closePart(Part& p) {
  if (!p.fp) return;
  FILE* fp = p.fp;
  p.fp = nullptr;
  const bool bad = ferror(fp) != 0;
  if (fclose(fp) != 0 || bad)
    throw RuntimeError(err_msg("Failed to close file %s: %s\n", p.path.c_str(), strerror(errno ? errno : EIO)));
}

void HybridStage1::Engine::init() {
  Algo::Engine::init();
  insertions.clear();
  queue.clear();
  nextVariant = 0;
  inflight.clear();
  // Four windows per thread keep the pool busy while the first is built.
  maxInFlight = ctx->pool ? std::max<size_t>(1, 4 * ctx->pool->workers.size()) : 1;
  noCoor = isNoCoorContig(ctx->shard.contig);
  openPart(mainPart, stage->outPath);
  if (!stage->faPath.empty()) openPart(faPart, stage->faPath);
  if (!stage->bedPath.empty()) openPart(bedPart, stage->bedPath);
  if (!stage->hapBedPath.empty()) openPart(hapBedPart, stage->hapBedPath);
  // Reads without coordinates have no windows, so this shard opens no BAM or VCF part. done() has
  // to cope with both being absent.
  if (noCoor) return;
  if (hapBam) {
    bamPart = tempfile(stage->hapBamPath, stage->hapBamPath.size() >= 4 ? 4 : 0);
    hapBam->open(bamPart.c_str());
  }
  if (vcf) {
    vcfPart = tempfile(stage->hapVcfPath, 0);
    vcf->open(vcfPart.c_str());
    vcf->beginContig(ctx->shard.contig);
  }
  if (s->cut_indel || !ctx->contig) return;
  const std::string contig = ctx->shard.contig;
  std::vector<hybridcut::Window> ws;
  hybridcut::windowsOf(ctx->contig->length, s->split_size, s->split_overlap, ctx->shard.start, ctx->shard.end,
                       ctx->shard.start == stage->firstRunPosition(contig), ws);
  const Locus step = Locus(s->split_size - s->split_overlap);
  for (hybridcut::Window& w : ws) {
    // The previous window counts only if its start is in the run. With size 400 and overlap 100,
    // window 600 looks at 300; if that is outside the intervals, nobody else reports the overlap
    // and this window must. The min() keeps the position from going below 0.
    w.hasPrevious = w.start > 0 && stage->inRun(contig, w.start - std::min(step, w.start));
    queue.push_back(w);
  }
  // The last window may reach past the end of the shard. exec() uses regionEnd as its limit in the
  // final call, so that window is still built.
  if (!queue.empty()) regionEnd = std::max(regionEnd, queue.back().end);
}

// Builds each queued window once the range reaches its end, and writes finished ones in order. On
// the last call the limit is regionEnd and all windows are waited for, since no later call would
// write them.
void HybridStage1::Engine::exec(Locus start, Locus end) {
  if (s->cut_indel) {
    collectInsertions(start, end);
    regionStart = end;
    return;
  }
  const bool last = end == ctx->shard.end;
  const Locus limit = last ? regionEnd : end;
  // Windows in flight keep their reads: regionStart stays at the first
  // unwritten one.
  try {
    // The windows in flight are the first inflight.size() entries of queue, so this index is the
    // next one to submit. writeFirst() removes the front of both together, which keeps them
    // matched.
    while (inflight.size() < queue.size() && queue[inflight.size()].end <= limit) {
      if (inflight.size() >= maxInFlight) {
        // At the limit, wait for the oldest window to be written before submitting another; this
        // bounds the number of slots and the reads they hold.
        writeFirst(true);
        continue;
      }
      submitWindow(queue[inflight.size()]);
      while (writeFirst(false)) {
      }
    }
    if (last)
      while (!inflight.empty()) writeFirst(true);
  } catch (...) {
    // Pool tasks hold raw pointers to the slots, so all of them must finish before the exception
    // leaves and the slots can be destroyed.
    drainWindows();
    throw;
  }
  regionStart = queue.empty() ? start : queue.front().start;
}

// Writes one FASTQ record with the same quality character for all bases. Qualities come from a
// block of 4096, so 5000 bases take one write of 4096 and one of 904.
void HybridStage1::Engine::writePiece(FILE* fp, const std::string& name, const char* bases, int n) {
  fprintf(fp, "@%s\n", name.c_str());
  fwrite(bases, 1, size_t(n), fp);
  fputs("\n+\n", fp);
  static const std::string quals(4096, ']');
  for (int left = n; left > 0; left -= int(quals.size()))
    fwrite(quals.data(), 1, std::min(size_t(left), quals.size()), fp);
  fputc('\n', fp);
}

// Does the reading for a window on the engine's own thread, so the pool task needs only the slot
// and the parameters. Slots are reused, so what the last window left is cleared first.
void HybridStage1::Engine::prepareWindow(Slot& slot, const hybridcut::Window& w) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  const char* contig = ctx->shard.contig;
  slot.w = w;
  slot.itv.contig = contig;
  slot.itv.start = w.start;
  slot.itv.end = w.end;
  slot.reads.clear();
  slot.haps.clear();
  slot.error = nullptr;
  {
    ResourceProfiler::Timer timer(fetchCounter);
    ctx->reads->fetch(w.start, w.end, kWindowReadMask, slot.reads);
  }
  // Reads shared by windows built at once: their lazy fields filled here,
  // before any other thread looks at them (a bad tag is reported again
  // where it is used).
  for (const Read* r : slot.reads) {
    r->getBases();
    try {
      r->getBI();
      r->getBD();
    } catch (const RuntimeError&) {
    }
  }
  slot.ref.resize(w.end - w.start);
  const int got = ctx->reference->getSequence(contig, w.start, w.end, reinterpret_cast<char*>(slot.ref.data()));
  if (got < int(slot.ref.size()))
    throw RuntimeError(err_msg("%s: Failed to read reference %s\n", stage->name.c_str(), slot.itv.toString().c_str()));
  // An empty flankRef tells assembleWindow() to pass no flanks. The vector must be cleared here,
  // as a reused slot may still hold the flanks of another window.
  slot.flankRef.clear();
  slot.flankStart = w.start;
  if (param->assemble_mode == 0 && param->assembly_flank > 0) {
    const Locus flank = Locus(param->assembly_flank);
    // Flanks stop at the contig ends: with start 100 and a flank of 300, from becomes 0.
    const Locus from = w.start - std::min(w.start, flank);
    const Locus to = std::max(w.end, std::min(ctx->contig->length, w.end + flank));
    slot.flankRef.resize(to - from);
    const int n = ctx->reference->getSequence(contig, from, to, reinterpret_cast<char*>(slot.flankRef.data()));
    // A short read is accepted as long as it covers the window itself; the buffer is then trimmed
    // to what was read.
    if (n < int(w.end - from))
      throw RuntimeError(err_msg("%s: Failed to read reference %s\n", stage->name.c_str(), slot.itv.toString().c_str()));
    slot.flankRef.resize(size_t(n));
    slot.flankStart = from;
  }
}

// May run on a pool thread, so an exception is kept in the slot. writeFirst() throws it again on
// the engine's thread.
void HybridStage1::Engine::assembleWindow(Slot& slot) {
  static ResourceProfiler::Counter* asmCounter = ResourceProfiler::counter("calc_hap_by_assemble");
  try {
    ResourceProfiler::Timer timer(asmCounter);
    HapUtil::calc_hap_by_assemble(slot.itv, slot.ref, slot.reads, slot.haps, *param,
                                  slot.flankRef.empty() ? nullptr : &slot.flankRef, slot.flankStart);
  } catch (...) {
    slot.error = std::current_exception();
  }
}

void HybridStage1::Engine::submitWindow(const hybridcut::Window& w) {
  std::unique_ptr<Slot> slot;
  if (spare.empty()) {
    slot = std::make_unique<Slot>();
  } else {
    slot = std::move(spare.back());
    spare.pop_back();
  }
  slot->done.store(false);
  prepareWindow(*slot, w);
  Slot* sp = slot.get();
  // Queued only after prepareWindow() has succeeded. If that throws, the slot is not in inflight,
  // and drainWindows() does not wait for a window that no task will finish.
  inflight.push_back(std::move(slot));
  thread_coop* pool = ctx->pool;
  // Debug texts keep their window order: built at once then.
  if (pool && param->debug == 0) {
    pool->submit([this, sp, pool]() {
      assembleWindow(*sp);
      // Must follow the last use of the slot by this task: once done is set, the engine's thread
      // may write the window and hand the slot to another one. The wake-up uses the captured pool,
      // not the slot.
      sp->done.store(true);
      pool->wake();
    });
  } else {
    assembleWindow(*sp);
    sp->done.store(true);
  }
}

// Writes only the oldest window, so the output keeps window order even when later ones finish
// first. Returns false if there is none or, without wait, if it is not built yet.
bool HybridStage1::Engine::writeFirst(bool wait) {
  if (inflight.empty()) return false;
  Slot& first = *inflight.front();
  if (!first.done.load()) {
    if (!wait) return false;
    ctx->pool->help_until([&first]() { return first.done.load(); });
  }
  // On a stored error the slot stays in inflight, and exec() drains the rest before passing the
  // exception on.
  if (first.error) std::rethrow_exception(first.error);
  writeWindow(first);
  queue.pop_front();
  spare.push_back(std::move(inflight.front()));
  inflight.pop_front();
  return true;
}

// Waits for every task before destroying the slots. Errors they hold are dropped, since the caller
// is already handling one.
void HybridStage1::Engine::drainWindows() {
  for (const std::unique_ptr<Slot>& slot : inflight) {
    Slot* sp = slot.get();
    if (!sp->done.load()) ctx->pool->help_until([sp]() { return sp->done.load(); });
  }
  inflight.clear();
}

void HybridStage1::Engine::writeWindow(const Slot& slot) {
  const hybridcut::Window& w = slot.w;
  const Interval& itv = slot.itv;
  const std::vector<HapUtil::Hap>& haps = slot.haps;
  const char* contig = ctx->shard.contig;
  // One line per window with haplotypes: the region, the number of haplotypes and their lengths
  // joined by commas, such as 401,398.
  if (!haps.empty() && hapBedPart.fp) {
    fprintf(hapBedPart.fp, "%s\t%u\t%u\t%u\t%zu", contig, unsigned(w.start), unsigned(w.end), unsigned(haps.size()),
            haps[0].seq.size());
    for (size_t i = 1; i < haps.size(); ++i) fprintf(hapBedPart.fp, ",%zu", haps[i].seq.size());
    fputc('\n', hapBedPart.fp);
  }
  if (hapBam) hapBam->flush(int(w.start));
  auto tidIt = stage->contigMap.find(contig);
  const int tid = tidIt == stage->contigMap.end() ? -1 : tidIt->second;
  const ReadFileHeader* header = ctx->reads->getHeader();
  const ReadGroup* rg = header && !header->readGroups.empty() ? &header->readGroups[0] : nullptr;
  for (size_t i = 0; i < haps.size(); ++i) {
    const HapUtil::Hap& h = haps[i];
    const std::string hapName = SeqRead::hapName(itv, int(i));
    Interval place;
    place.contig = contig;
    place.start = Locus(h.pos);
    place.end = Locus(h.pos + h.cigar.getReferenceLength());
    SeqRead read(place, tid, h.seq, h.cigar, h.quals, hapName, rg);
    if (hapBam) {
      bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
      if (!b) throw std::bad_alloc();
      // Until addRecord() takes the record it belongs to this method, so a failure while filling
      // it must free both its data and the struct.
      try {
        read.toBam(b);
        char tag[64];
        snprintf(tag, sizeof tag, "A%u_%u_H%zu", unsigned(w.start), unsigned(w.end), i);
        // A 'Z' tag stores its terminating zero, hence the + 1 here and the length 7 for the six
        // letters below.
        bam1_aux_append(b, "ZH", 'Z', int(strlen(tag)) + 1, reinterpret_cast<const uint8_t*>(tag));
        bam1_aux_append(b, "XT", 'Z', 7, reinterpret_cast<const uint8_t*>("TO_HAP"));
      } catch (...) {
        free(b->data);
        free(b);
        throw;
      }
      hapBam->addRecord(b);
    }
    pieces.clear();
    hybridcut::cutRead(read, pieces, s->cut_len, s->cut_step);
    for (const ReadClip& p : pieces) {
      // Drops pieces that cover too little reference, such as one lying mostly inside a long
      // insertion. The 64-bit subtraction keeps the difference signed.
      if (int64_t(p.eloc) - int64_t(p.sloc) < s->min_piece_span || p.soff >= p.eoff) continue;
      char buf[128];
      snprintf(buf, sizeof buf, "_off_%d_%d_", p.soff, p.eoff);
      char place2[64];
      // The half-open 0-based range 100-200 is printed as 101-200, counting from 1 with both ends
      // included.
      snprintf(place2, sizeof place2, ":%d-%d", int(p.sloc) + 1, int(p.eloc));
      writePiece(mainPart.fp, hapName + buf + contig + place2, h.seq.data() + p.soff, p.eoff - p.soff);
    }
  }
  if (vcf) {
    // Where a previous window covers the overlap, reporting starts after it: window 300-700 with
    // overlap 100 starts at 400, where window 0-400 ended.
    const Locus lower = w.hasPrevious ? w.start + Locus(s->split_overlap) : w.start;
    writeVariants(itv, slot.ref, haps, lower);
  }
}

void HybridStage1::Engine::writeVariants(const Interval& w, const std::vector<unsigned char>& ref,
                                         const std::vector<HapUtil::Hap>& hs, Locus lowest) {
  std::vector<hybridcut::VariantLine> lines;
  // nextVariant lives in the engine and is moved on by this call, so a position reported by one
  // window of the shard is not repeated by the next.
  hybridcut::windowVariants(w.contig, w.start, ref, hs, lowest, nextVariant, s->debug, lines);
  for (const hybridcut::VariantLine& l : lines) {
    VCFWriter::RecordGuard g(vcf.get(), l.pos, l.pos + Locus(l.refLen));
    g.printf("%s", l.text.c_str());
  }
}

// Unplaced reads are cut by read offset alone, each serving as its own contig in the FASTA, the
// BED and the piece names. A read shorter than cut_len is still listed there but gives no pieces.
void HybridStage1::Engine::exec_no_coor() {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("fetch");
  if (s->cut_indel) return;
  reads.clear();
  {
    ResourceProfiler::Timer timer(fetchCounter);
    ctx->reads->fetchAll(s->readMask, reads);
  }
  std::vector<std::pair<int, int>> ps;
  for (const Read* r : reads) {
    const char* b = reinterpret_cast<const char*>(r->getBases());
    const std::string nm = r->name ? r->name : "";
    if (faPart.fp && bedPart.fp) {
      fprintf(faPart.fp, ">%s\tLN:%d\n", nm.c_str(), r->len);
      if (b) writeLines(faPart.fp, b, size_t(r->len));
      fprintf(bedPart.fp, "%s\t0\t%d\n", nm.c_str(), r->len);
    }
    if (!b) continue;
    hybridcut::sequencePieces(r->len, s->cut_len, s->cut_step, ps);
    for (const auto& [a, e] : ps) {
      char buf[96];
      snprintf(buf, sizeof buf, "_off_%d_%d_", a, e);
      char place[64];
      snprintf(place, sizeof place, ":%d-%d", a + 1, e);
      writePiece(mainPart.fp, nm + buf + nm + place, b + a, e - a);
    }
  }
}

void HybridStage1::Engine::collectInsertions(Locus start, Locus end) {
  reads.clear();
  ctx->reads->fetch(start, end, s->readMask, reads);
  std::vector<std::pair<int, int>> ranges;
  for (const Read* r : reads) {
    // A long read is fetched for each range it overlaps, but counts only in the range that holds
    // its start, so its insertions are collected once.
    if (r->pos < start || r->pos >= end) continue;
    hybridcut::insertionRanges(*r, ranges);
    const char* b = reinterpret_cast<const char*>(r->getBases());
    if (!b) continue;
    // The bases are copied because reads is cleared on the next call, while the insertions are
    // kept until done(). Ranges shorter than cut_len are left out.
    for (const auto& [a, e] : ranges)
      if (e - a >= s->cut_len) insertions.emplace_back(b + a, size_t(e - a));
  }
}

// Joins the shard's insertions into one artificial contig and cuts pieces from it, named by their
// place there. Insertions of 300 and 250 bases give 300 + 70 + 250 + 70 = 690 bases, the second
// starting at 370.
void HybridStage1::Engine::writeInsertions() {
  if (insertions.empty() || !faPart.fp || !bedPart.fp) return;
  Interval shard;
  shard.contig = ctx->shard.contig;
  shard.start = ctx->shard.start;
  shard.end = ctx->shard.end;
  const std::string region = shard.toString() + "_INS";
  std::string seq;
  for (const std::string& i : insertions) seq += i + std::string(size_t(kLineWidth), 'N');
  fprintf(faPart.fp, ">%s\tLN:%d\n", region.c_str(), int(seq.size()));
  writeLines(faPart.fp, seq.data(), seq.size());
  fprintf(bedPart.fp, "%s\t%d\t%d\t\n", region.c_str(), 1, int(seq.size()));
  std::vector<std::pair<int, int>> ps;
  int v = 0;
  for (const std::string& i : insertions) {
    // Pieces are cut from each insertion separately and then shifted by v, so none runs into the N
    // spacer or the next insertion. A piece 0-100 of the second insertion above is named with 370
    // and 470.
    hybridcut::sequencePieces(int(i.size()), s->cut_len, s->cut_step, ps);
    for (const auto& [a, e] : ps) {
      char buf[96];
      snprintf(buf, sizeof buf, "_off_%d_%d_", v + a, v + e);
      char place[64];
      snprintf(place, sizeof place, ":%d-%d", v + a + 1, v + e);
      writePiece(mainPart.fp, region + buf + region + place, seq.data() + v + a, e - a);
    }
    // Has to add exactly the spacer length used when seq was built, or the later names and bases
    // would be taken from the wrong place.
    v += int(i.size()) + kLineWidth;
  }
}

Algo::Result* HybridStage1::Engine::done() {
  // Must come before the parts are closed, because it writes to three of them.
  if (s->cut_indel) writeInsertions();
  auto r = std::make_unique<Result>();
  closePart(mainPart);
  closePart(faPart);
  closePart(bedPart);
  closePart(hapBedPart);
  // The writer is opened only for shards with coordinates, so it can exist here without an open
  // file.
  if (hapBam && hapBam->writer) hapBam->close();
  r->mainPart = mainPart.path;
  r->faPart = faPart.path;
  r->bedPart = bedPart.path;
  r->hapBedPart = hapBedPart.path;
  r->bamPart = bamPart;
  // From here the Result names the files and merge() deletes them. Clearing the paths keeps the
  // engine's destructor from removing them first. Any exception while closing comes earlier, when
  // the engine still holds the paths and cleans up.
  mainPart.path.clear();
  faPart.path.clear();
  bedPart.path.clear();
  hapBedPart.path.clear();
  bamPart.clear();
  if (vcf && !vcfPart.empty()) {
    vcf->endContig(r.get());
    vcf->close();
    r->vcfPart = vcfPart;
    vcfPart.clear();
  }
  return r.release();
}
