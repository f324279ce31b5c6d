// TBI and CSI files: depth raise, presets, save and load, on-demand use,
// malformed files, and region queries judged by htslib's tabix and bcftools.
#include "readdata/vcf/Tabix.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "base/exception.h"
#include "readdata/bgzfhandle.h"
#include "support/test_util.h"
#include "readdata/vcf/index_test_util.h"

using testutil::TempDir;
using namespace idxtest;

namespace {

// Tests the bytes that save writes, the errors that load reports, and the lines that region
// queries return. Fixed layouts come from small_index and are read field by field after bgzip has
// unpacked them; malformed files are put together by hand and compressed with write_bgzf. For
// queries, tabix_regions and our_regions answer the same list of regions as one text each, so
// results can be compared directly, in both directions: our reader on htslib's indexes and tabix
// on ours. The last test follows the loading and freeing of bins in on-demand mode.
const std::vector<ContigSpec> kContigs = {{"chr1", 400000}, {"chr2", 250000}, {"chrM", 16569}};

std::string join_lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// All regions go into one command, and the output follows their order. our_regions appends in the
// same order, so a record lying in two regions appears twice on both sides.
std::string tabix_regions(const std::string& data, const std::vector<Region>& regions) {
  std::string cmd = "tabix '" + data + "'";
  for (const Region& r : regions) cmd += " " + r.text();
  int st = 0;
  std::string out = testutil::run_output(cmd + " 2>/dev/null", &st);
  EXPECT_EQ(st, 0) << cmd.substr(0, 200);
  return out;
}

// Large texts: equal, or the first line where they differ.
testing::AssertionResult same_text(const std::string& a, const std::string& b) {
  // Splits the texts only when they differ. A shorter text is shown as "<end>" at the first line
  // it lacks.
  if (a == b) return testing::AssertionSuccess();
  auto la = split_lines(a), lb = split_lines(b);
  size_t i = 0;
  while (i < la.size() && i < lb.size() && la[i] == lb[i]) ++i;
  return testing::AssertionFailure() << "line " << i << " of " << la.size() << "/" << lb.size() << ": '"
                                     << (i < la.size() ? la[i] : "<end>") << "' vs '"
                                     << (i < lb.size() ? lb[i] : "<end>") << "'";
}

std::string our_regions(GenomeIndex* idx, const std::string& data, const std::vector<Region>& regions) {
  std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(data.c_str(), "r"));
  std::string out;
  for (const Region& r : regions) out += join_lines(query_lines(idx, in.get(), r.contig, r.beg, r.end));
  return out;
}

// The bytes of a BGZF file, decompressed.
std::string inflate(const std::string& path) { return testutil::run_output("bgzip -dc '" + path + "'"); }

void write_bgzf(const std::string& path, const std::string& bytes) {
  BGZFHandle out(IOHandle::open(path.c_str(), "w"), -1);
  out.write(bytes.data(), bytes.size());
  // Closed before returning, so that the caller can load the path at once.
  out.close();
}

TEST(TabixSetContigs, DepthRaiseForLongContigs) {
  struct Case {
    // A TBI of depth 5 covers 16384 * 8^5 = 536870912 bases. One base more needs depth 6 and so
    // CSI, which is also enough for 2147483648. The value 0xFFFFFFFF does not raise the depth.
    uint32_t length;
    bool csi;
    int depth;
  } cases[] = {{536870912u, false, 5}, {536870913u, true, 6}, {2147483648u, true, 6}, {0xFFFFFFFFu, false, 5}};
  for (const Case& c : cases) {
    Tabix t{GenomeIndex::Param()};
    // The long contig comes second, so looking at the first length alone would not pass.
    t.setContigs({{"short", 0, 1000}, {"long", 0, c.length}});
    EXPECT_EQ(t.header.magic == Tabix::kMagicCSI, c.csi) << c.length;
    EXPECT_EQ(t.header.depth, c.depth) << c.length;
  }
  Tabix t{GenomeIndex::Param()};
  try {
    // 2147483649 is one more than the largest length accepted above.
    t.setContigs({{"huge", 0, 2147483649u}});
    FAIL() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Contig huge too long"), std::string::npos) << e.what();
  }
  // Only while no contig is known.
  Tabix u{GenomeIndex::Param()};
  u.setContigs({{"a", 0, 10}});
  // 1u << 30 would call for CSI, but "a" is already known, so the header stays as it was.
  u.setContigs({{"a", 0, 10}, {"b", 0, 1u << 30}});
  EXPECT_EQ(u.header.magic, Tabix::kMagicTBI);
}

