// VariantGetter: the columns of a cached line into a VariantContext; every
// record of real files read and written back is the same to bcftools query.
#include "readdata/vcf/variantgetter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <memory>
#include <sstream>

#include "readdata/vcf/Tabix.h"
#include "readdata/vcf/index_test_util.h"
#include "readdata/vcf/vcfheader.h"
#include "support/test_util.h"

using testutil::TempDir;

namespace {

// Alleles in a filled record point into text, so a Line must stay alive as long as the record's
// alleles are read.
struct Line {
  std::string text;
  VCFCache::Event event;
  explicit Line(const std::string& t) : text(t) { EXPECT_EQ(event.parse(text.data()), 0) << t; }
};

// Declares samples but no INFO or FORMAT fields, so the tests using it show that the getter splits
// fields the header does not define.
VCFHeader header_with(const std::vector<std::string>& samples) {
  VCFHeader h;
  for (const auto& s : samples) h.addSample(s.c_str());
  return h;
}

TEST(VariantGetter, ColumnsIntoTheRecord) {
  VCFHeader h = header_with({"S1", "S2"});
  // One record serves three getters in turn, so anything a getter fails to clear from the line
  // before shows up in the checks.
  VariantContext vc;
  vc.setInfoInt("OLD", 1);  // cleared first
  Line a("chr1\t100\trs5\tACG\t<NON_REF>,<DEL>,<>,T\t30\tq10;s50\tDB;DP=10;AF=0.1,0.2\tGT:AD:DP\t./.:.:12\t0/1:3,4");
  VariantGetter g(&a.event, &h, &vc);
  EXPECT_EQ(g.vc, &vc);
  EXPECT_EQ(vc.chrom, "chr1");
  // POS counts from 1 and the record from 0, so 100 becomes 99. The end is exclusive: 99 plus the
  // three bases of ACG is 102.
  EXPECT_EQ(vc.pos, 99u);
  EXPECT_EQ(vc.end, 102u);
  EXPECT_EQ(vc.id, "rs5");
  EXPECT_EQ(std::string(vc.ref.bases, static_cast<size_t>(vc.ref.length)), "ACG");
  ASSERT_EQ(vc.alts.size(), 4u);
  // <NON_REF> is stored as a single special byte instead of its text; the other symbolic alleles
  // keep their angle brackets.
  EXPECT_EQ(vc.alts[0].length, 1);
  EXPECT_EQ(static_cast<unsigned char>(vc.alts[0].bases[0]), Allele::kNonRef);
  EXPECT_EQ(vc.alts[1].str(), "<DEL>");
  EXPECT_EQ(vc.alts[2].str(), "<>");
  EXPECT_EQ(vc.alts[3].str(), "T");
  EXPECT_GE(vc.ref.bases, a.text.data());  // not copied
  EXPECT_LT(vc.ref.bases, a.text.data() + a.text.size());
  EXPECT_EQ(vc.qual, 30.0);
  EXPECT_EQ(vc.filters, (std::set<std::string>{"q10", "s50"}));
  EXPECT_EQ(vc.info.count("OLD"), 0u);
  // A flag has an entry with an empty list, so its presence has to be tested by key and not by
  // values.
  EXPECT_EQ(vc.info.at("DB"), VariantContext::ValueList{});
  EXPECT_EQ(vc.info.at("DP"), VariantContext::ValueList{"10"});
  EXPECT_EQ(vc.info.at("AF"), (VariantContext::ValueList{"0.1", "0.2"}));
  EXPECT_EQ(vc.format.at("S1").at("GT"), VariantContext::ValueList{"./."});
  // A lone "." leaves no entry for the key, while "./." is an ordinary value and stays.
  EXPECT_EQ(vc.format.at("S1").count("AD"), 0u);
  EXPECT_EQ(vc.format.at("S1").at("DP"), VariantContext::ValueList{"12"});
  EXPECT_EQ(vc.format.at("S2").at("AD"), (VariantContext::ValueList{"3", "4"}));
  EXPECT_EQ(vc.format.at("S2").at("DP"), VariantContext::ValueList{""});  // fewer values than keys

  Line b("chr2\t7\t.\tA\t.\t.\tPASS\t.");
  VariantGetter g2(&b.event, &h, &vc);
  EXPECT_TRUE(vc.alts.empty());
  EXPECT_TRUE(vc.id.empty());
  EXPECT_TRUE(std::isnan(vc.qual));
  // PASS is stored like a filter name; only "." leaves the set empty, as the third line shows.
  EXPECT_EQ(vc.filters, std::set<std::string>{"PASS"});
  EXPECT_TRUE(vc.info.empty());
  EXPECT_TRUE(vc.format.empty());

  Line c("chr2\t7\t.\tA\tC,,G\t.\t.\tEND=20");
  VariantGetter g3(&c.event, &h, &vc);
  ASSERT_EQ(vc.alts.size(), 3u);
  EXPECT_EQ(vc.alts[1].length, 0);  // an empty piece is an empty allele in its place
  EXPECT_EQ(vc.alts[2].str(), "G");
  EXPECT_TRUE(vc.filters.empty());
  // END replaces the end worked out from REF, which would be 6+1 = 7.
  EXPECT_EQ(vc.end, 20u);
}

// A line without REF, ALT and the rest: the bytes after its end (here the
// next line of a block) are never read as its columns.
TEST(VariantGetter, MissingColumnsReadNothingPastTheLine) {
  VCFHeader h = header_with({"S1"});
  VariantContext vc;
  for (const char* line : {"c\t1\tx", "c\t1\tx\tA", "c\t1\tx\tA\tC"}) {
    // The zero byte ends the line as a C string. Behind it lie plausible columns, so reading too
    // far would show up as REF G, quality 9, filter q1 or DP=3.
    std::string text = std::string(line) + '\0' + "c\t2\t.\tG\tT\t9\tq1\tDP=3";
    VCFCache::Event event;
    ASSERT_EQ(event.parse(text.data()), 0);
    VariantGetter g(&event, &h, &vc);
    const std::string want(line);
    EXPECT_EQ(vc.id, "x") << line;
    // The three lines are 5, 7 and 9 characters long, so more than 6 means that REF is there and
    // more than 8 that ALT is there too.
    EXPECT_EQ(vc.ref.str(), want.size() > 6 ? "A" : "") << line;
    EXPECT_EQ(vc.alts.size(), want.size() > 8 ? 1u : 0u) << line;
    EXPECT_TRUE(std::isnan(vc.qual)) << line;
    EXPECT_TRUE(vc.filters.empty()) << line;
    EXPECT_TRUE(vc.info.empty()) << line;
  }
}

// Every record of the file through the cache and the getter, written back.
std::string round_trip(const TempDir& dir, const std::string& src, const std::string& name) {
  std::string gz = dir.file(name + ".vcf.gz");
  // The cache finds its contigs and records through an index, so the plain file is first
  // compressed in blocks and indexed.
  EXPECT_EQ(testutil::run("bgzip -c '" + src + "' > '" + gz + "' && tabix -f -p vcf '" + gz + "'"), 0);
  VCFCache cache(gz.c_str(), GenomeIndex::Param());
  VCFHeader header;
  cache.readHeader(header);
  std::string out = dir.file(name + ".out.vcf");
  std::unique_ptr<IOHandle> o(IOHandle::open(out.c_str(), "w"));
  // The header as it was, then our lines.
  std::string text = testutil::run_output("bgzip -dc '" + gz + "' | grep '^#'");
  // The record writer below is called for data lines only, so the header text has to go out first
  // for bcftools to read the result.
  o->write(text.data(), text.size());
  VariantContext vc;
  for (const Contig& c : cache.index->contigs()) {
    cache.setContig(c.name);
    // The window is set to practically the whole 32-bit range before fetching the same range, so
    // each contig is read in one go. The contig has to be set before this.
    cache.advance(0, 0xFFFFFFF0u);
    std::vector<const VCFCache::Event*> events;
    cache.fetch(0, 0xFFFFFFF0u, events);
    // The events are pointers obtained from the cache, so they are used up here, before the next
    // contig is set.
    for (const auto* e : events) {
      VariantGetter g(e, &header, &vc);
      // The sample list gives the order of the sample columns, which must match the #CHROM line
      // copied above.
      vc.write(o.get(), header.samples);
    }
  }
  // Closed before the path is returned, as bcftools opens the file next and must not find data
  // still buffered.
  EXPECT_EQ(o->close(), 0);
  return out;
}

// The bcftools query format of every INFO and FORMAT field the header defines.
std::string query_format(const std::string& vcf) {
  // The backslashes are doubled so that bcftools receives \t as two characters and expands it
  // itself. ID and QUAL are not part of the comparison.
  std::string f = "%CHROM\\t%POS\\t%REF\\t%ALT\\t%FILTER";
  for (const std::string& l : idxtest::split_lines(testutil::read_file(vcf))) {
    // The prefix is 11 characters long, so for "##INFO=<ID=DP,Number=1" the comma at 13 leaves two
    // characters, DP. This needs ID to be the first key of the header line.
    if (l.rfind("##INFO=<ID=", 0) == 0) f += "\\t%INFO/" + l.substr(11, l.find(',') - 11);
  }
  std::string fmt;
  for (const std::string& l : idxtest::split_lines(testutil::read_file(vcf)))
    if (l.rfind("##FORMAT=<ID=", 0) == 0) fmt += "\\t%" + l.substr(13, l.find(',') - 13);
  // The brackets make bcftools repeat the part for each sample; they are left out when the header
  // defines no FORMAT field.
  if (!fmt.empty()) f += "[" + fmt + "]";
  return f + "\\n";
}

TEST(VariantGetterTool, RecordsWrittenBackQueryTheSame) {
  if (!testutil::have_tool("bcftools") || !testutil::have_tool("tabix")) PELMORIX_TOOL_MISSING() << "htslib tools missing";
  TempDir dir;
  // A generated multi-sample VCF next to the htslib-test files.
  std::string gen = dir.file("multi.vcf");
  {
    std::string t =
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100000>\n##contig=<ID=c2,length=50000>\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"a\">\n"
        "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"b\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"e\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
        "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"a\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
        "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"p\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n";
    // The seed is constant, so a failing run can be repeated with the same data.
    std::mt19937 rng(5);
    const char* gts[] = {"0/0", "0/1", "1/1", "./.", "1|2", "0"};
    for (const char* c : {"c1", "c2"})
      for (int p = 10; p < 40000; p += 1 + static_cast<int>(rng() % 400)) {
        // Kind 0 is a <NON_REF> block with END, kind 1 has two alts with AF and a flag, kind 2
        // carries a filter; the others are plain records.
        int kind = static_cast<int>(rng() % 5);
        std::string alt = kind == 0 ? "<NON_REF>" : kind == 1 ? "C,G" : "T";
        std::string info = kind == 0 ? "END=" + std::to_string(p + 50) : "DP=" + std::to_string(rng() % 99);
        if (kind == 1) info += ";AF=0.25,0.5;DB";
        t += std::string(c) + "\t" + std::to_string(p) + "\t.\tA\t" + alt + "\t" + std::to_string(rng() % 90) +
             "\t" + (kind == 2 ? "q10" : "PASS") + "\t" + info + "\tGT:AD:DP:PL";
        for (int s = 0; s < 3; ++s) {
          t += "\t" + std::string(gts[rng() % 6]) + ":" + (rng() % 3 ? "3,4" : ".") + ":" + std::to_string(rng() % 50);
          // About one sample in four ends before PL, which tests columns with fewer values than
          // FORMAT has keys.
          t += rng() % 4 ? ":0,10,100" : "";
        }
        t += "\n";
      }
    testutil::write_file(gen, t);
  }
  std::string h = testutil::htslib_test_dir();
  struct Case {
    std::string path, name;
  } cases[] = {{h + "/tabix/vcf_file.vcf", "vcf_file"}, {h + "/index.vcf", "index"}, {gen, "multi"}};
  for (const Case& c : cases) {
    // The library's test files may be absent and are then passed over; the generated file is
    // written above, so there is still a case to run.
    if (!testutil::file_exists(c.path)) continue;
    std::string out = round_trip(dir, c.path, c.name);
    // Built once from the source header and used for both queries, so a field lost in writing
    // shows up as a difference or an error.
    std::string fmt = query_format(c.path);
    int s1 = 0, s2 = 0;
    std::string want = testutil::run_output("bcftools query -f '" + fmt + "' '" + c.path + "' 2>/dev/null", &s1);
    std::string got = testutil::run_output("bcftools query -f '" + fmt + "' '" + out + "' 2>/dev/null", &s2);
    ASSERT_EQ(s1, 0) << want.substr(0, 300);
    ASSERT_EQ(s2, 0) << got.substr(0, 300);
    // Without this, two empty outputs would compare equal and pass.
    EXPECT_GT(want.size(), 100u);
    // A boolean check with cut texts, so that a mismatch prints 400 characters of each side and
    // not whole files.
    EXPECT_TRUE(want == got) << c.name << "\n" << want.substr(0, 400) << "\n---\n" << got.substr(0, 400);
  }
}

}  // namespace

