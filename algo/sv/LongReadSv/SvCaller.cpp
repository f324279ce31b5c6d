// The calling stage of LongReadSV: candidate filters and model, grouping
// into clusters and shards, shard calling on the pool, the VCF with its
// index, the side files and the haplotype BAM.
#include "algo/sv/LongReadSv/SvCaller.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>

#include "algo/sv/LongReadSv/CandidateModel.h"
#include "algo/vcall/HapBamWriter.h"
#include "base/coop.h"
#include "base/exception.h"
#include "base/procguard.h"
#include "base/profiler.h"
#include "readdata/ReadCache.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/fahandle.h"
#include "readdata/headertext.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

namespace {

// Releases a record whose struct and data block both came from malloc.
void freeRecord(bam1_t* b) {
  free(b->data);
  free(b);
}

}  // namespace

// ---- haplotype BAM ----

SvHapBam::SvHapBam(const ReadFileHeader* header, const std::string& commandLine) {
  BamHeaderSpec spec;
  spec.header = header;
  addProgramLine(spec, "pelmorix-LongReadSV", commandLine, "");
  writer = std::make_unique<HapBamWriter>(header, spec, std::map<std::string, std::string>());
  writer->skipRepeatedRegions = false;
}

SvHapBam::~SvHapBam() {
  // Records are left here only if close() did not get as far as clearing the list, for example
  // because calling threw.
  for (bam1_t* b : held) freeRecord(b);
}

void SvHapBam::open(const std::string& path) { writer->open(path.c_str()); }

// Called from shard tasks running side by side, hence the lock. The list takes over the record,
// and memory use grows with the number of records since nothing is written before close().
void SvHapBam::add(bam1_t* record) {
  std::lock_guard<std::mutex> g(lock);
  held.push_back(record);
}

void SvHapBam::close() {
  std::lock_guard<std::mutex> g(lock);
  // The order of arrival depends on how the tasks were scheduled. The second, full comparison
  // separates records that tie on the first, so the file does not change from run to run.
  std::sort(held.begin(), held.end(), [](const bam1_t* a, const bam1_t* b) {
    const int c = compareBamRecord(a, b);
    if (c != 0) return c < 0;
    return bam1_compare_full(a, b, 4, nullptr, nullptr, false, 0) < 0;
  });
  // Handed over in full order one by one, each written at once: the
  // writer's heap never holds two records, so its ties cannot reorder them.
  for (bam1_t* b : held) {
    writer->addRecord(b);
    writer->flush(0x7fffffff);
  }
  // The records were handed to the writer one by one, so the list is emptied without freeing them;
  // otherwise the destructor would free them a second time.
  held.clear();
  writer->close();
}

// ---- the stage driver ----

