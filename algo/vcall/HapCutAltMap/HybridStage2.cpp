// HybridStage2: options, files and the run; active regions and alternate
// placements of pieces; joining and writing the placements; modes 4-6.
#include "algo/vcall/HapCutAltMap/HybridStage2.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "algo/algo/ContigEnd.h"
#include "algo/algo/ModelBundle.h"
#include "algo/algo/OptionSet.h"
#include "algo/assembler/AssemblyResultSet.h"
#include "algo/assembler/CigarUtils.h"
#include "algo/assembler/LocalAssembler.h"
#include "algo/assembler/smithwaterman.h"
#include "algo/hybrid/HapUtil.h"
#include "algo/hybrid/HybridHapCut.h"
#include "algo/vcall/HapBamWriter.h"
#include "algo/vcall/HapCutAltMap/LowMappability.h"
#include "algo/vcall/HapCutAltMap/RecordStream.h"
#include "algo/vcall/HapCutAltMap/XaTag.h"
#include "base/coop.h"
#include "base/exception.h"
#include "readdata/iohandle.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/BamHandle.h"
#include "readdata/BamWriter.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/headertext.h"
#include "readdata/outputfile.h"

namespace {

TemplateAlgoBuilder<HybridStage2> builder("HybridStage2");

// The constructor finds an option by its index in this table and then compares names. A name added
// here without a branch there is accepted and has no effect. The null row ends the table.
const OptionSet::Entry kOptions[] = {
    {"max_depth", 1, 0, nullptr},        {"min_region_size", 1, 0, nullptr}, {"max_region_size", 1, 0, nullptr},
    {"region_extension", 1, 0, nullptr}, {"realign_ext_range", 1, 0, nullptr}, {"padding", 1, 0, nullptr},
    {"min_cluster_size", 1, 0, nullptr}, {"max_xa", 1, 0, nullptr},          {"min_read_span", 1, 0, nullptr},
    {"max_cluster_size", 1, 0, nullptr}, {"min_kmer_size", 1, 0, nullptr},   {"prune_factor", 1, 0, nullptr},
    {"debug", 1, 0, nullptr},            {"hap_bed", 1, 0, nullptr},         {"all_bed", 1, 0, nullptr},
    {"unmap_bam", 1, 0, nullptr},        {"alt_bam", 1, 0, nullptr},         {"alt_map", 1, 0, nullptr},
    {"hapcut_to_bam", 1, 0, nullptr},    {"target_extension", 1, 0, nullptr}, {"max_target_size", 1, 0, nullptr},
    {"min_mapq_eval", 1, 0, nullptr},    {"file_trunk_size", 1, 0, nullptr}, {"mode", 1, 0, nullptr},
    {"reorg_bam", 1, 0, nullptr},        {nullptr, 0, 0, nullptr},
};

// The options a model bundle may set: the tuning options only.
const std::vector<std::string> kBundleOptions = {
    "max_depth",       "min_region_size", "max_region_size",  "region_extension", "realign_ext_range",
    "padding",         "min_cluster_size", "max_xa",          "min_read_span",    "max_cluster_size",
    "min_kmer_size",   "prune_factor",    "target_extension", "max_target_size",  "min_mapq_eval",
    "file_trunk_size"};

constexpr size_t kRangeBuffer = 131072;
// Each written placement adds two tuples, so folding at two below the reserved size keeps the
// buffer from ever growing past its reservation.
constexpr size_t kRangeFlush = 131070;

using hybridutil::swWeights;
using hybridutil::tagText;
int mib() { return hybridutil::peakMiB(); }
// A read that is not backed by a BAM record has no tags to search and counts as untagged.
bool hasTag(const Read* r, const char tag[2]) {
  const BAMRead* b = dynamic_cast<const BAMRead*>(r);
  return b && bam1_aux_find(&b->bam, tag) != nullptr;
}
// Placed on a contig, not flagged unmapped (0x4), and with at least one CIGAR operation.
bool isAlignment(const Read* r) { return r->tid >= 0 && !(r->flag & 0x4) && r->ncigar > 0; }

// calloc leaves the data pointer null and the lengths zero, which is the state freeRecord and the
// fill functions can start from. The C allocator is needed because the writer that takes the
// record over expects it.
bam1_t* newRecord() {
  bam1_t* b = static_cast<bam1_t*>(calloc(1, sizeof(bam1_t)));
  if (!b) throw std::bad_alloc();
  return b;
}
void freeRecord(bam1_t* b) {
  if (!b) return;
  free(b->data);
  free(b);
}
// Holds a record while it is filled, so that an exception in between frees it. release() gives it
// up to a new owner such as addRecord; after that the destructor finds null and does nothing.
struct RecordOwner {
  bam1_t* b = newRecord();
  ~RecordOwner() { freeRecord(b); }
  bam1_t* release() {
    bam1_t* r = b;
    b = nullptr;
    return r;
  }
};
// The length counts the terminating NUL, which a BAM 'Z' value includes.
void appendZ(bam1_t* b, const char tag[2], const std::string& v) {
  bam1_aux_append(b, tag, 'Z', int(v.size()) + 1, reinterpret_cast<const uint8_t*>(v.c_str()));
}

// Errors of the soft-clip-aware searches in mode 6.
struct SoftClips {
  // Lengths of a read's leading and trailing soft clips.
  int lead = 0, trail = 0;
};

// Errors of an alignment of read bases q (qLen) against ref (refLen) from
// reference offset refOff along cigar: mismatch(refPos, readPos) for each
// aligned base that differs, gap(refPos, readPos, length) for each other
// operation, summed.
template <class Mismatch, class Gap>
int alignmentErrors(const Cigar& cigar, int refOff, const char* ref, int refLen, const char* q, int qLen,
                    Mismatch mismatch, Gap gap) {
  int err = 0, rp = refOff, qp = 0;
  for (uint32_t word : cigar) {
    const uint32_t op = Cigar::opOf(word);
    const int n = int(Cigar::lenOf(word));
    const bool cq = Cigar::consumesRead(op), cr = Cigar::consumesRef(op);
    if (cq && cr) {
      for (int k = 0; k < n; ++k)
        if (rp + k < refLen && qp + k < qLen && ref[rp + k] != q[qp + k]) err += mismatch(rp + k, qp + k);
    } else {
      // Soft clips arrive here too, since they consume only the read. With callbacks that return 1
      // and n, 3M2I5M with one differing base costs 3, and 10S90M without differences costs 10.
      err += gap(rp, qp, n);
    }
    if (cq) qp += n;
    if (cr) rp += n;
  }
  return err;
}

}  // namespace

// ---------------------------------------------------------------- helpers