// Returns an index the caller owns. A header passed in is copied before the contig index is made.
// The records start in windows 40000 / 16384 = 2 and 50000 / 16384 = 3 and occupy 0x100 to 0x150
// and 0x150 to 0x190.
Tabix* small_index(const Tabix::Header* like = nullptr) {
  Tabix* t = new Tabix(GenomeIndex::Param());
  if (like) t->header = *like;
  auto* ci = t->newContigIndex("c1");
  ci->setStart(0x100);
  ci->add(40000, 40010, 0x150);
  ci->add(50000, 50010, 0x190);
  ci->done();
  t->addContigIndex(ci);
  return t;
}

TEST(TabixSave, TbiLayoutAndPresets) {
  TempDir dir;
  // The name's extension picks the preset, and a name without one counts as VCF. An explicit
  // preset beats the name, as with "vcf" on a .bed.gz file. For upper case or an unknown extension
  // the header is written as the caller set it.
  struct Case {
    std::string name, preset;
    int32_t format, seq, beg, end, meta;
  } cases[] = {
      {"a.vcf.gz", "", 2, 1, 2, 2, '#'},         {"a.bed.gz", "", 0x10000, 1, 2, 3, '#'},
      {"a.sam.gz", "", 1, 3, 4, 4, '@'},         {"a.gff.gz", "", 0, 1, 4, 5, '#'},
      {"noext", "", 2, 1, 2, 2, '#'},            {"a.bed.gz", "vcf", 2, 1, 2, 2, '#'},
      {"a.VCF.GZ", "", 0x777, 9, 9, 9, 9},       {"a.txt.gz", "", 0x777, 9, 9, 9, 9},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Tabix> t(small_index());
    t->preset = c.preset;
    // Values that no preset uses, so the table can tell fields that save replaced from those it
    // left alone.
    t->header.format = 0x777;
    t->header.col_seq = t->header.col_beg = t->header.col_end = t->header.meta = 9;
    std::string data = dir.file(c.name);
    ASSERT_TRUE(t->save(data.c_str())) << c.name;
    std::string raw = inflate(data + ".tbi");
    ASSERT_GE(raw.size(), 36u);
    int32_t v[8];
    // Skips the magic and the contig count; v[0] to v[4] are then format, the three columns and
    // the comment character.
    memcpy(v, raw.data() + 8, sizeof v);
    EXPECT_EQ(raw.substr(0, 4), std::string("TBI\1", 4));
    EXPECT_EQ(v[0], c.format) << c.name;
    EXPECT_EQ(v[1], c.seq) << c.name;
    EXPECT_EQ(v[2], c.beg) << c.name;
    EXPECT_EQ(v[3], c.end) << c.name;
    EXPECT_EQ(v[4], c.meta) << c.name;
  }
  // Layout: the pseudo-bin last (first and last offsets, mapped and unmapped
  // record counts, as htslib writes it); windows before the first record
  // repeat its offset.
  std::unique_ptr<Tabix> t(small_index());
  std::string data = dir.file("x.vcf.gz");
  ASSERT_TRUE(t->save(data.c_str()));
  std::string raw = inflate(data + ".tbi");
  size_t p = 4 + 4 * 8 + 3;  // magic, eight fields, "c1\0"
  int32_t nBin;
  memcpy(&nBin, raw.data() + p, 4);
  p += 4;
  for (int i = 0; i < nBin; ++i) {
    uint32_t bin;
    int32_t nChunk;
    memcpy(&bin, raw.data() + p, 4);
    memcpy(&nChunk, raw.data() + p + 4, 4);
    // Depth 5 has (8^6 - 1) / 7 = 37449 real bins, numbered 0 to 37448. The pseudo-bin's 37450
    // lies outside that range and must come last.
    if (i + 1 < nBin) {
      EXPECT_LT(bin, 37450u);
    } else {
      EXPECT_EQ(bin, 37450u);
      // The pseudo-bin is stored as two chunks, which are really four 64-bit values.
      ASSERT_EQ(nChunk, 2);
      uint64_t meta[4];
      memcpy(meta, raw.data() + p + 8, sizeof meta);
      EXPECT_LT(meta[0], meta[1]);
      EXPECT_GT(meta[2], 0u);
      EXPECT_EQ(meta[3], 0u);
    }
    // A bin takes 8 bytes for its number and chunk count, plus 16 for each chunk.
    p += 8 + 16 * static_cast<size_t>(nChunk);
  }
  int32_t nIntv;
  memcpy(&nIntv, raw.data() + p, 4);
  ASSERT_EQ(nIntv, 4);  // windows 0..3
  uint64_t w[4];
  memcpy(w, raw.data() + p + 4, sizeof w);
  EXPECT_EQ(w[0], 0x100u);
  EXPECT_EQ(w[1], 0x100u);
  EXPECT_EQ(w[2], 0x100u);
  // The second record starts in window 3 at 0x150. Window 2 has the first record's 0x100, which
  // the empty windows 0 and 1 take over.
  EXPECT_EQ(w[3], 0x150u);
  uint64_t trailer;
  memcpy(&trailer, raw.data() + p + 4 + sizeof w, 8);
  EXPECT_EQ(trailer, 0u);
  // The 8-byte count of records without coordinates ends the file.
  EXPECT_EQ(raw.size(), p + 4 + sizeof w + 8);
}

