// Records written to CRAM through the codec layer: samtools must read our
// files back to the records it reads from the same BAM written by itself
// with the same options, and so must our reader.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cram_test_util.h"
#include "readdata/BamHandle.h"
#include "readdata/bam.h"
#include "readdata/cram/cram.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_encode_container.h"
#include "readdata/cram/cram_facade.h"
#include "readdata/cram/cram_file.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_merge.h"
#include "readdata/cram/cramref.h"
#include "readdata/fahandle.h"
#include "support/cram_corpus.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

std::string region_dir() {
  static const bool built = !testutil::cram_corpus().empty();
  (void)built;
  return testutil::cram_corpus_dir() + "/regions";
}
std::string region_ref() { return region_dir() + "/ref.fa"; }
std::string region_bam() { return region_dir() + "/aln.bam"; }

std::string samtools(const std::string& args, int* status = nullptr) {
  int st = 0;
  std::string out = testutil::run_output(testutil::cram_samtools_env() + "samtools " + args + " 2>&1", &st);
  if (status) *status = st;
  else EXPECT_EQ(st, 0) << "samtools " << args << "\n" << out.substr(0, 2000);
  return out;
}

// Every record of a BAM file, with its header.
struct Records {
  bam_header_t* header = nullptr;
  std::vector<bam1_t*> recs;
  std::unique_ptr<BAMHandle> h;
  explicit Records(const std::string& path) {
    h.reset(openReadFile(path.c_str(), nullptr, false));
    if (h->readHeader() < 0) throw std::runtime_error("header of " + path);
    header = h->header;
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) {
      recs.push_back(b);
      b = nullptr;
    }
    bam1_free(b);
  }
  ~Records() {
    for (bam1_t* b : recs) bam1_free(b);
  }
};

// Writes recs to path through the codec layer with the given options
// (name=value as cramf_set_option_text takes them): 0, or the failing step.
int write_cram(const std::string& path, const Records& in, const std::vector<std::pair<std::string, std::string>>& opts,
               const std::string& ref_path, std::string* err = nullptr) {
  cram_file* fd = cramf_open(path.c_str(), "w");
  if (!fd) return 1;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<CramRef> ref;
  for (auto& [k, v] : opts)
    if (cramf_set_option_text(fd, k.c_str(), v.c_str()) < 0) return 2;
  sam_hdr_model* h = cramf_header_from_bam(in.header);
  if (cramf_set_header(fd, h) < 0) return 3;
  if (!ref_path.empty()) {
    fa.reset(new FAHandle(ref_path.c_str()));
    ref.reset(new CramRef(fa.get()));
    cramf_set_reference(fd, ref.get());
  }
  if (cramf_write_header(fd, h) < 0) return 4;
  for (const bam1_t* b : in.recs)
    if (cramf_write_record(fd, b) < 0) {
      if (err) *err = cramf_error_text(fd);
      cramf_close(fd);
      return 5;
    }
  return cramf_close(fd) == 0 ? 0 : 6;
}

std::string theirs(const std::string& bam, const std::string& out, const std::vector<std::string>& opts) {
  std::string fmt;
  for (const std::string& o : opts) fmt += " --output-fmt-option " + o;
  samtools("view --no-PG -C -T " + region_ref() + fmt + " -o " + out + " " + bam);
  return out;
}

std::string view(const std::string& file, const std::string& extra = "") {
  return samtools("view " + extra + " -T " + region_ref() + " " + file);
}

// Every record of a CRAM file through our reader, as SAM text.
std::string read_back(const std::string& path) {
  FAHandle fa(region_ref().c_str());
  std::string out;
  {
    std::unique_ptr<BAMHandle> h(openReadFile(path.c_str(), &fa, false));
    if (h->readHeader() < 0) return "<no header>";
    const bam_header_t* hd = h->header;
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0)
      out += testutil::cram_sam_line(b, [hd](int id) -> std::string { return hd->target_name[id]; }) + "\n";
    bam1_free(b);
  }
  CramRef::release(&fa);
  return out;
}