namespace stage2 {

// Splits a piece name of the form hap_off_hs_he_origin. The haplotype name and the origin may hold
// underscores themselves: h_1_off_100_300_chr_a:5000-5200 gives hap h_1, hs 100, he 300 and the
// origin chr_a:5000-5200. The first field equal to "off" is the divider. Returns false for a name
// of another shape or an origin on an unknown contig; out may then be partly filled.
bool parsePieceName(const char* name, const std::map<std::string, int>& contigs, PieceName& out) {
  if (!name) return false;
  const std::vector<std::string> f = split_by_char(name, '_');
  size_t off = 0;
  while (off < f.size() && f[off] != "off") ++off;
  // A divider in first place would leave no haplotype name, and three fields must follow it:
  // start, end and at least one for the origin.
  if (off == f.size() || off == 0) return false;
  if (f.size() - off - 1 < 3) return false;
  out.hap = f[0];
  for (size_t i = 1; i < off; ++i) out.hap += "_" + f[i];
  out.hs = uint32_t(strtol(f[off + 1].c_str(), nullptr, 10));
  out.he = uint32_t(strtol(f[off + 2].c_str(), nullptr, 10));
  std::string origin = f[off + 3];
  for (size_t i = off + 4; i < f.size(); ++i) origin += "_" + f[i];
  // parse gets a writable, NUL-terminated copy. The contig name is later taken from the map's key,
  // so out does not depend on this buffer.
  std::vector<char> text(origin.begin(), origin.end());
  text.push_back(0);
  Interval itv;
  if (!itv.parse(text.data()) || !itv.contig) return false;
  auto it = contigs.find(itv.contig);
  if (it == contigs.end()) return false;
  out.contig = it->first;
  out.start = itv.start;
  out.end = itv.end;
  return true;
}

// Finds where a read lay before it was realigned. An XR tag of at least four comma-separated
// fields (contig, start, strand, CIGAR) decides: chr1,5000,-,100M5D50M gives 5000 to 5155 on the
// reverse strand, as the deletion counts towards the span. Without such a tag the read's present
// placement is its origin. A contig missing from the table gives tid -1 but keeps its name, so
// callers must test tid before they index with it.
ReadOrigin readOrigin(const Read& r, const std::vector<Contig>& contigs, const std::map<std::string, int>& byName) {
  ReadOrigin o;
  const char* xr = tagText(&r, "XR");
  if (xr) {
    const std::vector<std::string> f = split_by_char(xr, ',');
    if (f.size() >= 4) {
      auto it = byName.find(f[0]);
      o.tid = it == byName.end() ? -1 : it->second;
      o.contig = f[0];
      o.start = uint32_t(strtol(f[1].c_str(), nullptr, 10));
      o.reverse = f[2] == "-";
      o.end = o.start + uint32_t(std::max(0, Cigar(f[3]).getReferenceLength()));
      return o;
    }
  }
  o.tid = r.tid;
  o.contig = r.tid >= 0 && size_t(r.tid) < contigs.size() ? contigs[size_t(r.tid)].name : "*";
  o.start = r.pos;
  o.end = r.end;
  o.reverse = (r.flag & 0x10) != 0;
  return o;
}

namespace {

// h's clip over r's span and the window around it; false when r does not lie
// within h or h has no clip there.
bool clipWindow(const Read& h, const Read& r, SoftClips& sc, ReadClip& clip) {
  // The clip lengths are set before the span test. Both searches need r's aligned span to lie
  // inside h's, because h's own alignment is what turns r's reference positions into offsets in
  // h's bases.
  r.getSoftClipLengths(sc.lead, sc.trail);
  if (!(h.pos <= r.pos && r.end <= h.end)) return false;
  return h.getClip(r.pos, r.end, &clip);
}

}  // namespace

// Looks for all bases of r, soft clips included, unchanged within h. The alignments predict where
// they should start, and the search is held to 10 bases around that place so that a repeat
// elsewhere in h is not taken for a match. With clip.soff 200 and 5 leading clipped bases the
// expected start is 195 and the window starts at 185. On success off is the start in h's bases.
bool exactMatch(const Read& h, const Read& r, int& off, int debug) {
  SoftClips sc;
  ReadClip clip;
  if (!clipWindow(h, r, sc, clip)) return false;
  const int s = clip.soff - sc.lead;
  // Soft-clipped bases that would hang over either end of h rule out an exact match.
  if (s < 0) return false;
  const int e = clip.eoff + sc.trail;
  if (e > h.len) return false;
  const int ws = std::max(s - 10, 0), we = std::min(e + 10, h.len);
  if (we <= ws) {
    fprintf(stderr,
            "ERROR: off_e_ext(%d) <= off_s_ext(%d) for hap_r %s %s:%d-%d and read %s %s:%d-%d clip loc(%u-%u) "
            "off(%d-%d)\n",
            we, ws, h.name, h.getContigName(), int(h.pos), int(h.end), r.name, r.getContigName(), int(r.pos),
            int(r.end), unsigned(clip.sloc), unsigned(clip.eloc), clip.soff, clip.eoff);
    throw RuntimeError(std::string("ERROR: off_e_ext(") + std::to_string(we) + ") <= off_s_ext(" +
                       std::to_string(ws) + ") for hap_r " + h.name + " and read " + r.name);
  }
  const std::string hb(reinterpret_cast<const char*>(h.getBases()), size_t(h.len));
  const std::string rb(reinterpret_cast<const char*>(r.getBases()), size_t(r.len));
  const size_t q = hb.substr(size_t(ws), size_t(we - ws)).find(rb);
  if (debug > 1) {
    // The search over the whole of h only serves the debug message about a match outside the
    // window; it does not change the result.
    const size_t any = hb.find(rb);
    if (q != std::string::npos)
      fprintf(stderr, "Read %s seq %s match to hap_seq %s\n", r.name, rb.c_str(), h.name);
    else if (any != std::string::npos)
      fprintf(stderr, "ERROR: failed match hap_seq %s read_seq %s at %u (expect %d, off %d)\n", h.name, rb.c_str(),
              unsigned(any), s, ws);
  }
  if (q == std::string::npos) return false;
  off = ws + int(q);
  return true;
}

// Aligns r to the same kind of window as exactMatch and counts the differences between
// well-measured bases. Clips that hang over h are cut to its ends here instead of ending the
// search. 255 means that no alignment could be made, and callers treat 255 and above as invalid.
// off and cigar are set only when an alignment was found.
int matchErr(const Read& h, const Read& r, int& off, Cigar& cigar, int debug) {
  SoftClips sc;
  ReadClip clip;
  if (!clipWindow(h, r, sc, clip)) return 255;
  const int ws = std::max(clip.soff - sc.lead - 10, 0), we = std::min(clip.eoff + sc.trail + 10, h.len);
  if (we <= ws) return 255;
  const char* hb = reinterpret_cast<const char*>(h.getBases());
  const char* rb = reinterpret_cast<const char*>(r.getBases());
  const uint8_t* hq = h.getQuals();
  const uint8_t* rq = r.getQuals();
  Cigar c;
  SMITHWATERMAN::SWPairwiseAlignmentResult res(&c);
  SMITHWATERMAN::SWEngine::threadInstance()->align(res, hb + ws, we - ws, rb, r.len, swWeights(),
                                                    SMITHWATERMAN::CLIP_OVERHANGS);
  if (res.offset < 0) return 255;
  const int wlen = we - ws;
  // Qualities outside the window, or of a sequence without qualities, read as 0. They then fail
  // the test for more than 5, so differences there add nothing to the count.
  auto hqAt = [&](int i) { return hq && i >= 0 && i < wlen ? int(hq[ws + i]) : 0; };
  auto rqAt = [&](int i) { return rq && i >= 0 && i < r.len ? int(rq[i]) : 0; };
  // A mismatch counts 1 and another operation its full length, each only if both sequences have a
  // quality above 5 at that position.
  const int err = alignmentErrors(
      c, res.offset, hb + ws, wlen, rb, r.len,
      [&](int hp, int rp) { return hqAt(hp) > 5 && rqAt(rp) > 5 ? 1 : 0; },
      [&](int hp, int rp, int n) {
        // The next quality counts only where that index exists in its own
        // sequence.
        bool good = hqAt(hp) > 5 && rqAt(rp) > 5;
        if (good && hp == wlen - 1 && ws + hp + 1 < h.len) good = hq && hq[ws + hp + 1] > 5;
        if (good && rp == wlen - 1 && rp + 1 < r.len) good = rqAt(rp + 1) > 5;
        return good ? n : 0;
      });
  if (debug > 1) fprintf(stderr, "matchErr %s %s %d %s\n", h.name, r.name, err, c.toString().c_str());
  // The aligner's offset is relative to the window, so the window's start is added to get an
  // offset in h.
  off = ws + res.offset;
  cigar = c;
  return err;
}

}  // namespace stage2

// ---------------------------------------------------------------- algorithm

HybridStage2::HybridStage2(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kOptions);
  if (printHelp(opts, usageText("-i input.bam -r reference.fasta [driver_options]", "[algo_options] output")))
    return;
  // Recorded before the model file is applied, because applyModelFile gets the addresses of argc
  // and argv and may change them.
  commandLine = algoCommandLine(c.commandLine, argc, argv);
  applyModelFile(*this, &argc, &argv, opts, kBundleOptions);
  int ch, idx = 0;
  // A return of 0 means a known long option whose table index is in idx; any other value is
  // refused. reset() runs before each throw and after the loop, so the parser keeps no state for
  // the next user.
  while ((ch = opts.parse(argc, argv, &idx)) != -1) {
    if (ch != 0) {
      opts.reset();
      throw InvalidArgument(name + ": unknown option");
    }
    const std::string key = opts.getEntries()[size_t(idx)].name;
    const char* arg = optarg ? optarg : "";
    // Parses the argument as a 32-bit integer into the given field. Text that does not parse ends
    // the setup with an error naming the option and the value.
    auto integer = [&](int32_t& field) {
      if (!hybridcut::parseInt32(arg, field)) {
        opts.reset();
        throw InvalidArgument(name + ": invalid value " + arg + " for " + key);
      }
    };
    if (key == "max_depth") integer(opt.max_depth);
    else if (key == "min_region_size") integer(opt.min_region_size);
    else if (key == "max_region_size") integer(opt.max_region_size);
    else if (key == "region_extension") integer(opt.region_extension);
    else if (key == "realign_ext_range") integer(opt.realign_ext_range);
    else if (key == "padding") integer(opt.padding);
    else if (key == "min_cluster_size") integer(opt.min_cluster_size);
    else if (key == "max_xa") integer(opt.max_xa);
    else if (key == "min_read_span") integer(opt.min_read_span);
    else if (key == "max_cluster_size") integer(opt.max_cluster_size);
    else if (key == "min_kmer_size") integer(opt.min_kmer_size);
    else if (key == "prune_factor") integer(opt.prune_factor);
    else if (key == "debug") integer(opt.debug);
    else if (key == "target_extension") integer(opt.target_extension);
    else if (key == "max_target_size") integer(opt.max_target_size);
    else if (key == "min_mapq_eval") integer(opt.min_mapq_eval);
    else if (key == "file_trunk_size") integer(opt.file_trunk_size);
    else if (key == "mode") integer(opt.mode);
    else if (key == "hap_bed") opt.hap_bed = arg;
    else if (key == "all_bed") opt.all_bed = arg;
    else if (key == "unmap_bam") opt.unmap_bam = arg;
    else if (key == "alt_bam") opt.alt_bam = arg;
    else if (key == "alt_map") opt.alt_map = arg;
    else if (key == "hapcut_to_bam") opt.hapcut_to_bam = arg;
    else if (key == "reorg_bam") opt.reorg_bam = arg;
  }
  opts.reset();
  // These checks come after option parsing, so a bad option is reported ahead of a missing input.
  if (!c.reference) throw InvalidArgument(name + (c.reads ? ": Missing reference" : ": Missing reference and bam input"));
  if (!c.reads) throw InvalidArgument(name + ": Missing bam input");
  const int m = opt.mode;
  if (m != 0 && m != 1 && m != 4 && m != 5 && m != 6)
    throw InvalidArgument(name + ": invalid mode " + std::to_string(m));
  // Modes 0 and 1 produce new placements and need all five paths. Both writers are built from the
  // same header here but opened only in init(); engines later copy unmapWriter, and the tasks of
  // the final step copy altWriter.
  if (m == 0 || m == 1) {
    if (opt.hap_bed.empty()) throw InvalidArgument(name + ": missing hap_bed file");
    if (opt.all_bed.empty()) throw InvalidArgument(name + ": missing all_bed file");
    if (opt.unmap_bam.empty()) throw InvalidArgument(name + ": missing unmap_bam file");
    if (opt.alt_bam.empty()) throw InvalidArgument(name + ": missing alt_bam file");
    BamHeaderSpec spec;
    spec.header = c.reads->getHeader();
    addProgramLine(spec, "pelmorix-" + name, commandLine, "");
    unmapWriter = std::make_unique<HapBamWriter>(c.reads->getHeader(), spec, writerOptions);
    altWriter = std::make_unique<HapBamWriter>(c.reads->getHeader(), spec, writerOptions);
    // Sorted parts are disjoint record sets: nothing repeats at a join.
    altWriter->skipRepeatedRegions = false;
    partBase = opt.alt_bam + ".aa";
    // The run's temporary directory, else the process's private one (never
    // beside the outputs, so that a failed run leaves nothing there).
    tempDir = c.tempDir;
  } else if (m == 4) {
    if (opt.all_bed.empty()) throw InvalidArgument(name + ": missing all_bed file");
    // Indexed by read group; execLowMappability uses it to tell long reads from short ones.
    lrTable = longReadGroupTable(*c.reads->getHeader());
  } else if (m == 5) {
    if (opt.reorg_bam.empty()) throw InvalidArgument(name + ": missing hapcut_tobam file");
  }
}