TEST(TabixSave, CsiLayoutAndStaleIndexOfTheOtherKind) {
  TempDir dir;
  std::string data = dir.file("x.vcf.gz");
  // An index of the other kind left from before. Since load tries .tbi first, save has to remove
  // it or it would hide the new .csi.
  testutil::write_file(data + ".tbi", "stale");
  Tabix::Header csi = Tabix::defaultHeader();
  csi.magic = Tabix::kMagicCSI;
  csi.depth = 6;
  std::unique_ptr<Tabix> t(small_index(&csi));
  ASSERT_TRUE(t->save(data.c_str()));
  EXPECT_FALSE(testutil::file_exists(data + ".tbi"));
  std::string raw = inflate(data + ".csi");
  EXPECT_EQ(raw.substr(0, 4), std::string("CSI\1", 4));
  int32_t h[3];
  memcpy(h, raw.data() + 4, sizeof h);
  EXPECT_EQ(h[0], 14);
  EXPECT_EQ(h[1], 6);
  // Seven 32-bit fields make 28 bytes, and "c1" with its NUL adds 3.
  EXPECT_EQ(h[2], 28 + 3);
  // The bins carry loffset values from the linear offsets.
  std::unique_ptr<Tabix> back(new Tabix(GenomeIndex::Param()));
  ASSERT_TRUE(back->load(data.c_str()));
  // The cast reaches bins and intvs, which the test needs to look at directly.
  auto* ci = static_cast<Tabix::Index*>(back->getContigIndex("c1"));
  ASSERT_NE(ci, nullptr);
  // A CSI file has no window table; each bin carries its own loffset in its place.
  EXPECT_TRUE(ci->intvs.empty());
  for (auto& [bin, b] : ci->bins) EXPECT_EQ(b.loffset, 0x100) << bin;

  // And back to TBI: the CSI goes.
  std::unique_ptr<Tabix> tbi(small_index());
  ASSERT_TRUE(tbi->save(data.c_str()));
  EXPECT_FALSE(testutil::file_exists(data + ".csi"));
  EXPECT_TRUE(testutil::file_exists(data + ".tbi"));
}

