// VCF output record: column rules, setters, symbolic alleles, and a large
// seeded call set judged by bcftools.
#include "readdata/vcf/variantcontext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/filehandle.h"
#include "readdata/vcf/gqblock.h"
#include "support/test_util.h"

namespace {

// Writes the record to a memory handle and builds the string from data and length, not from a C
// string, so a control byte such as the 0x05 allele below comes through intact. The check is an
// EXPECT because ASSERT macros only compile in functions returning void.
std::string line_of(const VariantContext& vc, const std::vector<std::string>& samples) {
  MallocIOHandle out;
  vc.write(&out, samples);
  EXPECT_EQ(out.error(), 0);
  return std::string(out.data, static_cast<size_t>(out.length));
}

// The columns of one line without its newline.
std::vector<std::string> columns(const std::string& line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  std::vector<std::string> cols;
  std::string cur;
  // The test i + 1 < size() leaves out the last character, the newline, and can't wrap around on
  // an empty line as size() - 1 would.
  for (size_t i = 0; i + 1 < line.size(); i++) {
    if (line[i] == '\t') {
      cols.push_back(cur);
      cur.clear();
    } else {
      cur += line[i];
    }
  }
  // The last column has no tab after it, so it is added here. A line with n tabs gives n + 1
  // columns, and empty ones are kept.
  cols.push_back(cur);
  return cols;
}

// pos is 0-based and POS is 1-based, so the default 0 is written as 1. With no samples requested
// the line ends after INFO, at eight columns.
TEST(VariantContext, EmptyRecordWritesDotsAndPositionOne) {
  VariantContext vc;
  EXPECT_EQ(line_of(vc, {}), ".\t1\t.\t.\t.\t.\t.\t.\n");
}

TEST(VariantContext, BasicColumns) {
  VariantContext vc;
  vc.chrom = "chr1";
  vc.pos = 99;
  vc.id = "rs1";
  // REF is normalised on output and ALT is not: "acgtn*" comes out as ACGTNN, uppercased with '*'
  // turned into N, while the alternate "acg" keeps its case.
  vc.ref = Allele("acgtn*", 6);
  vc.alts = {Allele("acg", 3), Allele::NON_REF, Allele::SPAN_DEL,
             Allele(Allele::encodeSymbolic("<*:DEL>", 7), 1)};
  vc.qual = 1234.567;
  // Filters are written in byte order, not in the order given: 'L' sorts before 'q', hence
  // "LowQual;q10".
  vc.filters = {"q10", "LowQual"};
  vc.setInfoInt("AC", 1);
  // A second call with the same key appends to its list, giving AC=1,2.
  vc.setInfoInt("AC", 2);
  vc.setInfoFlag("DB", true);
  EXPECT_EQ(line_of(vc, {}),
            "chr1\t100\trs1\tACGTNN\tacg,<NON_REF>,*,<*:DEL>\t1234.57\tLowQual;q10\tAC=1,2;DB\n");
}

// NaN means no quality and must give a dot whatever its sign bit. Zero is a real quality and is
// written as 0.00. Numbers are rounded to two decimals, so 1234.567 becomes 1234.57.
TEST(VariantContext, QualityText) {
  const struct {
    double q;
    const char* text;
  } cases[] = {{0, "0.00"}, {1234.567, "1234.57"}, {std::nan(""), "."}, {-std::nan(""), "."}, {3.5, "3.50"}};
  for (const auto& c : cases) {
    VariantContext vc;
    vc.qual = c.q;
    EXPECT_EQ(columns(line_of(vc, {}))[5], c.text) << c.q;
  }
}

TEST(VariantContext, PositionIsUnsigned) {
  VariantContext vc;
  // This is above 2147483647, so any step through a signed 32-bit integer would print a negative
  // POS.
  vc.pos = 3000000000u;
  EXPECT_EQ(columns(line_of(vc, {}))[1], "3000000001");
  // The largest pos whose 1-based value still fits in 32 bits: 4294967294 + 1 = 4294967295.
  vc.pos = 0xFFFFFFFEu;
  EXPECT_EQ(columns(line_of(vc, {}))[1], "4294967295");
}

// The FORMAT list is the union of the keys of all samples held in the record, with GT first and
// the rest in byte order. A missing value is a dot, or "./." in the GT slot, and trailing dots are
// kept. A sample with no keys collapses to a single "." or, when GT is listed, to "./.".
TEST(VariantContext, SampleColumns) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*fill)(VariantContext&);
    std::vector<std::string> samples;
    std::vector<std::string> expect;  // FORMAT and sample columns
  };
  const Case cases[] = {
      {"only the first of two samples present",
       [](VariantContext& vc) {
         vc.setFormatInt("S1", "DP", 10);
         vc.setFormatInt("S1", "AD", 3);
         vc.setFormatInt("S1", "AD", 7);
       },
       {"S1", "S2"},
       {"AD:DP", "3,7:10", "."}},
      {"absent sample under a GT list",
       [](VariantContext& vc) {
         vc.setFormat("S1", "GT", "0/1");
         vc.setFormatInt("S1", "DP", 4);
       },
       {"S1", "S2"},
       {"GT:DP", "0/1:4", "./."}},
      {"missing DP and missing GT",
       [](VariantContext& vc) {
         vc.setFormat("S1", "GT", "0/1");
         vc.setFormatInt("S2", "DP", 5);
       },
       {"S1", "S2"},
       {"GT:DP", "0/1:.", "./.:5"}},
      {"no sample has GT: byte order, missing first slot is a dot",
       [](VariantContext& vc) {
         vc.setFormatInt("S1", "DP", 5);
         vc.setFormatInt("S1", "AD", 1);
         vc.setFormatInt("S2", "DP", 6);
       },
       {"S1", "S2"},
       {"AD:DP", "1:5", ".:6"}},
      {"unlisted sample contributes keys",
       [](VariantContext& vc) {
         // HIDDEN is not in the list of samples to write, yet its GQ still enters FORMAT, so S1
         // needs a dot in that slot.
         vc.setFormat("S1", "GT", "1/1");
         vc.setFormatInt("HIDDEN", "GQ", 30);
       },
       {"S1"},
       {"GT:GQ", "1/1:."}},
      {"no keys at all",
       [](VariantContext& vc) {}, {"S1", "S2"}, {"GT", "./.", "./."}},
      {"sample with an empty key map", [](VariantContext& vc) { vc.format["S1"]; vc.setFormatInt("S2", "DP", 1); },
       {"S1", "S2"}, {"DP", ".", "1"}},
      {"empty value list", [](VariantContext& vc) { vc.format["S1"]["GT"]; vc.format["S1"]["DP"]; },
       {"S1"}, {"GT:DP", "./.:."}},
      {"size and printf setters",
       [](VariantContext& vc) {
         // The value needs more than 32 bits, so a setter that narrowed it to int would print
         // another number.
         vc.setFormatSize("S1", "DP", size_t{12345678901});
         vc.setFormat("S1", "XS", "%s-%d", "a", 7);
       },
       {"S1"},
       {"DP:XS", "12345678901:a-7"}},
  };
  for (const Case& c : cases) {
    VariantContext vc;
    c.fill(vc);
    std::vector<std::string> cols = columns(line_of(vc, c.samples));
    // This has to be an ASSERT: the next check steps eight columns past begin(), which is only
    // valid if the fixed columns exist.
    ASSERT_EQ(cols.size(), 8 + c.expect.size()) << c.what;
    EXPECT_EQ(std::vector<std::string>(cols.begin() + 8, cols.end()), c.expect) << c.what;
  }
}

