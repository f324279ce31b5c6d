// Primer trimming of whole templates with mate fixing, as a caller that
// holds raw records grouped by read name uses it: simulated amplicon pairs
// (one amplicon in five left out of the table, so that its reads end
// unmapped) go through trim_primer_fixmate_apply on a per-thread copy; the
// result, sorted, must satisfy Picard ValidateSamFile's mate checks, and its
// mate fields must be what samtools fixmate makes of the same records.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/fahandle.h"
#include "readdata/filter/TrimPrimer.h"
#include "readdata/filter/amplicon_sim.h"
#include "readdata/filter_test_util.h"
#include "readdata/read_test_util.h"
#include "support/test_util.h"

namespace {

// One record as a SAM line.
std::string samText(const bam1_t* b, const std::vector<std::string>& names) {
  const bam1_core_t& c = b->core;
  // Ids that are negative or beyond the name list print as "*", the SAM sign for no contig.
  auto contig = [&](int32_t t) { return t >= 0 && static_cast<size_t>(t) < names.size() ? names[t] : std::string("*"); };
  std::string cigar = c.n_cigar ? cigarToString(c.n_cigar, bam1_cigar(b)) : "*";
  std::string seq(static_cast<size_t>(c.l_qseq), 'N');
  bam1_decode_seq(c.l_qseq, bam1_seq(b), seq.data(), false);
  std::string qual;
  for (int i = 0; i < c.l_qseq; ++i) qual += static_cast<char>(bam1_qual(b)[i] + 33);
  // SAM counts positions from 1 and BAM from 0, so an unplaced position of -1 prints as 0.
  std::string line = std::string(bam1_qname(b)) + "\t" + std::to_string(c.flag) + "\t" + contig(c.tid) + "\t" +
                     std::to_string(c.pos + 1) + "\t" + std::to_string(c.qual) + "\t" + cigar + "\t" +
                     (c.mtid < 0 ? "*" : c.mtid == c.tid ? "=" : contig(c.mtid)) + "\t" + std::to_string(c.mpos + 1) +
                     "\t" + std::to_string(c.isize) + "\t" + seq + "\t" + qual;
  std::vector<uint8_t*> fields;
  bam1_aux_fields(b, fields);
  char buf[4096];
  for (uint8_t* f : fields) {
    bam1_aux_to_text(buf, sizeof buf, f);
    line += std::string("\t") + buf;
  }
  return line + "\n";
}

using Row = std::vector<std::string>;
std::map<std::string, Row> rows(const std::string& text) {
  std::map<std::string, Row> m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    Row r;
    std::istringstream f(line);
    std::string x;
    while (std::getline(f, x, '\t')) r.push_back(x);
    // The key joins name and flag, because mates share a name and differ in their first-of-pair
    // and second-of-pair bits. Lines with fewer than 11 columns are left out.
    if (r.size() >= 11) m[r[0] + "/" + r[1]] = r;
  }
  return m;
}
std::string tagOf(const Row& r, const std::string& tag) {
  // The first 11 SAM columns are fixed, so tags start at index 11. "MC:Z:" is 5 characters and the
  // value follows it.
  for (size_t i = 11; i < r.size(); ++i)
    if (r[i].compare(0, 5, tag + ":Z:") == 0) return r[i].substr(5);
  return "";
}

}  // namespace

