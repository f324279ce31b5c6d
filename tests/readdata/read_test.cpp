// Read records (Read, BAMRead): fields from records, lazy bases and BI/BD,
// conversions back to records (also over the htslib and samtools fixtures);
// CIGAR mappings and the alignment walk (tables, a brute-force expansion of
// random CIGARs, and depth against samtools); clip lengths, order, pairs.
#include "readdata/read.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/ReadFileHeader.h"
#include "read_test_util.h"
#include "support/test_util.h"

using readtest::bam_read;
using readtest::Record;
using readtest::sam_line;
using readtest::sam_record;
using readtest::simple_read;
using readtest::OwnRead;
using readtest::parse_cigar;

namespace {

struct Out {
  Out() : b(bam1_init()) {}
  Record b;
  bam1_t* operator->() const { return b.get(); }
  bam1_t* get() const { return b.get(); }
};

void expect_same_core(const bam1_core_t& a, const bam1_core_t& b) {
  EXPECT_EQ(a.tid, b.tid);
  EXPECT_EQ(a.pos, b.pos);
  EXPECT_EQ(a.bin, b.bin);
  EXPECT_EQ(a.qual, b.qual);
  EXPECT_EQ(a.l_qname, b.l_qname);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.n_cigar, b.n_cigar);
  EXPECT_EQ(a.l_qseq, b.l_qseq);
  EXPECT_EQ(a.mtid, b.mtid);
  EXPECT_EQ(a.mpos, b.mpos);
  EXPECT_EQ(a.isize, b.isize);
}

// Both conversions of a read made from rec give rec back: BAMRead::toBam
// the whole record without its PG field, Read::toBam the part before the
// aux fields.
void check_round_trip(const bam1_t* rec) {
  // A record without reference length is binned as [pos, pos + 1), as
  // samtools writes it.
  bam1_core_t core = rec->core;
  if (!rec->core.n_cigar || cigar_ref_length(bam1_cigar(rec), rec->core.n_cigar) == 0)
    core.bin = bam1_compute_bin(core.tid, core.pos, core.pos + 1);
  Record want(bam1_clone(rec));
  want->core = core;
  bam1_remove_pg(want.get());
  BAMRead r(rec, nullptr, 0);
  SCOPED_TRACE(r.name);
  Out out;
  r.toBam(out.get());
  expect_same_core(want->core, out->core);
  EXPECT_EQ(want->l_aux, out->l_aux);
  ASSERT_EQ(want->data_len, out->data_len);
  EXPECT_EQ(0, memcmp(want->data, out->data, want->data_len));
  EXPECT_EQ(static_cast<int32_t>(r.end), out->cached_end);

  Out plain;
  r.Read::toBam(plain.get());
  expect_same_core(core, plain->core);
  EXPECT_EQ(0, plain->l_aux);
  int fixed = rec->data_len - rec->l_aux;
  ASSERT_EQ(fixed, plain->data_len);
  EXPECT_EQ(0, memcmp(rec->data, plain->data, fixed));
  EXPECT_EQ(static_cast<int32_t>(r.end), plain->cached_end);
}

}  // namespace

// ---------------------------------------------------------------- record fields

TEST(ReadRecord, FieldsAndEndRules) {
  struct Case {
    std::string cigar;
    int32_t cachedEnd;  // forced into the record; -1 keeps the parser's
    Locus end;
  } cases[] = {
      {"*", 0, 101},           // no CIGAR, no cached end: pos + 1
      {"10M", 0, 110},         // from the CIGAR
      {"5M3D5M", 0, 113},      //
      {"10M", 150, 150},       // a cached end wins over the CIGAR
      {"4S6M", -1, 106},       // the parser's cached end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    Record b = sam_record(sam_line("q1", 0x63, 101, c.cigar, "ACGTACGTAC", "*", "", 37, "=\t201\t150"));
    if (c.cachedEnd >= 0) b->cached_end = c.cachedEnd;
    BAMRead r(b.get(), nullptr, 0);
    EXPECT_EQ(c.end, r.end);
    EXPECT_EQ(c.end, r.getAlignmentEnd());
    EXPECT_EQ(100u, r.getAlignmentStart());
    EXPECT_STREQ("q1", r.name);
    EXPECT_EQ(10, r.getLength());
    EXPECT_EQ(0, r.tid);
    EXPECT_EQ(0, r.mtid);
    EXPECT_EQ(200u, r.mpos);
    EXPECT_EQ(150, r.isize);
    EXPECT_EQ(37, r.mapq);
    EXPECT_EQ(b->core.flag, r.flag);
    EXPECT_EQ(0, r.input);
    EXPECT_EQ(nullptr, r.bases);
    EXPECT_EQ(c.cigar == "*" ? std::string() : c.cigar, r.getCigarString());

    // fromBam points into the record itself and returns the flags.
    Read plain;
    uint8_t x = plain.fromBam(b.get());
    EXPECT_EQ(x, plain.xflag);
    EXPECT_EQ(r.xflag, plain.xflag);
    EXPECT_EQ(reinterpret_cast<const char*>(b->data), plain.name);
    EXPECT_EQ(c.end, plain.end);
    EXPECT_EQ(bam1_qual(b.get()), plain.quals);
  }
}

