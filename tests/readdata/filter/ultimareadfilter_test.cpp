// The flow-platform filter: BI/BD and base qualities per homopolymer run
// from tp and t0, OQ kept or restored, options and tag faults.
#include "readdata/filter/UltimaReadFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "readdata/filter_test_util.h"
#include "readdata/read_test_util.h"

using filtertest::capture;
using filtertest::make;

namespace {

// A missing tag reads as "-", so one string can state that a tag is absent. A one-base value of
// Phred 12 would print the same, because 12 + 33 is also '-'.
std::string text(const BAMRead& r, const char* tag) {
  const char* v = bam1_aux_string(bam1_aux_find(&r.bam, tag));
  return v ? v : "-";
}

// Adds 33 to each raw quality to give SAM text, so 30 becomes '?'. It reads r.len qualities from
// the record itself, and so shows what the filter wrote there.
std::string quals(const BAMRead& r) {
  std::string s;
  for (int i = 0; i < r.len; ++i) s += static_cast<char>(bam1_qual(&r.bam)[i] + 33);
  return s;
}

// "BI BD QUAL OQ" after the filter.
std::string after(ReadFilter* f, const std::string& seq, const std::string& qual, const std::string& tags,
                  int extra = 0, const ReadGroup* rg = nullptr) {
  // The CIGAR is one M operation as long as the sequence, so any seq can be used without spelling
  // out an alignment.
  auto r = readtest::bam_read(readtest::sam_line("r", 0, 1, std::to_string(seq.size()) + "M", seq, qual, tags), rg,
                              extra);
  // The bases are fetched before the filter runs and compared again afterwards. Tag edits that
  // shift or overwrite the sequence, or leave an earlier result stale, would then show.
  r->getBases();
  // The same pointer must come back: the filter edits the read in place and does not drop it.
  EXPECT_EQ(f->apply(r.get()), r.get());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->getBases()), seq.size()), seq);
  EXPECT_EQ(bam1_validate(&r->bam), 0);
  return text(*r, "BI") + " " + text(*r, "BD") + " " + quals(*r) + " " + text(*r, "OQ");
}

// Builds n characters of Phred v. The highest v used is 222, which gives 255, the last value that
// fits in a byte; the row with qualities of 220 expects 222, not 220 + 6.
std::string q(int v, int n = 1) { return std::string(static_cast<size_t>(n), static_cast<char>(v + 33)); }

}  // namespace