// A flag replaces any value list under its key: after DB=5, setting the flag leaves a bare DB, and
// setting it to false removes the key, so INFO falls back to a dot.
TEST(VariantContext, InfoSettersAndFlags) {
  VariantContext vc;
  vc.setInfoInt("DB", 5);
  vc.setInfoFlag("DB", true);
  EXPECT_EQ(columns(line_of(vc, {}))[7], "DB");
  vc.setInfoFlag("DB", false);
  EXPECT_EQ(columns(line_of(vc, {}))[7], ".");

  vc.setInfoLong("LEN", 9000000000L);
  // 0.125 lies exactly halfway between two 2-decimal values and is exact in binary, so it rounds
  // to the even digit, 0.12. Both NaN signs must read "nan", without a minus.
  vc.setInfoFloat("AF", 0.125);
  vc.setInfoFloat("AF", -std::nan(""));
  vc.setInfoFloat("AF", std::nan(""));
  vc.setInfo("ANN", "%s|%d", "x", 3);
  EXPECT_EQ(columns(line_of(vc, {}))[7], "AF=0.12,nan,nan;ANN=x|3;LEN=9000000000");

  // A NaN made by arithmetic on x86 carries the sign bit.
  volatile double zero = 0.0;
  // The volatile operand makes the division happen at run time. A constant folded by the compiler
  // could carry the other sign and miss the case.
  double made = zero / zero;
  VariantContext vc2;
  vc2.setInfoFloat("X", made);
  EXPECT_EQ(vc2.info["X"][0], "nan");
}