void LongReadSV::callStage() {
  const Param& p = param;
  // Stage 2 starts from the candidate file, while stage -1 goes on with the candidates that
  // clusterStage() left in memory.
  if (p.stage == 2) {
    fputs("Loading candidate ... ", stderr);
    loadCandidates(candidate);
    fprintf(stderr, " %d candidates\n", static_cast<int>(candidates.size()));
  }
  fputs("Filtering candidates ... ", stderr);
  {
    std::deque<SVCandidate> kept;
    for (SVCandidate& c : candidates) {
      // The verdict is stored first because the trace line still reads the candidate, which the
      // push below may move away. Positions are 0-based inside and printed 1-based.
      const bool keep = svKeptForCalling(c, p);
      if (svTraceOn() && c.bnds[0].tid >= 0 && static_cast<size_t>(c.bnds[0].tid) < contigs.size())
        svTrace("candidate %s %u %u %d reads %d filter %d: %s\n", contigs[static_cast<size_t>(c.bnds[0].tid)].name,
                c.bnds[0].pos + 1, c.bnds[1].pos + 1, c.svlen, static_cast<int>(c.reads.size()), c.filter,
                keep ? "to calling" : "dropped by the candidate filter");
      if (keep) kept.push_back(std::move(c));
    }
    candidates.swap(kept);
  }
  fprintf(stderr, " %d candidates\n", static_cast<int>(candidates.size()));
  if (candidateModel && !model.empty()) {
    fputs("Apply model ... \n", stderr);
    // rows[i] belongs to candidates[i], and this pairing by index must hold until the loop below
    // has applied the predictions.
    std::deque<CandidateData> rows(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) makeCandidateData(candidates[i], rows[i]);
    candidateModel->predict(rows, false);
    std::deque<SVCandidate> kept;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (rows[i].predict == 0 && svTraceOn())
        svTrace("candidate %s %u %u %d: dropped by the model\n",
                contigs[static_cast<size_t>(candidates[i].bnds[0].tid)].name, candidates[i].bnds[0].pos + 1,
                candidates[i].bnds[1].pos + 1, candidates[i].svlen);
      // A prediction of 0 drops the candidate. The trace above has to come before this move.
      if (rows[i].predict != 0) kept.push_back(std::move(candidates[i]));
    }
    candidates.swap(kept);
    fprintf(stderr, " %d candidates\n", static_cast<int>(candidates.size()));
    if (!candidate.empty()) saveCandidates(candidate + ".apply");
  }
  std::unique_ptr<VCFCache> bnd;
  if (!bnd_vcf.empty()) bnd = std::make_unique<VCFCache>(bnd_vcf.c_str(), GenomeIndex::Param());
  std::unique_ptr<SvHapBam> hapBam;
  if (!bam_output.empty()) {
    hapBam = std::make_unique<SvHapBam>(ctx->reads->getHeader(), cmdLine);
    hapBam->open(bam_output);
  }
  std::unique_ptr<SvTextOut> caseOut;
  if (p.debug > 2) {
    try {
      // The case file is a debugging aid, so failing to open it only switches it off. The
      // candidate call file further down is treated differently and ends the run.
      caseOut = std::make_unique<SvTextOut>(name, output + ".case", ": can't open ");
    } catch (const std::exception&) {
      caseOut.reset();
    }
  }
  // The caller receives plain pointers to these locals and members and owns none of them, so they
  // have to live until callCandidates() has returned.
  SvCaller caller(name, &names, p, ctx->pool, ctx->reference, ctx->reads, bnd.get(), hapBam.get(), &header,
                  caseOut ? caseOut->fp() : nullptr, &contigs, &contigIndex, output);
  caller.samples = sampleNames();
  // Clusters will hold pointers to the elements of this list, so it must not grow or shrink once
  // callCandidates() has grouped it.
  for (const SVCandidate& c : candidates) caller.list.emplace_back(c);
  candidates.clear();
  // The ".call" file is opened before calling and finished before the VCF
  // is put in place: a failure of either leaves no VCF.
  std::unique_ptr<SvTextOut> call;
  if (p.stage == 2 || (p.stage == -1 && p.debug != 0 && !candidate.empty())) {
    try {
      call = std::make_unique<SvTextOut>(name, candidate + ".call", ": Failed to open candidate call file");
    } catch (const std::exception&) {
      throw RuntimeError(name + ": Failed to open candidate call file");
    }
  }
  // The callback runs after the records are saved and before the VCF is closed. It prints the list
  // given to the caller, including candidates that led to no record.
  caller.callCandidates([&] {
    if (!call) return;
    for (const SVCalledCandidate& c : caller.list) {
      c.print(call->fp(), contigs);
      fputs("\t0\n", call->fp());
    }
    call->finish();
  });
  if (caseOut) caseOut->finish();
  // By now the shard tasks have ended, so no record can be added while the list is sorted and
  // written.
  if (hapBam) hapBam->close();
}

std::vector<std::string> LongReadSV::sampleNames() const {
  std::vector<std::string> out;
  if (ctx->reads && ctx->reads->getHeader())
    for (const char* s : ctx->reads->getHeader()->samples) out.emplace_back(s);
  return out;
}

// The size of the change is the gap between svlen and the breakend distance d. With svlen 300 and
// d 10 it is 290, with svlen 200 and d 5000 it is 4800, and both pass the default minimum of 40. A
// distance of 150000 with svlen 0 is refused, as it reaches large_del_size. Candidates that fail
// svSameContigPair() are dropped whatever ignore_bnd says.
bool svKeptForCalling(const SVCandidate& c, const LongReadSVParam& p) {
  if (!svSameContigPair(c) || c.filter != 0) return false;
  const int32_t d = svDistance(c);
  int64_t len;
  if (c.svlen > d) {
    len = static_cast<int64_t>(c.svlen) - d;
  } else {
    if (d >= p.small_sv_size && d >= p.large_del_size) return false;
    len = static_cast<int64_t>(d) - c.svlen;
  }
  return len >= p.min_sv_size;
}

// ---- SvCaller ----

SvCaller::SvCaller(const std::string& an, const ReadNameBuffer* nb, const LongReadSVParam& p, thread_coop* tp,
                   FAHandle* r, ReadCache* rc, VCFCache* bc, SvHapBam* hb, VCFHeader* h, FILE* cf,
                   const std::vector<Contig>* cs, const std::map<std::string, int>* ci, const std::string& out)
    : algoName(an), names(nb), param(p), pool(tp), ref(r), reads(rc), bndCache(bc), hapBam(hb), header(h),
      caseFile(cf), contigs(cs), contigIndex(ci), output(out) {}