// Each row sends a read through after() and compares all four fields at once. For ACCCCG with -1
// on the second C, the run of 4 has L = 6, so BI is 30 + 6 = 36 over the whole run. BD stays at
// 40, and the base quality takes the lower value, 36. A positive value moves the change to BD
// instead.
TEST(UltimaReadFilter, RunsGiveBiBdAndQualities) {
  struct Case {
    // opts follows the filter name and a comma. tags holds tab-separated SAM tags, and out lists
    // BI, BD, QUAL and OQ in that order, separated by spaces.
    std::string opts, seq, qual, tags, out;
  };
  // Phred 30 is '?', 40 'I'; L is 0, 3, 5, 6, 7 for runs of 1 to 5.
  const Case cases[] = {
      {"", "A", "?", "tp:B:c,0", "I I I -"},
      {"", "ACCCCG", "??????", "tp:B:c,0,-1,0,0,0,0", "I" + q(30 + 6, 4) + "I I" + q(40, 4) + "I I" + q(36, 4) + "I -"},
      {"", "ACCCCG", "?" + q(220, 4) + "?", "tp:B:c,0,-1,0,0,0,0",
       "I" + q(222, 4) + "I I" + q(40, 4) + "I I" + q(40, 4) + "I -"},
      // Only the first two of a run of 4 are scanned; the third of 5 is.
      {"", "ACCCCG", "??????", "tp:B:c,0,0,0,1,0,0", "IIIIII IIIIII IIIIII -"},
      {"", "ACCCCCG", "???????", "tp:B:c,0,0,0,1,0,0,0", "IIIIIII I" + q(37, 5) + "I I" + q(37, 5) + "I -"},
      // A positive value with t0: q' from 30 and t0 of the run's last base.
      // (A run without a positive value takes BD from t0.)
      {"", "AC", "??", "tp:B:c,1,0\tt0:Z:5+", "II " + q(20) + "+ " + q(20) + "+ -"},
      {"", "AC", "?" + q(1), "tp:B:c,0,1\tt0:Z:5!", "II 5" + q(3) + " 5" + q(3) + " -"},
      // With t0 and no positive value BD is t0 at the run's end plus L.
      {"", "ACCCCG", "??????", "tp:B:c,0,-1,0,0,0,0\tt0:Z:+++++5",
       "I" + q(36, 4) + "I " + q(10) + q(16, 4) + q(20) + " " + q(10) + q(16, 4) + q(20) + " -"},
      {"flat_base_qual=0", "ACCCCG", "??????", "tp:B:c,0,-1,0,0,0,0",
       "I" + q(36, 4) + "I IIIIII ?????? -"},
      {"flat_base_qual=12", "AC", "??", "tp:B:c,0,0", "II II -- -"},
      {"flat_ins_qual=20,flat_del_qual=0x1e", "AC", "II", "tp:B:c,0,0", q(20, 2) + " " + q(30, 2) + " " + q(20, 2) + " -"},
      // Existing BI/BD are overwritten; keep_oq saves the qualities before.
      {"keep_oq=true", "AC", "?5", "tp:B:c,0,0\tBI:Z:##\tBD:Z:$$", "II II II ?5"},
      {"keep_oq=TRUE", "AC", "?5", "tp:B:c,0,0\tOQ:Z:++", "II II II ++"},
      // A read without tp passes unchanged, whatever its tags.
      {"", "ACG", "???", "BI:Z:#\tOQ:Z:$$$$", "# - ??? $$$$"},
      // use_oq: qualities back from OQ, BI/BD/OQ removed as asked.
      {"use_oq=true", "AC", "??", "OQ:Z:+5\tBI:Z:##\tBD:Z:$$", "- - +5 -"},
      {"use_oq=true,remove_oq=false", "AC", "??", "OQ:Z:+5\tBI:Z:##\tBD:Z:$$", "- - +5 +5"},
      {"use_oq=true,remove_bi_bd=false", "AC", "??", "OQ:Z:+5\tBI:Z:##\tBD:Z:$$", "## $$ +5 -"},
      {"use_oq=true", "AC", "??", "BI:Z:##\tBD:Z:$$", "- - ?? -"},
      {"use_oq=true,use_oq=false", "AC", "??", "tp:B:c,0,0", "II II II -"},
      // Another element type of tp counts by its sign.
      {"", "AC", "??", "tp:B:s,-300,0", "?I II ?I -"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts + " " + c.seq + " " + c.tags);
    std::string err;
    // A row with empty opts yields "UltimaReadFilter,", so the trailing comma has to be accepted
    // here as well.
    auto f = make(("UltimaReadFilter," + c.opts).c_str(), &err);
    ASSERT_TRUE(f) << err;
    // One filter handles two fresh reads that differ only in extra. Equal output shows that the
    // result depends neither on extra nor on state left by the first read.
    for (int extra : {0, 1000}) EXPECT_EQ(after(f.get(), c.seq, c.qual, c.tags, extra), c.out) << extra;
  }
}