TEST(VariantContext, LongValuesStoredWhole) {
  // The lengths go from just under and at a power of two up to two million characters, so
  // formatting through a fixed buffer would show up as a cut value.
  for (size_t n : {size_t{63}, size_t{64}, size_t{100}, size_t{70000}, size_t{2000000}}) {
    std::string v = testutil::random_text(n, static_cast<unsigned>(n));
    for (char& c : v)
      if (c == '%') c = 'p';
    VariantContext vc;
    vc.setInfo("K", "%s", v.c_str());
    // The closing bracket sits after the value, so the loss of even the last character is noticed.
    vc.setFormat("S", "K", "<%s>", v.c_str());
    EXPECT_EQ(vc.info["K"].at(0), v);
    EXPECT_EQ(vc.format["S"]["K"].at(0), "<" + v + ">");
  }
}

TEST(VariantContext, ClearKeepsPrivAndAlleleCapacity) {
  VariantContext vc;
  int tag;
  vc.priv = &tag;
  vc.chrom = "c";
  vc.pos = 5;
  vc.end = 9;
  // The third argument sets the flags. clear() resets the length of ref to 0 but leaves these
  // flags at 3, as checked below.
  vc.ref = Allele("A", 1, 3);
  vc.alts.assign(10, Allele("C", 1));
  // Keeping the capacity lets one record be refilled many times without allocating alts again,
  // which is how the seeded test uses it.
  size_t cap = vc.alts.capacity();
  vc.qual = 3;
  vc.setInfoInt("A", 1);
  vc.setFormatInt("S", "DP", 1);
  vc.filters.insert("x");
  vc.id = "id";
  vc.clear();
  EXPECT_EQ(vc.priv, &tag);
  EXPECT_EQ(vc.ref.length, 0);
  EXPECT_EQ(vc.ref.flags, 3u);
  EXPECT_TRUE(vc.alts.empty());
  EXPECT_EQ(vc.alts.capacity(), cap);
  EXPECT_TRUE(std::isnan(vc.qual));
  // The reset quality must be a NaN with the sign bit clear, not just any NaN.
  EXPECT_FALSE(std::signbit(vc.qual));
  EXPECT_EQ(vc.pos + vc.end, 0u);
  EXPECT_EQ(line_of(vc, {}), ".\t1\t.\t.\t.\t.\t.\t.\n");

  VariantContext moved(std::move(vc));
  EXPECT_EQ(moved.priv, &tag);
}

