// Timings of the UMI error-model training on simulated families: one cost
// evaluation at each thread count beside a bare observation pass with a
// fixed model over the same tasks, the full default substitution training,
// the indel fit, and the building of one paired lookup table.
//
//   umi_model_tool SUB_READS INDEL_READS THREADS...
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/umi/UmiModel.h"
#include "base/coop.h"
#include "readdata/bam.h"
#include "readdata/read.h"

using namespace UMI_MODEL;

namespace {

// Builds all of its input by simulation, then times the model code over that one set of data.
// Simulator draws the reads from a single seeded generator, and fill hands them family by family
// to a model, while the caller's keep vector goes on owning the reads the model refers to. For
// each thread count a fresh Pool serves barePass and the cost evaluation in turn, so their ratio
// compares work on the same data and workers. Training runs after these measurements, and the
// indel model gets reads of its own from the same generator.
double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The reference and all the reads come from one generator with a fixed seed, so a run repeats
// exactly. An extra draw anywhere, or a changed order of calls, shifts everything made after it.
struct Simulator {
  std::mt19937_64 rng{20261218};
  std::string ref;
  Simulator() {
    for (int i = 0; i < 4000000; ++i) ref += "ACGT"[rng() & 3];
  }
  double u() { return std::uniform_real_distribution<double>(0, 1)(rng); }
  // One read of 150 bases at pos with substitutions (rate sub), indels
  // (rate indel per position and sign, extension 0.2) and sequencing errors
  // of qualities 20-40.
  std::unique_ptr<BAMRead> read(const std::string& name, int flag, int pos, double sub, double indel) {
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> cigar;
    // Adds n bases of operation o, merging with the last operation if it is the same: 150 single
    // matches end as one 150M entry.
    auto op = [&](uint32_t o, uint32_t n) {
      if (!cigar.empty() && bam_cigar_op(cigar.back()) == o)
        cigar.back() = bam_cigar_gen(bam_cigar_oplen(cigar.back()) + n, o);
      else
        cigar.push_back(bam_cigar_gen(n, o));
    };
    int r = pos;
    while (bases.size() < 150) {
      // Indels start only after 6 to 139 bases, and the match base further down follows in the
      // same pass. So no read begins or ends with an indel and two indels never touch, though a
      // long insertion can push the read past 150 bases.
      if (indel > 0 && bases.size() > 5 && bases.size() < 140) {
        auto len = [&] {
          // Length 1, plus one more for each draw below 0.2: length 1 has chance 0.8, length 2 has
          // 0.16, and the mean is 1.25.
          int d = 1;
          while (u() < 0.2) ++d;
          return d;
        };
        // Dividing by 0.8 makes `indel` the rate of one-base events: at 2e-4 an insertion opens
        // with chance 2.5e-4, and 0.8 of those stop at one base, which gives 2e-4 again. A
        // deletion is tried only where no insertion was made.
        if (u() < indel / 0.8) {
          const int d = len();
          for (int k = 0; k < d; ++k) bases += "ACGT"[rng() & 3], quals.push_back(30);
          op(BAM_CINS, static_cast<uint32_t>(d));
        } else if (u() < indel / 0.8) {
          const int d = len();
          r += d;
          op(BAM_CDEL, static_cast<uint32_t>(d));
        }
      }
      char c = ref[static_cast<size_t>(r++)];
      // Redraws until the base differs, so every call really changes x. A sequencing error on top
      // of a substitution may still bring the reference base back.
      auto other = [&](char x) {
        char o;
        do o = "ACGT"[rng() & 3];
        while (o == x);
        return o;
      };
      if (u() < sub) c = other(c);
      // Qualities run from 20 to 40, and the error chance follows the Phred scale: 0.01 at 20,
      // 0.0001 at 40. The stored quality is therefore true to the simulated error.
      const int q = 20 + static_cast<int>(rng() % 21);
      if (u() < std::pow(10.0, -q / 10.0)) c = other(c);
      bases += c;
      quals.push_back(static_cast<uint8_t>(q));
      op(BAM_CMATCH, 1);
    }
    bam1_t* b = bam1_init();
    // By now r is one past the last reference base covered: 150 matches and a 2-base deletion from
    // pos 5000 give 5152. Insertions do not move it.
    bam1_setup(b, name.c_str(), static_cast<int>(name.size()), static_cast<uint16_t>(flag), 0, pos, r, 60,
               static_cast<int>(cigar.size()), cigar.data(), -1, -1, 0, static_cast<int32_t>(bases.size()),
               bases.c_str(), quals.data(), 0, nullptr);
    auto out = std::make_unique<BAMRead>(b, nullptr, 0);
    bam1_free(b);
    return out;
  }
  // Families of 2-9 reads until `reads` reads are made; each is handed to
  // the group, and kept only when the group refers to it.
  void fill(UMIErrorModel& g, long reads, double sub, double indel, std::vector<std::unique_ptr<BAMRead>>& keep) {
    long made = 0, fam = 0;
    std::vector<std::unique_ptr<BAMRead>> family;
    std::vector<Read*> ptrs;
    while (made < reads) {
      const int n = 2 + static_cast<int>(rng() % 8);
      // Starts range from 1000 to 3997999, which leaves about 2000 reference bases for the read
      // and its deletions.
      const int pos = 1000 + static_cast<int>(rng() % (ref.size() - 3000));
      // Families alternate between first-in-pair (0x40) and second-in-pair (0x80), and all reads
      // of a family share the flag.
      const int flag = (fam & 1) ? 0x80 : 0x40;
      family.clear();
      ptrs.clear();
      for (int i = 0; i < n; ++i) {
        family.push_back(read("f" + std::to_string(fam) + "_" + std::to_string(i), flag, pos, sub, indel));
        ptrs.push_back(family.back().get());
      }
      // Only the owning pointers move into keep, so the addresses the group holds stay valid even
      // when keep grows. keep must outlive the group's use of its data. Reads of a refused family
      // are freed by the next clear.
      if (g.addDatum(ptrs))
        for (auto& r : family) keep.push_back(std::move(r));
      // Refused families count too, so the loop ends even if the group takes none. The total can
      // pass `reads` by up to 8.
      made += n;
      ++fam;
    }
  }
};

// Ties the workers to a scope: the destructor joins them, so the pool of one thread count is gone
// before the next one starts.
struct Pool {
  thread_coop pool;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) pool.start([] {});
  }
  ~Pool() { pool.join(); }
};