// Writes the header, groups the list into shards, calls these in parallel or in turn, then sorts
// and saves the results. The header has to be complete before writeHeader(), so new INFO or FORMAT
// fields belong above that call. If beforeClose throws, the writer is never closed here.
void SvCaller::callCandidates(const std::function<void()>& beforeClose) {
  VCFWriter writer("SvCaller");
  writer.open(output.c_str());
  writer.index->setContigs(*contigs);
  header->setContigs(*contigs, nullptr);
  header->addEntry("INFO", "SVTYPE", "Number", "1", "Type", "String", "Description", "\"Type of structural variant\"",
                   nullptr);
  header->addEntry("INFO", "SVLEN", "Number", "A", "Type", "Integer", "Description",
                   "\"Difference in length between REF and ALT alleles\"", nullptr);
  header->addEntry("INFO", "AF", "Number", "A", "Type", "Float", "Description", "\"Allele Frequency\"", nullptr);
  header->addEntry("INFO", "END", "Number", "1", "Type", "Integer", "Description", "\"End position on CHROM\"",
                   nullptr);
  if (param.debug) {
    // The debug fields get header lines too, so that readers accept them.
    header->addEntry("INFO", "CID", "Number", "1", "Type", "Integer", "Description", "\"Calling cluster id\"",
                     nullptr);
    header->addEntry("INFO", "RID", "Number", "1", "Type", "Integer", "Description",
                     "\"Rank of the call within its calling cluster\"", nullptr);
  }
  for (const std::string& s : samples) header->addSample(s.c_str());
  header->addStandardFormat("GT");
  header->addStandardFormat("AD");
  header->addEntry("FORMAT", "PID", "Number", "1", "Type", "String", "Description",
                   "\"Physical phasing ID information, where each unique ID within a given sample (but not across "
                   "samples) connects records within a phasing group\"",
                   nullptr);
  header->addEntry("FORMAT", "PGT", "Number", "1", "Type", "String", "Description",
                   "\"Physical phasing haplotype information, describing how the alternate alleles are phased in "
                   "relation to one another\"",
                   nullptr);
  writer.writeHeader(*header);
  fputs("Cluster candidates ...\n", stderr);
  std::deque<Shard> shards;
  groupCandidates(shards);
  fprintf(stderr, "Total %d candidates, %d Clusters shards\n", static_cast<int>(list.size()),
          static_cast<int>(shards.size()));
  if (param.debug) {
    for (size_t i = 0; i < shards.size(); ++i) {
      fprintf(stderr, "Candiates shard %d contains %d clusters :\n", static_cast<int>(i),
              static_cast<int>(shards[i].size()));
      for (size_t c = 0; c < shards[i].size(); ++c) {
        fprintf(stderr, "Candiates cluster %d-%d contains %d candidates :\n", static_cast<int>(i), static_cast<int>(c),
                static_cast<int>(shards[i][c].size()));
        for (const SVCalledCandidate* x : shards[i][c]) {
          x->print(stderr, *contigs);
          fputc('\n', stderr);
        }
      }
    }
  }
  fputs("Calling candidates ...\n", stderr);
  std::deque<SVCalledCandidate> called;
  // A pool with exactly one worker takes the serial path, which also honours the dbgshard
  // variable.
  const bool parallel = pool && pool->workers.size() != 1;
  if (parallel) {
    // Every task fills its own slot, which exists before the first task starts, so no lock is
    // needed. Joining the slots by index makes the result independent of which shard ends first.
    std::deque<std::deque<SVCalledCandidate>> outs(shards.size());
    std::vector<std::future<void>> futs;
    futs.reserve(shards.size());
    // The first failure in shard order is rethrown once all ended.
    for (size_t i = 0; i < shards.size(); ++i) {
      Shard* sh = &shards[i];
      std::deque<SVCalledCandidate>* o = &outs[i];
      const int idx = static_cast<int>(i);
      futs.push_back(pool->submit([this, idx, sh, o] { callShard(idx, *sh, *o); }));
    }
    // The tasks hold pointers into shards and outs, so all of them must have ended before either
    // goes out of scope.
    wait_each(pool, futs);
    for (auto& o : outs)
      for (SVCalledCandidate& c : o) called.push_back(std::move(c));
  } else {
    std::vector<bool> only;
    // With dbgshard=0,3 only shards 0 and 3 are called. Numbers out of range are ignored, text
    // that is no number reads as 0, and a variable that is set but empty selects no shard.
    const char* env = getenv("dbgshard");
    if (env) {
      only.assign(shards.size(), false);
      std::string t = env;
      for (char* f : splitInPlace(t.data(), ',')) {
        if (!*f) continue;
        const long v = strtol(f, nullptr, 10);
        if (v >= 0 && static_cast<size_t>(v) < only.size()) only[static_cast<size_t>(v)] = true;
      }
    }
    for (size_t i = 0; i < shards.size(); ++i) {
      if (env && !only[i]) continue;
      if (i > 0 && i % 100 == 0)
        fprintf(stderr, "Call candiate shard %d, called %d\n", static_cast<int>(i), static_cast<int>(called.size()));
      std::deque<SVCalledCandidate> o;
      callShard(static_cast<int>(i), shards[i], o);
      for (SVCalledCandidate& c : o) called.push_back(std::move(c));
    }
  }
  // Equal candidates keep their shard and cluster order, so the serial and the parallel path write
  // the same file. saveRecord() relies on this sort to meet each contig in one run.
  std::stable_sort(called.begin(), called.end(), candidateLess);
  {
    static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("SvCaller_save");
    ResourceProfiler::Timer t(ctr);
    for (const SVCalledCandidate& c : called) saveRecord(writer, c);
  }
  // saveRecord() closes a contig's index only when the next contig begins, so the last one has to
  // be closed here.
  finishIndexContig(writer);
  if (beforeClose) beforeClose();
  writer.close();
}