TEST(ReadRecord, MalformedBitFromReadGroupHeader) {
  ReadFileHeader header(std::vector<BAMHandle*>{}, nullptr, 1);
  header.contigs = {{"chr1", 0, 1000}, {"chr2", 0, 500}};
  ReadGroup group;
  group.header = &header;

  // No read group: malformed whatever the record.
  auto lone = simple_read(991, "10M", 10);
  EXPECT_EQ(BAM_XF_MALFORMED, lone->xflag);
  EXPECT_EQ(nullptr, lone->getContigName());

  Record inside = sam_record(sam_line("a", 0, 991, "10M", "ACGTACGTAC"));  // ends at the contig end
  BAMRead ok(inside.get(), &group, 0);
  EXPECT_EQ(0, ok.xflag);
  EXPECT_STREQ("chr1", ok.getContigName());
  EXPECT_EQ(nullptr, ok.getMateContigName());

  Record past = sam_record(sam_line("b", 0, 992, "10M", "ACGTACGTAC"));  // one past it
  BAMRead bad(past.get(), &group, 0);
  EXPECT_EQ(BAM_XF_MALFORMED, bad.xflag);
  EXPECT_EQ(std::string("-----M") + std::string(17, '-'), bad.getFlagString());

  Record mate = sam_record(sam_line("c", 1, 11, "10M", "ACGTACGTAC", "*", "", 60, "chr2\t5\t0"));
  BAMRead m(mate.get(), &group, 0);
  EXPECT_STREQ("chr2", m.getMateContigName());
  m.tid = 2;  // equal to the number of contigs
  EXPECT_EQ(nullptr, m.getContigName());
  m.tid = -1;
  EXPECT_EQ(nullptr, m.getContigName());
}

TEST(ReadRecord, BasesDecodedOnceIntoReservedSpace) {
  auto r = bam_read(sam_line("s", 16, 11, "5M", "ACGTN"), nullptr, 7);
  EXPECT_EQ(r->bam.data_len + 7 + 5, r->bam.m_data);
  const uint8_t* b = r->getBases();
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(r->bam.data + r->bam.m_data - 5, b);
  EXPECT_EQ("ACGTN", std::string(reinterpret_cast<const char*>(b), 5));  // never reverse-complemented
  bam1_seq(&r->bam)[0] = 0;  // a second call must not decode again
  EXPECT_EQ(b, r->getBases());
  EXPECT_EQ("ACGTN", std::string(reinterpret_cast<const char*>(b), 5));
  EXPECT_EQ(bam1_qual(&r->bam), r->getQuals());

  auto empty = bam_read(sam_line("e", 4, 0, "*", "*"));
  EXPECT_EQ(0, empty->len);
  empty->getBases();
  Out out;
  empty->toBam(out.get());
  EXPECT_EQ(0, out->core.l_qseq);
}

TEST(ReadRecord, BIAndBDStrings) {
  auto r = bam_read(sam_line("t", 0, 11, "5M", "ACGTA", "*", "BI:Z:abcde\tBD:Z:ABCDE"));
  EXPECT_STREQ("abcde", r->getBI());
  EXPECT_STREQ("ABCDE", r->getBD());
  EXPECT_GT(r->biOff, 0);
  // Later calls hand out the value inside the record at the cached offset,
  // without looking the tag up again.
  const char* inRecord = reinterpret_cast<const char*>(r->bam.data) + r->biOff;
  EXPECT_EQ(inRecord, r->getBI());
  memcpy(r->bam.data + r->biOff - 3, "XX", 2);  // the tag can no longer be found
  EXPECT_EQ(inRecord, r->getBI());

  auto none = bam_read(sam_line("n", 0, 11, "5M", "ACGTA", "*", "XX:Z:abcde"));
  EXPECT_EQ(nullptr, none->getBI());
  EXPECT_EQ(-1, none->biOff);  // looked up once
  EXPECT_EQ(nullptr, none->getBI());
  EXPECT_EQ(nullptr, none->getBD());

  auto shortBI = bam_read(sam_line("shorty", 0, 11, "5M", "ACGTA", "*", "BI:Z:abcd\tBD:Z:ABCDEF"));
  for (int round = 0; round < 2; ++round) {  // a mismatch never turns into success
    try {
      shortBI->getBI();
      ADD_FAILURE() << "no exception";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ("Error: Read shorty has BI length not consistent with seq length\n", e.what());
    }
  }
  try {
    shortBI->getBD();
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ("Error: Read shorty has BD length not consistent with seq length\n", e.what());
  }
}