TEST(UltimaReadFilter, ReadGroupsAndTagFaults) {
  ReadGroup g1, g2;
  g1.id = "g1";
  g2.id = "g2";
  // With rgid set, only reads of that group are changed. A read of another group and a read with
  // no group both keep their qualities and gain no tags.
  auto f = make("UltimaReadFilter,rgid=g1");
  EXPECT_EQ(after(f.get(), "AC", "??", "tp:B:c,0,0", 0, &g2), "- - ?? -");
  EXPECT_EQ(after(f.get(), "AC", "??", "tp:B:c,0,0", 0, nullptr), "- - ?? -");
  EXPECT_EQ(after(f.get(), "AC", "??", "tp:B:c,0,0", 0, &g1), "II II II -");

  struct Case {
    std::string opts, tags, err;
  };
  // Each fault is a tag that does not fit the two-base read, whether too short or too long.
  // tp:Z:00 has two characters but is a string, not an array, and gets the same length message. OQ
  // is tested under keep_oq and use_oq, the modes that work with it.
  const Case cases[] = {
      {"", "tp:B:c,0", "Error: tp tag length is different from the read length for read r.\n"},
      {"", "tp:Z:00", "Error: tp tag length is different from the read length for read r.\n"},
      {"", "tp:B:c,0,0\tt0:Z:5", "Error: t0 tag length is different from the read length for read r.\n"},
      {"", "tp:B:c,0,0\tBI:Z:5", "Error: Read r has BI length not consistent with seq length\n"},
      {"", "tp:B:c,0,0\tBD:Z:555", "Error: Read r has BD length not consistent with seq length\n"},
      {"keep_oq=true", "tp:B:c,0,0\tOQ:Z:5", "Error: Read r has OQ length not consistent with seq length\n"},
      {"use_oq=true", "OQ:Z:5", "Error: Read r has OQ length not consistent with seq length\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    auto g = make(("UltimaReadFilter," + c.opts).c_str());
    auto r = readtest::bam_read(readtest::sam_line("r", 0, 1, "2M", "AC", "??", c.tags));
    // Copies the raw record, tags included, for the comparison after the exception.
    std::vector<uint8_t> before(r->bam.data, r->bam.data + r->bam.data_len);
    try {
      g->apply(r.get());
      // Without this, an apply() that accepts the bad tag and changes nothing would pass the test.
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), c.err);
    }
    // A failed apply() must leave every byte as it was, so lengths have to be checked before the
    // first tag or quality is written.
    EXPECT_EQ(std::vector<uint8_t>(r->bam.data, r->bam.data + r->bam.data_len), before);
  }
  // Room asked for: read length + 4 for each tag to add.
  auto rec = readtest::sam_record(readtest::sam_line("r", 0, 1, "2M", "AC", "??", "BI:Z:##"));
  // BI is already present, so only BD needs room: 2 + 4 = 6, where the 4 covers two tag letters,
  // the type byte and the closing NUL. keep_oq adds OQ for 12, and use_oq adds no tag, hence 0.
  EXPECT_EQ(make("UltimaReadFilter")->extraBytes(nullptr, rec.get()), 6);
  EXPECT_EQ(make("UltimaReadFilter,keep_oq=true")->extraBytes(nullptr, rec.get()), 12);
  EXPECT_EQ(make("UltimaReadFilter,use_oq=true")->extraBytes(nullptr, rec.get()), 0);
}

TEST(UltimaReadFilter, OptionFaults) {
  struct Case {
    std::string opts, err;
  };
  // Numbers are first parsed and then checked against the range, with separate messages. Switches
  // take true or false, so yes and 1 are refused. The row with remove_bi_bd=1 gives two messages,
  // which shows that checking goes on after the first fault.
  const Case cases[] = {
      {"flat_base_qual=300", "UltimaReadFilter: flat_base_qual val 300 is out of range [0, 255]\n"},
      {"flat_ins_qual=-1", "UltimaReadFilter: flat_ins_qual val -1 is out of range [0, 255]\n"},
      {"flat_del_qual=x", "UltimaReadFilter: Invalid flat_del_qual value x\n"},
      {"keep_oq=yes", "UltimaReadFilter: Unknown keep_oq val yes\n"},
      {"remove_oq=true", "UltimaReadFilter: remove_oq should be used with use_oq=true\n"},
      {"use_oq=false,remove_bi_bd=1",
       "UltimaReadFilter: remove_bi_bd should be used with use_oq=true\nUltimaReadFilter: Unknown remove_bi_bd val 1\n"},
      {"bogus=1,rgid=x", "UltimaReadFilter: Unknown option bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    std::string err;
    EXPECT_FALSE(make(("UltimaReadFilter," + c.opts).c_str(), &err));
    EXPECT_EQ(err, c.err);
  }
  EXPECT_TRUE(make("UltimaReadFilter"));
  EXPECT_TRUE(make("UltimaReadFilter,"));
  // The help text goes to standard error, so it is captured in the same way as the fault messages.
  std::string err = capture([] { findReadFilterBuilder("UltimaReadFilter")->help("UltimaReadFilter"); });
  EXPECT_EQ(err,
            "UltimaReadFilter option:\n\n  --read_filter UltimaReadFilter,flat_base_qual=INT,keep_oq=true/false\n"
            "\n  --read_filter UltimaReadFilter,use_oq=true\n\n  --read_filter UltimaReadFilter,rgid=RG\n");
}