TEST(TabixLoad, PrefersTbiAndChecksTheKind) {
  TempDir dir;
  std::string data = dir.file("x.vcf.gz");
  Tabix::Header csi = Tabix::defaultHeader();
  csi.magic = Tabix::kMagicCSI;
  std::unique_ptr<Tabix> a(small_index(&csi));
  ASSERT_TRUE(a->save(data.c_str()));
  std::string csiPath = data + ".csi";
  // Puts CSI content under the .tbi name. load must judge the content by the name it opened and
  // refuse, not read it as CSI.
  ASSERT_EQ(rename(csiPath.c_str(), (data + ".tbi").c_str()), 0);
  Tabix b{GenomeIndex::Param()};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.load(data.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "File " + data + ".tbi is not a tabix file\n");

  Tabix c{GenomeIndex::Param()};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(c.load(dir.file("none.vcf.gz").c_str()));
  // With neither file present the message names the .csi path.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Failed to open tabix file " + dir.file("none.vcf.gz") + ".csi: No such file or directory\n");
}

// Raw TBI bytes for the malformed-file table.
struct TbiBytes {
  // The counts are kept apart from the names and the body, so a case can change one and leave the
  // others, giving a header that contradicts its data.
  int32_t nRef = 1, lnm = 3;
  std::string names = std::string("c1\0", 3);
  std::string body;
  std::string bytes() const {
    std::string s("TBI\1", 4);
    // In order: contig count, format, sequence, begin and end columns, comment character ('#' is
    // 35), lines to skip, and length of the names.
    for (int32_t v : {nRef, 2, 1, 2, 2, 35, 0, lnm}) s.append(reinterpret_cast<const char*>(&v), 4);
    return s + names + body;
  }
};

std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// Takes an unsigned value, as virtual file offsets are.
std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

