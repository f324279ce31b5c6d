/*
 * Compares two coordinate-sorted BAM files and reports the records that are in one file only, that
 * differ, or that are equal. run_diff moves through both inputs together, gathers the records of
 * one reference and position from each, sorts both sides with diff_compare and lets a Differ walk
 * them in step. A group too large for memory goes through two SpilledSide objects, which sort in
 * the same order by way of part files. Both inputs must be in coordinate order, since a group ends
 * as soon as neither current record lies at its position. The counts and the print limit run over
 * the whole comparison, not over one group.
 */
#include "driver/braxil/diff.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "algo/algo/OptionSet.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "base/exitcleanup.h"
#include "base/tempfile.h"
#include "driver/braxil/bamreader.h"
#include "driver/braxil/braxil.h"
#include "driver/braxil/pipeline.h"
#include "driver/braxil/samtext.h"
#include "driver/braxil/sorter.h"
#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"

namespace braxil {

namespace {

// memcmp promises only the sign of its result, so this brings it to -1, 0 or 1.
int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

[[noreturn]] void not_bgzf_bam(const std::string& path) {
  throw RuntimeError(err_msg("Input file %s is not a BGZF-compressed BAM file\n", path.c_str()));
}

[[noreturn]] void stdout_failed(IOHandle* h) {
  throw RuntimeError(err_msg("Error writing to file %s: %s\n", "-", h->error_text()));
}

// One input: its header and a read-ahead reader from the first record on.
struct DiffInput {
  DiffInput(const std::string& p, thread_coop& pool) : path(p) {
    {
      // Opens, detects and reads the header with the readers' messages.
      AutoReader probe(path, 1);
      // The probe is gone at the end of this block and the path is opened again below, so an input
      // has to be a file that can be read twice from its start.
      if (!probe.is_bam() || probe.compression() != 2) not_bgzf_bam(path);
    }
    IOHandle* raw = IOHandle::open(path.c_str(), "r");
    if (!raw) throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    bgzf.reset(new BGZFHandle(raw, -1));
    read_bam_header_checked(bgzf.get(), header, path);
    // After the header this is the position of the first record, where the read-ahead clone
    // starts.
    off_t start = bgzf->seek(0, SEEK_CUR);
    IOHandle* clone = bgzf->clone();
    if (!clone) throw RuntimeError(err_msg("Failed to open file %s: %s\n", path.c_str(), strerror(errno)));
    reader.reset(new AsyncIO(clone, start, INT64_MAX, &pool, path));
    // Loads the first record, so cur is ready for use after construction; it is null when the file
    // holds no records.
    next();
  }
  // rec is the storage handed to the reader, so treat an earlier cur as invalid after this call.
  void next() { cur = read_bam_record(reader.get(), rec, path); }

  std::string path;
  std::unique_ptr<IOHandle> bgzf;
  Header header;
  std::unique_ptr<AsyncIO> reader;
  std::vector<char> rec;
  const char* cur = nullptr;
};

// A heap entry's order: reference id unsigned, position, input.
bool comes_first(const char* a, size_t ia, const char* b, size_t ib) {
  // As unsigned, the reference id -1 of unplaced records becomes 4294967295 and sorts behind all
  // real references, where a coordinate-sorted BAM has them.
  uint32_t ta = static_cast<uint32_t>(rd_i32(a)), tb = static_cast<uint32_t>(rd_i32(b));
  if (ta != tb) return ta < tb;
  int32_t pa = rd_i32(a + 4), pb = rd_i32(b + 4);
  if (pa != pb) return pa < pb;
  return ia < ib;
}

// Lets a Sorter use diff_compare. It holds no data, so both sides of a group can share one object.
class DiffOrder : public Indexer {
 public:
  int compare(const char* a, const char* b) const override { return diff_compare(a, b); }
  void start(const std::string&, IOHandle*, const Header&, thread_coop&) override {}
  const char* sort_order() const override { return "diff"; }
};

// Writes the records it receives to a file, in order.
class RecordSpill : public PipeStage {
 public:
  RecordSpill(thread_coop& pool, const std::string& dir) : PipeStage(pool, kBlockSize4M, 2, 1) {
    ExitCleanup::Section section;
    path = make_temp_file(dir, "diff", 0);
    // If the open below fails, the constructor throws and the destructor does not run; removing
    // the file then rests on this entry.
    cleanup = ExitCleanup::add(path.c_str(), ExitCleanup::File);
    out = IOHandle::open(path.c_str(), "w");
    if (!out) throw RuntimeError(err_msg("Failed to create temp file %s: %s\n", path.c_str(), strerror(errno)));
  }
  ~RecordSpill() override {
    // Has to come first, as operator() writes through out, which is deleted next.
    quiesce();
    delete out;
    unlink(path.c_str());
    // Dropped after the unlink, so the file does not exist unlisted in between.
    ExitCleanup::drop(cleanup);
  }
  void operator()(Block* b, size_t) override {
    // A short write counts as a failure too.
    if (b->used && out->write(b->data(), b->used) != static_cast<ssize_t>(b->used)) failed();
    free(b);
  }
  int finish() override {
    // The base class finishes first, so that blocks still under way are written before the file is
    // flushed and closed.
    PipeStage::finish();
    if (out->flush() < 0 || out->close() < 0) failed();
    return 0;
  }
  std::string path;