// encodeSymbolic returns a pointer to a one-byte code, from which an Allele of length 1 is built;
// str() turns the code back into text. The text must match over exactly the given length:
// "<NON_REF>" with length 8 yields code 0, as do unknown and empty texts.
TEST(Allele, SymbolicCodes) {
  const char* non_ref = Allele::encodeSymbolic("<NON_REF>", 9);
  EXPECT_EQ(non_ref[0], Allele::kNonRef);
  EXPECT_EQ(Allele::encodeSymbolic("<NON_REF>", 8)[0], 0);
  EXPECT_EQ(Allele::encodeSymbolic("<DEL>", 5)[0], 0);
  EXPECT_EQ(Allele::encodeSymbolic("<*:DEL>", 7)[0], Allele::kStarDel);
  EXPECT_EQ(Allele::encodeSymbolic("", 0)[0], 0);
  EXPECT_EQ(Allele::NON_REF.str(), "<NON_REF>");
  EXPECT_EQ(Allele::SPAN_DEL.str(), "*");
  EXPECT_EQ(Allele::EMPTY.str(), "");
  EXPECT_EQ(Allele::EMPTY.length, 0);
  EXPECT_EQ(Allele("ACGT", 2).str(), "AC");
  EXPECT_TRUE(Allele::NON_REF.isSymbolic());
  // A low byte without a table text is written as itself.
  static const char code5 = 5;
  Allele odd(&code5, 1);
  EXPECT_FALSE(odd.isSymbolic());
  VariantContext vc;
  vc.alts = {odd};
  EXPECT_EQ(columns(line_of(vc, {}))[4], std::string(1, '\x05'));
  for (const Allele* a : {&Allele::NON_REF, &Allele::SPAN_DEL, &Allele::EMPTY}) EXPECT_EQ(a->flags, 0u);
}

// ---------------------------------------------------------------------------
// A seeded call set of every kind of record, read back by bcftools.

const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n"
    "##ALT=<ID=*:DEL,Description=\"Deletion\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Read depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"Known\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##contig=<ID=chr1,length=100000000>\n"
    "##contig=<ID=chr2,length=100000000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS0\tS1\tS2\n";

std::string random_bases(std::mt19937& rng, int n, bool allow_lower) {
  static const char kBases[] = "ACGTN";
  std::string s;
  for (int i = 0; i < n; i++) {
    // N is the fifth letter, reachable only when the inner draw picks modulus 5. That is 1/20
    // times 1/5, or about one base in a hundred.
    char b = kBases[rng() % (rng() % 20 == 0 ? 5 : 4)];
    if (allow_lower && rng() % 7 == 0) b = static_cast<char>(b - 'A' + 'a');
    s += b;
  }
  return s;
}