TEST(ReadRecord, BAMReadToBamKeepsEditsAndDropsProgram) {
  auto r = bam_read(sam_line("p", 0x41, 101, "3M2I5M", "ACGTACGTAC", "IIIIIIIIII", "PG:Z:aligner\tXY:i:5\tRG:Z:g1",
                             60, "=\t301\t0"));
  r->tid = 1;
  r->mtid = 1;
  r->flag |= BAM_FDUP;
  r->pos = 150;  // the record's own pos is written
  r->end = 158;
  Out out;
  r->toBam(out.get());
  EXPECT_EQ(1, out->core.tid);
  EXPECT_EQ(1, out->core.mtid);
  EXPECT_EQ(100, out->core.pos);
  EXPECT_EQ(300, out->core.mpos);
  EXPECT_EQ(0x441, out->core.flag);
  EXPECT_EQ(bam1_compute_bin(1, 150, 158), out->core.bin);
  EXPECT_EQ(158, out->cached_end);
  EXPECT_EQ(nullptr, bam1_aux_find(out.get(), "PG"));
  EXPECT_EQ(5, bam1_aux_int(bam1_aux_find(out.get(), "XY")));
  EXPECT_STREQ("g1", bam1_aux_string(bam1_aux_find(out.get(), "RG")));
  EXPECT_EQ(r->bam.data_len - 11, out->data_len);
  EXPECT_EQ(r->bam.l_aux - 11, out->l_aux);
  EXPECT_EQ(out->data_len + 11, out->m_data);  // allocated at the owned size
  EXPECT_EQ(0, bam1_validate(out.get()));

  // A larger block is reused; a smaller one is replaced by an exact one.
  Out big;
  ASSERT_EQ(0, bam1_reserve(big.get(), 4096));
  uint8_t* block = big->data;
  r->toBam(big.get());
  EXPECT_EQ(block, big->data);
  EXPECT_EQ(4096, big->m_data);

  // The generic form writes no aux fields at all.
  Out plain;
  r->Read::toBam(plain.get());
  EXPECT_EQ(0, plain->l_aux);
  EXPECT_EQ(150, plain->core.pos);
  EXPECT_EQ(plain->data_len, plain->m_data);
  EXPECT_EQ(0, bam1_validate(plain.get()));
  EXPECT_EQ(nullptr, bam1_aux_find(plain.get(), "XY"));
}

TEST(ReadRecord, GenericToBamOfOwnedArrays) {
  OwnRead r(200, "2S6M", 8, "own");
  r.mapq = 13;
  r.flag = 0x10;
  r.mtid = -1;
  r.isize = -7;
  r.tid = -1;
  Out out;
  r.toBam(out.get());
  EXPECT_EQ(BAM_UNMAPPED_BIN, out->core.bin);
  EXPECT_EQ(4, out->core.l_qname);
  EXPECT_STREQ("own", bam1_qname(out.get()));
  EXPECT_EQ(2, out->core.n_cigar);
  EXPECT_EQ(bam_cigar_gen(6, BAM_CMATCH), bam1_cigar_get(out.get(), 1));
  std::string seq(8, 0);
  bam1_decode_seq(8, bam1_seq(out.get()), seq.data(), false);
  EXPECT_EQ("CCCCCCCC", seq);
  EXPECT_EQ(30, bam1_qual(out.get())[7]);
  EXPECT_EQ(206, out->cached_end);
  EXPECT_EQ(-7, out->core.isize);
  EXPECT_EQ(0x10, out->core.flag);
  EXPECT_EQ(0, bam1_validate(out.get()));

  // Name lengths at and beyond what l_qname can carry.
  OwnRead longest(0, "8M", 8, std::string(254, 'n'));
  longest.toBam(out.get());
  EXPECT_EQ(255, out->core.l_qname);
  EXPECT_EQ(0, bam1_validate(out.get()));
  OwnRead tooLong(0, "8M", 8, std::string(255, 'n'));
  EXPECT_THROW(tooLong.toBam(out.get()), RuntimeError);
  EXPECT_EQ(0, bam1_validate(out.get()));  // the record is left as it was

  // More CIGAR words than n_cigar can count would give a record whose
  // counts disagree with its block.
  OwnRead many(0, "", 65536);
  many.cigarWords.assign(65536, bam_cigar_gen(1, BAM_CMATCH));
  many.cigar = many.cigarWords.data();
  many.ncigar = 65536;
  EXPECT_THROW(many.toBam(out.get()), RuntimeError);
  many.ncigar = 65535;
  many.len = 65535;
  many.toBam(out.get());
  EXPECT_EQ(65535, out->core.n_cigar);
  EXPECT_EQ(0, bam1_validate(out.get()));
}

TEST(ReadRecord, FixturesRoundTripThroughToBam) {
  size_t n = 0;
  for (const char* f : {"ce#1.sam", "c1#pad1.sam", "c1#clip.sam", "md#1.sam", "auxf#values.sam", "ce#unmap.sam",
                        "xx#pair.sam", "c1#noseq.sam", "ce#supp.sam"}) {
    std::string path = std::string(testutil::htslib_test_dir()) + "/" + f;
    if (!testutil::file_exists(path)) continue;
    SCOPED_TRACE(f);
    readtest::SamFile file = readtest::read_sam_file(path);
    for (const Record& rec : file.records) check_round_trip(rec.get());
    n += file.records.size();
  }
  // A BAM file through the BAM reader.
  std::string bam = std::string(testutil::samtools_test_dir()) + "/mpileup/mpileup.1.bam";
  if (testutil::file_exists(bam)) {
    BAMHandle* h = openReadFile(bam.c_str(), nullptr, false);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, h->readHeader());
    bam1_t* b = nullptr;
    while (h->bam_read1(b) > 0) {
      check_round_trip(b);
      ++n;
    }
    bam1_free(b);
    h->close();
    delete h;
  }
  if (n == 0) PELMORIX_TOOL_MISSING() << "no fixtures";
  EXPECT_GT(n, 20u);
}