// Removes what a run that stopped early left behind. After a complete run the lists are already
// empty, because doneAltAligns deletes the same files and clears them.
HybridStage2::~HybridStage2() {
  if (allBedFp) fclose(allBedFp);
  for (const std::string& p : sortedParts) unlink(p.c_str());
  for (const auto& [path, list] : chunkIndex) unlink(path.c_str());
  if (reorgHeader) {
    bam_header_free(reorgHeader);
    free(reorgHeader);
  }
}

// Opens the outputs of the chosen mode, once the reference's contig table is known. In help mode
// the constructor returned early and nothing was set up, so this must return before it touches the
// reference or the reads.
void HybridStage2::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  ctx->reference->getContigs(contigs, contigMap);
  chunks = stage2::chunkTable(contigs);
  const ReadFileHeader* header = ctx->reads->getHeader();
  // Null when the input header has no read groups; generated records are then built without one.
  firstReadGroup = header && !header->readGroups.empty() ? &header->readGroups[0] : nullptr;
  const int m = opt.mode;
  if (m == 0 || m == 1) {
    for (HapBamWriter* w : {unmapWriter.get(), altWriter.get()}) {
      const std::string& path = w == unmapWriter.get() ? opt.unmap_bam : opt.alt_bam;
      try {
        w->open(path.c_str());
      } catch (const RuntimeError& e) {
        throw RuntimeError(name + ": Cannot open file " + path + ", " + e.what());
      }
    }
    stage2::readHapBed(name, opt.hap_bed, targets);
    openAllBed();
  } else if (m == 4) {
    openAllBed();
  } else if (m == 5) {
    // Mode 5 moves records back to their source positions without sorting them again, so the
    // header declares them unsorted and takes its contigs from the reference.
    BamHeaderSpec spec;
    spec.header = header;
    spec.hd = "@HD\tVN:1.5\tSO:unsorted";
    spec.contigs = contigs;
    reorgHeader = makeBamHeader(spec);
    reorgWriter.reset(makeReadWriter(opt.reorg_bam, ctx->reference, writerOptions, "bam"));
    // The records keep the order they were met in: no index.
    reorgWriter->open(opt.reorg_bam.c_str(), reorgHeader, 1, 0);
  }
}

Algo::Engine* HybridStage2::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// Hands the engine's part files over to the stage. finish() writes the last buffered records, so
// it must run before the chunk index is read. The index is copied under the lock because engines
// can end at the same time, and doneAltAligns finds only the records of engines that were deleted
// before it runs.
void HybridStage2::deleteEngine(Algo::Engine* engine) {
  Engine* e = dynamic_cast<Engine*>(engine);
  if (e && e->partWriter) {
    std::unique_ptr<RecordPartWriter> w = std::move(e->partWriter);
    w->finish();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [path, list] : w->chunks()) chunkIndex[path] = list;
  }
  delete engine;
}

// Keeps one text per mate under the read's name. When both are there the pair is printed and
// dropped, so the map holds only names still waiting for a mate. Engines call it for mates met in
// one shard and merge() for mates from different shards. An entry must not be used after the
// erase, as e refers into it.
void HybridStage2::addPairText(PairMap& map, const std::string& n, const std::string& text, bool first) {
  auto& e = map[n];
  (first ? e.first : e.second) = text;
  if (!e.first.empty() && !e.second.empty()) {
    fprintf(stderr, "Check Readpair %s /1 %s /2 %s\n", n.c_str(), e.first.c_str(), e.second.c_str());
    map.erase(n);
  }
}

void HybridStage2::merge(const Shard& shard, Algo::Result* result) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("merge");
  ResourceProfiler::Timer timer(counter);
  // Takes ownership of the result, so it is freed on each way out, exceptions included.
  std::unique_ptr<Result> r(dynamic_cast<Result*>(result));
  if (!r) return;
  const int m = opt.mode;
  if (m == 0 || m == 1) {
    if (!r->part.empty()) {
      // Records starting within region_extension of the shard's end wait in the writer, since the
      // next part may hold records that sort before them. With an end of 1000000 and an extension
      // of 500, those from 999500 on are held. The clamp keeps the value within the int that the
      // writer takes.
      const int64_t b = int64_t(shard.end) - opt.region_extension;
      unmapWriter->merge(r->part.c_str(), int(std::clamp<int64_t>(b, 0, INT_MAX)));
    }
    // Neighbouring shards can both load a haplotype that lies across their border; the first copy
    // is kept.
    for (auto& [hid, info] : r->hapInfo)
      if (!hapInfo.count(hid)) hapInfo[hid] = std::move(info);
  } else if (m == 4) {
    ranges.insert(ranges.end(), r->ranges.begin(), r->ranges.end());
  } else if (m == 5) {
    if (!r->part.empty()) {
      std::unique_ptr<BAMHandle> in(openReadFile(r->part.c_str(), ctx->reference, false));
      if (!in || in->readHeader() < 0)
        throw RuntimeError(name + ": Failed to read file " + r->part + ", " + (in ? in->errorText() : strerror(errno)));
      RecordOwner rec;
      int rc;
      // bam_read1 gives a positive value per record, 0 at the end and a negative one on error, so
      // the sign is tested again after the loop. Records are appended in the order of the part,
      // and the part is deleted only after it was read to its end.
      while ((rc = in->bam_read1(rec.b)) > 0)
        if (reorgWriter->write(rec.b) < 0)
          throw RuntimeError(name + ": Failed to write file " + opt.reorg_bam + ", " + reorgWriter->errorText());
      if (rc < 0) throw RuntimeError(name + ": Failed to read file " + r->part + ", " + in->errorText());
      in->close();
      unlink(r->part.c_str());
    }
  } else if (m == 6) {
    for (auto& [n, texts] : r->pairs) {
      // Empty texts are passed over, so that a shard which saw one mate does not wipe out the
      // other.
      if (!texts.first.empty()) addPairText(pairs, n, texts.first, true);
      if (!texts.second.empty()) addPairText(pairs, n, texts.second, false);
    }
  }
}

void HybridStage2::openAllBed() {
  allBedOut = std::make_unique<OutputFile>();
  try {
    allBedOut->open(opt.all_bed);
    allBedFp = fopen(allBedOut->path().c_str(), "w");
  } catch (const RuntimeError&) {
    allBedFp = nullptr;
  }
  if (!allBedFp) {
    // errno is saved first, because discard() may change it before the message is built.
    const int e = errno;
    allBedOut->discard();
    throw RuntimeError(name + ": Cannot open file " + opt.all_bed + ", " + strerror(e));
  }
}

void HybridStage2::writeAllBed(
    const std::vector<std::pair<int, std::vector<std::pair<unsigned, unsigned>>>>& byContig) {
  FILE* fp = allBedFp;
  // Cleared before the file is closed, so the destructor cannot close it a second time.
  allBedFp = nullptr;
  if (!fp) return;
  for (const auto& [t, list] : byContig)
    for (const auto& [s, e] : list) fprintf(fp, "%s\t%u\t%u\n", contigs[size_t(t)].name, s, e);
  // The error flag must be read before fclose ends the stream. fclose can fail by itself when the
  // last buffered bytes are written, so both results count, and finish() is reached only if
  // neither shows an error.
  const bool bad = ferror(fp) != 0;
  if (fclose(fp) != 0 || bad) {
    allBedOut->discard();
    throw RuntimeError(name + ": Failed to write file " + opt.all_bed + ", " + strerror(errno ? errno : EIO));
  }
  allBedOut->finish();
}

void HybridStage2::done() {
  if (ctx->mode == Help) return;
  const int m = opt.mode;
  if (m == 0 || m == 1) {
    // Merges the pieces into altWriter, so it has to come before the close.
    doneAltAligns();
    altWriter->close();
    unmapWriter->close();
    hapInfo.clear();
  } else if (m == 4) {
    std::vector<std::pair<int, std::vector<std::pair<unsigned, unsigned>>>> byContig(contigs.size());
    for (size_t t = 0; t < contigs.size(); ++t) byContig[t].first = int(t);
    // Mode 4 writes its ranges as they were collected, grouped by contig. The count in the tuple
    // is dropped, and neighbouring ranges are not joined here.
    for (const RangeTuple& r : ranges) byContig[size_t(std::get<0>(r))].second.emplace_back(std::get<1>(r), std::get<2>(r));
    writeAllBed(byContig);
  } else if (m == 5) {
    if (reorgWriter && reorgWriter->done() < 0)
      throw RuntimeError(name + ": Failed to write file " + opt.reorg_bam + ", " + reorgWriter->errorText());
    reorgWriter.reset();
  } else if (m == 6) {
    // What is left had only one mate checked.
    for (const auto& [n, texts] : pairs)
      fprintf(stderr, "Check Unparied Read %s /1 %s /2 %s\n", n.c_str(), texts.first.c_str(), texts.second.c_str());
    pairs.clear();
  }
}