// Builds the VCF text and, next to it, the text bcftools query should print for each record, then
// compares the two. The expected values come from the drawn data and not from the writer's output,
// except for ALT, which uses Allele::str().
TEST(VariantContext, SeededCallSetReadByBcftools) {
  if (!testutil::have_tool("bcftools")) PELMORIX_TOOL_MISSING() << "bcftools not installed";
  testutil::TempDir tmp;
  // A fixed seed gives the same records on each run, so a failing record number can be reproduced.
  std::mt19937 rng(20240611);
  const std::vector<std::string> samples = {"S0", "S1", "S2"};
  static const char* kGts[] = {"0/0", "0/1", "1/1", "0|1", "./.", "1/2", "0"};

  MallocIOHandle out;
  out.write(kHeader, strlen(kHeader));
  std::string expect;
  VariantContext vc;
  std::vector<std::string> hold;  // storage the alleles point at
  // The alleles hold pointers into these strings, and short strings may store their characters
  // inside the string object, so a reallocation would leave earlier alleles dangling. A record
  // needs at most four entries, one REF and three ALTs, so 8 is enough.
  hold.reserve(8);
  uint32_t pos = 1000;
  for (int rec = 0; rec < 10000; rec++) {
    vc.clear();
    hold.clear();
    vc.chrom = rec < 5000 ? "chr1" : "chr2";
    // Positions restart with the second contig and grow by 1 to 50 per record, so they are sorted
    // without duplicates within each contig and stay far below the declared length.
    if (rec == 5000) pos = 1000;
    pos += 1 + rng() % 50;
    vc.pos = pos;
    // Kind 1 draws longer alleles, 2 draws two or three alternates, 3 uses a symbolic one and 4
    // has none. Kinds 0 and 5 are single-base records.
    int kind = static_cast<int>(rng() % 6);
    hold.push_back(random_bases(rng, kind == 1 ? 1 + static_cast<int>(rng() % 8) : 1, true));
    vc.ref = Allele(hold[0].data(), static_cast<int32_t>(hold[0].size()));
    int nalt = kind == 2 ? 2 + static_cast<int>(rng() % 2) : 1;
    for (int a = 0; a < nalt; a++) {
      if (kind == 3 && a == 0) {
        vc.alts.push_back(rng() % 2 ? Allele::NON_REF : Allele(Allele::encodeSymbolic("<*:DEL>", 7), 1));
        continue;
      }
      std::string alt = random_bases(rng, kind == 1 ? 1 + static_cast<int>(rng() % 5) : 1, false);
      for (char& c : alt)
        if (c == 'N') c = 'A';
      hold.push_back(alt);
      vc.alts.push_back(Allele(hold.back().data(), static_cast<int32_t>(alt.size())));
    }
    if (kind == 4) vc.alts.clear();
    // Quarter steps up to 9999.75 are exact with two decimals and need at most six significant
    // digits, so neither the VCF text nor %g loses anything.
    if (rng() % 4) vc.qual = static_cast<double>(rng() % 40000) / 4.0;
    if (rng() % 3 == 0) vc.id = "rs" + std::to_string(rec);
    if (rng() % 5 == 0) vc.filters.insert("LowQual");
    if (rng() % 2) vc.setInfoInt("DP", static_cast<int>(rng() % 500));
    if (rng() % 5 == 0) vc.setInfoFlag("DB", true);
    if (rng() % 3 == 0)
      for (size_t a = 0; a < vc.alts.size(); a++) vc.setInfo("AF", "%.3f", (rng() % 1000) / 1000.0);

    const int nall = 1 + static_cast<int>(vc.alts.size());
    const bool with_gt = rng() % 5 != 0;  // else the samples have no GT key
    // A dot is what the query prints for a missing field, so these stand unless a value is set.
    std::vector<std::string> want_gt(3, "."), want_ad(3, ".");
    for (int s = 0; s < 3; s++) {
      int present = static_cast<int>(rng() % 10);
      if (present == 0) continue;  // absent sample
      const std::string& name = samples[static_cast<size_t>(s)];
      // A draw of 1 keeps the sample but without GT, unlike 0, which leaves it out of the record
      // entirely.
      if (with_gt && present != 1) {
        const char* gt = kGts[rng() % (nall > 2 ? 7 : 6)];
        vc.setFormat(name, "GT", "%s", gt);
        want_gt[static_cast<size_t>(s)] = gt;
      }
      if (rng() % 4) {
        std::string ad;
        for (int a = 0; a < nall; a++) {
          int d = static_cast<int>(rng() % 60);
          vc.setFormatInt(name, "AD", d);
          ad += (a ? "," : "") + std::to_string(d);
        }
        want_ad[static_cast<size_t>(s)] = ad;
      }
      vc.setFormatInt(name, "DP", static_cast<int>(rng() % 100));
      if (rng() % 2) vc.setFormatInt(name, "GQ", static_cast<int>(rng() % 99));
      // PL has one value per unordered pair of alleles: with three alleles, 3 * 4 / 2 = 6.
      if (rng() % 2)
        for (int g = 0; g < nall * (nall + 1) / 2; g++) vc.setFormatInt(name, "PL", static_cast<int>(rng() % 1000));
    }
    // A sample lacking GT, or wholly absent, shows "./." under a GT list.
    bool any_gt = false;
    for (auto& kv : vc.format) any_gt |= kv.second.count("GT") > 0;
    for (int s = 0; s < 3; s++) {
      auto it = vc.format.find(samples[static_cast<size_t>(s)]);
      bool lacks = it == vc.format.end() || !it->second.count("GT");
      // An empty format map means all three samples are absent. The writer then falls back to a
      // lone GT column, so "./." is expected here too, although no sample has GT.
      if (lacks && (any_gt || vc.format.empty())) want_gt[static_cast<size_t>(s)] = "./.";
    }
    vc.write(&out, samples);

    std::string ref;
    for (char c : hold[0]) {
      char u = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      // Repeats the REF rule of the writer, uppercase and N for anything else, independently of
      // it.
      ref += strchr("ACGT", u) ? u : 'N';
    }
    std::string alt;
    for (size_t a = 0; a < vc.alts.size(); a++) alt += (a ? "," : "") + vc.alts[a].str();
    char q[32] = ".";
    if (!std::isnan(vc.qual)) snprintf(q, sizeof(q), "%g", vc.qual);
    expect += vc.chrom + "\t" + std::to_string(pos + 1) + "\t" + ref + "\t" + (alt.empty() ? "." : alt) + "\t" + q;
    for (int s = 0; s < 3; s++) expect += "\t" + want_gt[static_cast<size_t>(s)] + ":" + want_ad[static_cast<size_t>(s)];
    expect += "\n";
  }
  ASSERT_EQ(out.error(), 0);
  std::string path = tmp.file("calls.vcf");
  testutil::write_file(path, std::string(out.data, static_cast<size_t>(out.length)));

  int status = 0;
  // The order of the redirections matters: stderr is first sent to the captured pipe, then only
  // stdout is discarded. A mere warning therefore fails the test through the check for empty text.
  std::string err = testutil::run_output("bcftools view " + path + " 2>&1 >/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  std::string got = testutil::run_output(
      "bcftools query -f '%CHROM\\t%POS\\t%REF\\t%ALT\\t%QUAL[\\t%GT:%AD]\\n' " + path, &status);
  EXPECT_EQ(status, 0);
  // Compare line by line so that a failure names the record.
  size_t a = 0, b = 0;
  int line = 0;
  // The loop ends with the shorter text, so output cut short would pass unnoticed without the
  // final count of 10000 lines.
  while (a < got.size() && b < expect.size()) {
    size_t ea = got.find('\n', a), eb = expect.find('\n', b);
    ASSERT_EQ(got.substr(a, ea - a), expect.substr(b, eb - b)) << "record " << line;
    a = ea + 1;
    b = eb + 1;
    line++;
  }
  EXPECT_EQ(line, 10000);
}

}  // namespace

