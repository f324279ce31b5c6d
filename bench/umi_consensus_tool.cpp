// Throughput of the UMI pair consensus on simulated families: families of
// mean size 4 of 2 x 150 pairs (fragments of 200 to 400 bases, so some
// mates overlap), 5% of them with a deletion that the second mates
// soft-clip. Every family goes through the mate indel projection and, where
// its mates disagree, the read-pair overlap consensus (unless the
// environment sets skip_overlap_consensus), then callPairConsensus.
//
//   umi_consensus_tool PREFIX FAMILIES THREADS [SEED]
//
// Writes PREFIX.fa and PREFIX.bam (the simulated reads, coordinate-sorted)
// for the rewrite beside it, then prints one line: reads, threads, seconds
// and reads per second of the consensus, and a digest of its records.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/umi/UmiCaller.h"
#include "algo/umi/UmiOverlapConsensus.h"
#include "algo/umi/UmiPairProjection.h"
#include "readdata/BamWriter.h"
#include "readdata/bam.h"
#include "readdata/read.h"
#include "readdata/samhandle.h"

namespace {

using Clock = std::chrono::steady_clock;

// The raw pointers in pairs point into owned, so a family must outlive every use of its pairs. The
// worker threads only read families and change copies of the pair list.
struct Family {
  std::vector<std::unique_ptr<BAMRead>> owned;
  std::vector<UMI_MODEL::ReadPair> pairs;
  bool disagree = false;
};

// Builds one mapped read on the single contig from a CIGAR string and forward-strand bases. The
// temporary record is freed here, while the returned BAMRead belongs to the caller.
BAMRead* makeRead(const std::string& name, int flag, int pos, const std::string& cigar, const std::string& bases,
                  const std::vector<uint8_t>& quals, int mpos) {
  std::vector<uint32_t> c;
  uint32_t num = 0;
  int64_t ref = 0;
  for (char ch : cigar) {
    if (ch >= '0' && ch <= '9') {
      num = num * 10 + static_cast<uint32_t>(ch - '0');
      continue;
    }
    // The index of a letter in this string is its BAM operation code, so 10S140M becomes the codes
    // 4 and 0. The CIGAR may hold only digits and these letters.
    const char* ops = "MIDNSHP=XB";
    const uint32_t op = static_cast<uint32_t>(strchr(ops, ch) - ops);
    c.push_back(bam_cigar_gen(num, op));
    // Bit 2 marks operations that consume reference bases: 110M3D40M spans 153 bases, 10S140M only
    // 140. The end coordinate below depends on this span, not on the read length.
    if (bam_cigar_type(op) & 2) ref += num;
    num = 0;
  }
  bam1_t* b = bam1_init();
  // A raw tag: name RG, type Z, value g and its terminating zero. The value has to match the read
  // group ID in the header written by main.
  static const uint8_t kReadGroup[] = {'R', 'G', 'Z', 'g', 0};
  bam1_setup(b, name.c_str(), static_cast<int>(name.size()), static_cast<uint16_t>(flag), 0, pos,
             static_cast<int32_t>(pos + ref), 60, static_cast<int>(c.size()), c.data(), 0, mpos, 0,
             static_cast<int32_t>(bases.size()), bases.c_str(), quals.data(), sizeof kReadGroup, kReadGroup);
  auto* r = new BAMRead(b, nullptr, 0);
  bam1_free(b);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PREFIX FAMILIES THREADS [SEED]\n", argv[0]);
    return 1;
  }
  const std::string prefix = argv[1];
  const int families = atoi(argv[2]);
  const int threads = std::max(1, atoi(argv[3]));
  // One generator feeds the whole simulation, so adding, dropping or reordering a single draw
  // changes everything simulated after it, and with it the digest for a given seed.
  std::mt19937_64 rng(argc > 4 ? strtoull(argv[4], nullptr, 10) : 1);
  const int refLen = 2000000;
  std::string ref;
  for (int i = 0; i < refLen; ++i) ref += "ACGT"[rng() % 4];
  auto flip = [&](char c) {
    char o;
    do o = "ACGT"[rng() % 4];
    while (o == c);
    return o;
  };
  std::vector<std::unique_ptr<Family>> fams;
  size_t reads = 0;
  for (int k = 0; k < families; ++k) {
    auto f = std::make_unique<Family>();
    const int size = 1 + static_cast<int>(rng() % 7);
    const int frag = 200 + static_cast<int>(rng() % 201);
    const int pos = 1000 + static_cast<int>(rng() % (refLen - 3000));
    // Only fragments under 300 bases have overlapping mates, and one in twenty of those gets the
    // deletion. For longer fragments the second draw is not made at all.
    f->disagree = frag < 300 && rng() % 20 == 0;
    const int delAt = pos + frag - 150 + 10;  // inside the second mate's first 20 bases
    // Three spare bases are taken so that the molecule still has frag bases after the deletion;
    // without a deletion the resize cuts them off.
    std::string mol = ref.substr(static_cast<size_t>(pos), static_cast<size_t>(frag + 3));
    if (f->disagree) mol.erase(static_cast<size_t>(delAt - pos), 3);
    mol.resize(static_cast<size_t>(frag));
    for (int i = 0; i < size; ++i) {
      const std::string name = "f" + std::to_string(k) + "_" + std::to_string(i);
      std::string a = mol.substr(0, 150), b = mol.substr(static_cast<size_t>(frag - 150));
      std::vector<uint8_t> qa(150), qb(150);
      for (int j = 0; j < 150; ++j) {
        qa[j] = static_cast<uint8_t>(20 + rng() % 21);
        qb[j] = static_cast<uint8_t>(20 + rng() % 21);
        if (rng() % 1000 < 3) a[j] = flip(a[j]);
        if (rng() % 1000 < 3) b[j] = flip(b[j]);
      }
      // Bases behind the deletion lie 3 further along the reference. With frag 250 the deletion is
      // at offset 110, the second mate's unclipped start is offset 103, and its aligned part
      // starts at 113, just after the deleted bases.
      const int bpos = pos + frag - 150 + (f->disagree ? 3 : 0);
      std::string ca = "150M", cb = "150M";
      int bstart = bpos;
      if (f->disagree) {
        const int left = delAt - pos;  // bases of the first mate before the deletion
        // With frag 250 this gives 110M3D40M. From frag 290 on the deletion lies past the first
        // mate's 150 bases, which then align without a gap.
        ca = left < 150 ? std::to_string(left) + "M3D" + std::to_string(150 - left) + "M" : "150M";
        cb = "10S140M";
        bstart = bpos + 10;
      }
      // Flags 99 and 147 make a proper pair with a forward first mate and a reverse second mate.
      // Each read stores the other's aligned start, hence bstart and not bpos.
      BAMRead* ra = makeRead(name, 99, pos, ca, a, qa, bstart);
      BAMRead* rb = makeRead(name, 147, bstart, cb, b, qb, pos);
      f->owned.emplace_back(ra);
      f->owned.emplace_back(rb);
      f->pairs.push_back({ra, rb});
      reads += 2;
    }
    fams.push_back(std::move(f));
  }
  {
    std::ofstream fa(prefix + ".fa");
    fa << ">c1\n";
    for (int i = 0; i < refLen; i += 60) fa << ref.substr(static_cast<size_t>(i), 60) << "\n";
  }
  {
    std::vector<const BAMRead*> all;
    for (const auto& f : fams)
      for (const auto& r : f->owned) all.push_back(r.get());
    // There is one contig, so position alone gives coordinate order. The stable sort keeps reads
    // with equal positions in simulation order, which makes the file repeatable for a seed.
    std::stable_sort(all.begin(), all.end(), [](const BAMRead* a, const BAMRead* b) { return a->pos < b->pos; });
    SamHeaderInfo info("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:" + std::to_string(refLen) +
                       "\n@RG\tID:g\tSM:s\tPL:ILLUMINA\n");
    BamWriter w(prefix + ".bam", {});
    w.open(nullptr, info.header, 1, 1);
    for (const BAMRead* r : all) w.write(const_cast<bam1_t*>(&r->bam));
    if (w.done() != 0) {
      fprintf(stderr, "cannot write %s.bam\n", prefix.c_str());
      return 1;
    }
  }
  UMIParam param;
  param.init();
  // All threads call this one object at the same time; statistics, output queue and read lists are
  // local to each thread.
  UMIConsensusCaller caller(param, nullptr, nullptr);
  // The variable counts as set whatever its value, even 0 or empty.
  const bool skipOverlap = getenv("skip_overlap_consensus") != nullptr;
  std::atomic<size_t> next{0};
  std::atomic<size_t> records{0};
  std::atomic<int64_t> cpuMicros{0};
  std::atomic<uint64_t> digest{0};  // of every record, independent of the threads' order
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      timespec c0, c1;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
      ConsensusStat stat;
      std::deque<bam1_t*> out;
      for (size_t k; (k = next.fetch_add(1)) < fams.size();) {
        // A copy, so that the steps below can change the list without touching the shared family.
        std::vector<UMI_MODEL::ReadPair> pairs = fams[k]->pairs;
        std::vector<Read*> made;
        int64_t lo = 0, hi = INT64_MAX;
        if (!skipOverlap) {
          UMI_MODEL::project_pair_softclips(param, lo, hi, pairs, made);
          if (fams[k]->disagree) UMI_MODEL::consensus_read_pair_overlap(param, lo, hi, pairs, made);
        }
        // Taken from pairs only after the projection and overlap steps, so the caller gets the
        // list as they left it.
        UMIConsensusCaller::ReadPairs rp;
        for (const auto& p : pairs) rp.emplace_back(p.first, p.second);
        records += static_cast<size_t>(caller.callPairConsensus("UMI", {INT64_MIN, INT64_MAX}, rp, -1, out, stat,
                                                                nullptr));
        // Mixing in the family index makes identical records from two families hash differently.
        // Within a family the order of the records counts.
        uint64_t h = 1469598103934665603ull ^ k;  // FNV-1a over the family's records
        for (bam1_t* b : out) {
          const uint8_t* bytes[2] = {reinterpret_cast<const uint8_t*>(&b->core), b->data};
          const size_t lens[2] = {sizeof b->core, static_cast<size_t>(b->data_len)};
          for (int part = 0; part < 2; ++part)
            for (size_t i = 0; i < lens[part]; ++i) h = (h ^ bytes[part][i]) * 1099511628211ull;
        }
        // Unsigned addition wraps and does not depend on order, so the sum is the same whichever
        // thread finishes first.
        digest += h;
        for (bam1_t* b : out) bam1_free(b);
        out.clear();
        // Reads created by the two steps may still be referenced by pairs and rp, so they are
        // deleted only once the family is finished.
        for (Read* r : made) delete r;
      }
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
      // The nanosecond part may be negative and still adds up: from 1.9 s to 2.1 s gives 1000000 -
      // 800000 = 200000 microseconds.
      cpuMicros += (c1.tv_sec - c0.tv_sec) * 1000000 + (c1.tv_nsec - c0.tv_nsec) / 1000;
    });
  for (auto& th : pool) th.join();
  const double sec = std::chrono::duration<double>(Clock::now() - t0).count();
  printf("reads %zu threads %d records %zu seconds %.3f reads/s %.0f cpu %.3f digest %016llx\n", reads, threads,
         records.load(), sec, static_cast<double>(reads) / sec, static_cast<double>(cpuMicros.load()) / 1e6,
         static_cast<unsigned long long>(digest.load()));
  return 0;
}