// Turns the engines' sorted chunks into the alternate BAM and all_bed in three steps. The chunks
// are merged into one ordered stream and cut into sorted parts; each part is joined, aligned and
// written as a BAM piece, in parallel where possible; the pieces are then merged in part order and
// the ranges of all parts are written as one bed file.
void HybridStage2::doneAltAligns() {
  static ResourceProfiler::Counter* mergeCounter = ResourceProfiler::counter("merge_alt_align_files");
  static ResourceProfiler::Counter* handleCounter = ResourceProfiler::counter("done_handle_alt_aligns");
  static ResourceProfiler::Counter* saveCounter = ResourceProfiler::counter("done_save_allranges");
  thread_coop* pool = ctx->pool;
  const int workers = pool ? int(pool->workers.size()) : 0;
  // The first record of each sorted part (the merge boundary of the one
  // before it).
  std::vector<AltAlign> firsts;
  {
    ResourceProfiler::Timer timer(mergeCounter);
    // Between one and four merge workers are asked for, or one when there is no pool.
    auto merger = std::make_unique<RecordFileMergerStream<AltAlign>>(name, &contigs, chunkIndex,
                                                                    pool ? std::max(1, std::min(4, workers)) : 1);
    altjoin::SortedPartCutter cutter(chunks.firstShard);
    IOHandle* out = nullptr;
    // Closes the current part. out is set to null before the throw, so the handler below does not
    // close it again.
    auto closeOut = [&]() {
      if (!out) return;
      const int rc = out->close();
      delete out;
      out = nullptr;
      if (rc != 0)
        throw RuntimeError("Failed to write file " + sortedParts.back() + ", " + strerror(errno ? errno : EIO));
    };
    try {
      AltAlign a;
      AltAlign* p = &a;
      while (merger->next(&p)) {
        // The cutter reports a new part for the very first record, so out is open before the first
        // write.
        if (cutter.add(a)) {
          closeOut();
          std::string path;
          try {
            path = Algo::tempfile(tempDir, opt.alt_bam + ".sort.aa_" + std::to_string(sortedParts.size()), 0);
          } catch (const RuntimeError&) {
            path = tempDir + "/" + opt.alt_bam + ".sort.aa_" + std::to_string(sortedParts.size());
            throw RuntimeError("Failed to write file " + path + ", " + strerror(errno));
          }
          // Listed before the file is opened, so that the destructor deletes it if anything below
          // fails. firsts grows together with sortedParts: entry i of both describes the same
          // part.
          sortedParts.push_back(path);
          firsts.push_back(a);
          out = IOHandle::open_maybe_bgzf(path.c_str(), "w");
          if (!out) throw RuntimeError("Failed to write file " + path + ", " + strerror(errno));
        }
        if (out->write(&a, sizeof a) != ssize_t(sizeof a))
          throw RuntimeError("Failed to write file " + sortedParts.back() + ", " + strerror(errno ? errno : EIO));
        ++sortedCount;
      }
      closeOut();
    } catch (...) {
      if (out) {
        out->close();
        delete out;
      }
      throw;
    }
    // The merger is destroyed before the files it reads are deleted. Clearing the index then keeps
    // the destructor from deleting them again.
    merger.reset();
    for (const auto& [path, list] : chunkIndex) unlink(path.c_str());
    chunkIndex.clear();
  }
  const size_t n = sortedParts.size();
  fprintf(stderr, "Total alt aligns %zu in %zu parts, mem=%d\n", size_t(sortedCount), n, mib());
  std::vector<std::vector<RangeTuple>> partRanges(n);
  std::vector<std::string> pieces(n);
  std::vector<char> pieceDone(n, 0);
  // Deletes only the pieces that were not merged, as merging a piece deletes it.
  auto cleanPieces = [&]() {
    for (size_t i = 0; i < n; ++i)
      if (!pieces[i].empty() && !pieceDone[i]) unlink(pieces[i].c_str());
  };
  {
    ResourceProfiler::Timer timer(handleCounter);
    for (size_t i = 0; i < n; ++i)
      pieces[i] = Algo::tempfile(tempDir, opt.alt_bam + "_" + std::to_string(i), 0);
    // Must run in ascending part order. The boundary is the first start of the next part on the
    // same contig: if that is 1000200, records of this piece from 1000200 on wait in the writer
    // for the ones of the next piece.
    auto mergePiece = [&](size_t i) {
      altWriter->merge(pieces[i].c_str(), altjoin::pieceMergeBoundary(firsts, i));
      pieceDone[i] = 1;
    };
    try {
      // With debug output on, the parts run one after another, so their messages are not mixed.
      if (pool && opt.debug == 0 && n > 0) {
        std::vector<std::future<void>> futures;
        futures.reserve(n);
        // Tasks left queued when an earlier one fails must not outlive the
        // data they use: each waits for every future before rethrowing.
        std::exception_ptr first;
        // Each task writes only to its own element of partRanges, and that vector does not change
        // size, so no lock is needed. The shared tables contigs, targets and hapInfo are only read
        // at this stage.
        for (size_t i = 0; i < n; ++i)
          futures.push_back(pool->submit(
              [this, i, &pieces, &partRanges]() { handleAltAlignChunk(sortedParts[i], pieces[i], partRanges[i]); }));
        for (size_t i = 0; i < n; ++i) {
          std::future<void>& f = futures[i];
          pool->help(0);
          f.wait();
          try {
            f.get();
            // After the first failure the remaining futures are still waited for, but their pieces
            // are no longer merged.
            if (!first) {
              mergePiece(i);
              // Reports about ten times per run: with 25 parts the divisor is 3, so a line follows
              // parts 3, 6, 9 and so on.
              if ((i + 1) % (n / 10 + 1) == 0)
                fprintf(stderr, "handle_alt_aligns_chunk %zu/%zu done, mem=%d\n", i, n, mib());
            }
          } catch (...) {
            if (!first) first = std::current_exception();
          }
        }
        if (first) std::rethrow_exception(first);
      } else {
        for (size_t i = 0; i < n; ++i) {
          handleAltAlignChunk(sortedParts[i], pieces[i], partRanges[i]);
          mergePiece(i);
          fprintf(stderr, "handle_alt_aligns_chunk %zu/%zu done, mem=%d\n", i, n, mib());
        }
      }
    } catch (...) {
      cleanPieces();
      throw;
    }
    cleanPieces();
  }
  fprintf(stderr, "After handle alt aligns, mem=%d\n", mib());
  {
    ResourceProfiler::Timer timer(saveCounter);
    std::vector<std::pair<int, std::vector<std::pair<unsigned, unsigned>>>> byContig(contigs.size());
    for (size_t t = 0; t < contigs.size(); ++t) byContig[t].first = int(t);
    for (const auto& list : partRanges)
      for (const RangeTuple& r : list)
        if (std::get<0>(r) >= 0 && size_t(std::get<0>(r)) < contigs.size())
          byContig[size_t(std::get<0>(r))].second.emplace_back(std::get<1>(r), std::get<2>(r));
    // Closes gaps of up to twice realign_ext_range. mergeBedRanges sorts first, so it does not
    // matter that ranges from different parts arrive out of order.
    for (auto& [t, list] : byContig) list = altjoin::mergeBedRanges(std::move(list), unsigned(std::max(0, opt.realign_ext_range)));
    writeAllBed(byContig);
  }
  fprintf(stderr, "After save all ranges, mem=%d\n", mib());
  for (const std::string& p : sortedParts) unlink(p.c_str());
  sortedParts.clear();
}

// Processes one sorted part and may run on a pool thread. It works with its own writer copy and
// its own reference handle, and gives its results back through the piece file and out.
void HybridStage2::handleAltAlignChunk(const std::string& part, const std::string& piece,
                                       std::vector<RangeTuple>& out) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("handle_alt_aligns_chunk");
  static ResourceProfiler::Counter* loadCounter = ResourceProfiler::counter("handle_alt_aligns_chunk_load");
  static ResourceProfiler::Counter* joinCounter = ResourceProfiler::counter("handle_alt_aligns_chunk_join");
  static ResourceProfiler::Counter* writeCounter = ResourceProfiler::counter("handle_alt_aligns_chunk_write");
  static ResourceProfiler::Counter* rangeCounter = ResourceProfiler::counter("handle_alt_aligns_ranges");
  ResourceProfiler::Timer timer(counter);
  std::vector<AltAlign> list;
  {
    ResourceProfiler::Timer t(loadCounter);
    FILE* in = fopen(part.c_str(), "rb");
    if (!in) throw RuntimeError("Failed to read file " + part + ", " + strerror(errno));
    AltAlign a;
    while (fread(&a, sizeof a, 1, in) == 1) list.push_back(a);
    const bool bad = ferror(in) != 0;
    fclose(in);
    if (bad) throw RuntimeError("Failed to read file " + part + ", " + strerror(EIO));
  }
  if (list.empty()) return;
  {
    ResourceProfiler::Timer t(joinCounter);
    // The engines joined records only within each batch they handed on. Records of different
    // batches and shards first become neighbours in the merged order, so the join is repeated
    // here. It leaves the starts in order, which the flush in writeOutAltAlign needs.
    altjoin::joinAltAligns(list, uint32_t(std::max(0, opt.max_target_size)), opt.debug);
  }
  HapBamWriter copy(*altWriter);
  copy.open(piece.c_str());
  FAHandle ref(*ctx->reference);
  std::vector<RangeTuple> buf;
  buf.reserve(kRangeBuffer);
  // Brings the buffered ranges into sorted, coalesced form and merges them into out, which has
  // that form already. This keeps memory bounded by distinct ranges and not by the number of
  // placements.
  auto fold = [&]() {
    ResourceProfiler::Timer t(rangeCounter);
    altjoin::sortAndCoalesceRanges(buf);
    out = altjoin::mergeRangeLists(out, buf);
    buf.clear();
  };
  {
    ResourceProfiler::Timer t(writeCounter);
    for (const AltAlign& aa : list) {
      AltAlign o;
      if (writeOutAltAlign(copy, ref, aa, o)) {
        // Both places go to all_bed: where the segment was placed and where it came from. In o the
        // hid field holds the source's contig index, no longer a haplotype number.
        buf.emplace_back(o.tid, o.rs, o.re, 1);
        buf.emplace_back(o.hid, o.hs, o.he, 1);
      }
      if (buf.size() >= kRangeFlush) fold();
    }
  }
  // Folds in what remains below the flush limit.
  fold();
  copy.close();
}