 private:
  [[noreturn]] void failed() {
    throw RuntimeError(err_msg("Error writing to file %s: %s\n", path.c_str(), out->error_text()));
  }
  IOHandle* out = nullptr;
  int cleanup = -1;
};

// One side of a group that outgrew the store: sorted through part files.
struct SpilledSide {
  SpilledSide(thread_coop& p, const DiffOrder* order, size_t cap) : pool(p) {
    // A quarter of the cap, held between 64 KiB and 16 MiB. The default cap of 1 GiB gives 256
    // MiB, cut to 16 MiB; a cap of 100000 gives 25000, raised to 65536. The part size is half the
    // cap, but at least one block.
    size_t block = std::min<size_t>(kBlockSize16M, std::max<size_t>(cap / 4, 65536));
    sorter.reset(new Sorter(const_cast<DiffOrder*>(order), pool, block, 4, 1, std::max(cap / 2, block)));
    packer.reset(new BlockPacker(*sorter));
  }
  // body points behind the record's 4-byte length, and the length is copied with it. The caller
  // must therefore pass a body that still has its length in front.
  void add(const char* body) { packer->put(body - 4, size_t(rec_size(body)) + 4); }
  // Sorts and opens the sorted records for reading.
  void finish(const std::string& dir) {
    // Sends the last, partly filled block to the sorter; without it the final records would be
    // missing from the merge.
    packer->flush();
    packer.reset();
    spill.reset(new RecordSpill(pool, dir));
    sorter->merge(*spill, pool);
    sorter.reset();
    in.reset(IOHandle::open(spill->path.c_str(), "r"));
    if (!in) throw RuntimeError(err_msg("Failed to open file %s: %s\n", spill->path.c_str(), strerror(errno)));
  }
  const char* next() { return read_bam_record(in.get(), rec, spill->path); }

  thread_coop& pool;
  // Members are destroyed in reverse order: the packer goes before the sorter it feeds, and the
  // reading handle before the spill that deletes the file.
  std::unique_ptr<Sorter> sorter;
  std::unique_ptr<BlockPacker> packer;
  std::unique_ptr<RecordSpill> spill;
  std::unique_ptr<IOHandle> in;
  std::vector<char> rec;
};

class Differ {
 public:
  // A negative max_print turns into a huge unsigned limit, so printing is in effect unlimited; 0
  // prints the summary alone.
  Differ(DiffInput& a, DiffInput& b, int max_print, IOHandle* out)
      : in{&a, &b}, limit(static_cast<uint64_t>(static_cast<int64_t>(max_print))), out(out) {}

  // Walks two sorted record sequences (next() gives null at the end).
  template <typename NextA, typename NextB>
  void walk(NextA next_a, NextB next_b) {
    const char* x = next_a();
    const char* y = next_b();
    while (x || y) {
      // A side that has ended loses each comparison, so what is left of the other is counted as
      // present there only.
      int k = !x ? 1 : !y ? -1 : diff_key_compare(x, y);
      if (k < 0) {
        // The count rises before the test, so it goes on growing after printing has stopped.
        if (++counts.only_first <= limit) show("< ", x, 0);
        x = next_a();
      } else if (k > 0) {
        if (++counts.only_second <= limit) show("> ", y, 1);
        y = next_b();
      } else {
        // Records with equal keys pair off one to one in sorted order. With two in the first file
        // and one in the second, the first two are paired and the other counts as only in the
        // first.
        if (diff_compare(x, y) == 0) {
          ++counts.equal;
        } else if (++counts.differing <= limit) {
          show("- ", x, 0);
          show("+ ", y, 1);
        }
        x = next_a();
        y = next_b();
      }
    }
  }

  DiffCounts counts;