TEST(TabixLoad, MalformedFilesFailWithTheirMessages) {
  TempDir dir;
  // One bin, 4681 (the first of the smallest bins), with one chunk from 0x100 to 0x200, followed
  // by one window at 0x100: 40 bytes.
  const std::string oneBin = le32(1) + le32(4681) + le32(1) + le64(0x100) + le64(0x200) + le32(1) + le64(0x100);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // after "<kind> from tabix file <path>: "
  };
  std::vector<Case> cases;
  {
    TbiBytes t;
    t.body = oneBin + le64(0);
    std::string good = t.bytes();
    cases.push_back({"truncated header", good.substr(0, 20), "header|file truncated"});
    // Cutting 20 bytes takes off the 8-byte trailer and the 12 bytes of window data, so the file
    // ends right after the chunk.
    cases.push_back({"truncated bins", good.substr(0, good.size() - 20), "indices|file truncated"});
  }
  {
    TbiBytes t;
    t.nRef = -1;
    cases.push_back({"negative n_ref", t.bytes(), "header|negative contig count"});
  }
  {
    TbiBytes t;
    t.lnm = -5;
    cases.push_back({"negative l_nm", t.bytes(), "header|negative name block length"});
  }
  {
    TbiBytes t;
    t.lnm = 0x7fffffff;
    cases.push_back({"huge l_nm", t.bytes(), "header|file truncated"});
  }
  {
    TbiBytes t;
    t.nRef = 2;
    t.lnm = 6;
    t.names = std::string("c1\0c1\0", 6);
    t.body = oneBin + oneBin;
    cases.push_back({"contig twice", t.bytes(), "indices|contig c1 listed twice"});
  }
  {
    TbiBytes t;
    // Two contigs are announced but the names hold one.
    t.nRef = 2;
    cases.push_back({"names short", t.bytes() + oneBin, "indices|the name block does not match the contig count"});
  }
  {
    TbiBytes t;
    t.body = le32(-1);
    cases.push_back({"negative n_bin", t.bytes(), "indices|negative bin count for contig c1"});
  }
  {
    TbiBytes t;
    t.body = le32(0x7fffffff);
    cases.push_back({"huge n_bin", t.bytes(), "indices|bin count out of range for contig c1"});
  }
  {
    TbiBytes t;
    t.body = le32(1) + le32(4681) + le32(-3);
    cases.push_back({"negative n_chunk", t.bytes(), "indices|negative chunk count for contig c1"});
  }
  {
    TbiBytes t;
    // A huge chunk count is reported as truncation, while the same number for bins or windows is
    // out of range.
    t.body = le32(1) + le32(4681) + le32(0x7fffffff) + le64(1) + le64(2);
    cases.push_back({"huge n_chunk", t.bytes(), "indices|file truncated"});
  }
  {
    TbiBytes t;
    t.body = le32(0) + le32(-2);
    cases.push_back({"negative n_intv", t.bytes(), "indices|negative window count for contig c1"});
  }
  {
    TbiBytes t;
    t.body = le32(0) + le32(0x7fffffff);
    cases.push_back({"huge n_intv", t.bytes(), "indices|window count out of range for contig c1"});
  }
  {
    TbiBytes t;
    // Both bins are empty; the repeated number alone is the error.
    t.body = le32(2) + le32(4681) + le32(0) + le32(4681) + le32(0) + le32(0);
    cases.push_back({"bin twice", t.bytes(), "indices|bin 4681 listed twice for contig c1"});
  }
  {
    std::string csi("CSI\1", 4);
    csi += le32(14) + le32(5) + le32(20);
    cases.push_back({"short aux", csi, "header|auxiliary block shorter than 28 bytes"});
  }
  {
    std::string csi("CSI\1", 4);
    // An auxiliary block of 28 bytes is filled by the seven fields, leaving no room for the 10
    // bytes of names announced.
    csi += le32(14) + le32(5) + le32(28) + le32(2) + le32(1) + le32(2) + le32(2) + le32(35) + le32(0) + le32(10);
    cases.push_back({"names beyond aux", csi, "header|name block longer than the auxiliary block"});
  }
  cases.push_back({"unknown magic", std::string("XYZ\1") + std::string(40, '\0'), "header|not a TBI or CSI index"});
  int i = 0;
  for (const Case& c : cases) {
    std::string data = dir.file("m" + std::to_string(i++) + ".vcf.gz");
    // The magic decides the extension, so load opens the kind of file the case is meant for. The
    // unknown magic goes under .tbi.
    bool csi = c.bytes.compare(0, 3, "CSI") == 0;
    write_bgzf(data + (csi ? ".csi" : ".tbi"), c.bytes);
    Tabix t{GenomeIndex::Param()};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(t.load(data.c_str())) << c.what;
    std::string err = testing::internal::GetCapturedStderr();
    // The part before the bar says what failed to load, the part after it gives the reason.
    size_t bar = c.message.find('|');
    std::string expected = "Failed to load " + c.message.substr(0, bar) + " from tabix file " + data +
                           (csi ? ".csi" : ".tbi") + ": " + c.message.substr(bar + 1) + "\n";
    EXPECT_EQ(err, expected) << c.what;
  }
  // A file without the trailer loads, with no records without coordinates.
  TbiBytes t;
  // oneBin stops after the window, and the missing trailer must count as 0, not as truncation.
  t.body = oneBin;
  std::string data = dir.file("notrailer.vcf.gz");
  write_bgzf(data + ".tbi", t.bytes());
  Tabix ok{GenomeIndex::Param()};
  ASSERT_TRUE(ok.load(data.c_str()));
  EXPECT_EQ(ok.n_no_coor, 0u);
  EXPECT_EQ(ok.recordCount, 1u);
}