// ---------------------------------------------------------------- CIGAR mappings

TEST(ReadMapping, LocusAndOffsetTables) {
  struct Case {
    const char* cigar;
    Locus locus;
    bool stop;
    int offset;
  } toOffset[] = {
      {"5M2I5M", 105, true, 5},  {"5M2I5M", 105, false, 7}, {"5M3D5M", 106, false, 5},
      {"5M3D5M", 105, false, 5}, {"5M3D5M", 108, false, 5}, {"3S7M", 100, false, 3},
      {"10M", 115, false, 15},   {"5M4N5M", 107, false, 5}, {"2H3M1P2M", 104, false, 4},
  };
  for (const Case& c : toOffset) {
    SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.locus));
    OwnRead r(100, c.cigar, 20);
    Read::WalkState w = r.walkStart();
    EXPECT_EQ(c.offset, r.locusToOffset(w, c.locus, c.stop));
  }
  struct Back {
    const char* cigar;
    int offset;
    bool stop;
    Locus locus;
  } toLocus[] = {
      {"5M3D5M", 5, false, 108}, {"5M3D5M", 5, true, 105}, {"5M2I5M", 6, false, 105},
      {"3S7M", 1, false, 100},   {"10M", 12, false, 112},  {"5M4N5M", 5, true, 109},
  };
  for (const Back& c : toLocus) {
    SCOPED_TRACE(std::string(c.cigar) + " " + std::to_string(c.offset));
    OwnRead r(100, c.cigar, 20);
    Read::WalkState w = r.walkStart();
    EXPECT_EQ(c.locus, r.offsetToLocus(w, c.offset, c.stop));
  }
}

TEST(ReadMapping, GetAlignment) {
  OwnRead r(100, "10M", 10);
  int s = -1, e = -1;
  ASSERT_TRUE(r.getAlignment(105, 200, s, e));
  EXPECT_EQ(5, s);
  EXPECT_EQ(10, e);
  EXPECT_FALSE(r.getAlignment(110, 120, s, e));
  EXPECT_FALSE(r.getAlignment(90, 100, s, e));
  ASSERT_TRUE(r.getAlignment(0, 101, s, e));
  EXPECT_EQ(0, s);
  EXPECT_EQ(1, e);
  OwnRead ins(100, "3S5M2I5M", 15);
  ASSERT_TRUE(ins.getAlignment(100, 200, s, e));
  EXPECT_EQ(3, s);
  EXPECT_EQ(15, e);

  // A CIGAR that covers more bases than the read is an error naming the read.
  OwnRead bad(100, "20M", 10, "toolong");
  try {
    bad.getAlignment(100, 120, s, e);
    ADD_FAILURE() << "no exception";
  } catch (const RuntimeError& ex) {
    EXPECT_NE(nullptr, strstr(ex.what(), "toolong"));
  }
}