void SvCaller::callShard(int shard, Shard& clusters, std::deque<SVCalledCandidate>& out) {
  // The engine belongs to this call alone, so shards on different threads do not share file
  // handles or caches.
  std::unique_ptr<Engine> eng(new Engine(this));
  out.clear();
  const int dbg = param.debug;
  const auto t0 = std::chrono::steady_clock::now();
  if (dbg)
    fprintf(stderr, "Call sv cluster shard %d (%d) begin, peakmem=%d:\n", shard, static_cast<int>(clusters.size()),
            svPeakMiB());
  std::deque<SVCalledCandidate> res;
  for (size_t k = 0; k < clusters.size(); ++k) {
    // Cluster 12 of shard 3 gets id 30012. Ids stay distinct as long as a shard has fewer than
    // 10000 clusters.
    const int id = shard * 10000 + static_cast<int>(k);
    Cluster& cl = clusters[k];
    try {
      if (clusterHook) clusterHook(shard, static_cast<int>(k));
      if (dbg) {
        fprintf(stderr, "Call sv cluster %d (%d) begin, peakmem=%d:\n", id, static_cast<int>(cl.size()), svPeakMiB());
        if (dbg > 1)
          for (const SVCalledCandidate* c : cl) {
            c->print(stderr, *contigs);
            fputc('\n', stderr);
          }
      }
      std::vector<SVCalledCandidate*> regular, bnd;
      for (SVCalledCandidate* c : cl) {
        // Close pairs can be called together as one region, far or cross-contig junctions cannot.
        // With max_sv_size 20000 a distance of 50000 and svlen 0 goes to bnd, while an insertion
        // with svlen 30000 and distance 10 stays regular.
        if (!c->junction || (svSameContigPair(*c) && svDistance(*c) < std::max(param.max_sv_size, c->svlen)))
          regular.push_back(c);
        else
          bnd.push_back(c);
      }
      std::deque<SVCalledCandidate> all;
      int count = 0;
      // Stamps the results with the cluster id and their rank, moves them to the cluster's list
      // and empties the buffer for the next call.
      auto take = [&](std::deque<SVCalledCandidate>& r, int rid) {
        for (SVCalledCandidate& x : r) {
          x.cid = id;
          x.rid = rid;
          all.push_back(std::move(x));
        }
        r.clear();
      };
      if (regular.size() == 1) {
        eng->callSingleCanidate(*regular[0], res);
        take(res, 0);
        count = 1;
      } else if (regular.size() > 1) {
        const SVCalledCandidate& f = *regular[0];
        // The region spans both breakend windows of all regular candidates. Using the first one's
        // contig is enough because groupCandidates() joins only candidates of one contig.
        uint32_t s = f.bnds[0].pos, e = f.bnds[0].pos;
        for (const SVCalledCandidate* c : regular) {
          s = std::min({s, c->bnd_lo[0], c->bnd_lo[1]});
          e = std::max({e, c->bnd_hi[0], c->bnd_hi[1]});
        }
        // Result 0 accepts the joint call as one group of rank 0, and 1 discards it and leaves the
        // regular candidates uncalled. Any other value falls back to calling them one by one, each
        // with its own rank.
        const int r = eng->callRegionBases(f.bnds[0].tid, s, e, res);
        if (r == 0) {
          take(res, 0);
          count = 1;
        } else if (r == 1) {
          res.clear();
          count = 0;
        } else {
          for (size_t i = 0; i < regular.size(); ++i) {
            eng->callSingleCanidate(*regular[i], res);
            take(res, static_cast<int>(i));
          }
          count = static_cast<int>(regular.size());
        }
      }
      // Ranks continue after the regular calls: three single calls used 0 to 2, so the first
      // junction here gets 3, whereas after an accepted joint call it gets 1.
      for (SVCalledCandidate* c : bnd) {
        eng->callSingleCanidate(*c, res);
        take(res, count);
        ++count;
      }
      // Reads are released after each cluster so that memory does not build up over the shard. If
      // a call throws, the engine's destructor does it instead.
      eng->freeMainReads();
      if (dbg) fprintf(stderr, "Call sv cluster %d (%d) end, peakmem=%d:\n", id, static_cast<int>(cl.size()), svPeakMiB());
      for (SVCalledCandidate& x : all) out.push_back(std::move(x));
    } catch (const std::exception& ex) {
      fprintf(stderr, "Failed to call cluster shard %d cluster %d\n", shard, static_cast<int>(k));
      // Adds the shard and cluster to the message and ends the shard. On the parallel path the
      // exception travels through the task's future.
      throw RuntimeError(algoName + ": Failed to call cluster shard " + std::to_string(shard) + " cluster " +
                         std::to_string(k) + ": " + ex.what());
    }
  }
  if (dbg) {
    const double secs = static_cast<double>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count());
    fprintf(stderr, "Call sv cluster shard %d (%d) end, runtime:%.3fs peakmem=%d\n", shard,
            static_cast<int>(clusters.size()), secs, svPeakMiB());
  }
}