// A VCF written and indexed by us in one pass, bgzipped by our BGZF writer.
struct OwnFile {
  std::string data, text;
  OwnFile(const TempDir& dir, const std::string& name, const std::string& vcf, bool csi, bool onePass = true)
      : data(dir.file(name)), text(vcf) {
    std::unique_ptr<Tabix> idx(new Tabix(GenomeIndex::Param()));
    // Set before the first record is added, so the whole index is built as CSI.
    if (csi) idx->header.magic = Tabix::kMagicCSI;
    if (onePass) {
      write_indexed(data, text, idx.get());
      EXPECT_TRUE(idx->save(data.c_str()));
    }
  }
};

TEST(TabixTool, OurIndexesMatchTabixOnRandomRegions) {
  if (!testutil::have_tool("tabix") || !testutil::have_tool("bcftools")) PELMORIX_TOOL_MISSING() << "htslib tools missing";
  TempDir dir;
  std::string vcf = make_vcf(kContigs, 3000, 11);
  std::vector<Rec> recs = records_of(vcf);
  auto regions = random_regions(kContigs, 1000, 5);
  // The first base of a contig, the very end of another, and a contig the file does not have,
  // which must give no lines and no error.
  regions.push_back({"chr1", 0, 1});
  regions.push_back({"chrM", 16000, 16569});
  regions.push_back({"chrX", 0, 100});

  // htslib's own indexes, loaded by us.
  std::string ref = dir.file("ref.vcf");
  testutil::write_file(ref, vcf);
  ASSERT_EQ(testutil::run("bgzip -f '" + ref + "' && tabix -p vcf '" + ref + ".gz'"), 0);
  std::string refGz = ref + ".gz";
  std::string expected = tabix_regions(refGz, regions);
  std::string truth;
  for (const Region& r : regions) truth += join_lines(scan_region(recs, r.contig, r.beg, r.end));
  // Compares the fixture with tabix before any of our indexes is used, so that a later difference
  // points to the index.
  EXPECT_TRUE(same_text(expected, truth));  // the fixture's spans are the ones tabix takes
  {
    Tabix t{GenomeIndex::Param()};
    ASSERT_TRUE(t.load(refGz.c_str()));
    EXPECT_TRUE(same_text(our_regions(&t, refGz, regions), expected));
  }
  // Under its own name the CSI has no .tbi beside it, which load would otherwise take first.
  std::string csiGz = dir.file("csi.vcf.gz");
  ASSERT_EQ(testutil::run("cp '" + refGz + "' '" + csiGz + "' && bcftools index -c '" + csiGz + "'"), 0);
  {
    Tabix t{GenomeIndex::Param()};
    ASSERT_TRUE(t.load(csiGz.c_str()));
    EXPECT_EQ(t.header.magic, Tabix::kMagicCSI);
    EXPECT_TRUE(same_text(our_regions(&t, csiGz, regions), expected));
  }
  // Our files with our TBI and CSI: we and tabix read the same lines.
  for (bool csi : {false, true}) {
    OwnFile f(dir, csi ? "own_csi.vcf.gz" : "own_tbi.vcf.gz", vcf, csi);
    EXPECT_TRUE(testutil::file_exists(f.data + (csi ? ".csi" : ".tbi")));
    EXPECT_TRUE(same_text(tabix_regions(f.data, regions), expected)) << csi;
    Tabix t{GenomeIndex::Param()};
    ASSERT_TRUE(t.load(f.data.c_str()));
    EXPECT_TRUE(same_text(our_regions(&t, f.data, regions), expected)) << csi;
    EXPECT_EQ(t.recordCount > 0, true);
    int st = 0;
    std::string v = testutil::run_output("bcftools view -H -r chr1:100000-200000,chr2 '" + f.data + "'", &st);
    EXPECT_EQ(st, 0);
    // The same regions as given to bcftools: 1-based 100000-200000 is 99999 to 200000 here, and
    // chr2 is taken whole.
    std::vector<Region> two = {{"chr1", 99999, 200000}, {"chr2", 0, 250000}};
    EXPECT_TRUE(same_text(v, tabix_regions(refGz, two)));
  }
}