// Expanding the CIGAR base by base gives the same mappings as the walks,
// fresh or resumed, for random CIGARs.
TEST(ReadMapping, RandomCigarsAgainstExpansion) {
  std::mt19937 rng(7);
  const char inner[] = "MMMIDN=XP";
  for (int round = 0; round < 300; ++round) {
    std::string cig;
    if (rng() % 3 == 0) cig += std::to_string(1 + rng() % 3) + "H";
    if (rng() % 2) cig += std::to_string(1 + rng() % 4) + "S";
    cig += std::to_string(1 + rng() % 6) + "M";
    int words = rng() % 6;
    for (int k = 0; k < words; ++k) cig += std::to_string(1 + rng() % 5) + inner[rng() % 9];
    cig += std::to_string(1 + rng() % 6) + "M";
    if (rng() % 2) cig += std::to_string(1 + rng() % 4) + "S";
    if (rng() % 3 == 0) cig += std::to_string(1 + rng() % 3) + "H";
    std::vector<uint32_t> words32 = parse_cigar(cig);
    int qlen = cigar_query_length(words32.data(), static_cast<int>(words32.size()));
    OwnRead r(100, cig, qlen);
    SCOPED_TRACE(cig);

    // Per query base: its locus (the insertion point for I and S bases).
    // Per reference locus: the offset of the first query base at or after it.
    std::vector<Locus> locusOf;
    std::map<Locus, int> offsetAt;  // M and D loci
    std::vector<std::pair<Locus, int>> matchBases, delBases;
    Locus ref = 100;
    for (uint32_t w : words32) {
      uint32_t op = bam_cigar_op(w), L = bam_cigar_oplen(w);
      for (uint32_t i = 0; i < L; ++i) {
        int q = static_cast<int>(locusOf.size());
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
          offsetAt.emplace(ref, q);
          matchBases.emplace_back(ref, q);
          locusOf.push_back(ref++);
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
          locusOf.push_back(ref);
        } else if (op == BAM_CDEL || op == BAM_CREF_SKIP) {
          offsetAt.emplace(ref, q);
          if (op == BAM_CDEL) delBases.emplace_back(ref, q);
          ++ref;
        }
      }
    }
    ASSERT_EQ(r.end, ref);
    Read::WalkState resumed = r.walkStart();
    for (const auto& [locus, q] : offsetAt) {
      if (locus == r.pos) continue;  // leading S/I bases sit at pos
      Read::WalkState fresh = r.walkStart();
      int want = q;
      EXPECT_EQ(want, r.locusToOffset(fresh, locus, false)) << locus;
      EXPECT_EQ(want, r.locusToOffset(resumed, locus, false)) << locus;
    }
    Read::WalkState resumedBack = r.walkStart();
    for (int q = 0; q < qlen; ++q) {
      Read::WalkState fresh = r.walkStart();
      EXPECT_EQ(locusOf[q], r.offsetToLocus(fresh, q, false)) << q;
      EXPECT_EQ(locusOf[q], r.offsetToLocus(resumedBack, q, false)) << q;
    }

    // Walks over windows that tile the read report every M and D base once,
    // with consistent offsets, and keep the event invariants.
    std::map<Locus, int> seenMatch, seenDel;
    Locus step = 1 + rng() % 7;
    int insSeen = 0;
    for (Locus s = 95; s < r.end + 5; s += step) {
      Read::Alignment a;
      r.beginAlignment(a, s, s + step, Read::SNP | Read::DEL | Read::INS | Read::SCL);
      while (r.nextAlignment(a)) {
        EXPECT_GE(a.sloc, std::max(s, r.pos));
        EXPECT_LE(a.eloc, std::min(s + step, r.end));
        if (a.type == Read::SNP) {
          ASSERT_EQ(a.eloc - a.sloc, static_cast<Locus>(a.eoff - a.soff));
          for (Locus k = 0; k < a.eloc - a.sloc; ++k) seenMatch[a.sloc + k] = a.soff + static_cast<int>(k);
        } else if (a.type == Read::DEL) {
          EXPECT_EQ(a.soff, a.eoff);
          for (Locus k = a.sloc; k < a.eloc; ++k) seenDel[k]++;
        } else {
          EXPECT_EQ(a.sloc, a.eloc);
          EXPECT_EQ(a.sloc, locusOf[a.soff]);
          ++insSeen;
        }
      }
    }
    std::map<Locus, int> wantMatch(matchBases.begin(), matchBases.end());
    EXPECT_EQ(wantMatch, seenMatch);
    EXPECT_EQ(delBases.size(), seenDel.size());
    for (const auto& [k, count] : seenDel) EXPECT_EQ(1, count) << k;
    if (cig.find('I') != std::string::npos || cig.find('S') != std::string::npos) {
      EXPECT_GT(insSeen, 0);
    }
  }
}

// ---------------------------------------------------------------- alignment walk

TEST(ReadWalk, EventTable) {
  struct Ev {
    char op;
    Locus sloc, eloc;
    int soff, eoff, lcut, rcut, ptype, ntype;
  };
  constexpr int S = Read::SNP, I = Read::INS, D = Read::DEL, C = Read::SCL, O = Read::OTHER;
  struct Case {
    const char* cigar;
    Locus start, end;
    int mask;
    std::vector<Ev> events;
  } cases[] = {
      {"3S10M", 100, 110, C | S, {{'S', 100, 100, 0, 3, 0, 0, 0, S}, {'M', 100, 110, 3, 13, 0, 0, C, 0}}},
      {"10M", 103, 107, S, {{'M', 103, 107, 3, 7, 3, 3, S, S}}},
      {"5M1I5M", 105, 110, I, {{'I', 105, 105, 5, 6, 0, 0, S, S}}},
      {"5M1I5M", 100, 105, I, {{'I', 105, 105, 5, 6, 0, 0, S, S}}},
      // An M starting at the window end is cut to nothing and ends the walk.
      {"5M5M", 100, 105, S, {{'M', 100, 105, 0, 5, 0, 0, 0, S}}},
      // An M ending at the window start is not reported.
      {"5M5M", 105, 110, S, {{'M', 105, 110, 5, 10, 0, 0, S, 0}}},
      {"5M3D5M", 0, 1000, S | D,
       {{'M', 100, 105, 0, 5, 0, 0, 0, D}, {'D', 105, 108, 5, 5, 0, 0, S, S}, {'M', 108, 113, 5, 10, 0, 0, D, 0}}},
      {"5M3D5M", 106, 107, D, {{'D', 106, 107, 5, 5, 1, 1, D, D}}},
      {"2H5M2H", 0, 1000, S | I | D | C | O, {{'M', 100, 105, 0, 5, 0, 0, 0, O}}},
      {"5M2N5M", 0, 1000, O, {{'N', 105, 107, 5, 5, 0, 0, S, S}}},
      // A zero-length P inside the mask ends the walk; outside it is passed over.
      {"5M1P5M", 0, 1000, S | O, {{'M', 100, 105, 0, 5, 0, 0, 0, O}}},
      {"5M1P5M", 0, 1000, S, {{'M', 100, 105, 0, 5, 0, 0, 0, O}, {'M', 105, 110, 5, 10, 0, 0, O, 0}}},
      // A soft clip sitting at the window start is reported.
      {"5M3S", 105, 200, C, {{'S', 105, 105, 5, 8, 0, 0, S, 0}}},
      {"10M", 110, 120, S, {}},
      {"4=2X4=", 101, 109, S, {{'=', 101, 104, 1, 4, 1, 0, S, S}, {'X', 104, 106, 4, 6, 0, 0, S, S},
                                {'=', 106, 109, 6, 9, 0, 1, S, S}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cigar) + " [" + std::to_string(c.start) + "," + std::to_string(c.end) + ")");
    OwnRead r(100, c.cigar, 20);
    Read::Alignment a;
    r.beginAlignment(a, c.start, c.end, c.mask);
    size_t k = 0;
    while (r.nextAlignment(a)) {
      ASSERT_LT(k, c.events.size());
      const Ev& e = c.events[k++];
      EXPECT_EQ(e.op, a.op);
      EXPECT_EQ(e.sloc, a.sloc);
      EXPECT_EQ(e.eloc, a.eloc);
      EXPECT_EQ(e.soff, a.soff);
      EXPECT_EQ(e.eoff, a.eoff);
      EXPECT_EQ(e.lcut, a.lcut);
      EXPECT_EQ(e.rcut, a.rcut);
      EXPECT_EQ(e.ptype, a.ptype);
      EXPECT_EQ(e.ntype, a.ntype);
    }
    EXPECT_EQ(c.events.size(), k);
  }
}