TEST(TrimPrimerFixmate, TemplatesAgreeWithFixmateAndPicard) {
  if (!ampliconsim::haveTools() || !testutil::have_tool("PicardCommandLine"))
    PELMORIX_TOOL_MISSING() << "samtools, bwa, art_illumina and picard-tools are needed";
  testutil::TempDir dir;
  std::vector<ampliconsim::Amp> amps;
  ASSERT_TRUE(ampliconsim::simulate(dir.path(), 40, amps));
  // The table without every fifth amplicon.
  std::istringstream all(testutil::read_file(dir.file("amp.txt")));
  std::string line, table;
  // Rows 4, 9, 14 and so on, counted from 0, are left out of the table.
  for (int i = 0; std::getline(all, line); ++i)
    if (i % 5 != 4) table += line + "\n";
  testutil::write_file(dir.file("some.txt"), table);
  // Sorting by name puts the records of a template next to each other, which the grouping loop
  // below relies on.
  ASSERT_EQ(testutil::run("cd '" + dir.path() + "' && samtools sort -n -o names.sam in.bam"), 0);
  readtest::SamFile sam = readtest::read_sam_file(dir.file("names.sam"));
  ASSERT_GT(sam.records.size(), 1000u);

  FAHandle ref(dir.file("ref.fa").c_str());
  TrimPrimerFixmateHandle master = nullptr;
  std::string err = filtertest::capture([&] {
    ASSERT_TRUE(trim_primer_fixmate_create(&master, &ref, ("amplicon_table=" + dir.file("some.txt")).c_str()));
  });
  // The copy gets a reference handle of its own, as a worker thread would, and that handle lives
  // until after the copy is deleted.
  FAHandle threadRef(ref);
  TrimPrimerFixmateHandle copy = trim_primer_fixmate_clone(&master, &threadRef);
  std::string out = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:" + std::to_string(ref.getIndex().entries.begin()->second.length) +
                    "\n@RG\tID:a\tSM:a\n";
  int kept = 0, unmapped = 0;
  // j runs to the first record with another name, so [i, j) is one template. Record i equals
  // itself, so j moves on by at least one and the loop ends.
  for (size_t i = 0; i < sam.records.size();) {
    size_t j = i;
    while (j < sam.records.size() && strcmp(bam1_qname(sam.records[j].get()), bam1_qname(sam.records[i].get())) == 0)
      ++j;
    std::vector<bam1_t*> group;
    // group only borrows the records, which sam owns. They are edited in place, so the text
    // written further down shows their trimmed state.
    for (size_t k = i; k < j; ++k) group.push_back(sam.records[k].get());
    // -1 is neither valid answer, so the 0-or-1 check below fails for an entry that the call
    // leaves unset.
    std::vector<int32_t> drop(group.size(), -1);
    int n = trim_primer_fixmate_apply(&copy, group.data(), static_cast<int>(group.size()), drop.data());
    int count = 0;
    for (size_t k = 0; k < group.size(); ++k) {
      EXPECT_TRUE(drop[k] == 0 || drop[k] == 1);
      if (drop[k]) continue;
      ++count;
      unmapped += (group[k]->core.flag & BAM_FUNMAP) != 0;
      out += samText(group[k], sam.names);
    }
    EXPECT_EQ(n, count);
    kept += count;
    i = j;
  }
  // The master prints the statistics when it is deleted, so it goes last and inside the capture.
  delete copy;
  err += filtertest::capture([&] { delete master; });
  EXPECT_NE(err.find("Amplicon stat:\n"), std::string::npos) << err;
  EXPECT_GT(unmapped, 100);  // the reads of the amplicons left out
  testutil::write_file(dir.file("trimmed.sam"), out);

  int st = 0;
  // Picard gets the records in coordinate order, while fixmate needs mates side by side and so
  // gets them in name order. -p turns off fixmate's proper-pair check.
  std::string cmd = "cd '" + dir.path() +
                    "' && samtools sort -o trimmed.bam trimmed.sam && samtools sort -n -o trimmed.names.bam trimmed.sam"
                    " && samtools fixmate -p trimmed.names.bam fixed.bam";
  ASSERT_EQ(testutil::run(cmd), 0);
  std::string report = testutil::run_output("cd '" + dir.path() +
                                                "' && PicardCommandLine ValidateSamFile I=trimmed.bam MODE=SUMMARY"
                                                " IGNORE=MISSING_PLATFORM_VALUE 2>/dev/null",
                                            &st);
  // An empty report would also lack "MATE", so this line first shows that Picard wrote one.
  EXPECT_NE(report.find("ValidateSamFile"), std::string::npos) << report;
  EXPECT_EQ(report.find("MATE"), std::string::npos) << report;

  auto ours = rows(testutil::run_output("cd '" + dir.path() + "' && samtools view trimmed.names.bam"));
  auto theirs = rows(testutil::run_output("cd '" + dir.path() + "' && samtools view fixed.bam"));
  // rows keeps one entry for a key, so equal counts also show that no two kept records share both
  // name and flag.
  ASSERT_EQ(ours.size(), static_cast<size_t>(kept));
  int compared = 0;
  for (const auto& [key, r] : ours) {
    const int flag = std::stoi(r[1]);
    // Mate fields are compared just for primary records with both mates mapped.
    if (flag & (BAM_FUNMAP | BAM_FMUNMAP | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
    auto it = theirs.find(key);
    // The key holds the whole flag, so a flag that fixmate changed ends the test here.
    ASSERT_NE(it, theirs.end()) << key;
    const Row& t = it->second;
    ++compared;
    EXPECT_EQ(r[6], t[6]) << key;  // RNEXT
    EXPECT_EQ(r[7], t[7]) << key;  // PNEXT
    EXPECT_EQ(r[8], t[8]) << key;  // TLEN
    EXPECT_EQ(flag & (BAM_FMUNMAP | BAM_FMREVERSE), std::stoi(t[1]) & (BAM_FMUNMAP | BAM_FMREVERSE)) << key;
    if (!tagOf(r, "MC").empty() && !tagOf(t, "MC").empty()) { EXPECT_EQ(tagOf(r, "MC"), tagOf(t, "MC")) << key; }
  }
  // Guards against a loop that passes because it skipped nearly everything.
  EXPECT_GT(compared, 500);
}