// Aligns one haplotype segment to its alternate place and writes it as a read. Returns true only
// if out holds both places as reference ranges. False normally means that nothing was written; the
// exception is a source contig missing from the table, which is found after the record was added
// and leaves only the ranges out.
bool HybridStage2::writeOutAltAlign(HapBamWriter& writer, FAHandle& ref, const AltAlign& in, AltAlign& out) {
  static ResourceProfiler::Counter* fetchCounter = ResourceProfiler::counter("writeOutAltAlign_fetch");
  static ResourceProfiler::Counter* alignCounter = ResourceProfiler::counter("writeOutAltAlign_align");
  static ResourceProfiler::Counter* trimCounter = ResourceProfiler::counter("writeOutAltAlign_trim");
  static ResourceProfiler::Counter* saveCounter = ResourceProfiler::counter("writeOutAltAlign_save");
  // Records come in order of rs and the new read starts at or after rs, so pending records before
  // it can be written now.
  writer.flush(int(std::min<uint32_t>(in.rs, INT_MAX)));
  AltAlign aa = in;
  out = aa;
  if (aa.tid < 0 || size_t(aa.tid) >= contigs.size()) return false;
  const Contig& contig = contigs[size_t(aa.tid)];
  // The end may lie past the contig and is cut to its length; a range that is empty after this is
  // skipped.
  aa.re = uint32_t(std::min<uint64_t>(aa.re, contig.length));
  if (aa.rs >= aa.re) return false;
  std::vector<char> refBases(aa.re - aa.rs);
  {
    ResourceProfiler::Timer t(fetchCounter);
    const int got = ref.getSequence(contig.name, aa.rs, aa.re, refBases.data());
    if (got < int(refBases.size())) {
      fprintf(stderr, "ERROR: failed to fetch ref for %s:%d-%d\n", contig.name, int(aa.rs), int(aa.re));
      return false;
    }
  }
  if (aa.hid < 0 || size_t(aa.hid) >= targets.contigs.size()) return false;
  const Contig& hap = targets.contigs[size_t(aa.hid)];
  auto it = hapInfo.find(aa.hid);
  // Happens when no shard loaded the target haplotype. A debug run skips the record, a normal run
  // stops.
  if (it == hapInfo.end()) {
    if (opt.debug != 0) {
      fprintf(stderr, "INFO: Failed to find hap %s, skip\n", hap.name);
      return false;
    }
    throw RuntimeError(std::string("Failed to find hap ") + hap.name);
  }
  const HapReadInfo& info = *it->second;
  // hs and he are offsets into the haplotype as hap_bed describes it. With another length they
  // would cut out the wrong bases.
  if (Locus(info.bases.size()) != hap.length)
    throw RuntimeError(std::string("ERROR : length of HAP ") + hap.name + " doesn't match hap_bed");
  const uint32_t he = std::min<uint32_t>(aa.he, uint32_t(info.bases.size()));
  if (aa.hs >= he) return false;
  std::string seg = info.bases.substr(aa.hs, he - aa.hs);
  std::vector<uint8_t> quals(seg.size(), 40);
  // The segment is turned to the forward strand of the alternate place, because it is compared
  // with forward reference bases.
  if (aa.reverse) seg = reverse_complement(seg);
  Cigar cigar;
  SMITHWATERMAN::SWPairwiseAlignmentResult res(&cigar);
  {
    ResourceProfiler::Timer t(alignCounter);
    const int refLen = int(refBases.size()), segLen = int(seg.size());
    // The band grows with the length difference, so that the gap needed to bridge it fits: 300
    // reference bases against 280 segment bases give 20 x 1.5 + 10 = 40.
    const int band = int(std::abs(refLen - segLen) * 1.5 + 10);
    SMITHWATERMAN::SWEngine::threadInstance()->align(res, refBases.data(), refLen, seg.data(), segLen, band,
                                                      swWeights(), SMITHWATERMAN::END_TO_END);
  }
  if (res.offset < 0) {
    fprintf(stderr, "ERROR: failed to calc cigar for AltAlign %s\n", in.toString().c_str());
    return false;
  }
  if (opt.debug > 1)
    fprintf(stderr, "Cigar : %s start %d refLen %d\n", cigar.toString().c_str(), res.offset,
            cigar.getReferenceLength());
  Cigar segCigar;
  int s = 0, e = 0;
  {
    ResourceProfiler::Timer t(trimCounter);
    // Cuts the haplotype's own alignment down to the segment. s and e come back relative to the
    // haplotype's start and become reference positions by adding info.start. This uses the
    // untouched hs and he, so a reversed segment needs no special case.
    trimCigar(info.cigar, int(aa.hs), int(he), segCigar, s, e);
    s += int(info.start);
    e += int(info.start);
  }
  if (s >= e) return false;
  {
    ResourceProfiler::Timer t(saveCounter);
    Interval place;
    place.contig = contig.name;
    place.start = aa.rs + Locus(res.offset);
    place.end = place.start + Locus(cigar.getReferenceLength());
    SeqRead read(place, aa.tid, seg, cigar, quals, 0, firstReadGroup);
    // The bases are already reverse complemented, as BAM stores them for a reverse-strand read, so
    // only the flag is left to set.
    if (aa.reverse) read.flag |= 0x10;
    RecordOwner rec;
    read.toBam(rec.b);
    char zh[64];
    snprintf(zh, sizeof zh, "A%u_%u_H%zu", unsigned(aa.rs), unsigned(aa.re), size_t(0));
    appendZ(rec.b, "ZH", zh);
    appendZ(rec.b, "XT", "ALT_HAP");
    // Keeps the source placement as contig, start and CIGAR, for example chr1,5100,200M for a
    // segment 100 bases into a haplotype at 5000 that aligns without gaps. Mode 5 reads this tag
    // to move the record back.
    appendZ(rec.b, "ZT", std::string(info.contig ? info.contig : "*") + "," + std::to_string(s) + "," +
                             segCigar.toString());
    writer.addRecord(rec.release());
  }
  auto c = info.contig ? contigMap.find(info.contig) : contigMap.end();
  if (c == contigMap.end()) return false;
  // From here hid is a contig index, and hs and he are reference positions instead of haplotype
  // offsets.
  out.hid = c->second;
  out.hs = uint32_t(s);
  out.he = uint32_t(e);
  return true;
}

// ---------------------------------------------------------------- engine

HybridStage2::Engine::Engine(const AlgoContext& c, HybridStage2* a)
    : Algo::Engine(c, a), stage(a), o(&a->opt), profile(0, 1.0, 0.0) {
  // Only these modes write placements. The part files go to the temporary directory, so the
  // directory is cut from the base name; without a separator find_last_of gives npos, and npos + 1
  // is 0, which keeps the whole name.
  if (o->mode == 0 || o->mode == 1) {
    unmapWriter = std::make_unique<HapBamWriter>(*a->unmapWriter);
    partWriter = std::make_unique<RecordPartWriter>(a->name, a->partBase.substr(a->partBase.find_last_of("/\\") + 1),
                                                    a->tempDir, a->opt.file_trunk_size);
  }
}

HybridStage2::Engine::~Engine() {
  // The writers go first, so the files are closed before they are deleted. done() clears both
  // paths when it hands a part over, so a path still set here belongs to this engine alone.
  unmapWriter.reset();
  reorgPart.reset();
  // Parts of a failed run.
  if (!unmapPart.empty()) unlink(unmapPart.c_str());
  if (!reorgPath.empty()) unlink(reorgPath.c_str());
}

void HybridStage2::Engine::init() {
  Algo::Engine::init();
  const Shard& shard = ctx->shard;
  const Locus len = ctx->contig ? ctx->contig->length : shard.end;
  auto it = stage->contigMap.find(shard.contig ? shard.contig : "");
  tid = it == stage->contigMap.end() ? -1 : it->second;
  profile = ActiveRegionProfile(0, 1.0, 0.0);
  profile.reset(int(shard.start));
  // The working range reaches past the shard by the larger of the region extension and the
  // profile's margin, so activity near the border is computed from loci on both sides. A shard of
  // 1000000-2000000 with w 300 works on 999700-2000300, cut to the contig.
  const int64_t w = std::max<int64_t>(o->region_extension, profile.margin());
  regionStart = Locus(std::max<int64_t>(0, int64_t(shard.start) - w));
  regionEnd = Locus(std::min<int64_t>(int64_t(shard.end) + w, len));
  runTargets.clear();
  if (!ctx->intervals) {
    runTargets.emplace_back(0, len);
  } else {
    auto ci = ctx->intervals->contigIndex.find(shard.contig);
    if (ci != ctx->intervals->contigIndex.end() && size_t(ci->second) < ctx->intervals->lists.size())
      for (const IntervalListEntry& e : ctx->intervals->lists[size_t(ci->second)]) {
        // Targets are cut to the contig and empty ones dropped. The sort below matters because
        // processActiveRegions stops at the first target that starts past the shard.
        const Locus s = e.start, t = std::min(e.end, len);
        if (s < t) runTargets.emplace_back(s, t);
      }
    std::sort(runTargets.begin(), runTargets.end());
  }
  if (o->mode == 0 || o->mode == 1) {
    if (!unmapPart.empty()) unlink(unmapPart.c_str());
    unmapPart = tempfile(o->unmap_bam, 0);
    unmapWriter->open(unmapPart.c_str());
  } else if (o->mode == 5) {
    reorgPath = tempfile(o->reorg_bam, 0);
    reorgPart = std::make_unique<BamWriter>(reorgPath, stage->writerOptions);
    reorgPart->inPlace = true;
    reorgPart->open(reorgPath.c_str(), stage->reorgHeader, 1, 0);
  }
  // done() moved the haplotypes of the previous shard into its result; entries left over would be
  // credited to the wrong shard.
  ASM_CHECK(tid2reads.empty());
  pending.clear();
  pairs.clear();
  ranges.clear();
}