// Walks over random CIGARs and windows, a lower limit above the upper one
// included: every event stays inside the window, the read and the CIGAR,
// and a window that is empty on the read reports nothing with reference
// length.
TEST(ReadWalk, EventsStayInsideTheWindowAndTheCigar) {
  std::mt19937 rng(2024);
  const char ops[] = "MIDNSP=XH";
  for (int round = 0; round < 3000; ++round) {
    std::string cig;
    const int words = 1 + static_cast<int>(rng() % 6);
    int query = 0;
    for (int w = 0; w < words; ++w) {
      char op = ops[rng() % 9];
      if ((op == 'S' || op == 'H') && w > 0 && w < words - 1) op = 'M';
      const int L = static_cast<int>(rng() % 12);
      cig += std::to_string(L) + op;
      if (strchr("MIS=X", op)) query += L;
    }
    OwnRead r(100, cig, query);
    const Locus start = 90 + static_cast<Locus>(rng() % 80), stop = 90 + static_cast<Locus>(rng() % 80);
    const int mask = static_cast<int>(rng() % 2 ? 0x80000017u : 1 + rng() % 0x17);
    SCOPED_TRACE(cig + " [" + std::to_string(start) + "," + std::to_string(stop) + ") mask " + std::to_string(mask));
    Read::Alignment a;
    r.beginAlignment(a, start, stop, mask);
    int events = 0;
    while (r.nextAlignment(a)) {
      ASSERT_LT(++events, 20);
      EXPECT_LE(a.index, r.ncigar);
      EXPECT_LE(a.sloc, a.eloc);
      EXPECT_LE(a.wsloc, a.sloc);
      EXPECT_LE(a.eloc, a.weloc);
      EXPECT_LE(0, a.soff);
      EXPECT_LE(a.soff, a.eoff);
      EXPECT_LE(a.eoff, r.len);
      if (a.wsloc >= a.weloc) {
        EXPECT_EQ(a.sloc, a.eloc);
      }
    }
  }
}

// Depth from the walk's M/=/X and D events over tiled windows equals what
// samtools depth -J counts for the same files.
TEST(ReadWalk, DepthMatchesSamtools) {
  if (!testutil::have_tool("samtools")) PELMORIX_TOOL_MISSING() << "samtools missing";
  size_t compared = 0;
  for (const char* f : {"md#1.sam", "c1#pad1.sam", "c1#clip.sam", "realn01.sam", "ce#1000.sam", "c1#bounds.sam"}) {
    std::string path = std::string(testutil::htslib_test_dir()) + "/" + f;
    if (!testutil::file_exists(path)) continue;
    SCOPED_TRACE(f);
    readtest::SamFile file = readtest::read_sam_file(path);
    std::map<std::pair<std::string, Locus>, int> ours, theirs;
    const Locus W = 37;
    for (const Record& rec : file.records) {
      BAMRead r(rec.get(), nullptr, 0);
      if (r.tid < 0 || (r.flag & 0x704)) continue;
      for (Locus s = r.pos / W * W; s < r.end; s += W) {
        Read::Alignment a;
        r.beginAlignment(a, s, s + W, Read::SNP | Read::DEL);
        while (r.nextAlignment(a))
          for (Locus k = a.sloc; k < a.eloc; ++k) ours[{file.names[r.tid], k}]++;
      }
    }
    int st = 0;
    std::istringstream in(testutil::run_output("samtools depth -J '" + path + "' 2>/dev/null", &st));
    ASSERT_EQ(0, st);
    std::string contig;
    Locus p;
    int d;
    while (in >> contig >> p >> d)
      if (d > 0) theirs[{contig, p - 1}] = d;
    EXPECT_EQ(theirs, ours);
    compared += theirs.size();
  }
  if (compared == 0) PELMORIX_TOOL_MISSING() << "no fixtures";
}