 private:
  void show(const char* prefix, const char* body, int side) {
    out->write(prefix, 2);
    // A reference id is an index into its own file's contig list, so each side prints with its own
    // header.
    print_sam(out, body, in[side]->header);
    if (out->write("\n", 1) != 1) stdout_failed(out);
  }
  DiffInput* in[2];
  uint64_t limit;
  IOHandle* out;
};

}  // namespace

int diff_key_compare(const char* a, const char* b) {
  const Core x = load_core(a), y = load_core(b);
  // Length goes before content, so "b" sorts before "aa", and the memcmp below can rely on equal
  // lengths.
  if (x.l_read_name != y.l_read_name) return x.l_read_name - y.l_read_name;
  int c = memcmp(a + 32, b + 32, x.l_read_name);
  if (c) return sign(c);
  // Keeps the two mates of a pair apart: 0x40 sorts before 0x80.
  if ((x.flag & 0xC0) != (y.flag & 0xC0)) return (x.flag & 0xC0) - (y.flag & 0xC0);
  return (x.flag & 0x900) - (y.flag & 0x900);
}

// Reference id and position are not compared, because both records come from the same position
// group.
int diff_compare(const char* a, const char* b) {
  int k = diff_key_compare(a, b);
  if (k) return k;
  const Core x = load_core(a), y = load_core(b);
  if (x.flag != y.flag) return x.flag - y.flag;
  if (x.mapq != y.mapq) return x.mapq - y.mapq;
  if (x.n_cigar_op != y.n_cigar_op) return x.n_cigar_op - y.n_cigar_op;
  const char* ca = a + 32 + x.l_read_name;
  const char* cb = b + 32 + y.l_read_name;
  int c = memcmp(ca, cb, 4 * size_t(x.n_cigar_op));
  if (c) return sign(c);
  if (x.l_seq != y.l_seq) return x.l_seq < y.l_seq ? -1 : 1;
  const uint8_t* sa = reinterpret_cast<const uint8_t*>(ca + 4 * x.n_cigar_op);
  const uint8_t* sb = reinterpret_cast<const uint8_t*>(cb + 4 * y.n_cigar_op);
  size_t half = size_t(x.l_seq) / 2;
  c = memcmp(sa, sb, half);
  if (c) return sign(c);
  // Bases are packed two to a byte, high half first. With 5 bases, two whole bytes are compared
  // and then the high half of the third; its unused low half must not make a difference.
  if (x.l_seq & 1) {
    int ha = sa[half] >> 4, hb = sb[half] >> 4;
    if (ha != hb) return ha - hb;
  }
  // The qualities start after the packed bases, rounded up: 5 bases take 3 bytes. There is one
  // quality byte per base.
  size_t packed = (size_t(x.l_seq) + 1) / 2;
  c = memcmp(sa + packed, sb + packed, size_t(x.l_seq));
  if (c) return sign(c);
  if (x.next_refID != y.next_refID)
    return static_cast<uint32_t>(x.next_refID) < static_cast<uint32_t>(y.next_refID) ? -1 : 1;
  if (x.next_pos != y.next_pos) return x.next_pos < y.next_pos ? -1 : 1;
  if (x.tlen != y.tlen) return x.tlen < y.tlen ? -1 : 1;
  size_t aux_a = rec_size(a) - rec_aux_offset(x), aux_b = rec_size(b) - rec_aux_offset(y);
  // Equal sizes are settled first, so the memcmp stays inside both records. The tags are compared
  // as raw bytes, so the same tags in another order count as a difference.
  if (aux_a != aux_b) return aux_a < aux_b ? -1 : 1;
  c = memcmp(a + rec_aux_offset(x), b + rec_aux_offset(y), aux_a);
  if (c) return sign(c);
  if (x.bin != y.bin) return x.bin - y.bin;
  return 0;
}

DiffCounts run_diff(const std::string& first, const std::string& second, int threads, int max_print,
                    size_t group_cap) {
  WorkerPool workers(threads);
  thread_coop& pool = workers.pool();
  DiffInput a(first, pool), b(second, pool);
  DiffInput* in[2] = {&a, &b};
  std::unique_ptr<IOHandle> out(new POSIXIOHandle(1, 1));
  Differ differ(a, b, max_print, out.get());
  DiffOrder order;
  // Spilled groups go where the sorts' part files go; diff has no output
  // file to put them beside.
  const std::string tmp = temp_folder();
  const std::string dir = tmp.empty() ? "/tmp" : tmp;
  std::vector<char> store;
  std::vector<size_t> offs[2];
  std::vector<const char*> ptrs[2];
  while (a.cur || b.cur) {
    // Start a position group with the smaller of the two current records.
    size_t first_in = !b.cur || (a.cur && comes_first(a.cur, 0, b.cur, 1)) ? 0 : 1;
    const int32_t tid = rd_i32(in[first_in]->cur), pos = rd_i32(in[first_in]->cur + 4);
    store.clear();
    offs[0].clear();
    offs[1].clear();
    std::unique_ptr<SpilledSide> spilled[2];
    for (;;) {
      // The input to take from next. At the same position the tie goes to the first input, so its
      // part of the group is taken before the second's.
      size_t i;
      if (a.cur && rd_i32(a.cur) == tid && rd_i32(a.cur + 4) == pos)
        i = (b.cur && rd_i32(b.cur) == tid && rd_i32(b.cur + 4) == pos && comes_first(b.cur, 1, a.cur, 0)) ? 1 : 0;
      else if (b.cur && rd_i32(b.cur) == tid && rd_i32(b.cur + 4) == pos)
        i = 1;
      else
        break;
      const char* body = in[i]->cur;
      size_t n = size_t(rec_size(body)) + 4;
      // Tested before the record is added and over both sides together, so the store does not grow
      // past group_cap.
      if (!spilled[0] && store.size() + n > group_cap) {
        // The group outgrows the store: both sides go through part files.
        for (int s = 0; s < 2; ++s) {
          spilled[s].reset(new SpilledSide(pool, &order, group_cap));
          for (size_t o : offs[s]) spilled[s]->add(store.data() + o);
        }
        // The swap gives the memory back; clear() would keep the capacity.
        std::vector<char>().swap(store);
      }
      if (spilled[0]) {
        spilled[i]->add(body);
      } else {
        // Offsets, not pointers, because the insert below may move the store. The 4 skips the
        // length, so the offset leads to the body.
        offs[i].push_back(store.size() + 4);
        store.insert(store.end(), body - 4, body - 4 + n);
      }
      // Must follow the copy, since it replaces the record that body points to.
      in[i]->next();
    }
    if (spilled[0]) {
      spilled[0]->finish(dir);
      spilled[1]->finish(dir);
      differ.walk([&] { return spilled[0]->next(); }, [&] { return spilled[1]->next(); });
      continue;
    }
    for (int s = 0; s < 2; ++s) {
      // Pointers can be taken now that the store has stopped growing.
      ptrs[s].clear();
      for (size_t o : offs[s]) ptrs[s].push_back(store.data() + o);
      std::sort(ptrs[s].begin(), ptrs[s].end(), [](const char* x, const char* y) { return diff_compare(x, y) < 0; });
    }
    size_t ia = 0, ib = 0;
    differ.walk([&]() -> const char* { return ia < ptrs[0].size() ? ptrs[0][ia++] : nullptr; },
                [&]() -> const char* { return ib < ptrs[1].size() ? ptrs[1][ib++] : nullptr; });
  }
  const DiffCounts& c = differ.counts;
  out->printf("summary < %lu > %lu +/- %lu = %lu\n", static_cast<unsigned long>(c.only_first),
              static_cast<unsigned long>(c.only_second), static_cast<unsigned long>(c.differing),
              static_cast<unsigned long>(c.equal));
  // Output is checked once more here, so that a write error held back by buffering still ends the
  // run with a message.
  if (out->flush() < 0 || out->error()) stdout_failed(out.get());
  return c;
}

namespace {

const OptionSet::Entry kDiffOptions[] = {
    {"thread_count", 1, 't', "Number of threads"},
    {"max_print", 1, 'n', "Max number of reads to print (default: 5)"},
    {nullptr, 0, 0, nullptr},
};

}  // namespace

int diff_main(int argc, char** argv) {
  OptionSet set;
  set.addTable(kDiffOptions);
  auto usage = [&] {
    fprintf(stderr, "Usage: braxil %s [options]\n", argv[0]);
    set.usage(stderr, "\nOptions:\n");
    return 1;
  };
  if (argc < 2) return usage();
  int threads = hardware_threads();
  int max_print = 5;
  int index = 0;
  for (;;) {
    int c = set.parse(argc, argv, &index);
    if (c == -1) break;
    if (c == 't') {
      if (!parse_thread_count(optarg, &threads)) return 1;
    } else if (c == 'n') {
      try {
        // No range is passed, so a thread count's lower bound of 1 does not apply here.
        max_print = optionInt("", "max_print", optarg);
      } catch (const InvalidArgument&) {
        fprintf(stderr, "Invalid max_print %s\n", optarg);
        return 1;
      }
    } else {
      fprintf(stderr, "Unknown option\n");
      return usage();
    }
  }
  if (argc - optind != 2) {
    fprintf(stderr, "Incorrect number of parameters\n");
    return 1;
  }
  run_diff(argv[optind], argv[optind + 1], threads, max_print);
  // The status is 0 whether or not the files differ; the summary line tells the result.
  return 0;
}

}  // namespace braxil