bool svTraceOn() {
  // The variable is read once, at the first call, so later changes have no effect. Unset, empty
  // and 0 all mean off.
  static const bool on = [] {
    const char* v = getenv("LONGREADSV_TRACE");
    return v && *v && strcmp(v, "0") != 0;
  }();
  return on;
}

void svTrace(const char* fmt, ...) {
  // One write per line, so that the lines of calling tasks do not mix.
  char buf[512];
  memcpy(buf, "trace ", 6);
  va_list ap;
  va_start(ap, fmt);
  // The prefix takes 6 bytes, which leaves room for 505 characters and the closing zero; longer
  // messages are cut.
  const int n = vsnprintf(buf + 6, sizeof buf - 6, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  fputs(buf, stderr);
}

void SvCaller::finishIndexContig(VCFWriter& w) {
  // A negative value means that no contig is open, either because no record has been written yet
  // or because the last one was already closed.
  if (indexContig < 0) return;
  VCFWriter::Result r;
  w.endContig(&r);
  if (r.ci) {
    w.index->addContigIndex(r.ci);
    // The index has taken the contig's part over, so the result must no longer refer to it.
    r.ci = nullptr;
  }
  indexContig = -1;
}

void SvCaller::saveRecord(VCFWriter& w, const SVCalledCandidate& c) {
  // Candidates without a junction never reach the VCF. The rest pass a size test and a read
  // support test, then get a genotype and are written as one line.
  if (!c.junction) return;
  if (param.debug > 1) {
    fputs("Save record : ", stderr);
    c.print(stderr, *contigs);
    fputc('\n', stderr);
  }
  int type = SIG_BND;
  bool typeSet = false;
  int64_t h = 0;
  if (svSameContigPair(c) && !c.alts.empty()) {
    const int64_t I = svDistance(c);
    for (const std::string& a : c.alts) {
      const int64_t L = static_cast<int64_t>(a.size());
      if (I < param.small_sv_size) {
        if (L > I && L - I > h) {
          h = L - I;
          type = SIG_INS;
          typeSet = true;
        } else if (L <= I && I - L > h) {
          h = I - L;
          type = SIG_DEL;
          typeSet = true;
        }
      } else if (I < param.large_del_size) {
        if (L > I && L - I > h) {
          h = L - I;
          type = SIG_INS;
          typeSet = true;
        } else if (L <= I) {
          h = I - L;
          // Type 6 is the second DEL entry of kTypeNames, so the record still reads SVTYPE=DEL and
          // is written with its full sequence.
          type = 6;
          typeSet = true;
        }
      } else if (L > I && L - I > h) {
        h = L - I;
        type = SIG_INS;
        typeSet = true;
      }
    }
    // Applied only if an allele set the type: a plain breakend keeps h at 0 and would otherwise be
    // dropped for its size.
    if (typeSet && h < param.min_sv_size) {
      if (svTraceOn())
        svTrace("site %s %u: not written, change %lld below min_sv_size\n", (*contigs)[static_cast<size_t>(c.bnds[0].tid)].name,
                c.bnds[0].pos + 1, static_cast<long long>(h));
      return;
    }
  }
  // Entry 0 counts the REF reads and the following ones count the ALT alleles, so at least two are
  // needed.
  if (c.allele_counts.size() < 2) return;
  int64_t n = 0;
  for (int32_t v : c.allele_counts) n += v;
  const int64_t total = n;
  // Avoids dividing by zero, while total keeps the true depth for the min_dp test.
  if (n == 0) n = 1;
  std::vector<double> frac(c.allele_counts.size());
  for (size_t i = 0; i < frac.size(); ++i) frac[i] = static_cast<double>(c.allele_counts[i]) / static_cast<double>(n);
  double maxAlt = 0;
  for (size_t i = 1; i < frac.size(); ++i) maxAlt = std::max(maxAlt, frac[i]);
  if (maxAlt < param.min_af || total < param.min_dp) {
    if (svTraceOn())
      svTrace("site %s %u: not written, ALT fraction %.3f (min_af) of %lld reads (min_dp)\n",
              (*contigs)[static_cast<size_t>(c.bnds[0].tid)].name, c.bnds[0].pos + 1, maxAlt,
              static_cast<long long>(total));
    return;
  }
  std::vector<std::pair<int, double>> pass;
  // Alleles below min_af do not enter the genotype. Counts 10, 9 and 1 give fractions 0.5, 0.45
  // and 0.05 and so 0/1 by default; counts 1 and 19 leave only the ALT and give 1/1.
  for (size_t i = 0; i < frac.size(); ++i)
    if (frac[i] >= param.min_af) pass.emplace_back(static_cast<int>(i), frac[i]);
  int g1 = 0, g2 = 0;
  if (pass.size() == 1) {
    g1 = g2 = pass[0].first;
  } else if (pass.size() >= 2) {
    // The two highest fractions (ties to the lower index), ascending.
    std::stable_sort(pass.begin(), pass.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    g1 = std::min(pass[0].first, pass[1].first);
    g2 = std::max(pass[0].first, pass[1].first);
  }
  const SvBreakend& b0 = c.bnds[0];
  const SvBreakend& b1 = c.bnds[1];
  if (b0.tid != indexContig) {
    // The index of the previous contig has to be closed before the next one is begun.
    finishIndexContig(w);
    w.beginContig((*contigs)[static_cast<size_t>(b0.tid)].name);
    indexContig = b0.tid;
  }
  // Writing REF in full needs a span, so an insertion whose breakends do not lie in ascending
  // order takes the breakend form instead.
  const bool seqForm = type == SIG_DEL || type == 6 || (type == SIG_INS && b0.pos < b1.pos);
  const char* cname = (*contigs)[static_cast<size_t>(b0.tid)].name;
  std::string refs, altText, svlens, afs;
  uint32_t end;
  char buf[64];
  auto joinInt = [&](std::string& s, int64_t v) {
    if (!s.empty()) s += ',';
    snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
    s += buf;
  };
  if (seqForm) {
    if (b1.pos <= b0.pos) throw RuntimeError(algoName + ": assertion failed: bnds[1].pos > bnds[0].pos");
    refs.assign(b1.pos - b0.pos, 'N');
    const int got = ref->getSequence(cname, b0.pos, b1.pos, refs.data());
    // Fewer bases may come back than asked for. REF is cut to what was read, and SVLEN and END
    // follow from that length.
    if (got >= 0) refs.resize(static_cast<size_t>(got));
    for (const std::string& a : c.alts) {
      if (a.empty()) throw RuntimeError(algoName + ": assertion failed: !sv.consensuses[ic].empty()");
      if (!altText.empty()) altText += ',';
      altText += a;
      joinInt(svlens, static_cast<int64_t>(a.size()) - static_cast<int64_t>(refs.size()));
    }
    // For position 999 and 500 REF bases POS is 1000 and END is 1499, the last REF base counted
    // from 1.
    end = b0.pos + static_cast<uint32_t>(refs.size());
  } else {
    // REF is the base at POS for both orientations.
    refs = "N";
    ref->getSequence(cname, b0.pos, b0.pos + 1, refs.data());
    const char* br = b1.strand ? "]" : "[";
    snprintf(buf, sizeof buf, "%u", b1.pos + 1);
    const std::string pp = std::string(br) + (*contigs)[static_cast<size_t>(b1.tid)].name + ":" + buf + br;
    for (const std::string& a : c.alts) {
      if (!altText.empty()) altText += ',';
      // VCF breakend notation: the strand of the mate picks the bracket, the strand of this end
      // picks the side. With REF A, ALT GT, strand set here and clear at the mate on chr2 at 499,
      // the text is AGT[chr2:500[.
      altText += b0.strand ? refs + a + pp : pp + a + refs;
      joinInt(svlens, static_cast<int64_t>(a.size()) - 1);
    }
    if (c.alts.empty()) altText = ".";
    end = b0.pos + 1;
  }
  for (size_t i = 1; i < frac.size(); ++i) {
    if (!afs.empty()) afs += ',';
    snprintf(buf, sizeof buf, "%.3f", frac[i]);
    afs += buf;
  }
  // Indexed by type, so the order has to match the SIG_ values.
  static const char* const kTypeNames[] = {"INS", "DEL", "INV", "BND", "DUP", "LINK", "DEL"};
  // Turns the haplotype list of an allele into side 0 or 1, or -1 if it has none. Of three
  // haplotypes number 0 is left out and 1 and 2 become 0 and 1, so the list {0, 2} gives 1.
  auto phase = [&](int g) {
    const auto& l = c.allele_haps[static_cast<size_t>(g)];
    if (c.num_haps == 2) return l.empty() ? -1 : l.back();
    if (c.num_haps == 3) {
      int v = -1;
      for (int32_t x : l)
        if (x >= 1) v = x - 1;
      return v;
    }
    return -1;
  };
  int p1 = -1, p2 = -1;
  // The haplotype lists may be missing or shorter than the counts, in which case the record stays
  // unphased.
  if (static_cast<size_t>(std::max(g1, g2)) < c.allele_haps.size()) {
    p1 = phase(g1);
    p2 = phase(g2);
  }
  const bool phased = p1 >= 0 && p2 >= 0;
  // Opened after the early returns and the checks that throw, so a rejected candidate starts no
  // record.
  VCFWriter::RecordGuard g(&w, b0.pos, seqForm ? b1.pos : b0.pos + 1);
  std::string ad;
  for (size_t i = 0; i < c.allele_counts.size(); ++i) joinInt(ad, c.allele_counts[i]);
  std::string line;
  line.reserve(refs.size() + altText.size() + 256);
  line += cname;
  snprintf(buf, sizeof buf, "\t%u\t.\t", b0.pos + 1);
  line += buf;
  line += refs;
  line += '\t';
  line += altText;
  line += "\t60\t.\tSVTYPE=";
  line += kTypeNames[type];
  line += ";SVLEN=" + svlens + ";AF=" + afs;
  snprintf(buf, sizeof buf, ";END=%u", end);
  line += buf;
  if (param.debug) {
    snprintf(buf, sizeof buf, ";CID=%u;RID=%u", static_cast<unsigned>(c.cid), static_cast<unsigned>(c.rid));
    line += buf;
  }
  line += phased ? "\tGT:AD:PID:PGT\t" : "\tGT:AD\t";
  snprintf(buf, sizeof buf, "%d/%d:", g1, g2);
  line += buf;
  line += ad;
  if (phased) {
    line += ':' + c.name;
    // PGT puts the allele of side 0 first. For genotype 0/1 it reads 0|1 if the REF allele is on
    // side 0 and 1|0 otherwise, while GT itself stays in ascending order.
    snprintf(buf, sizeof buf, ":%d|%d", p1 != 0 ? g2 : g1, p1 != 0 ? g1 : g2);
    line += buf;
  }
  line += '\n';
  // Passed through a %s format so that a percent sign in a name is not taken as a conversion.
  g.printf("%s", line.c_str());
}

// ---- grouping ----

void SvCaller::candidateBounds(const SVCandidate& c, uint32_t& lo, uint32_t& hi) const {
  // Starts with the window of the first breakend alone. It is widened to both ends only if they
  // are less than 100000 apart or svlen exceeds the distance, so that a very long deletion does
  // not claim everything it spans.
  lo = c.bnd_lo[0];
  hi = c.bnd_hi[0];
  if (svSameContigPair(c)) {
    const int32_t d = svDistance(c);
    if (d < c.svlen || d < 100000) {
      lo = std::min(c.bnd_lo[0], c.bnd_lo[1]);
      hi = std::max(c.bnd_hi[0], c.bnd_hi[1]);
    }
  }
}

// Cuts the range from s up to but excluding e until each part is below both limits or holds one
// candidate, and adds the cut positions to cuts. It cuts where G is smallest, the first one on
// ties: G of 400, -50 and 300 gives cut 2, hence two parts of two. Both parts are never empty, so
// the recursion ends.
void split(int maxSpan, int maxSize, const std::vector<int>& H, const std::vector<int>& L, const std::vector<int>& G,
           int s, int e, std::vector<int>& cuts) {
  if (s >= e) throw RuntimeError("LongReadSV: internal error: empty split range");
  if (e - s == 1) return;
  if (H[static_cast<size_t>(e - 1)] - L[static_cast<size_t>(s)] < maxSpan && e - s < maxSize) return;
  int best = s;
  for (int k = s; k <= e - 2; ++k)
    if (G[static_cast<size_t>(k)] < G[static_cast<size_t>(best)]) best = k;
  const int cut = best + 1;
  cuts.push_back(cut);
  split(maxSpan, maxSize, H, L, G, s, cut, cuts);
  split(maxSpan, maxSize, H, L, G, cut, e, cuts);
}

void SvCaller::splitCluster(const Cluster& cl, std::deque<Cluster>& out) const {
  const int n = static_cast<int>(cl.size());
  const uint32_t slack = static_cast<uint32_t>(param.calling_cluster_slack);
  std::vector<int> H(cl.size()), L(cl.size()), G(cl.size() > 1 ? cl.size() - 1 : 0);
  for (size_t i = 0; i < cl.size(); ++i) {
    uint32_t lo, hi;
    candidateBounds(*cl[i], lo, hi);
    H[i] = static_cast<int>(hi + slack);
    // The lower bound stops at 0 because the unsigned subtraction would wrap around.
    L[i] = lo <= slack ? 0 : static_cast<int>(lo - slack);
  }
  // H becomes the furthest reach of candidates up to i and L the lowest start from i on. G[k] is
  // then the overlap of the two sides of a cut after k, and a negative value means a gap: 5500
  // against 6100 gives -600.
  for (size_t i = 1; i < H.size(); ++i) H[i] = std::max(H[i], H[i - 1]);
  for (size_t i = L.size(); i-- > 1;) L[i - 1] = std::min(L[i - 1], L[i]);
  for (size_t k = 0; k + 1 < cl.size(); ++k) G[k] = H[k] - L[k + 1];
  std::vector<int> cuts{0, n};
  split(param.calling_cluster_max_span, param.calling_cluster_max_size, H, L, G, 0, n, cuts);
  // The recursion adds cuts out of order. Once sorted, with 0 and n as the outer ends, each
  // neighbouring pair bounds one new cluster.
  std::sort(cuts.begin(), cuts.end());
  for (size_t t = 1; t < cuts.size(); ++t)
    out.emplace_back(cl.begin() + cuts[t - 1], cl.begin() + cuts[t]);
}

// Walks the list in its given order and joins neighbours into a running cluster, then packs
// clusters into shards. It compares each candidate only with the running cluster, so the list
// should arrive ordered by contig and position.
void SvCaller::groupCandidates(std::deque<Shard>& out) {
  std::deque<Cluster> clusters;
  Cluster cur;
  int32_t curTid = -1;
  uint32_t curLo = 0, curHi = 0;
  const uint32_t slack = static_cast<uint32_t>(param.calling_cluster_slack);
  auto close = [&] {
    if (cur.empty()) return;
    if (cur.size() > static_cast<size_t>(param.calling_cluster_max_size) ||
        curHi - curLo > static_cast<uint32_t>(param.calling_cluster_max_span))
      splitCluster(cur, clusters);
    else
      clusters.push_back(cur);
    cur.clear();
  };
  for (SVCalledCandidate& c : list) {
    const bool pair = svSameContigPair(c);
    const int32_t d = svDistance(c);
    uint32_t lo, hi;
    candidateBounds(c, lo, hi);
    if (pair && (d < c.svlen || d < param.small_sv_size)) {
      if (cur.empty()) {
        cur.push_back(&c);
        curTid = c.bnds[0].tid;
        curLo = lo;
        curHi = hi;
      } else if (c.bnds[0].tid == curTid && lo < curHi + slack && curLo < hi + slack) {
        cur.push_back(&c);
        curLo = std::min(curLo, lo);
        curHi = std::max(curHi, hi);
      } else {
        close();
        cur.push_back(&c);
        curTid = c.bnds[0].tid;
        curLo = lo;
        curHi = hi;
      }
    } else if (pair && d < param.large_del_size) {
      // A deletion of this middle size stands alone, so the running cluster is ended first.
      if (!cur.empty()) clusters.push_back(cur);
      cur.clear();
      clusters.push_back(Cluster{&c});
    } else if (!param.ignore_bnd) {
      // Reached only with ignore_bnd turned off; by default the remaining far or cross-contig
      // candidates are left out of calling.
      clusters.push_back(Cluster{&c});
    }
  }
  close();
  Shard sh;
  int32_t shTid = -1;
  uint32_t shPos = 0;
  // A shard takes clusters while their first candidate lies on the same contig and at most
  // group_shard_size past the shard's first position: from 1000000 up to 1100000 by default. A
  // cluster is never divided between shards.
  for (Cluster& cl : clusters) {
    const SVCalledCandidate& f = *cl.front();
    if (sh.empty()) {
      shTid = f.bnds[0].tid;
      shPos = f.bnds[0].pos;
    } else if (!(f.bnds[0].tid == shTid && f.bnds[0].pos <= shPos + static_cast<uint32_t>(param.group_shard_size))) {
      out.push_back(std::move(sh));
      sh.clear();
      shTid = f.bnds[0].tid;
      shPos = f.bnds[0].pos;
    }
    sh.push_back(std::move(cl));
  }
  if (!sh.empty()) out.push_back(std::move(sh));
}

// ---- engine ----

SvCaller::Engine::Engine(SvCaller* c) : caller(c), param(c->param) {
  // Each engine copies the reference handle and clones the read caches, because shards may run at
  // the same time. The clones use the new handle, so it has to be created first.
  ref = std::make_unique<FAHandle>(*c->ref);
  cache.reset(c->reads->clone(ref.get()));
  mainCache.reset(c->reads->clone(ref.get()));
  if (c->bndCache) bndCache = std::make_unique<VCFCache>(*c->bndCache);
}

// Covers the case where a failed call left the cluster's reads behind.
SvCaller::Engine::~Engine() { freeMainReads(); }