// ---------------------------------------------------------------- clips, order, pairs

TEST(ReadClipLengths, Table) {
  struct Case {
    Locus pos;
    const char* cigar;
    Locus ustart, uend;
    int slead, strail, hlead, htrail;
  } cases[] = {
      {2, "5S5M", 0, 7, 5, 0, 0, 0},
      {100, "2H3S5M4S1H", 97, 109, 3, 4, 2, 1},
      {100, "5H", 100, 100, 0, 0, 5, 0},
      {100, "10M", 100, 110, 0, 0, 0, 0},
      {100, "", 100, 100, 0, 0, 0, 0},
      {100, "3S", 97, 103, 3, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cigar);
    OwnRead r(c.pos, c.cigar, 20);
    EXPECT_EQ(c.ustart, r.getUnclippedStart());
    EXPECT_EQ(c.uend, r.getUnclippedEnd());
    int a, b;
    r.getSoftClipLengths(a, b);
    EXPECT_EQ(c.slead, a);
    EXPECT_EQ(c.strail, b);
    r.getHardClipLengths(a, b);
    EXPECT_EQ(c.hlead, a);
    EXPECT_EQ(c.htrail, b);
  }
  auto q = readtest::bam_read(sam_line("h", 0, 11, "3S5M2S", "ACGTACGTAC", "5#55555#55"));
  int lead, trail;
  q->countClippedHighQual(lead, trail, 20);  // '5' = 20, '#' = 2
  EXPECT_EQ(2, lead);
  EXPECT_EQ(2, trail);
  q->countClippedHighQual(lead, trail, 21);
  EXPECT_EQ(0, lead);
  EXPECT_EQ(0, trail);
  OwnRead none(100, "", 20);
  none.countClippedHighQual(lead, trail, 0);
  EXPECT_EQ(0, lead + trail);
}

TEST(ReadCigarText, Words) {
  std::vector<uint32_t> w = parse_cigar("2H3S5M1I2D4N1P3=2X1B4S1H");
  EXPECT_EQ("2H3S5M1I2D4N1P3=2X1B4S1H", cigarToString(static_cast<int>(w.size()), w.data()));
  EXPECT_EQ("", cigarToString(0, nullptr));
  uint32_t big = bam_cigar_gen(268435455u, BAM_CMATCH);
  EXPECT_EQ("268435455M", cigarToString(1, &big));
}

TEST(ReadOrder, CompareTable) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"x\t0\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", "x\t16\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", -1},
      {"x\t16\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", "x\t0\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", 1},
      {"b\t0\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", "a\t16\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", -1},
      {"a\t0\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", "b\t0\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", -1},
      {"a\t65\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", "a\t129\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", -1},
      {"a\t0\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*", "a\t0\tchr1\t10\t10\t5M\t*\t0\t0\tAAAAA\t*", 1},
      {"a\t0\tchr1\t10\t60\t5M\tchr2\t1\t0\tAAAAA\t*", "a\t0\tchr1\t10\t60\t5M\t=\t1\t0\tAAAAA\t*", 1},
      {"a\t0\tchr1\t10\t60\t5M\t=\t5\t0\tAAAAA\t*", "a\t0\tchr1\t10\t60\t5M\t=\t9\t0\tAAAAA\t*", -1},
      {"a\t0\tchr1\t10\t60\t5M\t=\t5\t-3\tAAAAA\t*", "a\t0\tchr1\t10\t60\t5M\t=\t5\t4\tAAAAA\t*", -1},
      {"a\t0\tchr1\t10\t60\t5M\t=\t5\t4\tAAAAA\t*", "a\t0\tchr1\t99\t60\t9M\t=\t5\t4\tAAAAAAAAA\t*", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = bam_read(c.a);
    auto b = bam_read(c.b);
    int r = a->compare(*b);
    EXPECT_EQ(c.sign, (r > 0) - (r < 0));
  }
  auto a = bam_read("a\t0\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*");
  auto b = bam_read("b\t0\tchr1\t10\t60\t5M\t*\t0\t0\tAAAAA\t*");
  EXPECT_TRUE(ReadNameLess()(a.get(), b.get()));
  EXPECT_FALSE(ReadNameLess()(b.get(), a.get()));
  EXPECT_FALSE(ReadNameLess()(a.get(), a.get()));
}

namespace {

std::string names(const std::list<Read*>& l) {
  std::string s;
  for (const Read* r : l) s += std::string(s.empty() ? "" : " ") + r->name + "@" + std::to_string(r->pos);
  return s;
}

}  // namespace