// Makes sure that region processing keeps up with the steps. regionStart may trail the step by up
// to 3000 bases: for a step at 10000, 7000 passes and 6999 stops the run.
void HybridStage2::Engine::checkProcessed(Locus s, Locus t) const {
  if (int64_t(regionStart) + 3000 < int64_t(s)) {
    char buf[256];
    snprintf(buf, sizeof buf, "ERROR: start(%u) is no set for %s:%u-%u", unsigned(regionStart), ctx->shard.contig,
             unsigned(s), unsigned(t));
    throw RuntimeError(buf);
  }
}

// Handles one step of the shard. Modes 4 to 6 work on the step directly; modes 0 and 1 add
// activity, process the regions that are ready and pass full batches on.
void HybridStage2::Engine::exec(Locus start, Locus end) {
  switch (o->mode) {
    case 4:
      execLowMappability(start, end);
      regionStart = end;
      return;
    case 5:
      execReorgAltbam(start, end);
      // Records placed at or past the contig's end lie in no step: the
      // step that ends the contig moves them too.
      if (endsContig(*ctx, end)) {
        ctx->reads->advance(ctx->reads->windowStart(), kPastContigEnd);
        execReorgAltbam(end, kPastContigEnd);
      }
      regionStart = end;
      return;
    case 6:
      execCheckWithAltbam(start, end);
      regionStart = end;
      return;
    default:
      break;
  }
  const int64_t x = o->region_extension;
  // The loci run region_extension behind the step, so a region's window, which is wider by that
  // much, does not reach past the end of the step.
  int64_t s = int64_t(start) - x, t = int64_t(end) - x;
  if (x > 0) {
    s = std::max<int64_t>(s, 0);
    t = std::max<int64_t>(t, 0);
  }
  // The first step also covers the lead-in from regionStart, and the last one the tail up to
  // regionEnd. With a shard start of 1000000, w 300 and x 200, the first step adds 999700-999800
  // before its own loci.
  if (start == ctx->shard.start && int64_t(regionStart) < s) execLoci(regionStart, Locus(s));
  execLoci(Locus(s), Locus(t));
  if (end == ctx->shard.end && t < int64_t(regionEnd)) execLoci(Locus(t), regionEnd);
  // Comes before checkProcessed, because it is what moves regionStart forward.
  processActiveRegions();
  if (pending.size() > kPendingLimit) handOn();
  checkProcessed(Locus(s), Locus(t));
}

// Goes over the reads of [a, b) twice: first to collect the target haplotypes, then to count the
// reads that point to an alternate placement. The counts become the activity from which the
// profile cuts its regions.
void HybridStage2::Engine::execLoci(Locus a, Locus b) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("execLoci");
  if (b <= a) return;
  ResourceProfiler::Timer timer(counter);
  reads.clear();
  ctx->reads->fetch(a, b, kReadMask, reads);
  for (const Read* r : reads) {
    const char* xt = tagText(r, "XT");
    if (!xt || strcmp(xt, "TO_HAP") != 0) continue;
    auto it = stage->targets.tids.find(r->name);
    if (it == stage->targets.tids.end())
      throw RuntimeError(std::string("ERROR : failed find ") + r->name + " in target_hap_tids");
    const int hid = it->second;
    // A long haplotype is fetched again in each window it overlaps; the first copy is enough.
    if (tid2reads.count(hid)) continue;
    auto info = std::make_unique<HapReadInfo>();
    // The name is taken from the stage's contig table where possible, since this entry moves to
    // the stage and is used after the shard is finished.
    info->contig = tid >= 0 ? stage->contigs[size_t(tid)].name : ctx->shard.contig;
    info->start = r->pos;
    const uint8_t* b0 = r->getBases();
    info->bases.assign(reinterpret_cast<const char*>(b0), size_t(r->len));
    info->cigar = Cigar(r->getCigarString());
    // The CIGAR has to account for the whole span and for all bases, because writeOutAltAlign
    // later cuts it by offsets into the bases.
    ASM_CHECK(Locus(info->cigar.getReferenceLength()) == r->end - r->pos);
    ASM_CHECK(info->cigar.getReadLength() == r->len);
    if (Locus(r->len) != stage->targets.contigs[size_t(hid)].length)
      throw RuntimeError(std::string("ERROR : length of HAP ") + r->name + " doesn't match hap_bed");
    tid2reads[hid] = std::move(info);
  }
  // With max_depth 100, a window of 1000 loci may hold 100000 reads. Above that the window's
  // counts stay zero. The haplotypes were collected before this test, so they are not lost.
  if (int64_t(reads.size()) > int64_t(b - a) * o->max_depth) {
    fprintf(stderr, "WARN: too many reads %d in %s:%u-%u\n", int(reads.size()), ctx->shard.contig, unsigned(a),
            unsigned(b));
    reads.clear();
  }
  const size_t n = b - a;
  activity.assign(n, 0.0);
  counts.assign(n, 0);
  stage2::PieceName piece;
  for (const Read* r : reads) {
    if (!isAlignment(r) || hasTag(r, "XT")) continue;
    const char* xa = tagText(r, "XA");
    // A piece lying at its own origin without an XA tag shows no other placement and adds no
    // activity.
    if (!xa && stage2::parsePieceName(r->name, stage->contigMap, piece) && piece.contig == r->getContigName() &&
        r->pos < piece.end && piece.start < r->end)
      continue;
    // A read with an empty reference span still counts for one locus. The range is cut to the
    // window, so the index into counts stays valid.
    const Locus s = std::max(r->pos, a), e = std::min(std::max(r->end, r->pos + 1), b);
    for (Locus p = s; p < e; ++p) ++counts[p - a];
  }
  for (size_t i = 0; i < n; ++i) {
    activity[i] = stage2::locusActivity(counts[i]);
    // Set back to zero because the same array is passed to the profile next, which thus gets zeros
    // and not the read counts.
    counts[i] = 0;
  }
  profile.addRangeExtended(int(a), b, activity.data(), counts.data());
}

// Takes the regions that the profile has completed and runs the parts of them that lie in the
// run's targets. Called after each step and once more from done(), when the profile has been
// finished.
void HybridStage2::Engine::processActiveRegions() {
  unsigned s = 0, e = 0;
  const Locus own = ctx->shard.source ? ctx->shard.source->end : ctx->shard.end;
  while (profile.popRegion(&s, &e, unsigned(std::max(o->min_region_size, 0)),
                           unsigned(std::max(o->max_region_size, 1)))) {
    for (const auto& [ts, te] : runTargets) {
      if (te <= s) continue;
      // Targets that start at or past the end of the shard's own range are left out. They are
      // sorted, so no later one can qualify.
      if (ts >= own) break;
      const Locus h = std::max<Locus>(ts, s), g = std::min<Locus>(te, e);
      for (Locus p = h; p < g;) {
        // Cuts long overlaps: region 100-1000 with target 300-900 and a maximum of 250 gives
        // 300-550, 550-800 and 800-900. The lower bound of 1 keeps the loop moving if the option
        // is zero or negative.
        const Locus q = std::min<Locus>(g, p + Locus(std::max(o->max_region_size, 1)));
        Interval region;
        region.contig = ctx->shard.contig;
        region.start = p;
        region.end = q;
        execRegion(region);
        p = q;
      }
    }
  }
  // Moves only forward. The extension is taken off because a region still to come may use a window
  // that starts that far before it.
  const int64_t next = std::min<int64_t>(profile.getReadyEnd(), regionEnd) - o->region_extension;
  if (next > int64_t(regionStart)) regionStart = Locus(next);
}