// Pieces written to their own files, appended to one output by copy_from
// with the BlockMap, their contig indexes merged.
TEST(TabixTool, IndexMergedFromPiecesMatchesTabix) {
  if (!testutil::have_tool("tabix")) PELMORIX_TOOL_MISSING() << "tabix missing";
  TempDir dir;
  std::string vcf = make_vcf(kContigs, 2500, 23);
  for (bool csi : {false, true}) {
    std::string out = dir.file(std::string("merged") + (csi ? "_csi" : "_tbi") + ".vcf.gz");
    Tabix idx{GenomeIndex::Param()};
    if (csi) idx.header.magic = Tabix::kMagicCSI;
    idx.setContigs({{"chr1", 0, 400000}, {"chr2", 0, 250000}, {"chrM", 0, 16569}});
    // Pieces copy the header of the final index after setContigs, so they agree with it in kind
    // and depth when merged.
    auto makePiece = [&] {
      Tabix* t = new Tabix(GenomeIndex::Param());
      t->header = idx.header;
      return t;
    };
    write_merged(out, vcf, &idx, makePiece, csi ? 3 : 4, 700, dir.path());
    ASSERT_TRUE(idx.save(out.c_str()));
    // Checks the joined data itself first; an index cannot be right for damaged data.
    EXPECT_TRUE(same_text(inflate(out), vcf));

    auto regions = random_regions(kContigs, 600, 9);
    std::string ref = dir.file("ref.vcf");
    testutil::write_file(ref, vcf);
    // The second round finds the files of the first, so both tools get -f.
    ASSERT_EQ(testutil::run("bgzip -f '" + ref + "' && tabix -f -p vcf '" + ref + ".gz'"), 0);
    std::string expected = tabix_regions(ref + ".gz", regions);
    EXPECT_TRUE(same_text(tabix_regions(out, regions), expected)) << csi;
    Tabix back{GenomeIndex::Param()};
    ASSERT_TRUE(back.load(out.c_str()));
    EXPECT_TRUE(same_text(our_regions(&back, out, regions), expected)) << csi;
  }
}

TEST(TabixTool, HtslibTestData) {
  if (!testutil::have_tool("tabix")) PELMORIX_TOOL_MISSING() << "tabix missing";
  std::string src = std::string(testutil::htslib_test_dir()) + "/tabix/";
  if (!testutil::file_exists(src + "vcf_file.vcf")) PELMORIX_TOOL_MISSING() << "htslib-test missing";
  TempDir dir;
  std::string vcf = testutil::read_file(src + "vcf_file.vcf");
  for (bool csi : {false, true}) {
    OwnFile f(dir, csi ? "vcf_file_csi.vcf.gz" : "vcf_file.vcf.gz", vcf, csi);
    EXPECT_EQ(testutil::run_output("tabix '" + f.data + "' 1:3000151-3000151"),
              testutil::read_file(src + "vcf_file.1.3000151.out"));
    EXPECT_EQ(testutil::run_output("tabix '" + f.data + "' 2:3199812-3199812"),
              testutil::read_file(src + "vcf_file.2.3199812.out"));
  }

  // large_chr.vcf: the header's contig lengths make a CSI of depth 6.
  std::string large = testutil::read_file(src + "large_chr.vcf");
  std::vector<std::string> names;
  std::vector<Contig> contigs;
  for (const std::string& l : split_lines(large))
    if (l.rfind("##contig=<ID=", 0) == 0) {
      size_t comma = l.find(",length=");
      // 13 is the length of "##contig=<ID=". The + 8 below passes over ",length=", and strtoul
      // stops at the first character that is not a digit.
      names.push_back(l.substr(13, comma - 13));
      contigs.push_back({nullptr, 0, static_cast<uint32_t>(strtoul(l.c_str() + comma + 8, nullptr, 10))});
    }
  // Pointers are taken after the last push_back, because a growing vector moves its strings and
  // would leave earlier pointers dangling.
  for (size_t i = 0; i < names.size(); ++i) contigs[i].name = names[i].c_str();
  std::string data = dir.file("large_chr.vcf.gz");
  {
    Tabix idx{GenomeIndex::Param()};
    // Must come before the first record, as the lengths decide kind and depth.
    idx.setContigs(contigs);
    EXPECT_EQ(idx.header.magic, Tabix::kMagicCSI);
    EXPECT_EQ(idx.header.depth, 6);
    write_indexed(data, large, &idx);
    ASSERT_TRUE(idx.save(data.c_str()));
  }
  EXPECT_EQ(testutil::run_output("tabix '" + data + "' chr20:1-2147483647"),
            testutil::read_file(src + "large_chr.20.1.2147483647.out"));
  // Without the lengths a TBI cannot hold the record beyond 2^29.
  Tabix tbi{GenomeIndex::Param()};
  try {
    // Depth 5 ends at 536870912, and the record at 620255101 is beyond it, so adding it throws
    // while the file is being written.
    write_indexed(dir.file("large_tbi.vcf.gz"), large, &tbi);
    FAIL() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("Locus 620255101 out of range"), std::string::npos) << e.what();
  }
}