long fsize(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

// The simulated set at several option sets: samtools reads our file as it
// reads its own file of the same BAM and options; quickcheck passes.
TEST(CramEncode, FilesReadBackAsSamtoolsOwn) {
  TempDir dir;
  Records in(region_bam());
  ASSERT_GT(in.recs.size(), 4000u);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> ours;
    std::vector<std::string> theirs;
  };
  const std::vector<Case> cases = {
      {"default", {}, {}},
      {"v31", {{"version", "3.1"}}, {"version=3.1"}},
      {"small_slices", {{"reads_per_slice", "300"}, {"slices_per_container", "3"}},
       {"seqs_per_slice=300", "slices_per_container=3"}},
      {"level1", {{"compression_level", "1"}}, {"level=1"}},
      {"v31_l5_all",
       {{"version", "3.1"}, {"use_bzip2", "1"}, {"use_lzma", "1"}, {"use_fqz", "1"}, {"use_arith", "1"},
        {"use_tok", "1"}},
       {"version=3.1", "use_bzip2=1", "use_lzma=1", "use_fqz=1", "use_arith=1", "use_tok=1"}},
      {"level0", {{"compression_level", "0"}}, {"level=0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ours = dir.file(std::string(c.name) + ".cram");
    ASSERT_EQ(write_cram(ours, in, c.ours, region_ref()), 0);
    samtools("quickcheck -v " + ours);
    const std::string want = view(theirs(region_bam(), dir.file(std::string(c.name) + "_t.cram"), c.theirs));
    const std::string got = view(ours);
    ASSERT_GT(got.size(), 100000u);
    EXPECT_EQ(got, want);
    // Our reader gives the same records from both files.
    EXPECT_EQ(read_back(ours), read_back(dir.file(std::string(c.name) + "_t.cram")));
    // A sanity bound on the size.
    EXPECT_LT(fsize(ours), fsize(dir.file(std::string(c.name) + "_t.cram")) * 11 / 10);
    if (got != want) {
      // The first differing line, for the log.
      size_t i = 0;
      while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
      size_t ls = got.rfind('\n', i);
      ls = ls == std::string::npos ? 0 : ls + 1;
      ADD_FAILURE() << "ours:   " << got.substr(ls, got.find('\n', i) - ls) << "\ntheirs: "
                    << want.substr(ls, want.find('\n', i) - ls);
    }
  }
}

namespace {

// Hand-made records converted one slice at a time against a small
// reference, for the feature and tag decisions of the encoder.
struct EncodeBench {
  TempDir dir;
  std::string c1, c2;
  std::unique_ptr<Records> in;
  std::unique_ptr<FAHandle> fa;
  std::unique_ptr<CramRef> ref;
  cram_file* fd = nullptr;
  cram_container* c = nullptr;
  cram_slice* s = nullptr;
  std::vector<std::string> lines;  // tag lines by TL index

  explicit EncodeBench(const std::string& sam_body) {
    c1 = testutil::bases(300, 11);
    c1.replace(0, 5, "ACGTA");
    c1[60] = 'N';
    c2 = testutil::bases(20, 12);
    testutil::write_fasta(dir.file("ref.fa"), {{"c1", c1}, {"c2", c2}});
    std::string sam = "@SQ\tSN:c1\tLN:300\n@SQ\tSN:c2\tLN:20\n@RG\tID:g1\tSM:x\n" + sam_body;
    testutil::write_file(dir.file("in.sam"), sam);
    if (testutil::run("samtools view --no-PG -b -o " + dir.file("in.bam") + " " + dir.file("in.sam")) != 0)
      throw std::runtime_error("samtools view failed");
    in.reset(new Records(dir.file("in.bam")));
    fd = cramf_open(dir.file("out.cram").c_str(), "w");
    cramf_set_header(fd, cramf_header_from_bam(in->header));
    fa.reset(new FAHandle(dir.file("ref.fa").c_str()));
    ref.reset(new CramRef(fa.get()));
    cramf_set_reference(fd, ref.get());
  }
  ~EncodeBench() {
    if (c) cram_free_container(c);
    if (fd) cramf_close(fd);
  }
  // Converts every record into one slice of a new container.
  void run() {
    c = cram_new_container(10000, 1);
    s = cram_new_slice(MAPPED_SLICE, 10000);
    c->slices.push_back(s);
    for (bam1_t* b : in->recs) c->bams.push_back(b);
    s->crecs.resize(in->recs.size());
    s->last_apos = in->recs[0]->core.pos + 1;
    std::string md;
    for (size_t j = 0; j < in->recs.size(); ++j) {
      ASSERT_EQ(cram_container_load_ref(fd, c, static_cast<int>(j), true), 0);
      cram_block* td = c->comp_hdr->TD_blk;
      size_t before = td ? td->byte : 0;
      ASSERT_EQ(process_one_read(fd, c, s, &s->crecs[j], in->recs[j], static_cast<int>(j), md), 0) << j;
      td = c->comp_hdr->TD_blk;
      if (td->byte > before) lines.emplace_back(reinterpret_cast<const char*>(td->data) + before);
    }
    c->bams.clear();  // owned by in
  }
  const cram_record& rec(size_t i) const { return s->crecs[i]; }
  std::string features(size_t i) const {
    std::string out;
    const cram_record& r = rec(i);
    for (int k = 0; k < r.nfeature; ++k) {
      const cram_feature& f = s->features[static_cast<size_t>(r.feature + k)];
      out += std::string(1, static_cast<char>(f.code)) + std::to_string(f.pos);
      if (f.code == 'X') out += ":" + std::to_string(f.a);
      out += " ";
    }
    return out;
  }
  // The record's stored tags as "MDZ NMc ..." (3-byte keys).
  std::string tags(size_t i) const {
    std::string l = lines.at(static_cast<size_t>(rec(i).TL)), out;
    for (size_t k = 0; k + 3 <= l.size(); k += 3) out += l.substr(k, 3) + " ";
    return out;
  }
};

std::string line(const std::string& name, int flag, const std::string& ref, int pos, const std::string& cigar,
                 const std::string& mref, int mpos, int tlen, const std::string& seq, const std::string& tags) {
  std::string q = seq == "*" ? "*" : std::string(seq.size(), 'I');
  return name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos) + "\t30\t" + cigar + "\t" +
         mref + "\t" + std::to_string(mpos) + "\t" + std::to_string(tlen) + "\t" + seq + "\t" + q +
         (tags.empty() ? "" : "\t" + tags) + "\n";
}

}  // namespace

// The feature and tag decisions for the cases that matter: skips, a
// substitution, N against N, no sequence, insertions, no CIGAR, in-slice
// mates (and a supplementary that keeps them apart), a read running past
// its contig, and unsorted input.
TEST(CramEncode, FeaturesAndDroppedTags) {
  const std::string c1 = [] {
    std::string s = testutil::bases(300, 11);
    s.replace(0, 5, "ACGTA");
    s[60] = 'N';
    return s;
  }();
  const std::string c2 = testutil::bases(20, 12);
  std::string body;
  body += line("skip", 0, "c1", 1, "10M100N10M", "*", 0, 0, c1.substr(0, 10) + c1.substr(110, 10), "MD:Z:20\tNM:i:0");
  body += line("sub", 0, "c1", 1, "5M", "*", 0, 0, "ACTTA", "MD:Z:2G2\tNM:i:1");
  body += line("subl", 0, "c1", 1, "5M", "*", 0, 0, "ACTTA", "MD:Z:2g2\tNM:i:1");
  std::string nn = c1.substr(58, 5);
  body += line("nn", 0, "c1", 59, "5M", "*", 0, 0, nn, "MD:Z:5\tNM:i:0");
  body += line("noseq", 0, "c1", 100, "50M", "*", 0, 0, "*", "MD:Z:50\tNM:i:0");
  body += line("ins3", 0, "c1", 130, "2M3I2M", "*", 0, 0, c1.substr(129, 2) + "GGG" + c1.substr(131, 2), "RG:Z:g1");
  body += line("ins1", 0, "c1", 140, "2M1I2M", "*", 0, 0, c1.substr(139, 2) + "G" + c1.substr(141, 2), "");
  body += line("nocig", 0, "c1", 150, "*", "*", 0, 0, "ACGT", "");
  body += line("m", 99, "c1", 160, "10M", "=", 170, 20, c1.substr(159, 10), "");
  body += line("m", 147, "c1", 170, "10M", "=", 160, -20, c1.substr(169, 10), "");
  body += line("p", 99, "c1", 180, "10M", "=", 185, 15, c1.substr(179, 10), "");
  body += line("p", 2195, "c1", 185, "10M", "=", 180, -15, c1.substr(184, 10), "");
  body += line("past", 0, "c2", 1, "30M", "*", 0, 0, c2 + "ACGTACGTAC", "MD:Z:20\tNM:i:0");
  EncodeBench e(body);
  // samtools marks a mapped record without CIGAR unmapped; undo that.
  e.in->recs[7]->core.flag &= ~BAM_FUNMAP;
  e.run();
  if (HasFatalFailure()) return;
  // 10M100N10M: MD 120 generated, so MD 20 stays; NM 0 goes.
  EXPECT_EQ(e.features(0), "N11 ");
  EXPECT_EQ(e.tags(0), "MDZ ");
  // One substitution G->T at read position 3 (code 2); MD and NM dropped,
  // the lower-case MD too.
  EXPECT_EQ(e.features(1), "X3:2 ");
  EXPECT_EQ(e.tags(1), "");
  EXPECT_EQ(e.tags(2), "");
  // N against N: no feature, both tags kept as stored.
  EXPECT_EQ(e.features(3), "");
  EXPECT_EQ(e.tags(3), "MDZ NMC ");
  // No sequence: CF 1 + 8 (+ 2 detached), fifty 0xFF, no features, tags kept.
  EXPECT_EQ(e.rec(4).cram_flags & 9, 9);
  EXPECT_EQ(e.rec(4).len, 50);
  EXPECT_EQ(e.features(4), "");
  EXPECT_EQ(e.tags(4), "MDZ NMC ");
  // Insertions: I with its bases and a zero byte; i with none in the block.
  EXPECT_EQ(e.features(5), "I3 ");
  EXPECT_EQ(e.features(6), "i3 ");
  EXPECT_EQ(e.rec(5).rg, 0);
  EXPECT_EQ(e.rec(6).rg, -1);
  // No CIGAR: unmapped.
  EXPECT_TRUE(e.rec(7).flags & BAM_FUNMAP);
  // Mates in the slice: the first points down to the second.
  EXPECT_EQ(e.rec(8).cram_flags & 6, 4);
  EXPECT_EQ(e.rec(8).mate_line, 0);
  EXPECT_EQ(e.rec(9).cram_flags & 6, 0);
  // A supplementary keeps both detached.
  EXPECT_EQ(e.rec(10).cram_flags & 6, 2);
  EXPECT_EQ(e.rec(11).cram_flags & 6, 2);
  // 30M on a 20-base contig: 20 compared, 10 bases as B, tags kept; the
  // record ends where its CIGAR ends.
  EXPECT_EQ(e.features(12), "B21 B22 B23 B24 B25 B26 B27 B28 B29 B30 ");
  EXPECT_EQ(e.tags(12), "MDZ NMC ");
  EXPECT_EQ(e.rec(12).aend, 30);

  // A record placed before its predecessor stops the position order.
  EncodeBench u(line("a", 0, "c1", 50, "5M", "*", 0, 0, c1.substr(49, 5), "") +
                line("b", 0, "c1", 20, "5M", "*", 0, 0, c1.substr(19, 5), ""));
  u.run();
  EXPECT_EQ(u.c->pos_sorted, 0);
}

// Read lengths around the 8-base comparison step and the 256-base unpack
// chunk, with differences on word edges, an N read base, and the
// reference's N under an N and under a base: every base lands in the
// sequence block, and every difference (and nothing else) is a feature.
TEST(CramEncode, BasesAndDifferencesAtWordAndChunkEdges) {
  const std::string c1 = [] {
    std::string s = testutil::bases(300, 11);
    s.replace(0, 5, "ACGTA");
    s[60] = 'N';
    return s;
  }();
  auto other = [](char b) { return b == 'A' ? 'C' : 'A'; };
  struct Case {
    int pos;  // 0-based start on c1
    int len;
    std::vector<int> diffs;  // read offsets changed to another base
    int n_at;                // read offset made N (-1: none)
  };
  std::vector<Case> cases;
  for (int len : {1, 2, 7, 8, 9, 15, 16, 17, 255, 256, 257}) {
    std::vector<int> d;
    for (int j : {0, 7, 8, 15, 16, len - 1})
      if (j < len && std::find(d.begin(), d.end(), j) == d.end()) d.push_back(j);
    cases.push_back({20, len, {}, -1});
    cases.push_back({21, len, d, len > 9 ? 9 : -1});
  }
  // Over the reference N at 60: N under N (no feature), a base over N.
  cases.push_back({52, 16, {}, 8});
  cases.push_back({52, 16, {8}, -1});
  std::string body, name = "r";
  std::vector<std::string> seqs;
  for (const Case& k : cases) {
    std::string seq = c1.substr(static_cast<size_t>(k.pos), static_cast<size_t>(k.len));
    for (int j : k.diffs) seq[static_cast<size_t>(j)] = other(seq[static_cast<size_t>(j)]);
    if (k.n_at >= 0) seq[static_cast<size_t>(k.n_at)] = 'N';
    seqs.push_back(seq);
    // The N under N makes the stored MD and NM stay as they are.
    const bool n_under_n = k.n_at >= 0 && c1[static_cast<size_t>(k.pos + k.n_at)] == 'N';
    body += line(name += "x", 0, "c1", k.pos + 1, std::to_string(k.len) + "M", "*", 0, 0, seq,
                 n_under_n ? "MD:Z:16\tNM:i:0" : "");
  }
  // samtools wants the records sorted for the BAM; they are, by start.
  EncodeBench e(body);
  e.run();
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const cram_record& r = e.rec(i);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.s->seqs_blk->data) + r.seq, seqs[i].size()), seqs[i]);
    std::string want;
    for (size_t j = 0; j < seqs[i].size(); ++j) {
      const char rb = c1[static_cast<size_t>(cases[i].pos) + j], qb = seqs[i][j];
      if (rb == qb) continue;
      const int rc = e.fd->L2[static_cast<unsigned char>(rb)], qc = e.fd->L2[static_cast<unsigned char>(qb)];
      want += "X" + std::to_string(j + 1) + ":" + std::to_string(e.fd->cram_sub_matrix[rc][qc]) + " ";
    }
    EXPECT_EQ(e.features(i), want);
  }
  EXPECT_EQ(e.tags(cases.size() - 2), "MDZ NMC ");
}

