// The primer-trimming engine: settings, the amplicon table and its index,
// set-up against the reference, per-thread copies, the statistics, the two
// transforms and the template interface with mate fixing.
#include "readdata/filter/TrimPrimer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/fahandle.h"
#include "readdata/filter/rewriteutil.h"
#include "readdata/iohandle.h"
#include "readdata/read.h"

namespace {

TemplateReadFilterBuilder<TrimPrimerReadTransform> trimPrimerBuilder("TrimPrimerReadTransform", "__INTERNAL__");

// Shared by the whole process and null until setPrimerAligner is called. Being atomic, it can be
// replaced while other threads read it.
std::atomic<PrimerAligner> registeredAligner{nullptr};

// Guards the additions of per-thread statistics into their source.
std::mutex statsMutex;

// The fields of one table line: separated by a tab or a run of spaces; an
// empty field ends the list.
void splitFields(const char* p, const char* end, std::vector<std::string>& out) {
  // Expects a line already trimmed at both ends. "chr1", a tab, "10", two spaces and "20" give
  // three fields, as a run of spaces counts as one separator but each tab counts singly.
  out.clear();
  while (p < end) {
    const char* q = p;
    while (q < end && *q != '\t' && *q != ' ') ++q;
    out.emplace_back(p, q);
    if (q >= end) break;
    char sep = *q++;
    if (sep == ' ')
      while (q < end && *q == ' ') ++q;
    // Two tabs in a row, or a space followed by a tab, stop the split here. The table loader then
    // sees fewer than 8 fields and rejects the line.
    if (q >= end || *q == '\t' || *q == ' ') break;
    p = q;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

void setPrimerAligner(PrimerAligner aligner) { registeredAligner.store(aligner); }
PrimerAligner primerAligner() { return registeredAligner.load(); }

// ---------------------------------------------------------------- engine

TrimPrimer::TrimPrimer(const std::string& name)
    : name(name), table(std::make_shared<std::vector<Amplicon>>()), index(std::make_shared<Index>()),
      scratch(bam1_init()) {}

// A copy adds its counts to the object it was cloned from, and only an object without a parent
// prints the report. The source must therefore outlive its copies.
TrimPrimer::~TrimPrimer() {
  bam1_free(scratch);
  if (!calc_stat) return;
  if (parentStats) {
    // Copies may end on different threads, so each whole addition runs under the lock.
    std::lock_guard<std::mutex> lock(statsMutex);
    parentStats->unmatched += stats.unmatched;
    parentStats->skipped += stats.skipped;
    for (size_t i = 0; i < parentStats->amplicons.size() && i < stats.amplicons.size(); ++i) {
      AmpliconStat& p = parentStats->amplicons[i];
      const AmpliconStat& c = stats.amplicons[i];
      p.total += c.total;
      p.match_start += c.match_start;
      p.match_end += c.match_end;
      p.match_both += c.match_both;
    }
    for (const auto& [pair, n] : stats.cross) parentStats->cross[pair] += n;
    return;
  }
  // ready is set at the end of a successful setup, so a filter that never got that far prints no
  // table of zeros.
  if (ready) report();
}

bool TrimPrimer::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> items;
  split_map(options, ",", "=", items);
  // Parsing goes on after a bad value, so one run can report several mistakes.
  bool ok = true;
  for (const auto& [key, value] : items) {
    if (key == "amplicon_table") {
      amplicon_table = value;
    } else if (key == "metrics") {
      metrics = value;
      // The file must be creatable; nothing of an old one is left.
      FILE* f = fopen(value.c_str(), "w");
      if (!f) {
        fprintf(stderr, "Failed to open file %s: %s\n", value.c_str(), strerror(errno));
        ok = false;
      } else {
        fclose(f);
        remove(value.c_str());
      }
    } else if (key == "trim_base_qual") {
      unsigned q = static_cast<unsigned>(trim_base_qual);
      ok &= parseUIntOption(name, key, value, 0, 255, &q);
      trim_base_qual = static_cast<int32_t>(q);
    } else if (key == "align_tol") {
      ok &= parseIntOption(name, key, value, 0, 100, &align_tol);
    } else if (key == "match_mode") {
      ok &= parseIntOption(name, key, value, 0, 1, &match_mode);
    } else if (key == "trim_mode") {
      ok &= parseIntOption(name, key, value, 0, 1, &trim_mode);
    } else if (key == "discard_unmatched") {
      ok &= parseIntOption(name, key, value, 0, 1, &discard_unmatched);
    } else if (key == "advanced_match") {
      ok &= parseIntOption(name, key, value, 0, 9, &advanced_match);
    } else if (key == "calc_stat") {
      ok &= parseIntOption(name, key, value, 0, 1, &calc_stat);
    } else if (key == "clip") {
      if (value == "low_bq") {
        clip_mode = 0;
      } else if (value == "soft") {
        clip_mode = 1;
      } else if (value == "hard") {
        clip_mode = 2;
      } else {
        fprintf(stderr, "%s: Unknown clip value %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "amplicon_tag") {
      amplicon_tag = value;
      if (value.size() != 2) {
        fprintf(stderr, "Invalid amplicon_tag '%s': 2 bytes exact\n", value.c_str());
        ok = false;
      }
    } else {
      ok = unknownOption(name, key);
    }
  }
  // Placed after the loop so that asking for a metrics file wins over an explicit calc_stat=0.
  if (!metrics.empty()) calc_stat = 1;
  if (amplicon_table.empty()) {
    fprintf(stderr, "%s: requires amplicon_table\n", name.c_str());
    return false;
  }
  return ok;
}

// Fills the table and then the position index. Each error adds to a count and reading continues,
// so that several bad lines can be reported at once; any error makes the whole load fail.
bool TrimPrimer::loadAmpliconTable() {
  std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(amplicon_table.c_str(), "r"));
  if (!in) {
    fprintf(stderr, "Failed to open file %s: %s\n", amplicon_table.c_str(), strerror(errno));
    return false;
  }
  std::vector<Amplicon>& list = *table;
  list.clear();
  char buf[1024];
  std::vector<std::string> f;
  int line = 0, errors = 0;
  for (;;) {
    // The buffer is not terminated here; all the parsing below works with the p and end bounds.
    ssize_t n = in->read_until(buf, 1023, '\n');
    if (n <= 0) break;
    ++line;
    const char* p = buf;
    const char* end = buf + n;
    // Comment and browser or track lines are skipped after being counted, so the line numbers in
    // messages match the file.
    if (*p == '#' || (n >= 7 && memcmp(p, "browser", 7) == 0) || (n >= 5 && memcmp(p, "track", 5) == 0)) continue;
    while (p < end && isBlank(*p)) ++p;
    while (end > p && isBlank(end[-1])) --end;
    splitFields(p, end, f);
    if (f.empty()) continue;
    const int before = errors;
    if (f.size() != 8) {
      fprintf(stderr, "Failed to parse line %d\n", line);
      ++errors;
    } else {
      const unsigned lo = 0, hi = 4294967295u;
      unsigned v[4] = {0, 0, 0, 0};
      // Columns 1 and 2 hold the whole product and 6 and 7 the insert inside it; columns 3 to 5
      // are kept as text.
      const int cols[4] = {1, 2, 6, 7};
      const char* what[4] = {"PCR start", "PCR end", "insert start", "insert end"};
      auto number = [&](int k) {
        if (parseUIntInRange(f[cols[k]].c_str(), &lo, &hi, &v[k]) != 0) {
          fprintf(stderr, "Invalid %s value %s at line %d\n", what[k], f[cols[k]].c_str(), line);
          ++errors;
        }
      };
      number(0);
      number(1);
      // Together the four checks enforce PCR start <= insert start <= insert end <= PCR end. A
      // product 100-400 with insert 120-380 passes; an insert start of 90 fails. Equal ends are
      // allowed.
      if (v[0] > v[1]) {
        fprintf(stderr, "PCR start > PCR end at line %d\n", line);
        ++errors;
      }
      number(2);
      number(3);
      if (v[3] < v[2]) {
        fprintf(stderr, "insert end < insert start at line %d\n", line);
        ++errors;
      }
      if (v[2] < v[0]) {
        fprintf(stderr, "insert start < PCR start at line %d\n", line);
        ++errors;
      }
      if (v[1] < v[3]) {
        fprintf(stderr, "PCR end < insert end at line %d\n", line);
        ++errors;
      }
      // errors counts the whole file, so after the first bad line the rest is checked but no
      // longer stored or compared for duplicates.
      if (errors == 0) {
        // Two lines are duplicates when contig and both PCR ends agree, whatever their names or
        // inserts.
        for (const Amplicon& a : list)
          if (a.contig == f[0] && a.pcrStart == v[0] && a.pcrEnd == v[1]) {
            fprintf(stderr, "Duplictated amplicon at line %d\n", line);
            ++errors;
            break;
          }
        Amplicon a;
        a.contig = f[0];
        a.pcrStart = v[0];
        a.pcrEnd = v[1];
        a.name = f[3];
        a.score = f[4];
        a.strand = f[5];
        a.insertStart = v[2];
        a.insertEnd = v[3];
        // The serial is the position in the list and also the index of the amplicon's entry in the
        // statistics.
        a.serial = static_cast<int32_t>(list.size());
        a.line = line;
        list.push_back(std::move(a));
      }
    }
    // One line can add several errors, so the total may exceed 10 when reading stops. Requiring a
    // new error on this line ties the stop to the line that reached the limit.
    if (errors > before && errors >= 10) break;
  }
  if (in->error()) {
    fprintf(stderr, "Failed to read file at line %d: %s\n", line, in->error_text());
    return false;
  }
  in->close();
  if (errors) return false;
  // Built once the list is complete, because the entries point into the vector and a later
  // push_back could move its elements.
  Index& idx = *index;
  idx.clear();
  for (const Amplicon& a : list) {
    Entries& e = idx[a.contig];
    // Each amplicon is entered twice, once for each end of the product, so it can be found from
    // either side.
    e.emplace_back(a.pcrStart, &a);
    e.emplace_back(a.pcrEnd, &a);
  }
  // Positions are put in ascending order; the stable sort keeps amplicons with equal positions in
  // table order.
  for (auto& [contig, e] : idx)
    std::stable_sort(e.begin(), e.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  return true;
}

// Must succeed before copies are made, as clone sizes their counters from the ones allocated here.
// All amplicons are checked against the contigs before any sequence is fetched.
bool TrimPrimer::setup(FAHandle* reference) {
  if (!reference) {
    fprintf(stderr, "%s: requires reference\n", name.c_str());
    return false;
  }
  if (!loadAmpliconTable()) {
    fprintf(stderr, "%s: failed to load amplicon_table %s\n", name.c_str(), amplicon_table.c_str());
    return false;
  }
  contigs = std::make_shared<std::vector<Contig>>();
  std::map<std::string, int> byName;
  reference->getContigs(*contigs, byName);
  for (const Amplicon& a : *table) {
    auto contig = byName.find(a.contig);
    if (contig == byName.end()) {
      fprintf(stderr, "%s: contig %s in the amplicon table don't match the reference", name.c_str(), a.contig.c_str());
      return false;
    }
    // Checked before any base is fetched: a product past its contig would
    // otherwise cost a buffer of its whole claimed length.
    const Locus length = (*contigs)[static_cast<size_t>(contig->second)].length;
    if (a.pcrEnd > length) {
      // Positions are held from 0 with an exclusive end, so the start alone is raised by one for
      // display.
      fprintf(stderr, "%s: amplicon %s:%u-%u at line %d of %s lies past the end of the contig (length %u)\n",
              name.c_str(), a.contig.c_str(), a.pcrStart + 1, a.pcrEnd, a.line, amplicon_table.c_str(),
              static_cast<unsigned>(length));
      return false;
    }
  }
  // One counter set per amplicon, addressed by its serial.
  if (calc_stat) stats.amplicons.assign(table->size(), AmpliconStat());
  for (Amplicon& a : *table) {
    a.bases.assign(a.pcrEnd - a.pcrStart, 0);
    // A product 100-400 asks for 300 bases. An empty product skips the fetch and counts as having
    // its bases, as 0 equals 0.
    int got = a.bases.empty() ? 0 : reference->getSequence(a.contig.c_str(), a.pcrStart, a.pcrEnd, a.bases.data());
    a.hasBases = got == static_cast<int>(a.bases.size());
    // A failed fetch is reported but does not stop the set-up; the amplicon stays in the table
    // with hasBases false.
    if (!a.hasBases) {
      fprintf(stderr, "%s: failed to fetch reference %s:%u-%u\n", name.c_str(), a.contig.c_str(), a.pcrStart + 1,
              a.pcrEnd);
      a.bases.clear();
    }
  }
  ready = true;
  return true;
}

// The constructor gives the copy a scratch record of its own; the table, index and contig pointers
// it starts with are replaced by the shared ones.
TrimPrimer* TrimPrimer::clone() {
  auto* c = new TrimPrimer(name);
  c->is_clone = true;
  c->amplicon_table = amplicon_table;
  c->amplicon_tag = amplicon_tag;
  c->trim_base_qual = trim_base_qual;
  c->align_tol = align_tol;
  c->match_mode = match_mode;
  c->trim_mode = trim_mode;
  c->discard_unmatched = discard_unmatched;
  c->advanced_match = advanced_match;
  c->clip_mode = clip_mode;
  c->calc_stat = calc_stat;
  c->metrics = metrics;
  c->strategy = strategy;
  c->params = params;
  // Read-only parts are shared; the copy counts from zero and adds its
  // counts into this object when it ends.
  c->table = table;
  c->index = index;
  c->contigs = contigs;
  // Sized like the source's counters, so the destructor can add them up entry by entry.
  c->stats.amplicons.assign(stats.amplicons.size(), AmpliconStat());
  // A pointer into this object, which must stay in place until the copy is destroyed.
  c->parentStats = &stats;
  c->best = best;
  c->scratchMatch = scratchMatch;
  return c;
}

// Prints the totals on standard error, then, if a metrics file was named, writes them there with
// one line per amplicon and the cross-matched pairs.
void TrimPrimer::report() {
  int64_t total = 0, start = 0, end = 0, both = 0, cross = 0;
  for (const AmpliconStat& s : stats.amplicons) {
    total += s.total;
    start += s.match_start;
    end += s.match_end;
    both += s.match_both;
  }
  for (const auto& [pair, n] : stats.cross) cross += n;
  const std::pair<const char*, int64_t> totals[] = {
      {"total_matched", total}, {"match_start", start},         {"match_end", end},    {"match_both_ends", both},
      {"unmatched", stats.unmatched}, {"skipped", stats.skipped}, {"cross_matched", cross},
  };
  auto summary = [&](FILE* out) {
    fprintf(out, "Amplicon stat:\n");
    for (const auto& [label, n] : totals) fprintf(out, "%s : %" PRId64 "\n", label, n);
  };
  summary(stderr);
  if (metrics.empty()) return;
  // Written beside the file and renamed into place once complete.
  const std::string part = metrics + ".part" + std::to_string(getpid());
  FILE* f = fopen(part.c_str(), "w");
  if (!f) {
    fprintf(stderr, "Failed to open file %s: %s\n", metrics.c_str(), strerror(errno));
    exit(1);
  }
  summary(f);
  const char* rule = "-------------------------------------------------------------------\n";
  fputs(rule, f);
  fputs("id total_matches match_start match_end match_both chr pcr_start pcr_end insert_start insert_end\n", f);
  const std::vector<Amplicon>& list = *table;
  for (size_t i = 0; i < list.size(); ++i) {
    const Amplicon& a = list[i];
    AmpliconStat s = i < stats.amplicons.size() ? stats.amplicons[i] : AmpliconStat();
    // A start of 100 is printed as 101 while an end of 400 stays 400, which turns the stored
    // ranges into inclusive ones counted from 1.
    fprintf(f, "%d %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %s %u %u %u %u\n", a.serial, s.total,
            s.match_start, s.match_end, s.match_both, a.contig.c_str(), a.pcrStart + 1, a.pcrEnd, a.insertStart + 1,
            a.insertEnd);
  }
  fputs(rule, f);
  fputs("cross matched:\namp1 amp2 matches\n", f);
  for (const auto& [pair, n] : stats.cross) fprintf(f, "%d %d %" PRId64 "\n", pair.first, pair.second, n);
  // The stream's error state must be read before fclose, and errno saved before later calls change
  // it.
  bool failed = ferror(f) != 0;
  int err = errno;
  // fclose stands first in the condition so that the file is closed even when a write had failed.
  if (fclose(f) != 0 || failed) {
    if (!failed) err = errno;
    fprintf(stderr, "Failed to close file %s: %s\n", metrics.c_str(), strerror(err));
    remove(part.c_str());
    // Ends the whole process with a failure status, so a run whose metrics could not be written
    // does not look successful.
    exit(1);
  }
  if (rename(part.c_str(), metrics.c_str()) != 0) {
    fprintf(stderr, "Failed to close file %s: %s\n", metrics.c_str(), strerror(errno));
    remove(part.c_str());
    exit(1);
  }
}

// ---------------------------------------------------------------- transforms

TrimPrimerReadTransform::TrimPrimerReadTransform(const std::string& name)
    : ReadFilter(name), engine(new TrimPrimer(name)) {}

TrimPrimerReadTransform::~TrimPrimerReadTransform() { delete engine; }

void TrimPrimerReadTransform::printHelp(const char* name) {
  printReadFilterUsage(name, ",amplicon_table=STRING,trim_base_qual=INT,align_tol=INT");
}

bool TrimPrimerReadTransform::parseOptions(const char* options) { return engine->parseOptions(options); }

bool TrimPrimerReadTransform::setup(const ReadFileHeader*, FAHandle* reference, thread_coop*) {
  return engine->setup(reference);
}

ReadTransform* TrimPrimerReadTransform::clone(FAHandle*) const {
  auto* c = new TrimPrimerReadTransform(name);
  // The constructor has already made an engine of its own, which must go before the copied one
  // takes its place.
  delete c->engine;
  c->engine = engine->clone();
  return c;
}

Read* TrimPrimerReadTransform::apply(Read* read) { return engine->trimRead(read); }

// Takes ownership of the engine passed in and deletes it in the destructor; with null it creates a
// fresh one.
TrimPrimerRawReadTransform::TrimPrimerRawReadTransform(const std::string& name, TrimPrimer* engine)
    : RawReadFilter(name), engine(engine ? engine : new TrimPrimer(name)) {}

TrimPrimerRawReadTransform::~TrimPrimerRawReadTransform() { delete engine; }

bam1_t* TrimPrimerRawReadTransform::apply(bam1_t* record, int) { return engine->trimRecord(record); }

bool TrimPrimerRawReadTransform::parseOptions(const char* options) { return engine->parseOptions(options); }

bool TrimPrimerRawReadTransform::setup(const ReadFileHeader*, FAHandle* reference, thread_coop*) {
  return engine->setup(reference);
}

RawReadFilter* TrimPrimerRawReadTransform::clone(FAHandle*) {
  return new TrimPrimerRawReadTransform(name, engine->clone());
}

// ---------------------------------------------------------------- templates

bool trim_primer_fixmate_create(TrimPrimerFixmateHandle* handle, FAHandle* reference, const char* options) {
  *handle = new TrimPrimerRawReadTransform("TrimPrimerAndFixmate");
  // The handle is assigned before the options are parsed, so it already points to the object if
  // this or the set-up throws.
  if (!(*handle)->engine->parseOptions(options))
    throw RuntimeError(err_msg("Failed to create TrimPrimerAndFixmate\n"));
  if (!(*handle)->engine->setup(reference))
    throw RuntimeError(err_msg("Failed to initialize TrimPrimerAndFixmate\n"));
  return true;
}

TrimPrimerFixmateHandle trim_primer_fixmate_clone(TrimPrimerFixmateHandle* handle, FAHandle* reference) {
  // The cast holds because this class's clone creates exactly this type.
  return static_cast<TrimPrimerRawReadTransform*>((*handle)->clone(reference));
}

namespace {

// Refreshes an MC tag that is already there and does not add one to a record without it.
void setMateCigarTag(bam1_t* b, const bam1_t* mate) {
  uint8_t* mc = bam1_aux_find(b, "MC");
  if (!mc) return;
  // An unmapped mate has no alignment to describe, so the tag is removed.
  if (mate->core.flag & BAM_FUNMAP) {
    bam1_aux_remove(b, mc);
    return;
  }
  std::string text = cigarToString(mate->core.n_cigar, bam1_cigar(mate));
  if (*mc == 'Z' && text == bam1_aux_string(mc)) return;
  // The length includes the terminating zero that a Z value stores: "50M" is passed as 4 bytes.
  bam1_aux_replace(b, "MC", 'Z', static_cast<int>(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str()));
}

// Gives an unmapped read the position of its mapped mate, the SAM convention that keeps the two
// together in sorted output. Its mate fields get the same place.
void placeUnmapped(bam1_t* b, const bam1_t* mapped) {
  b->core.tid = mapped->core.tid;
  b->core.pos = mapped->core.pos;
  b->core.mtid = mapped->core.tid;
  b->core.mpos = mapped->core.pos;
  // The read is treated as one base long, so it lies in a bin of the finest level, each 16384
  // bases wide. Position 100000 gives 100000 >> 14 = 6 and bin 4687.
  b->core.bin = b->core.tid < 0 ? BAM_UNMAPPED_BIN : static_cast<uint16_t>(4681 + (b->core.pos >> 14));
  b->cached_end = b->core.pos + 1;
}

}  // namespace

// Trims every record of one template, then makes the mate fields agree with the new alignments.
// Returns how many records were kept, which is the number of zeros in drop.
int trim_primer_fixmate_apply(TrimPrimerFixmateHandle* handle, bam1_t** records, int n, int32_t* drop) {
  if (n < 1) return 0;
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    bool keep = (*handle)->apply(records[i], 0) != nullptr;
    // A dropped record is only marked and stays in the array, so the mate fields below are still
    // worked out from it.
    drop[i] = keep ? 0 : 1;
    kept += keep;
  }
  if (n < 2) return kept;
  bam1_t *r1 = nullptr, *r2 = nullptr;
  for (int i = 0; i < n; ++i) {
    const uint16_t f = records[i]->core.flag;
    // Mate fields describe the primary alignments, so secondary and supplementary records wait for
    // the last loop.
    if (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
    if (f & BAM_FREAD1)
      r1 = records[i];
    else if (f & BAM_FREAD2)
      r2 = records[i];
  }
  // Without both primary ends there is no pair to reconcile, and the mate fields stay as they are.
  if (!r1 || !r2) return kept;
  const bool u1 = r1->core.flag & BAM_FUNMAP, u2 = r2->core.flag & BAM_FUNMAP;
  // Trimming can move the start of the mapped read, so an unmapped mate placed at the old start
  // has to follow it.
  if (u1 != u2) {
    bam1_t* unmapped = u1 ? r1 : r2;
    bam1_t* mapped = u1 ? r2 : r1;
    if (unmapped->core.tid != mapped->core.tid || unmapped->core.pos != mapped->core.pos) {
      placeUnmapped(unmapped, mapped);
      mapped->core.mtid = mapped->core.tid;
      mapped->core.mpos = mapped->core.pos;
    }
  }
  // These copies must come after the placement above, or they would spread the former position of
  // the unmapped read.
  r2->core.mtid = r1->core.tid;
  r2->core.mpos = r1->core.pos;
  r1->core.mtid = r2->core.tid;
  r1->core.mpos = r2->core.pos;
  // Sets or clears the target bit, so a mate flag left from before the trimming does not survive.
  auto copyBit = [](bam1_t* to, uint16_t toBit, const bam1_t* from, uint16_t fromBit) {
    if (from->core.flag & fromBit)
      to->core.flag |= toBit;
    else
      to->core.flag &= static_cast<uint16_t>(~toBit);
  };
  copyBit(r2, BAM_FMUNMAP, r1, BAM_FUNMAP);
  copyBit(r1, BAM_FMUNMAP, r2, BAM_FUNMAP);
  copyBit(r2, BAM_FMREVERSE, r1, BAM_FREVERSE);
  copyBit(r1, BAM_FMREVERSE, r2, BAM_FREVERSE);
  r1->core.isize = bam1_insert_size(r1, r2);
  // The two ends carry the same size with opposite signs: 300 on the first read gives -300 on the
  // second.
  r2->core.isize = -r1->core.isize;
  setMateCigarTag(r1, r2);
  setMateCigarTag(r2, r1);
  for (int i = 0; i < n; ++i) {
    bam1_t* b = records[i];
    const uint16_t f = b->core.flag;
    if (!(f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))) continue;
    // The primary record of the same end already names the right mate, so its finished fields are
    // copied. This must run after the pair is settled; a record marked as neither end is left
    // alone.
    const bam1_t* from = (f & BAM_FREAD1) ? r1 : (f & BAM_FREAD2) ? r2 : nullptr;
    if (!from) continue;
    b->core.mtid = from->core.mtid;
    b->core.mpos = from->core.mpos;
    b->core.isize = from->core.isize;
  }
  return kept;
}