// The bare observation pass: the tasks of one evaluation, each collecting
// its data's observations under a fixed model.
void barePass(const UMIBaseErrorModel& g, const ErrorModel& em, thread_coop& pool) {
  const auto& data = g.data;
  const size_t N = data.size();
  // Aims at about 1000 reads a task, judging by the first datum alone: with 5 reads it gives 999 /
  // 5 + 1 = 200 data. There must be at least one datum.
  const size_t chunk = static_cast<size_t>(999 / data[0]->readCount() + 1);
  std::vector<std::future<void>> futs;
  for (size_t b = 0; b < N; b += chunk) {
    const size_t e = std::min(N, b + chunk);
    // b and e are copied because they change with each round; the rest is captured by reference,
    // which holds because the function waits for every task before it returns.
    futs.push_back(pool.submit([&g, &em, &data, b, e] {
      std::vector<double> rows;
      std::vector<int32_t> counts;
      for (size_t i = b; i < e; ++i) {
        // The cast is unchecked, so every datum in g.data has to be a DatumWithReads.
        const auto& d = static_cast<const UMIErrorModel::DatumWithReads&>(*data[i]);
        RepAwareErrorModel rem;
        rem.em = &em;
        rem.initContext(0, d.length, nullptr);
        // Each datum starts afresh with four entries per position, 600 for a length of 150. The
        // vectors live as long as the task, so their memory serves one datum after another.
        rows.assign(static_cast<size_t>(d.length) * 4, 1.0);
        counts.assign(static_cast<size_t>(d.length) * 4, 0);
        collectBaseErrors(rem, g.param.err_model_train_min_base_qual, d.reads, nullptr, d.clips, d.start, d.end,
                          d.length, d.kinds, d.cigar, rows.data(), counts.data(), nullptr, true);
      }
    }));
  }
  pool.help(0);
  for (auto& f : futs) f.wait();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: umi_model_tool SUB_READS INDEL_READS THREADS...\n");
    return 2;
  }
  const long subReads = atol(argv[1]), indelReads = atol(argv[2]);
  std::vector<int> threads;
  for (int i = 3; i < argc; ++i) threads.push_back(atoi(argv[i]));
  // The last count on the command line, so with 1 4 8 both trainings run on 8 threads.
  const int maxThreads = threads.back();

  Simulator sim;
  UMIModelParam param;
  {
    auto t0 = std::chrono::steady_clock::now();
    SimpleBaseErrorModelWithLookupTable m;
    m.init(0, true, 1e-3);
    printf("LookupTable::init paired %.3f s (target < 0.5 s)\n", seconds(t0));
  }

  // Declared before the model, hence destroyed after it: the reads outlive the data that point to
  // them.
  std::vector<std::unique_ptr<BAMRead>> keep;
  auto t0 = std::chrono::steady_clock::now();
  UMIBaseErrorModel sub(param);
  sim.fill(sub, subReads, 1e-3, 0, keep);
  printf("substitution data: %zu families of %ld reads made and prepared in %.1f s\n", sub.data.size(), subReads,
         seconds(t0));
  SimpleBaseErrorModelWithLookupTable fixed;
  fixed.init(0, false, 1e-3);
  double one = 0;
  for (int t : threads) {
    Pool pool(t);
    // Keeps the fastest of three runs for each measure separately, so the printed ratio may
    // combine two different runs. Taking turns within a run exposes both to similar load.
    double bare = 1e30, eval = 1e30;
    for (int run = 0; run < 3; ++run) {
      auto b0 = std::chrono::steady_clock::now();
      barePass(sub, fixed, pool.pool);
      bare = std::min(bare, seconds(b0));
      // Built before e0 is taken, so its set-up is not part of the evaluation time.
      UMIBaseErrorModel::ErrorOptimizeFunc f(&sub, sub.data, 0, &pool.pool);
      auto e0 = std::chrono::steady_clock::now();
      f(1e-3);
      eval = std::min(eval, seconds(e0));
    }
    // The first count is the baseline: if it takes 4.0 s and a later one 0.5 s, the later line
    // shows 8.00.
    if (t == threads.front()) one = eval;
    printf("threads %d: evaluation %.3f s, bare pass %.3f s, ratio %.2f (target <= 1.3), speed-up over %d thread(s) "
           "%.2f\n",
           t, eval, bare, eval / bare, threads.front(), one / eval);
  }
  {
    Pool pool(maxThreads);
    auto s0 = std::chrono::steady_clock::now();
    sub.train(&pool.pool);
    printf("default substitution training (3 x 8 table, %zu models) at %d threads: %.1f s (target < 120 s)\n",
           sub.main.models.size(), maxThreads, seconds(s0));
  }
  // Comes after the count of trained models has been printed, since that reads main.models.
  sub.main.clear();

  UMIIndelErrorModel indel(param);
  std::vector<std::unique_ptr<BAMRead>> ikeep;
  t0 = std::chrono::steady_clock::now();
  // With no substitutions, mismatches in these reads stem only from the sequencing errors that
  // read adds.
  sim.fill(indel, indelReads, 0, 2e-4, ikeep);
  printf("indel data: %zu data of %ld reads (%zu reads kept) in %.1f s\n", indel.data.size(), indelReads, ikeep.size(),
         seconds(t0));
  {
    Pool pool(maxThreads);
    auto s0 = std::chrono::steady_clock::now();
    indel.train(&pool.pool);
    // The cast gives null if the model is of another type, and rate and ext are then printed as 0.
    const auto* m = dynamic_cast<const IndelErrorModel*>(indel.getErrorModel(2, 0));
    printf("indel fit at %d threads: %.1f s, rate %g ext %g\n", maxThreads, seconds(s0), m ? m->posRate : 0.0,
           m ? m->posExt : 0.0);
  }
  return 0;
}
