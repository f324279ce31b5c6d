// braxil extract: the region selection against bedtools and samtools, the
// three model forms, the FASTA and BAM outputs of the same pass, determinism
// across input forms and thread counts, and the error paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "base/modeldata.h"
#include "driver/braxil/braxil_cli.h"
#include "support/germline_model.h"

using braxiltest::BraxilTest;
using braxiltest::fastq_records;
using braxiltest::Result;

namespace {

// Intervals that overlap (chrA), touch (chrB), one empty, one on a contig
// the header lacks.
const char kRegions[] =
    "chrA\t1000\t30000\n"
    "chrA\t29000\t40000\n"
    "chrA\t60000\t60000\n"
    "chrB\t100\t5000\n"
    "chrB\t5000\t9000\n"
    "chrC\t20000\t35000\n"
    "chrZ\t1\t100\n";
const char kRegionStrings[] =
    "chrA:1001-30000\nchrA:29001-40000\nchrB:101-5000\nchrB:5001-9000\nchrC:20001-35000\nchrZ:2-100\n";

class ExtractTest : public BraxilTest {
 protected:
  // marked.sam (name-grouped, bwa's order) with 0x400 and 0x200 set on a
  // seeded subset of records, marked.bam the same records, regions.bed.
  void prepare() {
    link({"in.sam"});
    ASSERT_EQ(sh("awk 'BEGIN{OFS=\"\\t\"; print \"@HD\\tVN:1.5\\tSO:queryname\\tGO:query\"} /^@/ {print; next} {n++; "
                 "if (n % 41 == 0 && int($2/1024)%2 == 0) $2 += 1024; "
                 "else if (n % 67 == 0 && int($2/512)%2 == 0) $2 += 512; print}' in.sam > marked.sam && "
                 "samtools view --no-PG -b -o marked.bam marked.sam && echo ok"),
              "ok\n");
    testutil::write_file(f("regions.bed"), kRegions);
  }
  // The model data files: "Region" holding the BED text, and holding
  // interval strings.
  void make_models() {
    ASSERT_FALSE(germlinemodel::make_keys(dir.path()).empty()) << "openssl (Debian package openssl) failed";
    nlohmann::json bed = {{"Region", kRegions}};
    nlohmann::json strings = {{"Region", kRegionStrings}};
    ASSERT_TRUE(save_model_data(f("bed.model").c_str(), "# regions\n", bed.dump()));
    ASSERT_TRUE(save_model_data(f("strings.model").c_str(), "# regions\n", strings.dump()));
  }
  // Names whose primary records all overlap a region, built with bedtools
  // (alignment spans) and awk (unmapped records placed inside a region).
  std::string expected_names() {
    return sh(
        "awk '$2 < $3' regions.bed > nonempty.bed && "
        "{ samtools view -u -F 0xF04 marked.bam | bedtools bamtobed -i - | bedtools intersect -u -a - -b nonempty.bed "
        "| awk '{n = $4; sub(/\\/[12]$/, \"\", n); print n}'; "
        "samtools view -f 4 -F 0xF00 marked.bam | awk 'BEGIN{while ((getline l < \"nonempty.bed\") > 0) "
        "{split(l, c, \"\\t\"); k++; ch[k] = c[1]; s[k] = c[2]; e[k] = c[3]}} "
        "$3 != \"*\" {for (i = 1; i <= k; i++) if (ch[i] == $3 && $4 > s[i] && $4 <= e[i]) {print $1; break}}'; "
        "} | sort | uniq -c | awk '{print $2 \"\\t\" $1}' | sort > inside.txt && "
        "samtools view -F 0xF00 marked.bam | cut -f1 | sort | uniq -c | awk '{print $2 \"\\t\" $1}' | sort > prim.txt && "
        "comm -12 inside.txt prim.txt | cut -f1 | sort -u | tee names.txt");
  }
  std::string fastq_names(const std::string& path) {
    return sh("awk 'NR % 4 == 1' " + path + " | sed 's/^@//; s/\\/[12]$//' | sort -u");
  }
};

TEST_F(ExtractTest, ModelFormsAgreeAndMatchBedtoolsAndSamtools) {
  prepare();
  make_models();
  Result bed = bx("extract -m regions.bed -i marked.bam -o bed.fq -t 4");
  ASSERT_EQ(bed.status, 0) << bed.err;
  EXPECT_NE(bed.err.find("cmdline: "), std::string::npos);
  Result m1 = bx("extract -m bed.model -i marked.bam -o m1.fq -t 4");
  ASSERT_EQ(m1.status, 0) << m1.err;
  Result m2 = bx("extract -m strings.model -i marked.bam -o m2.fq -t 4");
  ASSERT_EQ(m2.status, 0) << m2.err;
  const std::string fq = testutil::read_file(f("bed.fq"));
  EXPECT_TRUE(testutil::read_file(f("m1.fq")) == fq);
  EXPECT_TRUE(testutil::read_file(f("m2.fq")) == fq);

  std::string want = expected_names();
  ASSERT_GT(std::count(want.begin(), want.end(), '\n'), 1000);
  // A chosen name whose only primary record is a mate (the other one is
  // marked duplicate or QC-failed) gives no FASTQ: the writer drops lone
  // mates, as samtools does with its singletons sent elsewhere.
  const std::string lone_mates = sh(
      "samtools view -N names.txt -F 0xF00 marked.bam | awk '{n[$1]++; p[$1] = int($2) % 2} "
      "END {for (k in n) if (n[k] == 1 && p[k] == 1) print k}' | sort > lone.txt && comm -23 names.txt lone.txt "
      "> written.txt && wc -l < lone.txt");
  ASSERT_GT(std::stoi(lone_mates), 0);
  want = testutil::read_file(f("written.txt"));
  const std::string got = fastq_names("bed.fq");
  testutil::write_file(f("got.txt"), got);
  EXPECT_TRUE(got == want) << sh("comm -3 got.txt written.txt | head");
  EXPECT_TRUE(fastq_records(fq) == fastq_records(sh("samtools view -N names.txt -F 0xF00 -u marked.bam | "
                                                "samtools collate -O -u - | samtools fastq -v 0 -s /dev/null - 2>/dev/null")));

  // The edge cases of the data, by name: a pair with one primary mate
  // outside every region, and a group with no primary record inside (both
  // absent); the names on the missing contig are never chosen.
  const std::string lone = sh(
      "awk -F '\\t' 'FNR == NR {in_[$1] = $2; next} ($1 in in_) && in_[$1] < $2 {print $1; exit}' inside.txt prim.txt");
  ASSERT_FALSE(lone.empty());
  EXPECT_EQ(sh("grep -c '^@" + lone.substr(0, lone.size() - 1) + "' bed.fq"), "0\n");
}

// Hand-made records at the region edges: the region is chrA:[100, 200).
TEST_F(ExtractTest, RegionEdgesAndGroupRules) {
  const std::string q(10, 'I'), s(10, 'A');
  auto rec = [&](const std::string& name, int flag, const std::string& ref, int pos1, const std::string& cigar,
                 const std::string& mref, int mpos) {
    return name + "\t" + std::to_string(flag) + "\t" + ref + "\t" + std::to_string(pos1) + "\t60\t" + cigar + "\t" +
           mref + "\t" + std::to_string(mpos) + "\t0\t" + s + "\t" + q + "\n";
  };
  std::string sam = "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chrA\tLN:1000\n@SQ\tSN:chrB\tLN:1000\n";
  // Ends at the region's start (pos0 90, 10 bases: end 100): outside.
  sam += rec("end_at_start", 0, "chrA", 91, "10M", "*", 0);
  // Starts at the region's end: outside.
  sam += rec("start_at_end", 0, "chrA", 201, "10M", "*", 0);
  // Starts inside.
  sam += rec("start_inside", 0, "chrA", 150, "10M", "*", 0);
  // Starts before, reaches in by one base through a deletion.
  sam += rec("deletion_in", 0, "chrA", 85, "5M10D5M", "*", 0);
  // A pair with both mates in; a pair with one mate outside.
  sam += rec("pair_in", 99, "chrA", 110, "10M", "=", 170) + rec("pair_in", 147, "chrA", 170, "10M", "=", 110);
  sam += rec("pair_half", 99, "chrA", 110, "10M", "=", 500) + rec("pair_half", 147, "chrA", 500, "10M", "=", 110);
  // A supplementary-only group; a secondary outside does not decide.
  sam += rec("supp_only", 2048, "chrA", 120, "10M", "*", 0);
  sam += rec("with_secondary", 0, "chrA", 130, "10M", "*", 0) + rec("with_secondary", 256, "chrB", 500, "10M", "*", 0);
  // A duplicate-marked record is not primary: the other record decides
  // alone. A pair whose one mate is a duplicate leaves a lone mate, which
  // the FASTQ writer drops.
  sam += rec("dup_other", 0, "chrA", 140, "10M", "*", 0) + rec("dup_other", 1024, "chrA", 700, "10M", "*", 0);
  sam += rec("dup_mate", 73, "chrA", 140, "10M", "=", 140) + rec("dup_mate", 1157, "chrA", 140, "10M", "=", 140);
  // Unmapped, placed at its mate's position inside: inside; unplaced: never.
  sam += rec("placed", 73, "chrA", 160, "10M", "=", 160) + rec("placed", 133, "chrA", 160, "*", "=", 160);
  sam += rec("unplaced", 77, "*", 0, "*", "*", 0) + rec("unplaced", 141, "*", 0, "*", "*", 0);
  // A read on chrB (no region there).
  sam += rec("other_ref", 0, "chrB", 150, "10M", "*", 0);
  testutil::write_file(f("edges.sam"), sam);
  testutil::write_file(f("edge.bed"), "chrA\t100\t200\nchrZ\t0\t1000\n");
  Result r = bx("extract -m edge.bed -i edges.sam -o e.fq -t 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fastq_names("e.fq"), "deletion_in\ndup_other\npair_in\nplaced\nstart_inside\nwith_secondary\n");
  // Only the primary records are written: two for the pairs, one for the rest.
  EXPECT_EQ(sh("awk 'NR % 4 == 1' e.fq | wc -l | tr -d ' '"), "8\n");
  // SAM and BAM input of the same records give the same FASTQ.
  ASSERT_EQ(sh("samtools view --no-PG -b -o edges.bam edges.sam && echo ok"), "ok\n");
  ASSERT_EQ(bx("extract -m edge.bed -i edges.bam -o b.fq -t 2").status, 0);
  EXPECT_TRUE(testutil::read_file(f("b.fq")) == testutil::read_file(f("e.fq"))) << "b.fq vs e.fq";
}

TEST_F(ExtractTest, FastaAndBamOutputsOfTheSamePass) {
  prepare();
  Result plain = bx("extract -m regions.bed -i marked.bam -o plain.fq -t 8");
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Sorted BAM beside the FASTQ: byte-identical to braxil sort at the same
  // threads, with the same index; FASTA of the primary records.
  Result both = bx("extract -m regions.bed -i marked.bam -o both.fq -a both.fa -b sorted.bam -t 8");
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_NE(both.err.find("Merging 2 segs"), std::string::npos) << both.err;
  EXPECT_NE(both.err.find("Merging 1 segs"), std::string::npos) << both.err;
  ASSERT_EQ(bx("sort -i marked.bam -o x.bam -t 8").status, 0);
  EXPECT_TRUE(testutil::read_file(f("sorted.bam")) == testutil::read_file(f("x.bam"))) << "sorted.bam vs x.bam";
  EXPECT_TRUE(testutil::read_file(f("sorted.bam.bai")) == testutil::read_file(f("x.bam.bai"))) << "sorted.bam.bai vs x.bam.bai";
  EXPECT_EQ(sh("samtools idxstats sorted.bam"), sh("cp x.bam y.bam && samtools index y.bam && samtools idxstats y.bam"));
  EXPECT_EQ(sh("samtools view -c sorted.bam chrA:20000-30000"), sh("samtools view -c y.bam chrA:20000-30000"));
  EXPECT_TRUE(testutil::read_file(f("both.fq")) == testutil::read_file(f("plain.fq"))) << "both.fq vs plain.fq";
  EXPECT_EQ(sh("paste - - < both.fa | sort | md5sum"),
            sh("samtools fasta -n -F 0xF00 marked.bam 2>/dev/null | paste - - | sort | md5sum"));

  // FASTA alone: every record. samtools pairs mates and keeps one record of
  // a name, so both are given a copy with one name per record and the pair
  // bits cleared; samtools leaves out records without SEQ, counted apart.
  ASSERT_EQ(sh("samtools view -h marked.bam | awk 'BEGIN{OFS=\"\\t\"} /^@/ {print; next} {n++; $1 = $1 \"_\" n; "
               "f = $2; $2 = f - f % 2 - int(f / 64) % 2 * 64 - int(f / 128) % 2 * 128; print}' > uniq.sam && echo ok"),
            "ok\n");
  Result fa = bx("extract -m regions.bed -i uniq.sam -o fa.fq -a all.fa -t 4");
  ASSERT_EQ(fa.status, 0) << fa.err;
  const std::string noseq = sh("samtools view -c -e 'length(seq) == 0' uniq.sam");
  EXPECT_EQ(sh("paste - - < all.fa | awk -F '\\t' '$2 != \"\"' | sort | md5sum"),
            sh("samtools fasta -n -F 0 uniq.sam 2>/dev/null | paste - - | sort | md5sum"));
  EXPECT_EQ(sh("paste - - < all.fa | awk -F '\\t' '$2 == \"\"' | wc -l | tr -d ' '"), noseq);
  EXPECT_NE(noseq, "0\n");

  // BAM on standard output: every record; SAM input says SO:unsorted, BAM
  // input keeps its header.
  Result sam_out = bx("extract -m regions.bed -i marked.sam -o s.fq -b - -t 4 > s.bam");
  ASSERT_EQ(sam_out.status, 0) << sam_out.err;
  EXPECT_EQ(sh("samtools view -H s.bam | head -1"), "@HD\tVN:1.5\tSO:unsorted\tGO:query\n");
  EXPECT_EQ(sh("samtools view s.bam | sort | md5sum"), sh("samtools view marked.bam | sort | md5sum"));
  Result bam_out = bx("extract -m regions.bed -i marked.bam -o b.fq -b - -t 4 > b.bam");
  ASSERT_EQ(bam_out.status, 0) << bam_out.err;
  EXPECT_EQ(sh("samtools view --no-PG -H b.bam"), sh("samtools view --no-PG -H marked.bam"));
  EXPECT_EQ(sh("samtools view b.bam | md5sum"), sh("samtools view marked.bam | md5sum"));
  EXPECT_TRUE(testutil::read_file(f("s.fq")) == testutil::read_file(f("plain.fq"))) << "s.fq vs plain.fq";
  EXPECT_TRUE(testutil::read_file(f("b.fq")) == testutil::read_file(f("plain.fq"))) << "b.fq vs plain.fq";
}

TEST_F(ExtractTest, SameOutputForSamAndBamInputAndAnyThreadCount) {
  prepare();
  ASSERT_EQ(bx("extract -m regions.bed -i marked.sam -o s.fq -a s.fa -b s.bam -t 3").status, 0);
  ASSERT_EQ(bx("extract -m regions.bed -i marked.bam -o b.fq -a b.fa -b b.bam -t 3").status, 0);
  ASSERT_EQ(bx("extract -m regions.bed -i marked.bam -o one.fq -b one.bam -t 1").status, 0);
  ASSERT_EQ(bx("extract -m regions.bed -i marked.bam -o eight.fq -b eight.bam -t 8").status, 0);
  const std::string fq = testutil::read_file(f("b.fq"));
  ASSERT_FALSE(fq.empty());
  EXPECT_TRUE(testutil::read_file(f("s.fq")) == fq);
  EXPECT_TRUE(testutil::read_file(f("one.fq")) == fq);
  EXPECT_TRUE(testutil::read_file(f("eight.fq")) == fq);
  EXPECT_TRUE(testutil::read_file(f("s.bam")) == testutil::read_file(f("b.bam"))) << "s.bam vs b.bam";
  EXPECT_TRUE(testutil::read_file(f("one.bam")) == testutil::read_file(f("eight.bam"))) << "one.bam vs eight.bam";
  EXPECT_EQ(sh("paste - - < s.fa | sort | md5sum"), sh("paste - - < b.fa | sort | md5sum"));
  // With BAM input the FASTA follows block order, so it repeats exactly.
  ASSERT_EQ(bx("extract -m regions.bed -i marked.bam -o c.fq -a c.fa -b c.bam -t 3").status, 0);
  EXPECT_TRUE(testutil::read_file(f("c.fa")) == testutil::read_file(f("b.fa"))) << "c.fa vs b.fa";
}

TEST_F(ExtractTest, ErrorsLeaveNoOutput) {
  link({"in.bam"});
  ASSERT_FALSE(germlinemodel::make_keys(dir.path()).empty()) << "openssl (Debian package openssl) failed";
  ASSERT_TRUE(save_model_data(f("noregion.model").c_str(), "# m\n", R"({"Other": "chrA:1-100"})"));
  ASSERT_TRUE(save_model_data(f("badjson.model").c_str(), "# m\n", "{\"Region\": "));
  ASSERT_TRUE(save_model_data(f("number.model").c_str(), "# m\n", R"({"Region": 17})"));
  ASSERT_TRUE(save_model_data(f("badtext.model").c_str(), "# m\n", R"({"Region": "chrA:x-y"})"));
  ASSERT_TRUE(save_model_data(f("elsewhere.model").c_str(), "# m\n", R"({"Region": "chrZ:1-100"})"));
  // Files that are neither model data nor intervals of the input's contigs.
  testutil::write_file(f("garbage.txt"), "garbage line\n");
  testutil::write_file(f("empty.bed"), "");
  testutil::write_file(f("other.bed"), "chrZ\t0\t1000\n");
  struct Case {
    std::string args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"-i in.bam -o o.fq -t 2", 1, "A model file is required\n"},
      {"-m x.bed -i in.bam -o o.fq -t 2 extra", 1, "Incorrect number of parameters\nUsage: braxil extract [options]"},
      {"-m noregion.model -i in.bam -o o.fq -a o.fa -b o.bam -t 2", 255, "Invalid model file noregion.model\n"},
      {"-m badjson.model -i in.bam -o o.fq -a o.fa -b o.bam -t 2", 255, "Invalid model file badjson.model\n"},
      {"-m number.model -i in.bam -o o.fq -a o.fa -b o.bam -t 2", 255, "Invalid model file number.model\n"},
      {"-m badtext.model -i in.bam -o o.fq -a o.fa -b o.bam -t 2", 255, "Failed to load from file badtext.model\n"},
      {"-m missing.bed -i in.bam -o o.fq -t 2", 255, "Failed to load from file missing.bed\n"},
      {"-m garbage.txt -i in.bam -o o.fq -t 2", 255,
       "Model file garbage.txt: none of its regions lies on a contig of the input\n"},
      {"-m garbage.txt -i in.bam -o o.fq -a o.fa -b o.bam -t 2", 255,
       "Model file garbage.txt: none of its regions lies on a contig of the input\n"},
      {"-m garbage.txt -i in.bam -o - -b - -t 2 > o.fq", 255, "Model file garbage.txt: none of its regions"},
      {"-m empty.bed -i in.bam -o o.fq -t 2", 255, "Model file empty.bed holds no regions\n"},
      {"-m other.bed -i in.bam -o o.fq -t 2", 255, "Model file other.bed: none of its regions lies on a contig"},
      {"-m elsewhere.model -i in.bam -o o.fq -t 2", 255, "Model file elsewhere.model: none of its regions"},
      {"-m x.bed -i in.bam -o o.fq -t 0", 1, "Invalid thread count 0\n"},
  };
  for (const Case& c : cases) {
    Result r = bx("extract " + c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    if (c.args.find("> o.fq") != std::string::npos) {
      // Standard output: nothing written to it.
      EXPECT_EQ(sh("wc -c < o.fq && rm o.fq"), "0\n") << c.args;
    }
    EXPECT_EQ(sh("ls -A | grep -c 'o\\.\\(fq\\|fa\\|bam\\)' || true"), "0\n") << c.args;
  }
  // No model is found before anything is echoed; a BED given as model works
  // after the loader's message.
  EXPECT_EQ(bx("extract -i in.bam").err.find("cmdline:"), std::string::npos);
  testutil::write_file(f("x.bed"), "chrA\t0\t1000\n");
  Result bed = bx("extract -m x.bed -i in.bam -o o.fq -t 2");
  EXPECT_EQ(bed.status, 0) << bed.err;
  EXPECT_NE(bed.err.find("Failed to decode model data: "), std::string::npos) << bed.err;
  EXPECT_TRUE(testutil::file_exists(f("o.fq")));
}

}  // namespace