TEST(ReadPairs, ExtractAndCollect) {
  // name, flag, 1-based pos, CIGAR length, 1-based mate pos
  auto mk = [](const char* n, int flag, int pos1, int len, int mpos1) {
    std::string mate = mpos1 ? "=\t" + std::to_string(mpos1) + "\t0" : "*\t0\t0";
    return bam_read(sam_line(n, flag, pos1, std::to_string(len) + "M", std::string(len, 'A'), "*", "", 60, mate));
  };
  std::vector<std::unique_ptr<BAMRead>> keep;
  auto list = [&](std::vector<std::unique_ptr<BAMRead>> v) {
    std::list<Read*> l;
    for (auto& r : v) {
      l.push_back(r.get());
      keep.push_back(std::move(r));
    }
    return l;
  };

  {  // extractPairs: a later read replaces one it does not overlap.
    std::vector<std::unique_ptr<BAMRead>> v;
    v.push_back(mk("A", 1, 101, 50, 201));  // [100, 150)
    v.push_back(mk("A", 1, 201, 50, 101));  // starts after A1 ends: replaces it
    v.push_back(mk("B", 0, 101, 50, 0));    // not paired
    std::list<Read*> from = list(std::move(v)), to;
    extractPairs(from, to);
    EXPECT_EQ("", names(to));
    v.clear();
    v.push_back(mk("A", 1, 101, 50, 201));
    v.push_back(mk("A", 1, 201, 50, 101));
    v.push_back(mk("A", 1, 221, 10, 101));  // overlaps the remembered A2
    from = list(std::move(v));
    extractPairs(from, to);
    EXPECT_EQ("A@200 A@220", names(to));
    EXPECT_EQ("A@100", names(from));
  }
  {  // extractOverlappingPairs: mates starting before this read ends.
    std::vector<std::unique_ptr<BAMRead>> v;
    v.push_back(mk("C", 1, 101, 50, 121));
    v.push_back(mk("X", 1, 105, 50, 0));    // no mate position
    v.push_back(mk("Y", 1, 106, 50, 301));  // mate starts after this read ends
    v.push_back(mk("C", 1, 121, 50, 101));
    v.push_back(mk("C", 1, 130, 50, 101));  // third of the name: remembered anew, never moved
    std::list<Read*> from = list(std::move(v)), to;
    extractOverlappingPairs(from, to);
    EXPECT_EQ("C@100 C@120", names(to));
    EXPECT_EQ("X@104 Y@105 C@129", names(from));
  }
  {  // collectPairs: the mask removes candidates.
    std::vector<std::unique_ptr<BAMRead>> v;
    v.push_back(mk("D", 1 | BAM_FDUP, 101, 50, 501));
    v.push_back(mk("E", 1, 110, 50, 501));
    v.push_back(mk("D", 1, 501, 50, 101));
    v.push_back(mk("D", 1, 601, 50, 101));
    v.push_back(mk("E", 1, 501, 50, 110));
    std::list<Read*> from = list(std::move(v)), to;
    collectPairs(from, to, BAM_FDUP);
    EXPECT_EQ("D@500 D@600 E@109 E@500", names(to));
    EXPECT_EQ("D@100", names(from));
  }
  // The pairing rule spelled out with a map of names: a read whose name is
  // held pairs with the held read (moved to `to` in that order) and the
  // name is dropped; else the read is held.
  auto byMap = [](std::list<Read*>& from, std::list<Read*>& to, uint32_t mask) {
    std::map<std::string, std::list<Read*>::iterator> held;
    for (auto it = from.begin(); it != from.end();) {
      auto cur = it++;
      if (!((*cur)->flag & BAM_FPAIRED) || ((*cur)->flagWord() & mask)) continue;
      auto [m, fresh] = held.emplace((*cur)->name, cur);
      if (fresh) continue;
      to.splice(to.end(), from, m->second);
      to.splice(to.end(), from, cur);
      held.erase(m);
    }
  };
  {  // collectPairs follows the rule on many reads: names seen once, twice
     // and three times, unpaired and masked reads, colliding slots.
    std::vector<std::unique_ptr<BAMRead>> v;
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000u; };
    for (int i = 0; i < 3000; ++i) {
      const std::string n = "r" + std::to_string(next() % 1200);
      const int flag = (next() % 10 == 0 ? 0 : 1) | (next() % 17 == 0 ? BAM_FDUP : 0);
      v.push_back(mk(n.c_str(), flag, 100 + i, 20, 200 + i));
    }
    std::list<Read*> a = list(std::move(v)), b = a, toA, toB;
    byMap(a, toA, BAM_FDUP);
    collectPairs(b, toB, BAM_FDUP);
    EXPECT_FALSE(toA.empty());
    EXPECT_EQ(names(toA), names(toB));
    EXPECT_EQ(names(a), names(b));
    // Again on part of them, and on all of them a second time: the
    // thread's table from the calls before holds nothing of this call.
    std::list<Read*> c, d, toC, toD;
    for (const auto& r : keep)
      if (r->pos % 3 == 0) c.push_back(r.get());
    d = c;
    byMap(c, toC, 0);
    collectPairs(d, toD, 0);
    EXPECT_FALSE(toC.empty());
    EXPECT_EQ(names(toC), names(toD));
    EXPECT_EQ(names(c), names(d));
    std::list<Read*> e, f, toE, toF;
    for (const auto& r : keep) e.push_back(r.get());
    f = e;
    byMap(e, toE, BAM_FDUP);
    collectPairs(f, toF, BAM_FDUP);
    EXPECT_EQ(names(toE), names(toF));
    EXPECT_EQ(names(e), names(f));
  }
}