namespace {

TEST(VariantContext, ValueLookupsAndErasure) {
  VariantContext vc;
  vc.setInfoInt("DP", 12);
  vc.setInfoInt("DP", 13);
  vc.setFormatInt("S1", "AD", 4);
  vc.setFormatInt("S1", "AD", 5);
  vc.setFormatInt("S1", "DP", 9);
  EXPECT_EQ(vc.infoValues("DP"), (VariantContext::ValueList{"12", "13"}));
  EXPECT_EQ(vc.formatValues("S1", "AD"), (VariantContext::ValueList{"4", "5"}));
  // Absent keys and samples share one empty list and insert nothing.
  const VariantContext::ValueList& none = vc.infoValues("MQ");
  EXPECT_TRUE(none.empty());
  // Comparing addresses, not contents, proves that the same shared list is returned and none was
  // created for the absent sample.
  EXPECT_EQ(&vc.formatValues("S2", "AD"), &none);
  EXPECT_EQ(&vc.formatValues("S1", "GQ"), &none);
  EXPECT_EQ(vc.info.count("MQ"), 0u);
  EXPECT_EQ(vc.format.count("S2"), 0u);
  EXPECT_EQ(vc.format["S1"].count("GQ"), 0u);
  // The reference to a present list follows appends.
  const VariantContext::ValueList& dp = vc.formatValues("S1", "DP");
  vc.setFormatInt("S1", "DP", 10);
  EXPECT_EQ(dp.size(), 2u);

  vc.eraseInfo("DP");
  vc.eraseInfo("DP");  // absent: nothing
  EXPECT_TRUE(vc.infoValues("DP").empty());
  vc.eraseFormat("S1", "AD");
  vc.eraseFormat("S3", "AD");
  EXPECT_TRUE(vc.formatValues("S1", "AD").empty());
  EXPECT_EQ(vc.formatValues("S1", "DP"), (VariantContext::ValueList{"9", "10"}));
  // With AD erased, DP is the only key left and no GT is listed, so the sample column holds just
  // its values.
  EXPECT_EQ(columns(line_of(vc, {"S1"})).back(), "9,10");
}

// Stale INFO, filter, id and AD values are set first to show that none survives. Start 99 becomes
// POS 100, while the end is written unchanged: a 0-based exclusive end equals the 1-based last
// position, so 100 to 102 are the three bases.
TEST(VariantContext, SetGQBlockClearsThenFills) {
  VariantContext vc;
  vc.setInfoInt("DP", 3);
  vc.filters.insert("LowQual");
  vc.id = "rs1";
  vc.setFormatInt("S1", "AD", 7);
  GQBlock b;
  b.gqLow = 20;
  b.gqHigh = 30;
  b.start = 99;
  b.end = 102;
  b.minPL = {0, 25, 120};
  b.GQs = {27, 25, 29};
  b.DPs = {9, 4, 7};
  b.bases = {'C', 'A', 'T'};
  vc.setGQBlock(b, "chr2", "S1");
  std::vector<std::string> cols = columns(line_of(vc, {"S1"}));
  ASSERT_EQ(cols.size(), 10u);
  EXPECT_EQ(cols[0], "chr2");
  EXPECT_EQ(cols[1], "100");
  EXPECT_EQ(cols[2], ".");
  EXPECT_EQ(cols[3], "C");
  EXPECT_EQ(cols[4], "<NON_REF>");
  EXPECT_EQ(cols[5], ".");
  EXPECT_EQ(cols[6], ".");
  EXPECT_EQ(cols[7], "END=102");
  EXPECT_TRUE(vc.formatValues("S1", "AD").empty());
  EXPECT_EQ(vc.formatValues("S1", "GT"), (VariantContext::ValueList{"0/0"}));
  EXPECT_EQ(vc.formatValues("S1", "GQ"), (VariantContext::ValueList{"25"}));
  // MIN_DP is the smallest of the depths 9, 4 and 7; DP is 7, their middle value once sorted.
  EXPECT_EQ(vc.formatValues("S1", "MIN_DP"), (VariantContext::ValueList{"4"}));
  EXPECT_EQ(vc.formatValues("S1", "DP"), (VariantContext::ValueList{"7"}));
  EXPECT_EQ(vc.formatValues("S1", "PL"), (VariantContext::ValueList{"0", "25", "120"}));
  // A haploid block: one 0; a GQ above 99 is capped.
  GQBlock h;
  // The number of PLs decides the ploidy: three gave 0/0 above, two give a single 0. Reusing vc
  // also shows that the lists are replaced, since appending would leave two values under GT.
  h.start = 5;
  h.end = 6;
  h.minPL = {0, 150};
  h.GQs = {99};
  h.DPs = {30};
  h.bases = {'G'};
  vc.setGQBlock(h, "chr1", "S1");
  EXPECT_EQ(vc.formatValues("S1", "GT"), (VariantContext::ValueList{"0"}));
  EXPECT_EQ(vc.formatValues("S1", "GQ"), (VariantContext::ValueList{"99"}));
  EXPECT_EQ(vc.chrom, "chr1");
}

}  // namespace