TEST(VariantGetter, NumericReaders) {
  VCFHeader h = header_with({"T", "N"});
  VariantContext vc;
  Line a("chr1\t5\t.\tA\tC,G\t.\t.\tTLOD= 7.5,2x;MBQ=.;ECNT=3;E\tGT:AD:AF\t0/1:10,4,1:0.2,.\t0/0:.:0");
  VariantGetter g(&a.event, &h, &vc);
  // A value that does not occur in the line, so getting it back proves that the fallback was used.
  const std::vector<double> fb = {-1};
  EXPECT_EQ(g.infoDoubles("TLOD", fb), (std::vector<double>{7.5, 2}));  // leading blanks and trailing text accepted
  EXPECT_EQ(g.infoDoubles("MBQ", fb), fb);                              // "." counts as missing
  EXPECT_EQ(g.infoDoubles("NONE", fb), fb);
  EXPECT_EQ(g.infoDoubles("E", fb), fb);  // a flag has no values
  EXPECT_EQ(g.infoInts("ECNT", {}), std::vector<int>{3});
  EXPECT_EQ(g.formatInts("T", "AD", {}), (std::vector<int>{10, 4, 1}));
  EXPECT_EQ(g.formatDoubles("T", "AF", {}), std::vector<double>{});  // one value missing
  EXPECT_EQ(g.formatInts("N", "AD", {}), std::vector<int>{});        // "." is dropped by the parser
  EXPECT_EQ(g.formatDoubles("N", "AF", {}), std::vector<double>{0});
  // X is not a sample of the header: the reader gives the fallback and does not throw.
  EXPECT_EQ(g.formatInts("X", "AD", {7}), std::vector<int>{7});
  Line b("chr1\t5\t.\tA\tC\t.\t.\tTLOD=abc;ECNT=1e99999\tGT:AD\t0/1:x,1\t0/0:1,0");
  VariantGetter gb(&b.event, &h, &vc);
  // Turns an exception into its message, so that failing and succeeding calls can be compared in
  // the same way.
  auto what = [](auto fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Text that does not start with a number is an error, not a missing value. The messages are the
  // bare function names that libstdc++ puts in its exceptions; "stol" also shows that integers are
  // read as long first.
  EXPECT_EQ(what([&] { gb.infoDoubles("TLOD", {}); }), "stod");
  EXPECT_EQ(what([&] { gb.formatInts("T", "AD", {}); }), "stol");
  EXPECT_EQ(what([&] { gb.infoInts("ECNT", {}); }), "no error");  // "1" of "1e99999" read as a long
}

// The readers of a getter that leaves the maps empty give what the maps give,
// errors included, for the same lines.
TEST(VariantGetter, LineReadersEqualTheMaps) {
  VCFHeader h = header_with({"T", "N"});
  std::vector<std::string> lines = {
      "chr1\t5\t.\tA\tC,G\t.\t.\tTLOD= 7.5,2x;MBQ=.;ECNT=3;E\tGT:AD:AF\t0/1:10,4,1:0.2,.\t0/0:.:0",
      "chr1\t5\t.\tA\tC\t.\t.\tTLOD=abc;ECNT=1e99999;X=1,,2;Y=\tGT:AD\t0/1:x,1\t0/0:1,0",
      // Repeated keys: the last occurrence counts, a flag after values empties them; a FORMAT "." never replaces.
      "chr1\t5\t.\tA\tC\t.\t.\tTLOD=1;TLOD=2,3;PON=4;PON;E;E=5\tAD:AD:GT:GT\t1,2:.:.:0/1\t3:4,5:0|1:.",
      // Short sample columns, a missing second sample, a huge number, a long piece.
      "chr1\t5\t.\tA\tC\t.\t.\tTLOD=1e400;MPOS=-1e-400;NLOD=" + std::string(80, '1') + "\tGT:AD:F1R2\t0/1",
      "chr1\t5\t.\tA\tC\t.\t.\t.\tGT:AD\t0/1:3,2",
      "chr1\t5\t.\tA\tC\t.\t.\tTLOD=2",
      // Decimal and integer texts near the limits of the short readings.
      "chr1\t5\t.\tA\tC\t.\t.\tD=0.1,-0,+5,5.,.5,123456789012345.6,0.0000000000000000000000123,1e5,"
      "999999999999999,0.30000000000000004,-12.750,0.0000000000000000000001;I=-7,+3,0012,123456789012345678901;"
      "J=-7,+3,0012,-2147483649,999999999999999999\tGT:AD\t0/1:007,-0",
  };
  // More INFO items than the getter indexes.
  std::string many = "chr1\t5\t.\tA\tC\t.\t.\tTLOD=1";
  // Sixty keys stand between the two TLOD items, so the reader must look beyond the indexed ones
  // to find that the last value, 4, counts.
  for (int i = 0; i < 60; ++i) many += ";K" + std::to_string(i) + "=" + std::to_string(i);
  lines.push_back(many + ";TLOD=4;E\tGT\t0/1");
  // Each line is asked for all keys, including ones it lacks and the empty key, so misses are
  // compared as well as hits.
  const std::vector<std::string> infoKeys = {"TLOD", "MBQ", "ECNT", "E", "X", "Y", "PON", "MPOS", "NLOD", "D", "I", "J", "NONE", ""};
  const std::vector<std::string> formatKeys = {"GT", "AD", "AF", "F1R2", "NONE"};
  const std::vector<std::string> samples = {"T", "N", "X"};
  // Values and errors become one string, so a single comparison covers both. Seventeen digits tell
  // any two different doubles apart, and the sign of -0 is printed too, which == would not notice.
  // The bar after each value keeps 1, 2 apart from 12.
  auto text = [](auto fn) {
    try {
      std::string s;
      for (const auto& v : fn()) {
        std::ostringstream o;
        o << std::setprecision(17) << v;
        s += o.str() + "|";
      }
      return s;
    } catch (const std::exception& e) {
      return std::string("error ") + e.what();
    }
  };
  for (const std::string& t : lines) {
    // Two separate copies of the line, so neither getter can profit from what the other did to its
    // event.
    Line full(t), lazy(t);
    VariantContext vf, vl;
    VariantGetter f(&full.event, &h, &vf);
    // The last argument leaves the INFO and FORMAT maps empty, so the readers of l must take their
    // values from the line; the next check confirms that the maps are empty.
    VariantGetter l(&lazy.event, &h, &vl, false);
    EXPECT_TRUE(vl.info.empty() && vl.format.empty()) << t;
    EXPECT_EQ(vl.chrom, vf.chrom);
    EXPECT_EQ(vl.pos, vf.pos);
    EXPECT_EQ(vl.alts.size(), vf.alts.size());
    for (const std::string& k : infoKeys) {
      SCOPED_TRACE(t + " INFO " + k);
      // With the fallback {-1} an absent key gives "-1|" and a key with an empty list gives an
      // empty string, so the two cannot be mixed up unnoticed.
      EXPECT_EQ(text([&] { return l.infoDoubles(k, {-1}); }), text([&] { return f.infoDoubles(k, {-1}); }));
      EXPECT_EQ(text([&] { return l.infoInts(k, {-1}); }), text([&] { return f.infoInts(k, {-1}); }));
      // The raw pieces are compared without conversion, which also covers texts that the numeric
      // readers reject.
      EXPECT_EQ(l.infoList(k), f.infoList(k));
      EXPECT_EQ(l.hasInfo(k), f.hasInfo(k));
    }
    for (const std::string& s : samples)
      for (const std::string& k : formatKeys) {
        // Names the line, sample and key in a failure message, as the compared strings alone do
        // not tell which of the many combinations failed.
        SCOPED_TRACE(t + " FORMAT " + s + " " + k);
        EXPECT_EQ(text([&] { return l.formatDoubles(s, k, {-1}); }), text([&] { return f.formatDoubles(s, k, {-1}); }));
        EXPECT_EQ(text([&] { return l.formatInts(s, k, {-1}); }), text([&] { return f.formatInts(s, k, {-1}); }));
        EXPECT_EQ(l.formatList(s, k), f.formatList(s, k));
      }
  }
}