TEST(TabixOnDemand, HoldersShareBinsAndReleaseFreesThem) {
  TempDir dir;
  // Enough contigs and records for an index file above 16 KiB.
  std::vector<ContigSpec> many;
  for (int i = 0; i < 300; ++i) many.push_back({"c" + std::to_string(i), 3000000});
  std::string vcf = make_vcf(many, 60, 77);
  std::string data = dir.file("many.vcf.gz");
  {
    GenomeIndex::Param p;
    p.noOptimize = true;
    Tabix idx{p};
    write_indexed(data, vcf, &idx);
    ASSERT_TRUE(idx.save(data.c_str()));
  }
  // A smaller index would be loaded whole, and the test would no longer exercise loading on
  // demand.
  ASSERT_GT(testutil::read_file(data + ".tbi").size(), 16384u);
  GenomeIndex::Param p;
  p.onDemand = true;
  Tabix t{p};
  ASSERT_TRUE(t.load(data.c_str()));
  ASSERT_TRUE(t.onDemand);
  // Taken straight from the map, because getContigIndex would load the bins and count as a holder.
  auto* idx = static_cast<Tabix::Index*>(t.contigMap["c7"]);
  // -1 together with empty bins marks a contig whose data is not in memory.
  EXPECT_EQ(idx->firstWindow, -1);
  EXPECT_TRUE(idx->bins.empty());
  auto* a = t.getContigIndex("c7");
  auto* b = t.getContigIndex("c7");
  EXPECT_EQ(a, b);
  EXPECT_FALSE(idx->bins.empty());
  // The first release leaves one holder, so the bins must stay; the second one frees them and
  // restores the unloaded state.
  t.releaseContigIndex(a);
  EXPECT_FALSE(idx->bins.empty());
  t.releaseContigIndex(b);
  EXPECT_TRUE(idx->bins.empty());
  EXPECT_EQ(idx->firstWindow, -1);
  // Reloaded queries equal those of a fully loaded index.
  Tabix full{GenomeIndex::Param()};
  ASSERT_TRUE(full.load(data.c_str()));
  std::unique_ptr<IOHandle> in(IOHandle::open_maybe_bgzf(data.c_str(), "r"));
  // Queries on the contigs read their bins from the file when needed, c7 for a second time if it
  // is drawn.
  for (const Region& r : random_regions(many, 200, 3))
    EXPECT_EQ(query_lines(&t, in.get(), r.contig, r.beg, r.end), query_lines(&full, in.get(), r.contig, r.beg, r.end));
  // A small index file is loaded whole.
  OwnFile small(dir, "small.vcf.gz", make_vcf(kContigs, 20, 1), false);
  // Uses the same on-demand setting as above, so the size of the file is what turns it off.
  Tabix s{p};
  ASSERT_TRUE(s.load(small.data.c_str()));
  EXPECT_FALSE(s.onDemand);
}

}  // namespace