namespace {

// The result is a set of bits joined over all alternates: 1 for a single-base change, 2 for a
// length change, 4 for a longer change of equal length, 8 for a dot at either end. For ref A,
// alternates C and AT give 1 | 2 = 3. An alternate equal to the ref, or an empty one, adds
// nothing.
TEST(Allele, VariantType) {
  struct Case {
    const char* ref;
    std::vector<const char*> alts;
    unsigned want;
  };
  const Case cases[] = {
      {"A", {"C"}, 1},         {"A", {"AT"}, 2},       {"AT", {"A"}, 2},     {"AC", {"GT"}, 4},
      {"A", {"C", "AT"}, 3},   {"A", {"A"}, 0},        {"A", {".A"}, 8},     {"A", {"A."}, 8},
      {"AC", {"AC", "GT"}, 4}, {"A", {""}, 0},  // a dropped allele
  };
  for (const Case& c : cases) {
    std::vector<Allele> alts;
    // The alleles point at the string literals of the table, which outlive them.
    for (const char* a : c.alts) alts.emplace_back(a, static_cast<int32_t>(strlen(a)));
    EXPECT_EQ(Allele::variantType(Allele(c.ref, static_cast<int32_t>(strlen(c.ref))), alts), c.want) << c.ref;
  }
}

}  // namespace