// A tag no codec can carry fails the container, with the read named and
// the file's error word set; a record placed beyond its contig is written
// as BAM would keep it, without a word.
TEST(CramEncode, BadTagFailsAndBeyondContigIsKept) {
  const std::string c2 = testutil::bases(20, 12);
  {
    EncodeBench e(line("good", 0, "c2", 1, "5M", "*", 0, 0, c2.substr(0, 5), "") +
                  line("bad", 0, "c2", 2, "5M", "*", 0, 0, c2.substr(1, 5), "ZC:B:C,1,255"));
    uint8_t* t = bam1_aux_find(e.in->recs[1], "ZC");
    ASSERT_NE(t, nullptr);
    t[1] = 'Q';  // the B sub-type
    testing::internal::CaptureStderr();
    for (bam1_t* b : e.in->recs) ASSERT_EQ(cramf_write_record(e.fd, b), 0);
    EXPECT_LT(cramf_flush(e.fd), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Unknown sub-type 'Q' for aux type 'B'\n"), std::string::npos) << err;
    EXPECT_NE(err.find("bad"), std::string::npos) << err;
    EXPECT_TRUE(e.fd->err & CRAM_ERR_CRAM);
  }
  {
    EncodeBench e(line("in", 0, "c2", 1, "5M", "*", 0, 0, c2.substr(0, 5), "") +
                  line("out", 0, "c2", 21, "5M", "*", 0, 0, "ACGTA", "") +
                  line("in2", 4, "*", 0, "*", "*", 0, 0, "ACGTA", ""));
    ASSERT_EQ(cramf_write_header(e.fd, cramf_header(e.fd)), 0);
    testing::internal::CaptureStderr();
    for (bam1_t* b : e.in->recs) ASSERT_EQ(cramf_write_record(e.fd, b), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    ASSERT_EQ(cramf_close(e.fd), 0);
    e.fd = nullptr;
    std::string text = testutil::run_output(testutil::cram_samtools_env() + "samtools view -T " +
                                            e.dir.file("ref.fa") + " " + e.dir.file("out.cram") + " | cut -f1,4,10");
    EXPECT_EQ(text, "in\t1\t" + c2.substr(0, 5) + "\nout\t21\tACGTA\nin2\t0\tACGTA\n");
  }
}

// Records CRAM cannot keep as they are, made from valid ones by editing
// CIGAR lengths or reference ids in place (samtools refuses them as SAM):
// each is refused with its message and the file's error word set, never
// cut to fit. A CIGAR longer than the bases is refused also where it runs
// past the end of its contig, where the bases beyond the reference are
// stored one by one; a query length or alignment end beyond 32 bits is out
// of range; a reference id outside the header is refused when written.
TEST(CramEncode, RecordsThatCannotComeBackAreRefused) {
  const std::string c1 = EncodeBench("").c1;
  const uint32_t big = (1u << 28) - 1;  // the longest CIGAR operation
  struct Case {
    const char* what;
    std::string cigar, seq;
    std::vector<uint32_t> lengths;  // the operation lengths put in (0: kept)
    int32_t tid, mtid;
    std::string message;
    bool at_write;  // refused by the write, not the flush
  };
  const std::string mismatch = "CIGAR and query sequence are of different length\n";
  const std::string range = "Position of read r out of range\n";
  const std::vector<Case> cases = {
      {"M past the contig end longer than the bases", "2M300D3M", "ACGTA", {0, 0, 10}, 0, -1, mismatch, false},
      {"the same on the last base of the contig", "5M", c1.substr(295, 5), {8}, 0, -1, mismatch, false},
      {"M inside the contig longer", "5M", c1.substr(10, 5), {8}, 0, -1, mismatch, false},
      {"CIGAR shorter than the bases", "5M", c1.substr(10, 5), {3}, 0, -1, mismatch, false},
      {"soft clip longer", "2S3M", c1.substr(10, 5), {4, 0}, 0, -1, mismatch, false},
      {"insertion longer", "1M2I2M", c1.substr(10, 5), {0, 4, 0}, 0, -1, mismatch, false},
      {"no bases, query length past 32 bits", "1M1M1M1M1M1M1M1M1M", "*", std::vector<uint32_t>(9, big), 0, -1,
       range, false},
      {"alignment end past 32 bits", "1M1D1D1D1D1D1D1D1D1D", c1.substr(10, 1),
       {0, big, big, big, big, big, big, big, big, big}, 0, -1, range, false},
      {"reference id past the header", "5M", c1.substr(10, 5), {}, 2, -1,
       "Reference id 2 of read r out of range\n", true},
      {"mate reference id past the header", "5M", c1.substr(10, 5), {}, 0, 7,
       "Reference id 7 of read r out of range\n", true},
      {"reference id below -1", "5M", c1.substr(10, 5), {}, -3, -1, "Reference id -3 of read r out of range\n",
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int pos = k.seq == c1.substr(295, 5) ? 296 : 11;
    EncodeBench e(line("good", 0, "c1", 1, "5M", "*", 0, 0, c1.substr(0, 5), "") +
                  line("r", 0, "c1", pos, k.cigar, "*", 0, 0, k.seq, ""));
    bam1_t* b = e.in->recs[1];
    bam_cigar_t* cig = bam1_cigar(b);
    for (size_t i = 0; i < k.lengths.size(); ++i)
      if (k.lengths[i]) cig[i] = bam_cigar_gen(k.lengths[i], bam_cigar_op(cig[i]));
    b->core.tid = k.tid;
    b->core.mtid = k.mtid;
    testing::internal::CaptureStderr();
    ASSERT_EQ(cramf_write_record(e.fd, e.in->recs[0]), 0);
    if (k.at_write) {
      EXPECT_LT(cramf_write_record(e.fd, b), 0);
    } else {
      ASSERT_EQ(cramf_write_record(e.fd, b), 0);
      EXPECT_LT(cramf_flush(e.fd), 0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, k.message);
    EXPECT_TRUE(e.fd->err & (k.message == mismatch ? CRAM_ERR_IO : CRAM_ERR_CRAM));
  }
}

// Two of our files joined without decoding: samtools reads the records of
// both, and its index of the joined file equals the lines translated from
// the inputs' .crai; the refusals.
TEST(CramMerge, JoinsFilesWithTheirIndexLines) {
  TempDir dir;
  Records in(region_bam());
  const size_t half = in.recs.size() / 2;
  // Two inputs: the records cut in two, small slices (several per container).
  const std::vector<std::pair<std::string, std::string>> opts = {{"reads_per_slice", "400"},
                                                                 {"slices_per_container", "2"}};
  auto part = [&](const std::string& name, size_t from, size_t to) {
    Records sub(region_bam());
    for (size_t i = 0; i < sub.recs.size(); ++i)
      if (i < from || i >= to) bam1_free(sub.recs[i]), sub.recs[i] = nullptr;
    sub.recs.erase(std::remove(sub.recs.begin(), sub.recs.end(), nullptr), sub.recs.end());
    const std::string path = dir.file(name);
    EXPECT_EQ(write_cram(path, sub, opts, region_ref()), 0);
    samtools("index " + path);
    return path;
  };
  const std::string a = part("a.cram", 0, half), b = part("b.cram", half, in.recs.size());
  FAHandle fa(region_ref().c_str());
  CramRef ref(&fa);
  auto merge = [&](const std::string& out, const std::vector<std::string>& inputs, bool index) {
    cram_file* o = cramf_open(out.c_str(), "w");
    sam_hdr_model* h = cramf_header_from_bam(in.header);
    cramf_set_header(o, h);
    cramf_set_reference(o, &ref);
    EXPECT_EQ(cramf_write_header(o, h), 0);
    IOHandle* idx = index ? iohc_open_gzip((out + ".crai").c_str(), "wb") : nullptr;
    int r = 0;
    for (const std::string& p : inputs) {
      cram_file* i = cramf_open(p.c_str(), "r");
      if (!i) return -2;
      if (r == 0) r = cram_merge_file(o, i, idx);
      cramf_close(i);
    }
    if (idx) iohc_close(idx);
    cramf_close(o);
    return r;
  };
  const std::string out = dir.file("joined.cram");
  ASSERT_EQ(merge(out, {a, b}, true), 0);
  samtools("quickcheck -v " + out);
  EXPECT_TRUE(view(out) == view(a) + view(b));
  const std::string copy = dir.file("copy.cram");
  testutil::run("cp " + out + " " + copy + " && samtools index " + copy);
  EXPECT_EQ(testutil::run_output("zcat " + out + ".crai"), testutil::run_output("zcat " + copy + ".crai"));
  // Our reader reads the joined file as both inputs.
  EXPECT_TRUE(read_back(out) == read_back(a) + read_back(b));

  // A missing .crai, one out of sync, an input without its end marker.
  const std::string noidx = dir.file("noidx.cram");
  testutil::run("cp " + a + " " + noidx);
  testing::internal::CaptureStderr();
  EXPECT_EQ(merge(dir.file("m1.cram"), {noidx}, true), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), noidx + ".crai doesn't exist.\n");
  const std::string early = dir.file("early.cram");
  testutil::run("cp " + a + " " + early + " && (printf '0\\t1\\t10\\t5\\t10\\t10\\n'; zcat " + a + ".crai) | gzip -c > " +
                early + ".crai");
  testing::internal::CaptureStderr();
  EXPECT_EQ(merge(dir.file("m2.cram"), {early}, true), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "cram " + early + " and crai " + early + ".crai are out of sync.\n");
  const std::string cut = dir.file("cut.cram");
  testutil::run("head -c $(( $(stat -c %s " + a + ") - 38 )) " + a + " > " + cut);
  EXPECT_EQ(merge(dir.file("m3.cram"), {cut}, false), -1);
}

// Every block compressed by one method drawn from its allowed set (3.1,
// level 9, every codec): samtools decodes whatever was drawn.
TEST(CramEncode, OneDrawnMethodPerBlockDecodes) {
  TempDir dir;
  Records in(region_bam());
  const std::string out = dir.file("drawn.cram");
  setenv("debug_compress_block", "r", 1);
  testing::internal::CaptureStderr();
  const int r = write_cram(out, in,
                           {{"version", "3.1"}, {"compression_level", "9"}, {"use_bzip2", "1"}, {"use_lzma", "1"},
                            {"use_fqz", "1"}, {"use_arith", "1"}, {"use_tok", "1"}, {"reads_per_slice", "500"}},
                           region_ref());
  testing::internal::GetCapturedStderr();
  unsetenv("debug_compress_block");
  ASSERT_EQ(r, 0);
  samtools("quickcheck -v " + out);
  EXPECT_TRUE(view(out) == view(theirs(region_bam(), dir.file("t.cram"), {"version=3.1"})));
}