// Works on one active region in a window widened by region_extension. Pieces found away from their
// origin, and the hits in XA tags, become pending AltAlign records. Primary reads that are not
// pieces are assembled, and the resulting haplotypes go to the unmapped BAM.
void HybridStage2::Engine::execRegion(const Interval& region) {
  static ResourceProfiler::Counter* counter = ResourceProfiler::counter("execRegion");
  static ResourceProfiler::Counter* refCounter = ResourceProfiler::counter("fetch_ref");
  static ResourceProfiler::Counter* readsCounter = ResourceProfiler::counter("execRegion_reads");
  static ResourceProfiler::Counter* unmappedCounter = ResourceProfiler::counter("execRegion_unmapped");
  static ResourceProfiler::Counter* asmCounter = ResourceProfiler::counter("execRegion_unmapped_assemble");
  static ResourceProfiler::Counter* outCounter = ResourceProfiler::counter("execRegion_unmapped_output");
  ResourceProfiler::Timer timer(counter);
  auto cit = stage->contigMap.find(region.contig);
  if (cit == stage->contigMap.end()) {
    fprintf(stderr, "Invalid contig for active region %s\n", region.toString().c_str());
    return;
  }
  const Contig& contig = stage->contigs[size_t(cit->second)];
  const int64_t x = o->region_extension;
  Interval ext;
  ext.contig = contig.name;
  ext.start = Locus(std::max<int64_t>(0, int64_t(region.start) - x));
  ext.end = Locus(std::min<int64_t>(int64_t(region.end) + x, contig.length));
  if (ext.end <= ext.start) return;
  {
    ResourceProfiler::Timer t(refCounter);
    refwin.resize(ext.end - ext.start);
    const int got = ctx->reference->getSequence(contig.name, ext.start, ext.end, refwin.data());
    if (got <= 0) return;
    // A short answer from the reference shrinks the window to the bases received. Everything
    // below, including the length check on the reference haplotype, uses this smaller window.
    if (Locus(got) < ext.end - ext.start) {
      Interval asked = ext;
      ext.end = ext.start + Locus(got);
      fprintf(stderr, "WARN: active region %s extended region %s out of ref %d\n", region.toString().c_str(),
              asked.toString().c_str(), int(ext.end));
      refwin.resize(size_t(got));
    }
  }
  if (o->debug > 0) fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", region.contig, unsigned(region.start + 1),
                            unsigned(region.end), ext.contig, unsigned(ext.start + 1), unsigned(ext.end));
  reads.clear();
  ctx->reads->fetch(ext.start, ext.end, kReadMask, reads);
  if (int64_t(reads.size()) > int64_t(ext.end - ext.start) * o->max_depth) {
    fprintf(stderr, "WARN: too many reads %d in region %s\n", int(reads.size()), ext.toString().c_str());
    return;
  }
  std::list<Read*> unmapped;
  {
    ResourceProfiler::Timer t(readsCounter);
    stage2::PieceName piece;
    std::vector<AltAlign> hits;
    for (Read* r : reads) {
      // Only reads wholly inside the window take part; records with an XT tag are haplotypes, not
      // pieces or reads.
      if (!isAlignment(r) || r->pos < ext.start || r->end > ext.end || hasTag(r, "XT")) continue;
      const bool isPiece = stage2::parsePieceName(r->name, stage->contigMap, piece);
      if (o->debug > 1) {
        if (isPiece)
          fprintf(stderr, "R %s(%s:%d-%d/%s:%d-%d)", r->name, contig.name, int(r->pos), int(r->end),
                  piece.contig.c_str(), int(piece.start), int(piece.end));
        else
          fprintf(stderr, "R %s(%s:%d-%d/%s:%d-%d)", r->name, contig.name, int(r->pos), int(r->end), "UNMAP", 0, 0);
      }
      if (!isPiece) {
        // 0x900 covers secondary (0x100) and supplementary (0x800) records. Leaving them out means
        // that a read enters the assembly through its primary record alone.
        if (r->flag & 0x900) {
          if (o->debug > 1) fprintf(stderr, " Skipped\n");
        } else {
          if (o->debug > 1) fprintf(stderr, " Unmapped\n");
          unmapped.push_back(r);
        }
        continue;
      }
      const bool atOrigin = piece.contig == contig.name && r->pos < piece.end && piece.start < r->end;
      if (atOrigin && o->debug > 1) fprintf(stderr, " MatchOrg\n");
      const char* xa = tagText(r, "XA");
      // Nothing to record: the piece is where it came from and names no other place.
      if (atOrigin && !xa) continue;
      auto hit = stage->targets.tids.find(piece.hap);
      // The name says it is a piece, so an unknown haplotype means that the input and hap_bed do
      // not belong together, and the run stops.
      if (hit == stage->targets.tids.end()) {
        fprintf(stderr, "ERROR: failed to find target hap %s\n", piece.hap.c_str());
        throw RuntimeError(std::string(r->name) + ": ERROR: failed to find target hap " + piece.hap);
      }
      const int32_t hid = hit->second;
      // Away from its origin, the piece's own alignment is an alternate placement. The whole piece
      // interval hs-he is linked to the aligned range; extension and joining follow in handOn.
      if (!atOrigin) {
        if (o->debug > 1) fprintf(stderr, "Add to hap2hapse_reads\n");
        AltAlign a;
        a.tid = cit->second;
        a.rs = r->pos;
        a.re = r->end;
        a.hid = hid;
        a.hs = piece.hs;
        a.he = piece.he;
        a.reverse = (r->flag & 0x10) ? 1 : 0;
        pending.push_back(a);
      }
      if (xa) {
        if (o->debug > 1) fprintf(stderr, "XA %s\n", xa);
        xatag::Origin origin{piece.contig, piece.start, piece.end};
        hits = xatag::parseXaHits(stage->name, r->name, xa, stage->contigMap, origin, hid, piece.hs, piece.he,
                                  o->debug);
        // A piece with more than max_xa hits adds none of them, not the first few. Its own
        // placement above is kept all the same.
        if (int64_t(hits.size()) <= o->max_xa) pending.insert(pending.end(), hits.begin(), hits.end());
      }
    }
  }
  if (unmapped.empty()) return;
  ResourceProfiler::Timer t(unmappedCounter);
  if (o->debug > 3) {
    fprintf(stderr, "Assemble unmapped reads : %d\n", int(unmapped.size()));
    int i = 0;
    for (const Read* r : unmapped)
      fprintf(stderr, "R%d %s %s:%d-%d %d %.*s\n", i++, r->name, contig.name, int(r->pos), int(r->end), r->len,
              r->len, reinterpret_cast<const char*>(r->getBases()));
  }
  const GenomeLoc loc(int32_t(ext.start), int32_t(ext.end), contig.name);
  const Haplotype refHap = Haplotype::reference(refwin.data(), loc);
  ASM_CHECK(refHap.length == size_t(ext.end - ext.start));
  AssemblyResultSet results;
  {
    ResourceProfiler::Timer ta(asmCounter);
    std::vector<ReadClip> clips, sampled;
    // Reduces the reads to their parts inside the window and then thins them out, so the
    // assembler's input stays limited in deep regions.
    getWindowReadClips(ext.start, ext.end, unmapped, clips);
    AssemblerBase::downSample(clips, sampled, loc, 600, false);
    HapUtil::Param p;
    p.min_kmer_size = o->min_kmer_size;
    p.prune_factor = o->prune_factor;
    p.mk_max_hapcnt = 128;
    p.debug = o->debug;
    p.asm_params = MultiKmerAssembler::PruneParam();
    MultiKmerAssembler mk;
    HapUtil::setupMultiKmer(mk, p, 10, -1);
    std::unique_ptr<GRAPH::ReadSequenceList> list(
        mk.getReadSequenceList(sampled, refHap, std::vector<const Haplotype*>(), nullptr, o->min_kmer_size));
    mk.runLocalAssembly_(*list, refHap, results);
  }
  ResourceProfiler::Timer to(outCounter);
  ASM_CHECK(unmapWriter != nullptr);
  // Writes out pending records that start before this window, which keeps the writer's heap small.
  unmapWriter->flush(int(ext.start));
  for (size_t i = 0; i < results.haplotypes.size(); ++i) {
    const Haplotype* h = results.haplotypes[i];
    if (o->debug > 1) {
      fprintf(stderr, "H%zu ", i);
      h->printEvents(stderr, refHap, false);
      fprintf(stderr, "\n");
    }
    // The reference haplotype carries no new sequence, and haplotypes spanning fewer than
    // min_read_span reference bases are dropped.
    if (h->isRef || h->loc.stop - h->loc.start < o->min_read_span) continue;
    const std::string bases(h->bases, h->length);
    Interval place;
    place.contig = contig.name;
    place.start = Locus(h->loc.start);
    place.end = Locus(h->loc.stop);
    SeqRead read(place, cit->second, bases, h->cigar, int(i), stage->firstReadGroup);
    RecordOwner rec;
    read.toBam(rec.b);
    char zh[64];
    // Names the region itself, not the widened window. The haplotype number counts skipped
    // haplotypes too, so numbers in the output can have gaps.
    snprintf(zh, sizeof zh, "A%u_%u_H%zu", unsigned(region.start), unsigned(region.end), i);
    appendZ(rec.b, "ZH", zh);
    appendZ(rec.b, "XT", "ALT_HAP");
    // These haplotypes have no source placement, which this value says in place of contig, start
    // and CIGAR.
    appendZ(rec.b, "ZT", "NO_COOR");
    unmapWriter->addRecord(rec.release());
    if (o->debug > 1)
      fprintf(stderr, "Write out hap for %s %s %s\n", ext.toString().c_str(), bases.c_str(),
              h->cigar.toString().c_str());
  }
}

// Extends, sorts and joins the pending records and gives them to the part writer. The sort has to
// follow the extension, as records move by different amounts: with x 50, a record at rs 110 and hs
// 50 moves to 60, while one at rs 100 and hs 0 stays and now comes second.
void HybridStage2::Engine::handOn() {
  const uint32_t x = uint32_t(std::max(0, o->target_extension));
  for (AltAlign& a : pending) {
    // For an index outside the table the record's own end serves as the length, which leaves no
    // room to extend to the right.
    const uint32_t clen = a.tid >= 0 && size_t(a.tid) < stage->contigs.size()
                              ? uint32_t(stage->contigs[size_t(a.tid)].length) : a.re;
    const uint32_t hlen = a.hid >= 0 && size_t(a.hid) < stage->targets.contigs.size()
                              ? uint32_t(stage->targets.contigs[size_t(a.hid)].length) : a.he;
    altjoin::extendAltAlign(a, clen, hlen, x);
  }
  std::sort(pending.begin(), pending.end());
  altjoin::joinAltAligns(pending, uint32_t(std::max(0, o->max_target_size)), o->debug);
  for (const AltAlign& a : pending) partWriter->add(a);
  pending.clear();
}

// Ends the shard. Finishing the profile releases the last regions, which still write to
// unmapWriter and add to pending; the writer is therefore closed after them, and handOn comes
// last. The records stay with the part writer until deleteEngine finishes it.
Algo::Result* HybridStage2::Engine::done() {
  auto r = std::make_unique<Result>();
  if (o->mode == 0 || o->mode == 1) {
    profile.finish(regionEnd);
    processActiveRegions();
    if (unmapWriter && unmapWriter->writer) unmapWriter->close();
    r->part = unmapPart;
    // From here the result names the file. With the path cleared, the engine's destructor no
    // longer deletes it.
    unmapPart.clear();
    handOn();
  } else if (o->mode == 5 && reorgPart) {
    if (reorgPart->done() < 0)
      throw RuntimeError(stage->name + ": Failed to write file " + reorgPath + ", " + reorgPart->errorText());
    reorgPart.reset();
    r->part = reorgPath;
    reorgPath.clear();
  }
  r->ranges = std::move(ranges);
  r->hapInfo = std::move(tid2reads);
  r->pairs = std::move(pairs);
  ranges.clear();
  tid2reads.clear();
  pairs.clear();
  return r.release();
}

