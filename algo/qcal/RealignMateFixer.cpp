/*
 * Queues records by coordinate, joins the two primary records of a pair by name and writes the
 * finished ones. addRead drives this: it looks up the mate in forMateMatching, lets setMateInfo
 * compute the pair's new fields, queues the entry in bamOutputBuff and at intervals passes the
 * head to writeOut. New values wait in the entry and reach the BAM record only in writeOut. The
 * map's keys point into the records' own names, so an entry written while the map still holds it
 * is parked, not freed.
 */
#include "algo/qcal/RealignMateFixer.h"

#include <cstring>

#include "algo/algo/ContigEnd.h"
#include "algo/algo/Algo.h"
#include "algo/qcal/RealignRead.h"
#include "base/exception.h"
#include "readdata/BamWriter.h"

namespace {

// Compared as unsigned, a tid or position of -1 becomes 4294967295 and sorts behind the real ones.
int cmpU32(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }
int cmpI32(int32_t a, int32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// A reverse read's five-prime end is its last aligned base; clips are not counted. At position 100
// with 50M, a reverse read gives 149 and a forward read 100.
int32_t fivePrime(const bam1_t* b) {
  if ((b->core.flag & BAM_FREVERSE) && b->core.n_cigar > 0) return bam1_end_pos(b, bam1_cigar(b)) - 1;
  return b->core.pos;
}

void appendU8(bam1_t* b, const char tag[2], uint8_t v) { bam1_aux_append(b, tag, 'C', 1, &v); }

}  // namespace

// Position, mate position, insert size and bin are the entry's pending values, not the record's.
// An entry must therefore leave the queue before setMateInfo touches it, or the set's order
// breaks. The later keys only settle ties.
bool MateFixLess::operator()(const MateFixRead* a, const MateFixRead* b) const {
  const bam1_core_t& x = a->record->core;
  const bam1_core_t& y = b->record->core;
  int r = cmpU32(static_cast<uint32_t>(x.tid), static_cast<uint32_t>(y.tid));
  if (!r) r = cmpU32(a->pos, b->pos);
  if (!r) r = cmpI32(x.flag & BAM_FREVERSE, y.flag & BAM_FREVERSE);
  if (!r) r = strcmp(bam1_qname(a->record), bam1_qname(b->record));
  if (!r) r = cmpI32(x.flag, y.flag);
  if (!r) r = cmpI32(x.qual, y.qual);
  if (!r) r = cmpU32(static_cast<uint32_t>(x.mtid), static_cast<uint32_t>(y.mtid));
  if (!r) r = cmpI32(a->matePos, b->matePos);
  if (!r) r = cmpI32(a->insertSize, b->insertSize);
  if (!r) r = cmpI32(a->bin, b->bin);
  if (!r) {
    // Bytes of CIGAR, packed bases and qualities, which are adjacent in a BAM record: 1 operation
    // and 5 bases give 4 + 3 + 5 = 12. The shorter block sorts first.
    int64_t la = 4 * static_cast<int64_t>(x.n_cigar) + ((x.l_qseq + 1) >> 1) + x.l_qseq;
    int64_t lb = 4 * static_cast<int64_t>(y.n_cigar) + ((y.l_qseq + 1) >> 1) + y.l_qseq;
    if (la != lb) return la < lb;
    if (la > 0) r = memcmp(bam1_cigar(a->record), bam1_cigar(b->record), la);
  }
  return r < 0;
}

RealignMateFixer::RealignMateFixer(const AlgoContext* ctx, ReadWriter* w, int maxIns, int move, int records,
                                   const char* name)
    : context(ctx), maxInsertSize(maxIns), maxMove(move), maxRecords(records), writer(w), algoName(name) {}

RealignMateFixer::~RealignMateFixer() {
  reset(0);
  for (MateFixRead* e : pool) {
    bam1_free(e->record);
    delete e;
  }
}

MateFixRead* RealignMateFixer::newEntry(const Read* read) {
  MateFixRead* e;
  if (!pool.empty()) {
    e = pool.back();
    pool.pop_back();
  } else {
    e = new MateFixRead;
    e->record = bam1_init();
  }
  const_cast<Read*>(read)->toBam(e->record);
  const bam1_core_t& c = e->record->core;
  e->pos = static_cast<uint32_t>(c.pos);
  e->matePos = c.mpos;
  e->insertSize = c.isize;
  e->bin = c.bin;
  e->isModified = false;
  return e;
}

// Takes ownership of the record; a pooled entry still carries its old one, which is freed first.
MateFixRead* RealignMateFixer::newEntry(bam1_t* record, bool modified) {
  MateFixRead* e;
  if (!pool.empty()) {
    e = pool.back();
    pool.pop_back();
    bam1_free(e->record);
  } else {
    e = new MateFixRead;
  }
  e->record = record;
  const bam1_core_t& c = record->core;
  e->pos = static_cast<uint32_t>(c.pos);
  e->matePos = c.mpos;
  e->insertSize = c.isize;
  e->bin = c.bin;
  e->isModified = modified;
  return e;
}

// A pooled entry keeps its record for reuse. Mate fields and flags are cleared here because
// newEntry does not set most of them.
void RealignMateFixer::freeEntry(MateFixRead* e) {
  e->mateMapq = 0;
  e->mateInfoSet = e->noMateMapq = e->isModified = e->inQueue = e->parked = false;
  e->mateCigar.clear();
  if (pool.size() < 4096) {
    pool.push_back(e);
  } else {
    bam1_free(e->record);
    delete e;
  }
}

// Queued entries leave the map while their names are still readable, and only if the map names
// that very entry, since another record may share the name. What the map still holds afterwards is
// parked and freed from there.
int RealignMateFixer::reset(uint32_t startLoc) {
  for (MateFixRead* e : bamOutputBuff) {
    if (forMateMatching.count(bam1_qname(e->record))) {
      auto it = forMateMatching.find(bam1_qname(e->record));
      if (it->second == e) forMateMatching.erase(it);
    }
    freeEntry(e);
  }
  bamOutputBuff.clear();
  for (auto& [name, e] : forMateMatching)
    if (e->parked) freeEntry(e);
  forMateMatching.clear();
  lastFlushedLoc = -1;
  lastMateFixLoc = startLoc;
  addCount = 0;
  return -1;
}

// A read waits for its mate if it is paired, at least one of the two is mapped, a mapped mate lies
// on the same contig and the insert size is within the limit either way.
bool RealignMateFixer::movable(const bam1_t* b) const {
  if (maxInsertSize <= 0) return false;
  const uint16_t f = b->core.flag;
  if (!(f & BAM_FPAIRED)) return false;
  if ((f & BAM_FUNMAP) && (f & BAM_FMUNMAP)) return false;
  if (!(f & BAM_FMUNMAP) && b->core.mtid != b->core.tid) return false;
  return b->core.isize >= -maxInsertSize && b->core.isize <= maxInsertSize;
}

void RealignMateFixer::eraseMate(const char* name, const char* label) {
  auto it = forMateMatching.find(name);
  if (it == forMateMatching.end()) return;
  if (trace) fprintf(trace, "forMateMatching.erase (%s): %s\n", label, name);
  MateFixRead* e = it->second;
  forMateMatching.erase(it);
  if (e->parked) freeEntry(e);
}

// The set finds the entry by its current keys, so call this before changing them. Different
// entries can compare equal, hence the pointer test.
void RealignMateFixer::dequeue(MateFixRead* e) {
  auto range = bamOutputBuff.equal_range(e);
  for (auto it = range.first; it != range.second; ++it)
    if (*it == e) {
      bamOutputBuff.erase(it);
      e->inQueue = false;
      return;
    }
  // Not found through the order (should not happen): search linearly.
  for (auto it = bamOutputBuff.begin(); it != bamOutputBuff.end(); ++it)
    if (*it == e) {
      bamOutputBuff.erase(it);
      e->inQueue = false;
      return;
    }
}

void RealignMateFixer::printMateFixEntry(FILE* out, const MateFixRead* e, bool withTags) {
  bam1_t copy = *e->record;
  copy.core.pos = static_cast<int32_t>(e->pos);
  copy.core.mpos = e->matePos;
  copy.core.isize = e->insertSize;
  printBamRecord(out, &copy, withTags);
}

void RealignMateFixer::addRead(MateFixRead* entry, bool canFlush) {
  bam1_t* rec = entry->record;
  if (trace) {
    fprintf(trace, "addRead for read:");
    printBamRecord(trace, rec, false);
    fprintf(trace, "\n isModified:%c canFlush:%c\n", entry->isModified ? 't' : 'f', canFlush ? 't' : 'f');
  }
  // Output has already passed lastMateFixLoc (after reset, the given start), so an entry left of
  // it is freed and not written.
  if (entry->pos < lastMateFixLoc) {
    freeEntry(entry);
    return;
  }
  // A full queue is written out whole. writeOut may free the entry, so its position is read first.
  if (canFlush && static_cast<int>(bamOutputBuff.size()) >= maxRecords) {
    MateFixRead* lastOne = nullptr;
    for (MateFixRead* e : bamOutputBuff) {
      if (trace) {
        fprintf(trace, "flush read:");
        printMateFixEntry(trace, e, false);
        fputc('\n', trace);
      }
      e->inQueue = false;
      lastOne = e;
      int p = static_cast<int>(e->pos);
      writeOut(e);
      if (p != -1) lastFlushedLoc = p;
    }
    (void)lastOne;
    bamOutputBuff.clear();
    // After the flush unmodified entries are forgotten; a modified one stays in the map, parked,
    // so that a later mate can still take its new alignment.
    for (auto it = forMateMatching.begin(); it != forMateMatching.end();) {
      if (!it->second->isModified) {
        if (trace) fprintf(trace, "forMateMatching.erase (B): %s\n", it->first);
        MateFixRead* e = it->second;
        it = forMateMatching.erase(it);
        if (e->parked) freeEntry(e);
      } else {
        ++it;
      }
    }
  }
  const uint16_t flag = rec->core.flag;
  // Paired, and neither secondary (0x100) nor supplementary (0x800): only primary records are
  // matched.
  if (maxInsertSize > 0 && (flag & 0x901) == 1) {
    const char* name = bam1_qname(rec);
    auto it = forMateMatching.find(name);
    if (it != forMateMatching.end()) {
      MateFixRead* mate = it->second;
      if (trace) {
        fprintf(trace, "mate read:");
        printMateFixEntry(trace, mate, false);
        fprintf(trace, "\n isModified:%c\n", mate->isModified ? 't' : 'f');
      }
      const bool readUnmapped = flag & BAM_FUNMAP;
      const bool mateUnmapped = mate->record->core.flag & BAM_FUNMAP;
      if (readUnmapped && mateUnmapped) {
        if (trace) fprintf(trace, "doNotFixMates:t\n");
      } else if (readUnmapped) {
        if (!mate->inQueue) {
          if (trace) fprintf(trace, "doNotFixMates:t\n");
        } else {
          if (trace) fprintf(trace, "doNotFixMates:f\nreQueueMate:f\n");
          // setMateInfo changes sort keys, so the mate leaves the queue first and is inserted
          // again afterwards.
          dequeue(mate);
          setMateInfo(mate, entry);
          bamOutputBuff.insert(mate);
          mate->inQueue = true;
        }
      } else if (!mateUnmapped) {
        if (trace) fprintf(trace, "doNotFixMates:f\nreQueueMate:f\n");
        // A mate already written is not queued again, but its parked record still supplies the new
        // read's mate fields.
        const bool queued = mate->inQueue;
        if (queued) dequeue(mate);
        setMateInfo(mate, entry);
        if (queued) {
          bamOutputBuff.insert(mate);
          mate->inQueue = true;
        }
      } else {
        if (trace) fprintf(trace, "doNotFixMates:f\n");
        if (mate->inQueue) {
          dequeue(mate);
          if (trace) fprintf(trace, "reQueueMate:t\n");
          setMateInfo(mate, entry);
          if (trace) {
            fprintf(trace, "insert mate to bamOutputBuff:");
            printMateFixEntry(trace, mate, false);
            fputc('\n', trace);
          }
          bamOutputBuff.insert(mate);
          mate->inQueue = true;
        } else {
          if (trace) fprintf(trace, "reQueueMate:f\n");
          setMateInfo(mate, entry);
        }
      }
      // The pair is complete. This also frees a parked mate, so mate must not be used afterwards.
      eraseMate(name, "C");
    } else if (movable(rec)) {
      if (trace) fprintf(trace, "forMateMatching add (D): %s\n", name);
      // The key is the name inside the entry's record, which must live as long as this map entry.
      forMateMatching.emplace(name, entry);
    }
  }
  if (trace) {
    fprintf(trace, "insert read to bamOutputBuff:");
    printMateFixEntry(trace, entry, false);
    fputc('\n', trace);
  }
  bamOutputBuff.insert(entry);
  entry->inQueue = true;
  ++addCount;
  if (addCount % 1000 == 0) {
    const int64_t N = rec->core.pos;
    const int64_t M2 = 2 * static_cast<int64_t>(maxMove);
    // Emits from the front while the head lies more than 2 * maxMove before the new read. With
    // maxMove 200 and N 10000, a head at 9599 goes out and one at 9600 stops the loop, as does one
    // still waiting for a mate at 9600 or later. A stopped head holds back those behind it, which
    // keeps the order.
    while (!bamOutputBuff.empty()) {
      MateFixRead* s = *bamOutputBuff.begin();
      const bool stop = (movable(s->record) && s->matePos + M2 >= N) || static_cast<int64_t>(s->pos) + M2 >= N;
      if (stop) {
        if (trace) {
          fprintf(trace, "stop emit read:");
          printMateFixEntry(trace, s, false);
          fputc('\n', trace);
        }
        break;
      }
      // Leaving the queue and the map first lets writeOut free the entry at once instead of
      // parking it.
      bamOutputBuff.erase(bamOutputBuff.begin());
      s->inQueue = false;
      if (!(s->record->core.flag & BAM_FSECONDARY)) eraseMate(bam1_qname(s->record), "E");
      if (trace) {
        fprintf(trace, "emit read:");
        printMateFixEntry(trace, s, false);
        fputc('\n', trace);
      }
      lastMateFixLoc = s->pos;
      writeOut(s);
    }
  }
  if (trace) fprintf(trace, "Done add Read\n");
}

void RealignMateFixer::setMateInfo(MateFixRead* a, MateFixRead* b) {
  a->mateInfoSet = b->mateInfoSet = true;
  const bam1_t* ra = a->record;
  const bam1_t* rb = b->record;
  const bool aUn = ra->core.flag & BAM_FUNMAP;
  const bool bUn = rb->core.flag & BAM_FUNMAP;
  // An unmapped read is placed at its mapped mate's position, so the two sort close together. Its
  // bin covers one base if it has no CIGAR.
  auto place = [](MateFixRead* un, const bam1_t* mapped) {
    un->pos = static_cast<uint32_t>(mapped->core.pos);
    un->matePos = mapped->core.pos;
    const int32_t len = un->record->core.n_cigar > 0 ? cigar_ref_length(bam1_cigar(un->record), un->record->core.n_cigar)
                                                     : 1;
    un->bin = bam1_compute_bin(mapped->core.tid, mapped->core.pos, mapped->core.pos + (len > 0 ? len : 1));
    un->mateCigar = cigarToString(mapped->core.n_cigar, bam1_cigar(mapped));
    if (un->mateCigar == "*") un->mateCigar.clear();
    un->mateMapq = mapped->core.qual;
  };
  if (aUn && !bUn) {
    place(a, rb);
    // The unmapped mate now sits at this read's position, so that is the mate position too.
    b->matePos = rb->core.pos;
    b->noMateMapq = true;
  } else if (!aUn && bUn) {
    place(b, ra);
    a->matePos = ra->core.pos;
    a->noMateMapq = true;
  } else if (aUn && bUn) {
    a->noMateMapq = b->noMateMapq = true;
  } else {
    a->matePos = rb->core.pos;
    b->matePos = ra->core.pos;
    a->mateCigar = cigarToString(rb->core.n_cigar, bam1_cigar(rb));
    b->mateCigar = cigarToString(ra->core.n_cigar, bam1_cigar(ra));
    if (a->mateCigar == "*") a->mateCigar.clear();
    if (b->mateCigar == "*") b->mateCigar.clear();
    a->mateMapq = rb->core.qual;
    b->mateMapq = ra->core.qual;
  }
  if (!aUn && !bUn && ra->core.tid == rb->core.tid) {
    const int32_t pa = fivePrime(ra), pb = fivePrime(rb);
    // The extra 1 counts both end bases: five-prime ends at 100 and 249 give a 150 and b -150, and
    // swapped ends the opposite signs.
    const int32_t size = pb >= pa ? pb - pa + 1 : pb - pa - 1;
    a->insertSize = size;
    b->insertSize = -size;
  } else {
    a->insertSize = b->insertSize = 0;
  }
}

void RealignMateFixer::writeOut(MateFixRead* e) {
  bam1_t* rec = e->record;
  auto it = forMateMatching.find(bam1_qname(rec));
  // The map still names this entry, so its record must outlive the write; whoever removes it from
  // the map frees it.
  if (it != forMateMatching.end() && it->second == e) e->parked = true;
  const Shard& shard = context->shard;
  // The shard that ends the contig owns the records placed past its end.
  if (e->pos >= shard.start && (e->pos < shard.end || endsContig(*context, shard.end))) {
    if (trace) {
      fprintf(trace, "writeOut read:");
      printMateFixEntry(trace, e, false);
      fputc('\n', trace);
    }
    // Entries that never went through setMateInfo keep the mate fields and tags they came with.
    // Old MC and MQ are removed first so that neither appears twice.
    if (e->mateInfoSet) {
      rec->core.pos = static_cast<int32_t>(e->pos);
      rec->core.bin = e->bin;
      rec->core.mpos = e->matePos;
      rec->core.isize = e->insertSize;
      bam1_aux_remove(rec, bam1_aux_find(rec, "MC"));
      if (!e->mateCigar.empty())
        bam1_aux_append(rec, "MC", 'Z', static_cast<int>(e->mateCigar.size()) + 1,
                        reinterpret_cast<const uint8_t*>(e->mateCigar.c_str()));
      bam1_aux_remove(rec, bam1_aux_find(rec, "MQ"));
      if (!e->noMateMapq) appendU8(rec, "MQ", e->mateMapq);
    }
    bam1_remove_pg(rec);
    if (writer->write(rec) < 0)
      throw RuntimeError(err_msg("%s: Failed to write to %s: %s\n", algoName.c_str(), writer->outputPath.c_str(),
                                 writer->errorText()));
    ++written;
  }
  if (!e->parked) freeEntry(e);
}

void RealignMateFixer::flushAtShardEnd() {
  if (trace) fprintf(trace, "flush at shard end\n");
  // The queue is emptied before writing because writeOut may free its entries. Those parked here
  // stay until reset or the destructor.
  std::vector<MateFixRead*> all(bamOutputBuff.begin(), bamOutputBuff.end());
  bamOutputBuff.clear();
  for (MateFixRead* e : all) {
    if (trace) {
      fprintf(trace, "flush read:");
      printMateFixEntry(trace, e, false);
      fputc('\n', trace);
    }
    e->inQueue = false;
    writeOut(e);
  }
}