// ---------------------------------------------------------------- modes 4-6

void HybridStage2::Engine::execLowMappability(Locus a, Locus b) {
  reads.clear();
  ctx->reads->fetch(a, b, kReadMask, reads);
  std::vector<lowmap::SpanRead> spans;
  spans.reserve(reads.size());
  for (const Read* r : reads) {
    if (!isAlignment(r)) continue;
    // Reads without a read group count as short.
    const int g = r->rg ? r->rg->index : -1;
    const bool isLong = g >= 0 && size_t(g) < stage->lrTable.size() && stage->lrTable[size_t(g)] > 0;
    spans.push_back({r->pos, r->end, isLong, int(r->mapq)});
  }
  lowmap::markLowMappability(tid, ctx->shard.contig, a, b, spans, ranges, o->debug);
}

void HybridStage2::Engine::execReorgAltbam(Locus a, Locus b) {
  reads.clear();
  ctx->reads->fetch(a, b, kReadMask, reads);
  for (const Read* r : reads) {
    // A record that starts before the step was already written by an earlier one, so each record
    // is moved once.
    if (!isAlignment(r) || r->pos < a) continue;
    const char* xt = tagText(r, "XT");
    if (!xt || strcmp(xt, "ALT_HAP") != 0)
      throw RuntimeError(stage->name + ": record " + r->name + " is not an alternate haplotype (XT " +
                         (xt ? xt : "missing") + ")");
    const char* zt = tagText(r, "ZT");
    const xatag::ZtPlacement p = xatag::parseZtPlacement(stage->name, r->name, zt ? zt : "", stage->contigMap);
    ClonedRead c(r);
    // writeOutAltAlign stored reversed segments as reverse complement, while the CIGAR in ZT
    // belongs to the haplotype's forward bases. Turning the read back makes bases and CIGAR agree
    // again.
    if (r->flag & 0x10) {
      c.reverseComplement();
      c.setReverse(false);
    }
    c.setAlignment(p.tid, p.pos, p.end, p.cigar);
    c.write_orig = true;
    RecordOwner rec;
    c.toBam(rec.b);
    // The old XT is removed first, so the record has one XT value. Mode 6 recognises the moved
    // haplotypes by the new one.
    uint8_t* f = bam1_aux_find(rec.b, "XT");
    if (f) bam1_aux_remove(rec.b, f);
    appendZ(rec.b, "XT", "REORG_ALT_HAP");
    if (reorgPart->write(rec.b) < 0)
      throw RuntimeError(stage->name + ": Failed to write file " + reorgPath + ", " + reorgPart->errorText());
  }
}

// Returns the first alternate haplotype that holds r's bases exactly and whose origin covers r's
// origin with 10 bases of slack. For an origin of 5000-5150 the haplotype's may start as late as
// 5010 and end as early as 5140. The early break needs alts in order of start, as they were
// fetched.
const Read* HybridStage2::Engine::findMatchingAltHap(const std::vector<const Read*>& alts, const Read& r,
                                                    const stage2::ReadOrigin& ro) {
  for (const Read* g : alts) {
    if (int64_t(g->end) + 10 < int64_t(r.end)) continue;
    if (int64_t(r.pos) + 10 < int64_t(g->pos)) break;
    int off = 0;
    if (!stage2::exactMatch(*g, r, off, o->debug)) continue;
    const stage2::ReadOrigin go = stage2::readOrigin(*g, stage->contigs, stage->contigMap);
    if (go.contig == ro.contig && int64_t(go.start) <= int64_t(ro.start) + 10 &&
        int64_t(ro.end) <= int64_t(go.end) + 10)
      return g;
  }
  return nullptr;
}

// Checks realigned reads against the haplotypes they should have come from and reports a verdict
// per read. The reads of the step are first split by XT into target haplotypes, moved alternate
// haplotypes and, without XT, reads to check.
void HybridStage2::Engine::execCheckWithAltbam(Locus a, Locus b) {
  reads.clear();
  ctx->reads->fetch(a, b, kReadMask, reads);
  std::vector<const Read*> haps, alts, checked;
  for (const Read* r : reads) {
    const char* xt = tagText(r, "XT");
    if (xt) {
      if (strcmp(xt, "TO_HAP") == 0) haps.push_back(r);
      else if (strcmp(xt, "REORG_ALT_HAP") == 0) alts.push_back(r);
      else {
        fprintf(stderr, "ERROR: unknown type %s for read %s at %s:%u-%u\n", xt, r->name, ctx->shard.contig,
                unsigned(r->pos), unsigned(r->end));
        throw RuntimeError(std::string("ERROR: unknown type ") + xt + " for read " + r->name);
      }
      continue;
    }
    // Only reads that start in this step are taken, so one that crosses a border is checked once.
    // XR is required because the check compares with the origin it records.
    if (r->mapq >= o->min_mapq_eval && r->pos >= a && hasTag(r, "XR")) checked.push_back(r);
  }
  if (o->debug != 0)
    fprintf(stderr, "In range %u-%u, hap_reads %zu, alt_hap_reads %zu realigned_reads %zu\n", unsigned(a),
            unsigned(b), haps.size(), alts.size(), checked.size());
  static const char* const kVerdict[] = {"NOT_IN_REGION", "NOT_MATCH_HAP", "NOT_MATCH_FROM", "MATCHED"};
  for (const Read* r : checked) {
    const stage2::ReadOrigin ro = stage2::readOrigin(*r, stage->contigs, stage->contigMap);
    std::string detail;
    // Index into kVerdict: 0 no haplotype near the read, 1 one is near but none holds its bases, 2
    // the bases match but no alternate haplotype fits the origin, 3 both match.
    int verdict = 0;
    bool considered = false, matched = false;
    for (const Read* h : haps) {
      if (int64_t(h->end) + 10 < int64_t(r->end)) continue;
      if (int64_t(r->pos) + 10 < int64_t(h->pos)) break;
      considered = true;
      int off = 0;
      if (!stage2::exactMatch(*h, *r, off, o->debug)) continue;
      matched = true;
      if (const Read* g = findMatchingAltHap(alts, *r, ro)) {
        detail = std::string(g->name) + ":0";
        verdict = 3;
        break;
      }
      // The haplotype is right but the origin is not confirmed. To help explain this, the read is
      // aligned to its origin with 100 bases on each side, and the place, CIGAR and difference
      // count go into the report.
      verdict = 2;
      if (ro.tid >= 0) {
        const Locus s = ro.start > 100 ? ro.start - 100 : 0;
        const Locus e = std::min<Locus>(ro.end + 100, stage->contigs[size_t(ro.tid)].length);
        std::vector<char> win(e > s ? e - s : 0);
        const int got = win.empty() ? 0 : ctx->reference->getSequence(ro.contig.c_str(), s, e, win.data());
        if (got > 0) {
          std::string bases(reinterpret_cast<const char*>(r->getBases()), size_t(r->len));
          // The stored bases follow the strand of the present alignment; they are turned when the
          // origin lies on the other strand.
          if (ro.reverse != ((r->flag & 0x10) != 0)) bases = reverse_complement(bases);
          Cigar c;
          SMITHWATERMAN::SWPairwiseAlignmentResult res(&c);
          SMITHWATERMAN::SWEngine::threadInstance()->align(res, win.data(), got, bases.data(), int(bases.size()),
                                                            swWeights(), SMITHWATERMAN::CLIP_OVERHANGS);
          if (res.offset < 0) {
            detail = "Invalid";
          } else {
            // Qualities are not considered here, and soft-clipped bases count as differences.
            const int nm = alignmentErrors(
                c, res.offset, win.data(), got, bases.data(), int(bases.size()), [](int, int) { return 1; },
                [](int, int, int n) { return n; });
            detail = ro.contig + " " + std::to_string(int(s) + res.offset) + " " + c.toString() + " NM " +
                     std::to_string(nm);
          }
        }
      }
      // The first haplotype that holds the read decides; later ones are not tried.
      break;
    }
    if (!matched && considered) {
      // Starts above 255, so the first haplotype is kept even if it could not be aligned; the test
      // for 255 below then reports Invalid. Ties keep the earlier haplotype.
      int best = 256, bestOff = 0;
      Cigar bestCigar;
      const Read* bestHap = nullptr;
      for (const Read* h : haps) {
        int off = 0;
        Cigar c;
        const int err = stage2::matchErr(*h, *r, off, c, o->debug);
        if (err < best) {
          best = err;
          bestOff = off;
          bestCigar = c;
          bestHap = h;
        }
      }
      verdict = 1;
      if (best >= 255 || !bestHap)
        detail = "Invalid";
      else
        detail = std::string(bestHap->name) + " OFF " + std::to_string(bestOff) + " " + bestCigar.toString() +
                 " NM " + std::to_string(best);
    }
    Interval oi;
    oi.contig = ro.contig.c_str();
    oi.start = ro.start;
    oi.end = ro.end;
    char head[64];
    snprintf(head, sizeof head, "MQ %d ", int(r->mapq));
    const std::string text = head + oi.toString() + "=>" + ctx->shard.contig + ":" + std::to_string(r->pos) + "-" +
                             std::to_string(r->end) + " " + kVerdict[verdict] + " " + detail;
    // Flag 0x40 marks the first read of a pair. A read without it, unpaired ones included, is
    // filed as the second.
    HybridStage2::addPairText(pairs, r->name, text, (r->flag & 0x40) != 0);
  }
}
