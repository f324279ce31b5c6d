// Record routines: geometry, CIGAR checks, flags, aux access and editing,
// comparisons, header copies, and the validation of decoded records.
#include "readdata/bam.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/simd.h"
#include "readdata/bamseq.h"

namespace {

// The operation code is the index of the letter in BAM_CIGAR_STR, so the letter has to occur in
// that string: strchr returns null for an unknown one and the subtraction would have no meaning.
uint32_t op(uint32_t len, char c) { return bam_cigar_gen(len, static_cast<uint32_t>(strchr(BAM_CIGAR_STR, c) - BAM_CIGAR_STR)); }

// Digits build up a decimal length until a letter closes the operation, so "10M2B" gives two
// entries, 10 with M and 2 with B. An empty string gives an empty vector, and a letter without
// digits gets length 0.
std::vector<uint32_t> parse_cigar(const std::string& s) {
  std::vector<uint32_t> v;
  uint32_t n = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      n = n * 10 + (c - '0');
    else {
      v.push_back(op(n, c));
      n = 0;
    }
  }
  return v;
}

// Owns one record for the length of a scope. Copying is deleted because two owners would free the
// same bam1_t.
struct Rec {
  bam1_t* b = bam1_init();
  ~Rec() { bam1_free(b); }
  Rec(const Rec&) = delete;
  // Declaring the copy constructor above suppresses the implicit default constructor, so it has to
  // be asked for explicitly.
  Rec() = default;
};

// A record with the given CIGAR (query length from it unless l_qseq given).
void make(bam1_t* b, const std::string& cigar, int32_t pos = 100, int32_t l_qseq = -1, const std::string& name = "read1",
          const std::string& aux = "", uint16_t flag = 0, int32_t tid = 0) {
  std::vector<uint32_t> c = parse_cigar(cigar);
  // A negative l_qseq means "take it from the CIGAR": "5S10M" gives 15 bases. An explicit value
  // may contradict the CIGAR, which is how tests build a length mismatch such as "10M" with 9
  // bases.
  if (l_qseq < 0) l_qseq = cigar_query_length(reinterpret_cast<const bam_cigar_t*>(c.data()), c.size());
  std::string bases(l_qseq, 'A');
  // The end handed to setup follows from pos and the reference length, so "3M2D5M" at 100 ends at
  // 110 and an empty CIGAR ends at pos itself.
  int32_t end = pos + cigar_ref_length(reinterpret_cast<const bam_cigar_t*>(c.data()), c.size());
  // ASSERT_EQ returns from the enclosing function on failure, so it needs a void function and
  // stops just this helper; the calling test goes on. The mate contig and position are -1, and the
  // null quality pointer leaves missing qualities.
  ASSERT_EQ(0, bam1_setup(b, name.c_str(), name.size(), flag, tid, pos, end, 60, c.size(), c.data(), -1, -1, 0, l_qseq,
                          bases.c_str(), nullptr, aux.size(), reinterpret_cast<const uint8_t*>(aux.data())));
}

std::string aux_bytes(std::initializer_list<std::string> fields) {
  std::string s;
  for (const auto& f : fields) s += f;
  return s;
}
// Builds tag, type byte and value. The value is the first width bytes of the int64_t in memory,
// which are its low-order bytes on a little-endian host: -3 with width 2 becomes FD FF.
std::string int_field(const char* tag, char type, int64_t v, int width) {
  std::string s(tag, 2);
  s.push_back(type);
  s.append(reinterpret_cast<const char*>(&v), width);
  return s;
}
// The terminating NUL is part of the stored field, so a field takes 2 + 1 + length + 1 bytes: "RG"
// with "grp1" takes 8.
std::string str_field(const char* tag, const std::string& v, char type = 'Z') {
  std::string s(tag, 2);
  s.push_back(type);
  s += v;
  s.push_back(0);
  return s;
}

// B moves the reference position backwards, so the end cannot be had by adding up lengths. For
// "10M2B5M" at pos 100 the walk goes to 110, back to 108 and on to 113.
TEST(BamRecord, EndPositionWithBackOperations) {
  struct Case {
    const char* cigar;
    int32_t end;
  } cases[] = {
      {"10M2B5M", 113},  // 110, back 2, plus 5
      {"10M2B", 110},    // a trailing B is ignored
      {"2B10M", 110},    // a leading B resets to pos, then 10M
      {"3M2D5M", 110},
      {"5S10M3I2N", 112},
      {"2M3I4B5M", 106},  // walk back over 3I (u=3), then 1 of 2M: v = 1
      {"2M20B5M", 105},   // back past the first operation: reset to pos
  };
  Rec r;
  for (const auto& c : cases) {
    make(r.b, c.cigar);
    EXPECT_EQ(c.end, bam1_end_pos(r.b, bam1_cigar(r.b))) << c.cigar;
  }
  // Without operations the end equals the start position.
  make(r.b, "");
  EXPECT_EQ(100, bam1_end_pos(r.b, bam1_cigar(r.b)));
}

// Compares the whole bit mask, so an extra bit fails a row as surely as a missing one. Position
// matters as well as kind: "5M2P5M" gives 0 but "5M2P" is BAD, and "5H5S10M" gives 0 while a clip
// between two matches is BAD.
TEST(BamRecord, CigarCheck) {
  struct Case {
    const char* cigar;
    int l_qseq;  // -1: CIGAR query length
    int bits;
  } cases[] = {
      {"5S10M", -1, 0},
      {"10M5S10M", -1, BAM_CIGAR_CHECK_BAD},
      {"5H5S10M", -1, 0},
      {"10M5S5H", -1, 0},
      {"3M2D", -1, BAM_CIGAR_CHECK_BAD},
      {"3M1I1D3M", -1, BAM_CIGAR_CHECK_BAD},
      {"2M1N2M", -1, BAM_CIGAR_CHECK_NSKIP},
      {"10S", -1, BAM_CIGAR_CHECK_BAD | BAM_CIGAR_CHECK_NOREF},
      {"5M3H5M", -1, BAM_CIGAR_CHECK_BAD},
      {"5M0M", -1, BAM_CIGAR_CHECK_BAD},
      {"5M2P5M", -1, 0},
      {"5M2P", -1, BAM_CIGAR_CHECK_BAD},
      {"5S2D5M", -1, BAM_CIGAR_CHECK_BAD},
      {"10M", 9, BAM_CIGAR_CHECK_LENGTH},
      // A single operation, every kind.
      {"10M", -1, 0},
      {"10=", -1, 0},
      {"10X", 11, BAM_CIGAR_CHECK_LENGTH},
      {"0M", 0, BAM_CIGAR_CHECK_BAD | BAM_CIGAR_CHECK_NOREF},
      {"0M", 3, BAM_CIGAR_CHECK_BAD | BAM_CIGAR_CHECK_LENGTH | BAM_CIGAR_CHECK_NOREF},
      {"4I", -1, BAM_CIGAR_CHECK_NOREF},
      {"4D", 0, BAM_CIGAR_CHECK_BAD},
      {"4N", 0, BAM_CIGAR_CHECK_NSKIP},
      {"4S", -1, BAM_CIGAR_CHECK_BAD | BAM_CIGAR_CHECK_NOREF},
      {"4H", 0, BAM_CIGAR_CHECK_BAD | BAM_CIGAR_CHECK_NOREF},
      {"4P", 0, BAM_CIGAR_CHECK_BAD | BAM_CIGAR_CHECK_NOREF},
      {"2I5M", -1, 0},
      {"", 5, 11},
      {"", 0, 10},
  };
  Rec r;
  for (const auto& c : cases) {
    // Rows with -1 get a query length that agrees with the CIGAR, so the length bit is tested by
    // rows that set l_qseq themselves, such as "10X" with 11 bases.
    make(r.b, c.cigar, 100, c.l_qseq);
    EXPECT_EQ(c.bits, bam1_cigar_check(r.b, bam1_cigar(r.b))) << c.cigar;
  }
}

TEST(BamRecord, SetupBinsAndLayout) {
  Rec r;
  // The CIGAR covers 100 bases while four are passed, since setup stores the counts it is given
  // and this test looks at layout and bin alone.
  std::vector<uint32_t> c = parse_cigar("100M");
  uint8_t q[4] = {30, 31, 32, 33};
  ASSERT_EQ(0, bam1_setup(r.b, "abc", 3, 0, 0, 0, 100, 60, 1, c.data(), 0, 50, 150, 4, "ACgT", q, 0, nullptr));
  // The smallest bins span 16384 bases and are numbered from 4681, so the interval 0 to 100 falls
  // into the first of them.
  EXPECT_EQ(4681, r.b->core.bin);
  // The stored name length includes the NUL: three letters plus one.
  EXPECT_EQ(4, r.b->core.l_qname);
  EXPECT_STREQ("abc", bam1_qname(r.b));
  // Name with NUL 4, one CIGAR operation 4, four bases at two per byte 2, four qualities 4: 14
  // bytes in all, which the allocation rounds up to 16.
  EXPECT_EQ(4 + 4 + 2 + 4, r.b->data_len);
  EXPECT_EQ(16, r.b->m_data);  // power of two
  // Five zeroed characters for four letters: the decoder writes letters without a terminator, so
  // the last zero ends the string for the comparison.
  char seq[5] = {};
  bam1_decode_seq(4, bam1_seq(r.b), seq, false);
  EXPECT_STREQ("ACGT", seq);
  bam1_decode_seq(4, bam1_seq(r.b), seq, true);
  EXPECT_STREQ("ACGT", seq);  // its own reverse complement
  EXPECT_EQ(32, bam1_qual(r.b)[2]);

  ASSERT_EQ(0, bam1_setup(r.b, "u", 1, BAM_FUNMAP, -1, -1, 0, 0, 0, nullptr, -1, -1, 0, 3, "ACG", nullptr, 0, nullptr));
  // An unplaced record has position -1 and end 0, so both the first and the last base are -1.
  // Shifted right by 14 that stays -1, and 4681 - 1 gives 4680.
  EXPECT_EQ(4680, r.b->core.bin);
  // A null quality pointer marks the qualities as missing with 0xFF.
  EXPECT_EQ(0xFF, bam1_qual(r.b)[0]);
  EXPECT_EQ(0, bam1_validate(r.b));

  // The end is exclusive: bases 16384 to 16389 lie in the second 16384-base window. The next
  // interval crosses the border at 16384 and so moves up to the first 131072-base bin, 585; the
  // last one spans two 64 Mb bins and lands in bin 0.
  EXPECT_EQ(4681 + 1, bam1_compute_bin(0, 16384, 16390));
  EXPECT_EQ(585, bam1_compute_bin(0, 16000, 17000));
  EXPECT_EQ(0, bam1_compute_bin(0, 0, 1 << 27));
  // A name longer than the 8-bit length can carry is refused.
  std::string longname(300, 'n');
  EXPECT_EQ(-1, bam1_setup(r.b, longname.c_str(), 300, 0, 0, 0, 1, 0, 0, nullptr, -1, -1, 0, 0, "", nullptr, 0, nullptr));
}

TEST(BamRecord, EncodeDecodeSequence) {
  const char* letters = "=ACMGRSVTWYHKDBNacgtx";
  int n = strlen(letters);
  // The 21 letters need 11 bytes. Filling them with 0xAA first means that the zero low nibble
  // checked below must have been written by the encoder.
  std::vector<uint8_t> packed((n + 1) / 2, 0xAA);
  bam1_encode_seq(n, packed.data(), letters, false);
  std::string out(n, 0);
  bam1_decode_seq(n, packed.data(), out.data(), false);
  // Lower-case bases are stored as upper case, and the unknown letter x becomes N.
  EXPECT_EQ("=ACMGRSVTWYHKDBNACGTN", out);
  EXPECT_EQ(0, packed.back() & 0xF);  // odd length: low nibble 0
  // Reverse encoding gives the reverse complement; decoding reverse undoes it.
  bam1_encode_seq(5, packed.data(), "AACGM", true);
  bam1_decode_seq(5, packed.data(), out.data(), false);
  // Reversed, AACGM reads MGCAA. Complementing letter by letter, with M turning into K, gives
  // KCGTT.
  EXPECT_EQ("KCGTT", out.substr(0, 5));
  bam1_decode_seq(5, packed.data(), out.data(), true);
  EXPECT_EQ("AACGM", out.substr(0, 5));
  // Even length, reversed: every byte holds two complemented letters.
  bam1_encode_seq(6, packed.data(), "AACGTN", true);
  bam1_decode_seq(6, packed.data(), out.data(), false);
  EXPECT_EQ("NACGTT", out.substr(0, 6));
  // Every packed byte, at even and odd lengths, decodes nibble by nibble.
  std::vector<uint8_t> all(256);
  // The 256 byte values hold 512 nibbles, so 512 is the longest length the table below can ask for
  // without reading past the block.
  for (int b = 0; b < 256; ++b) all[size_t(b)] = uint8_t(b);
  for (int len : {0, 1, 2, 7, 511, 512}) {
    std::string got(size_t(len), 0), want;
    bam1_decode_seq(len, all.data(), got.data(), false);
    for (int i = 0; i < len; ++i) want += "=ACMGRSVTWYHKDBN"[bam1_seqi(all.data(), i)];
    EXPECT_EQ(got, want) << len;
  }
}

// Every back end of the forward decode against the nibble-by-nibble letters,
// at every length up to past two vector blocks and from unaligned starts,
// writing nothing beyond the len letters.
TEST(BamRecord, DecodeSequenceBackEnds) {
  std::vector<uint8_t> all(300);
  // 37 is odd, so any 256 consecutive entries contain each byte value once, in an order where
  // neighbours differ in both nibbles.
  for (size_t b = 0; b < all.size(); ++b) all[b] = uint8_t(b * 37 + 11);
  for (simd::Isa isa : simd::supported_isas()) {
    const bamseq::DecodeFn decode = bamseq::decodeKernels().get(isa);
    // A supported instruction set may have no decode kernel of its own; its entry is then null and
    // must not be called.
    if (!decode) continue;
    for (int from : {0, 1, 5}) {
      for (int len = 1; len <= 140; ++len) {
        const uint8_t* packed = all.data() + from;
        // '#' is not one of the sequence letters, so the eight extra characters show a kernel that
        // stores a full vector past the requested length.
        std::string got(size_t(len) + 8, '#'), want;
        decode(len, packed, got.data());
        for (int i = 0; i < len; ++i) want += "=ACMGRSVTWYHKDBN"[bam1_seqi(packed, i)];
        EXPECT_EQ(got.substr(0, size_t(len)), want) << simd::isa_name(isa) << " from " << from << " len " << len;
        EXPECT_EQ(got.substr(size_t(len)), std::string(8, '#')) << simd::isa_name(isa) << " len " << len;
      }
    }
  }
}

TEST(BamRecord, FlagText) {
  // Sized for the extended form: 23 letters, for bits 22 down to 0, plus the NUL.
  char buf[24];
  // 0x53 is 0x40 + 0x10 + 0x2 + 0x1. The text runs from the highest bit to the lowest, so these
  // show as 1, r, P and p, with a dash for a clear bit.
  read_flags_to_text(0x53, buf);
  EXPECT_STREQ("-----1-r--Pp", buf);
  // Flags above the low twelve bits select the long form. 0x80000 is bit 19 and 0x10000 is bit 16,
  // shown as 0 and b.
  read_flags_to_text(0x90053, buf);
  EXPECT_STREQ("---0--b---------1-r--Pp", buf);
  // An index at or beyond the name count gives INVALID_TID, and so does a null table with count 0.
  // Index -1 is the regular "no contig" value and gives "*".
  EXPECT_STREQ("INVALID_TID", bam_tid_name(nullptr, 0, 0));
  const char* names[] = {"chr1", "chr2"};
  EXPECT_STREQ("chr2", bam_tid_name(names, 2, 1));
  EXPECT_STREQ("INVALID_TID", bam_tid_name(names, 2, 2));
  EXPECT_STREQ("*", bam_tid_name(names, 2, -1));
}

TEST(BamRecord, ExtendedFlags) {
  Rec r;
  make(r.b, "2M1N2M", 100, -1, "x", "", BAM_FPAIRED, 0);
  // The mate is put on contig 1 while the read is on contig 0, which raises the bad-mate bit for
  // this paired record. The helper sets mapping quality 60, so the zero-quality bit needs the
  // assignment that follows.
  r.b->core.mtid = 1;
  r.b->core.qual = 0;
  EXPECT_EQ(BAM_XF_BADMATE | BAM_XF_ZEROMAPQUAL | BAM_XF_NCIGAR, bam1_ext_flags(r.b));
  make(r.b, "10S");
  EXPECT_EQ(BAM_XF_BADCIGAR | BAM_XF_ZEROREFLEN, bam1_ext_flags(r.b));
  make(r.b, "10M", 100, 8);
  // Eight bases against "10M" is the malformed part; 255 is the BAM value for an unavailable
  // mapping quality and is reported apart from quality 0.
  r.b->core.qual = 255;
  EXPECT_EQ(BAM_XF_MALFORMED | BAM_XF_NOMAPQUAL, bam1_ext_flags(r.b));
  // Unmapped: no CIGAR bits.
  make(r.b, "10S", 100, -1, "x", "", BAM_FUNMAP);
  EXPECT_EQ(0, bam1_ext_flags(r.b));
}

TEST(BamRecord, InsertSizeAndMateFlags) {
  // The size runs between the 5' ends: 100 for the forward read and 300, the end, for the reverse
  // one, so 300 - 100 = 200. Swapping the two reads turns the sign.
  EXPECT_EQ(200, insert_size(0, 0, 100, 150, 0, BAM_FREVERSE, 250, 300));
  EXPECT_EQ(-200, insert_size(0, BAM_FREVERSE, 250, 300, 0, 0, 100, 150));
  // Reads on different contigs, or a pair with an unmapped read, have no insert size. The last of
  // these calls is zero by arithmetic: both reads are forward and start at 100.
  EXPECT_EQ(0, insert_size(0, 0, 100, 150, 1, 0, 100, 150));
  EXPECT_EQ(0, insert_size(0, BAM_FUNMAP, 100, 150, 0, 0, 300, 350));
  EXPECT_EQ(0, insert_size(0, 0, 100, 150, 0, 0, 100, 150));
  // Both mate bits are rebuilt from the other read's own bits. The second read is reverse, so the
  // first keeps its mate-reverse bit; the first is unmapped and not reverse, so the second keeps
  // mate-unmapped and loses mate-reverse.
  uint32_t f1 = BAM_FUNMAP | BAM_FMREVERSE, f2 = BAM_FREVERSE | BAM_FMUNMAP | BAM_FMREVERSE;
  bam1_sync_mate_flags(f1, f2);
  EXPECT_EQ(static_cast<uint32_t>(BAM_FUNMAP | BAM_FMREVERSE), f1);
  EXPECT_EQ(static_cast<uint32_t>(BAM_FREVERSE | BAM_FMUNMAP), f2);
}

TEST(BamRecord, AuxAccessAndEditing) {
  Rec r;
  std::string aux = aux_bytes({int_field("XC", 'C', 7, 1), str_field("RG", "grp1"), int_field("NM", 's', -3, 2),
                               int_field("XI", 'I', 4000000000LL, 4)});
  make(r.b, "5M", 100, -1, "q", aux);
  EXPECT_EQ(0, bam1_validate(r.b));
  // The find call returns a pointer to the type byte, two bytes behind the start of the tag, and
  // the value readers take that pointer.
  EXPECT_EQ(7, bam1_aux_int(bam1_aux_find(r.b, "XC")));
  EXPECT_EQ(-3, bam1_aux_int(bam1_aux_find(r.b, "NM")));
  EXPECT_EQ(static_cast<int32_t>(4000000000u), bam1_aux_int(bam1_aux_find(r.b, "XI")));
  EXPECT_STREQ("grp1", bam1_aux_string(bam1_aux_find(r.b, "RG")));
  EXPECT_EQ(nullptr, bam1_aux_find(r.b, "ZZ"));
  EXPECT_EQ(0, bam1_aux_int(nullptr));

  // Replace a 1-byte value by a longer string: fields behind it move.
  int32_t len0 = r.b->data_len, aux0 = r.b->l_aux;
  const std::string value = "longer-value";
  // The length passed includes the NUL, because the value is copied as raw bytes. The old value
  // took 1 byte and the new one takes 13, so the record grows by 12, which is exactly
  // value.size().
  bam1_aux_replace(r.b, "XC", 'Z', value.size() + 1, reinterpret_cast<const uint8_t*>(value.c_str()));
  EXPECT_EQ(len0 + static_cast<int32_t>(value.size()), r.b->data_len);
  EXPECT_EQ(aux0 + static_cast<int32_t>(value.size()), r.b->l_aux);
  // Fields are looked up again after an edit, as editing can shift the bytes or move the whole
  // block and leave older pointers stale.
  EXPECT_STREQ("longer-value", bam1_aux_string(bam1_aux_find(r.b, "XC")));
  EXPECT_STREQ("grp1", bam1_aux_string(bam1_aux_find(r.b, "RG")));
  EXPECT_EQ(-3, bam1_aux_int(bam1_aux_find(r.b, "NM")));
  std::vector<uint8_t*> f;
  bam1_aux_fields(r.b, f);
  ASSERT_EQ(4u, f.size());
  EXPECT_EQ(0, memcmp(f[0], "XC", 2));  // kept its place
  EXPECT_EQ(0, bam1_validate(r.b));

  // Replacing an absent tag appends; shrinking a field moves the rest down.
  uint8_t one = 9;
  bam1_aux_replace(r.b, "AB", 'C', 1, &one);
  EXPECT_EQ(9, bam1_aux_int(bam1_aux_find(r.b, "AB")));
  bam1_aux_replace(r.b, "XC", 'C', 1, &one);
  EXPECT_EQ(9, bam1_aux_int(bam1_aux_find(r.b, "XC")));
  // XC is back to its 1-byte value, so what remains of the growth is the appended AB field: tag 2,
  // type 1, value 1.
  EXPECT_EQ(len0 + 4, r.b->data_len);
  EXPECT_EQ(0, bam1_validate(r.b));

  bam1_aux_remove(r.b, bam1_aux_find(r.b, "RG"));
  EXPECT_EQ(nullptr, bam1_aux_find(r.b, "RG"));
  EXPECT_EQ(-3, bam1_aux_int(bam1_aux_find(r.b, "NM")));
  EXPECT_EQ(0, bam1_validate(r.b));
  // Without a PG field the call returns 0. After a removal it returns the new data_len, here 6
  // less: tag 2, type 1 and "pg" with its NUL 3.
  EXPECT_EQ(0, bam1_remove_pg(r.b));
  bam1_aux_append(r.b, "PG", 'Z', 3, reinterpret_cast<const uint8_t*>("pg"));
  int32_t before = r.b->data_len;
  EXPECT_EQ(before - 6, bam1_remove_pg(r.b));
  EXPECT_EQ(0, bam1_validate(r.b));

  char buf[64];
  // The text routine starts from the tag, so the pointer returned by find is moved back by two.
  // The result is the length without the NUL.
  EXPECT_EQ(7, bam1_aux_to_text(buf, sizeof buf, bam1_aux_find(r.b, "NM") - 2));
  EXPECT_STREQ("NM:i:-3", buf);
  bam1_aux_to_text(buf, sizeof buf, bam1_aux_find(r.b, "XI") - 2);
  EXPECT_STREQ("XI:i:-294967296", buf);  // I shown as int32
  // With room for 4 bytes, three characters and the NUL are written, yet the return value is still
  // the full length of 7, which lets a caller detect truncation.
  EXPECT_EQ(7, bam1_aux_to_text(buf, 4, bam1_aux_find(r.b, "NM") - 2));  // snprintf-like length
  EXPECT_STREQ("NM:", buf);
}

TEST(BamRecord, AuxTextForms) {
  Rec r;
  float fv = 1.5f;
  double dv = -2.25;
  std::string aux = aux_bytes({std::string("XAA") + "c", std::string("XFf") + std::string(reinterpret_cast<char*>(&fv), 4),
                               std::string("XDd") + std::string(reinterpret_cast<char*>(&dv), 8),
                               str_field("XH", "1AE3", 'H'), std::string("XBBc") + std::string("\2\0\0\0\1\2", 6),
                               int_field("XN", 'c', -5, 1)});
  make(r.b, "3M", 0, -1, "q", aux);
  EXPECT_EQ(0, bam1_validate(r.b));
  std::vector<uint8_t*> fields;
  bam1_aux_fields(r.b, fields);
  ASSERT_EQ(6u, fields.size());  // the d field is walked as 8 bytes
  // Integer types of all widths print as i, as SAM text has a single integer type, and the B array
  // prints here as a bare dash.
  const char* want[] = {"XA:A:c", "XF:f:1.500000", "XD:d:-2.250000", "XH:H:1AE3", "XB:B:-", "XN:i:-5"};
  char buf[64];
  for (size_t i = 0; i < fields.size(); ++i) {
    bam1_aux_sprint(buf, fields[i]);
    EXPECT_STREQ(want[i], buf);
  }
  EXPECT_EQ('c', bam1_aux_char(bam1_aux_find(r.b, "XA")));
  EXPECT_FLOAT_EQ(1.5f, bam1_aux_float(bam1_aux_find(r.b, "XF")));
  EXPECT_DOUBLE_EQ(-2.25, bam1_aux_double(bam1_aux_find(r.b, "XD")));
  // The float reader does not convert a d field: a type it does not handle gives 0. The string
  // reader likewise gives null for an A field.
  EXPECT_EQ(0, bam1_aux_float(bam1_aux_find(r.b, "XD")));
  EXPECT_EQ(nullptr, bam1_aux_string(bam1_aux_find(r.b, "XA")));
  // Level 0 prints pos 0 as 1 and end 3 as 4. The mate position -1 becomes 0, and the null name
  // table turns contig 0 into INVALID_TID.
  int n = bam1_debug_text(r.b, buf, sizeof buf, 0, nullptr, 0);
  EXPECT_STREQ("INVALID_TID 1 4 0 q 60 * 0 0", buf);
  EXPECT_EQ(static_cast<int>(strlen(buf)), n);
}

TEST(BamRecord, AuxValueCompare) {
  // These values begin at the type byte and carry no tag, the same form in which find returns
  // them.
  auto fld = [](char type, int64_t v, int width) {
    std::string s(1, type);
    s.append(reinterpret_cast<const char*>(&v), width);
    return s;
  };
  auto P = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  std::string i5 = fld('i', 5, 4), c3 = fld('C', 3, 1), z = std::string("Zabc") + '\0', zb = std::string("Zabd") + '\0';
  float f1 = 1, f2 = 2;
  std::string fa = std::string("f") + std::string(reinterpret_cast<char*>(&f1), 4);
  std::string fb = std::string("f") + std::string(reinterpret_cast<char*>(&f2), 4);
  // A result of 0 is no proof of equal values: f fields holding 1 and 2 also give 0.
  EXPECT_EQ(0, bam1_aux_value_compare(P(fa), P(fb)));
  EXPECT_EQ(2, bam1_aux_value_compare(P(i5), P(c3)));
  EXPECT_EQ(4, bam1_aux_value_compare(P(z), P(i5)));
  EXPECT_LT(bam1_aux_value_compare(P(z), P(zb)), 0);
  // A null pointer stands for an absent field: two absent fields are equal, and an absent one
  // sorts before a present one.
  EXPECT_EQ(0, bam1_aux_value_compare(nullptr, nullptr));
  EXPECT_LT(bam1_aux_value_compare(nullptr, P(i5)), 0);
  EXPECT_GT(bam1_aux_value_compare(P(i5), nullptr), 0);
  // Large values: the order stays right where a 32-bit difference overflows.
  std::string big = fld('i', INT32_MAX, 4), small = fld('i', -2, 4), huge = fld('I', 4000000000LL, 4);
  // INT32_MAX - (-2) is 2147483649, one more than int32_t plus one can hold, so the sign has to
  // come from a wider comparison.
  EXPECT_GT(bam1_aux_value_compare(P(big), P(small)), 0);
  EXPECT_LT(bam1_aux_value_compare(P(small), P(big)), 0);
  EXPECT_GT(bam1_aux_value_compare(P(huge), P(big)), 0);
  EXPECT_LT(bam1_aux_value_compare(P(fld('i', INT32_MIN, 4)), P(fld('S', 1, 2))), 0);
}

TEST(BamRecord, CoreAndFullCompare) {
  Rec a, b;
  make(a.b, "10M", 100, -1, "r1");
  make(b.b, "10M", 100, -1, "r1");
  EXPECT_EQ(0, bam1_core_compare(a.b, b.b, false, 0));
  b.b->core.tid = -1;  // unplaced sorts after every contig
  EXPECT_LT(bam1_core_compare(a.b, b.b, false, 0), 0);
  // With the third argument true, the difference in contig does not count.
  EXPECT_EQ(0, bam1_core_compare(a.b, b.b, true, 0));
  b.b->core.tid = 0;
  b.b->core.flag = BAM_FREVERSE;
  EXPECT_LT(bam1_core_compare(a.b, b.b, false, 0), 0);
  b.b->core.flag = BAM_FDUP;
  EXPECT_LT(bam1_core_compare(a.b, b.b, false, 0), 0);
  // The last argument is a mask: flag bits set in it are left out of the comparison, while its top
  // bits work as switches for other fields.
  EXPECT_EQ(0, bam1_core_compare(a.b, b.b, false, BAM_FDUP));
  b.b->core.flag = 0;
  b.b->core.pos = INT32_MIN + 5;  // no overflow in the difference
  // The true difference is 2147483642 + 2147483643 = 4294967285, beyond int32_t, and still the
  // sign must be positive.
  a.b->core.pos = INT32_MAX - 5;
  EXPECT_GT(bam1_core_compare(a.b, b.b, false, 0), 0);
  a.b->core.pos = b.b->core.pos = 100;
  b.b->core.mpos = 7;
  EXPECT_NE(0, bam1_core_compare(a.b, b.b, false, 0));
  // 0x10000000 leaves out the mate position and 0x20000000, further down, the bin. The mate
  // position is restored in between so that the second check depends on the bin alone.
  EXPECT_EQ(0, bam1_core_compare(a.b, b.b, false, 0x10000000u));
  b.b->core.mpos = a.b->core.mpos;
  b.b->core.bin = 1;
  EXPECT_NE(0, bam1_core_compare(a.b, b.b, false, 0));
  EXPECT_EQ(0, bam1_core_compare(a.b, b.b, false, 0x20000000u));

  // Aux order: level 4 ignores it, level 2 without tags does not.
  std::string x = int_field("XA", 'C', 1, 1), y = str_field("XB", "v");
  make(a.b, "10M", 100, -1, "r1", x + y);
  make(b.b, "10M", 100, -1, "r1", y + x);
  // 99 is a marker: finding 0 afterwards shows that the call stored the core result.
  int core = 99;
  EXPECT_EQ(0, bam1_compare_full(a.b, b.b, 4, nullptr, &core, false, 0));
  EXPECT_EQ(0, core);
  EXPECT_NE(0, bam1_compare_full(a.b, b.b, 2, nullptr, nullptr, false, 0));
  std::vector<std::string> tags = {"XB", "XA"};
  // With a tag list, level 2 looks the listed fields up by name, so their order in the record no
  // longer matters.
  EXPECT_EQ(0, bam1_compare_full(a.b, b.b, 2, &tags, nullptr, false, 0));
  // Level 4 drops the listed tags before counting.
  make(b.b, "10M", 100, -1, "r1", y + x + int_field("XC", 'C', 5, 1));
  EXPECT_NE(0, bam1_compare_full(a.b, b.b, 4, nullptr, nullptr, false, 0));
  std::vector<std::string> drop = {"XC"};
  EXPECT_EQ(0, bam1_compare_full(a.b, b.b, 4, &drop, nullptr, false, 0));

  // Variable parts: qualities are ignored with bit 31; =/X/M merge with bit 30.
  make(a.b, "4M1=5X", 100, -1, "r1");
  make(b.b, "10M", 100, -1, "r1");
  EXPECT_NE(0, bam1_compare_full(a.b, b.b, 1, nullptr, nullptr, false, 0));
  // 4 + 1 + 5 bases of M, = and X merge into 10M, equal to the other record once the bit is set.
  EXPECT_EQ(0, bam1_compare_full(a.b, b.b, 1, nullptr, nullptr, false, 0x40000000u));
  EXPECT_NE(0, bam1_cigar_compare(a.b, b.b, false));
  EXPECT_EQ(0, bam1_cigar_compare(a.b, b.b, true));
  // Both records had missing qualities until now, so this one byte is the sole difference left
  // under the merging bit. 0xC0000000 sets both switches and hides it.
  bam1_qual(a.b)[0] = 20;
  EXPECT_NE(0, bam1_compare_full(a.b, b.b, 1, nullptr, nullptr, false, 0x40000000u));
  EXPECT_EQ(0, bam1_compare_full(a.b, b.b, 1, nullptr, nullptr, false, 0xC0000000u));
}

TEST(BamRecord, CompareFullCorruptBiBd) {
  Rec a, b;
  // A BI field too short for the read: type position + l_qseq + 1 lies past the end.
  make(a.b, "10M", 100, -1, "r1", str_field("BI", "abc"));
  // Ten letters fit the ten bases exactly: counted from the type byte, the NUL sits at l_qseq + 1
  // = 11.
  make(b.b, "10M", 100, -1, "r1", str_field("BI", "abcdefghij"));
  std::vector<std::string> tags = {"BI"};
  try {
    bam1_compare_full(a.b, b.b, 3, &tags, nullptr, false, 0);
    // FAIL returns from the test rather than throwing, so the handler cannot swallow it. Without
    // this line a call that does not throw would pass unnoticed.
    FAIL() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ("Error: Corrupted aux data for tag BI in the first bam file, read name r1\n", e.what());
  }
  try {
    // Swapping the arguments moves the short field to the second record, and the message must name
    // that side.
    bam1_compare_full(b.b, a.b, 3, &tags, nullptr, false, 0);
    FAIL() << "no exception";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ("Error: Corrupted aux data for tag BI in the second bam file, read name r1\n", e.what());
  }
}

TEST(BamRecord, TrimBiBd) {
  std::string aux = str_field("BI", "ABCDEFG") + int_field("NM", 'C', 1, 1) + str_field("BD", "xy");
  int newLen = -1;
  // Cuts 2 letters from the front and 1 from the back of BI and BD: ABCDEFG becomes CDEF, and xy,
  // shorter than the 3 to be cut, becomes empty. Other fields are copied as they are.
  uint8_t* out = bam1_aux_trim_bibd(reinterpret_cast<uint8_t*>(aux.data()), aux.size(), &newLen, 2, 1);
  ASSERT_NE(out, reinterpret_cast<uint8_t*>(aux.data()));
  std::string want = str_field("BI", "CDEF") + int_field("NM", 'C', 1, 1) + str_field("BD", "");
  EXPECT_EQ(want, std::string(reinterpret_cast<char*>(out), newLen));
  // A changed block is newly allocated and belongs to the caller. With nothing to trim, the input
  // pointer comes back and newLen stays untouched, so the pointers must be compared before freeing
  // or using the length.
  free(out);
  std::string plain = int_field("NM", 'C', 1, 1);
  newLen = -1;
  EXPECT_EQ(reinterpret_cast<uint8_t*>(plain.data()),
            bam1_aux_trim_bibd(reinterpret_cast<uint8_t*>(plain.data()), plain.size(), &newLen, 1, 1));
  EXPECT_EQ(-1, newLen);
}

TEST(BamRecord, CloneCopyAndGrowth) {
  Rec a;
  make(a.b, "10M", 100, -1, "r1", str_field("RG", "x"));
  // Set by hand to tell the two copies apart: the clone starts with the cached end cleared and a
  // block of exactly data_len bytes, while the copy takes the cached end over.
  a.b->cached_end = 110;
  bam1_t* c = bam1_clone(a.b);
  EXPECT_EQ(c->data_len, c->m_data);
  EXPECT_EQ(0, c->cached_end);
  EXPECT_EQ(0, bam1_compare_full(a.b, c, 5, nullptr, nullptr, false, 0));
  Rec d;
  ASSERT_EQ(0, bam1_reserve(d.b, 1000));
  // Reserving rounds up to a power of two, 1000 to 1024.
  EXPECT_EQ(1024, d.b->m_data);
  bam1_copy(d.b, a.b);
  EXPECT_EQ(1024, d.b->m_data);  // keeps its larger block
  EXPECT_EQ(110, d.b->cached_end);
  EXPECT_EQ(0, bam1_compare_full(d.b, c, 5, nullptr, nullptr, false, 0));
  bam1_free(c);
}

TEST(BamRecord, Headers) {
  bam_header_t h{};
  h.n_targets = 2;
  // Names, lengths and text come from malloc and strdup because bam_header_free releases them with
  // the header's contents.
  h.target_name = static_cast<char**>(malloc(2 * sizeof(char*)));
  h.target_name[0] = strdup("chr1");
  h.target_name[1] = strdup("chr2");
  h.target_len = static_cast<uint32_t*>(malloc(2 * sizeof(uint32_t)));
  h.target_len[0] = 100;
  h.target_len[1] = 200;
  h.text = strdup("@HD\tVN:1.6\n");
  // Length without the NUL: 3 for @HD, 1 for the tab, 6 for VN:1.6 and 1 for the newline.
  h.l_text = 11;
  bam_header_t* d = bam_header_dup(&h);
  EXPECT_EQ(0, bam_header_compare(&h, d));
  EXPECT_STREQ("@HD\tVN:1.6\n", d->text);
  EXPECT_NE(h.target_name[0], d->target_name[0]);
  // Changes one field at a time and puts the length back before touching the name, so each sign
  // has one cause: 200 against 150, then chr2 against chr3.
  d->target_len[1] = 150;
  EXPECT_GT(bam_header_compare(&h, d), 0);
  d->target_len[1] = 200;
  d->target_name[1][3] = '3';
  EXPECT_LT(bam_header_compare(&h, d), 0);
  bam_header_t empty{};
  EXPECT_EQ(-1, bam_header_compare(&empty, &h));
  EXPECT_EQ(1, bam_header_compare(&h, &empty));
  EXPECT_EQ(0, bam_header_compare(&empty, &empty));
  EXPECT_EQ(nullptr, bam_header_dup(nullptr));
  bam_header_free(d);
  // bam_header_free releases the contents but not the struct, which is why it can be used on the
  // stack header below; the duplicate's struct needs its own free.
  free(d);
  bam_header_free(&h);
  bam_header_free(nullptr);
}

TEST(BamRecord, DebugText) {
  Rec r;
  uint8_t q[3] = {10, 20, 30};
  std::vector<uint32_t> c = parse_cigar("3M");
  std::string aux = int_field("NM", 'C', 1, 1);
  ASSERT_EQ(0, bam1_setup(r.b, "rd", 2, 0x63, 0, 9, 12, 50, 1, c.data(), 0, 99, 93, 3, "ACG", q,
                          aux.size(), reinterpret_cast<const uint8_t*>(aux.data())));
  const char* names[] = {"chr1"};
  char buf[256];
  bam1_debug_text(r.b, buf, sizeof buf, 1, names, 1);
  // Flag 0x63 prints as 99, and positions 9 and 99 print 1-based. A mate on the same contig shows
  // as "=". Qualities get 33 added: 10, 20 and 30 become +, 5 and ?.
  EXPECT_STREQ("rd\t99\tchr1\t10\t50\t3M\t=\t100\t93\tACG\t+5?", buf);
  // The interval 9 to 12 belongs to bin 4681, so a stored 7 disagrees and level 2 marks it with
  // (!).
  r.b->core.bin = 7;
  bam1_debug_text(r.b, buf, sizeof buf, 2, names, 1);
  EXPECT_STREQ("rd\t99\tchr1\t10\t50\t3M\t=\t100\t93\tACG\t+5?\tNM:i:1\tbin=7(!)", buf);
  // Bounded like snprintf.
  int n = bam1_debug_text(r.b, buf, 8, 2, names, 1);
  EXPECT_EQ(7u, strlen(buf));
  EXPECT_GT(n, 8);
  EXPECT_STREQ("#tid pos end flag qname qual mtid mpos isize", bam1_debug_header(false));
}

// Decoded records whose counts disagree with their blocks must be refused
// before any routine walks them.
TEST(BamRecord, ValidateRejectsMalformed) {
  Rec good;
  // The edits below count on this layout: RG takes 5 bytes and XB 16, being 4 for tag and types, 4
  // for the count and 8 for two integers. Dropping 17 of the 21 bytes leaves "RGZg" without a NUL,
  // dropping 14 leaves a bare tag after RG, and the count sits at offset 5 + 4.
  std::string aux = str_field("RG", "g") + std::string("XBBi") + std::string("\2\0\0\0", 4) + std::string(8, '\1');
  make(good.b, "4M", 100, -1, "name", aux);
  ASSERT_EQ(0, bam1_validate(good.b));
  // The aux walk alone finds the same first field.
  const uint8_t *rg = nullptr, *rgAux = nullptr;
  ASSERT_EQ(0, bam1_validate(good.b, "RG", &rg));
  ASSERT_EQ(0, bam1_validate_aux(good.b, "RG", &rgAux));
  EXPECT_EQ(rg, bam1_aux_find(good.b, "RG"));
  EXPECT_EQ(rgAux, rg);
  struct Case {
    const char* what;
    void (*edit)(bam1_t*);
    bool aux = false;  // a fault of the aux block: the aux walk alone refuses it too
  } cases[] = {
      {"negative l_qseq", [](bam1_t* b) { b->core.l_qseq = -4; }},
      {"sequence past data_len", [](bam1_t* b) { b->core.l_qseq = 1000; }},
      {"CIGAR past data_len", [](bam1_t* b) { b->core.n_cigar = 200; }},
      {"l_aux disagrees", [](bam1_t* b) { b->l_aux += 1; }},
      {"name without NUL", [](bam1_t* b) { b->data[b->core.l_qname - 1] = 'x'; }},
      {"NUL inside the name", [](bam1_t* b) { b->data[1] = 0; }},
      {"zero l_qname", [](bam1_t* b) { b->core.l_qname = 0; }},
      {"Z value without NUL", [](bam1_t* b) { b->data_len -= 17; b->l_aux -= 17; }, true},
      {"B array past end", [](bam1_t* b) { b->data_len -= 1; b->l_aux -= 1; }, true},
      {"B count negative", [](bam1_t* b) { memcpy(bam1_aux(b) + 5 + 4, "\xff\xff\xff\xff", 4); }, true},
      {"truncated field head", [](bam1_t* b) { b->data_len -= 14; b->l_aux -= 14; }, true},
  };
  for (const auto& c : cases) {
    Rec r;
    // A fresh copy per case keeps the edits from adding up.
    bam1_copy(r.b, good.b);
    c.edit(r.b);
    EXPECT_EQ(-1, bam1_validate(r.b)) << c.what;
    if (c.aux) {
      EXPECT_EQ(-1, bam1_validate_aux(r.b)) << c.what;
    }
    // Walks stay inside the block even without validation.
    std::vector<uint8_t*> f;
    // The start of the aux block is worked out from the name and sequence lengths, so records with
    // a zero name length or a negative sequence length are left out of the walks.
    if (r.b->core.l_qname > 0 && r.b->core.l_qseq >= 0) {
      bam1_aux_fields(r.b, f);
      bam1_aux_find(r.b, "ZZ");
    }
  }
  // Names padded with extra NULs (as some writers do) are accepted.
  Rec pad;
  make(pad.b, "4M", 100, -1, "nm", "");
  std::string block(reinterpret_cast<char*>(pad.b->data), pad.b->data_len);
  // The name "nm" with its NUL takes 3 bytes, so the two extra NULs go in right behind it. The
  // edit is made in a separate string because reserving may move the record's block.
  block.insert(3, 2, '\0');
  bam1_reserve(pad.b, block.size());
  memcpy(pad.b->data, block.data(), block.size());
  pad.b->data_len = block.size();
  pad.b->core.l_qname = 5;
  EXPECT_EQ(0, bam1_validate(pad.b));
}

// String values of every length around the first bytes scanned inline, in
// either case of Z and H and before or after other fields: the field
// sizes, found in place, and a last string without its NUL refused.
TEST(BamRecord, AuxStringFieldsOfEveryLength) {
  for (int len : {0, 1, 14, 15, 16, 17, 18, 31, 32, 40}) {
    for (char type : {'Z', 'z', 'H', 'h'}) {
      SCOPED_TRACE(std::string("length ") + std::to_string(len) + " type " + type);
      // F is a valid hex digit, so the content also suits the H types.
      const std::string value(size_t(len), type == 'H' || type == 'h' ? 'F' : 'q');
      Rec r;
      make(r.b, "4M", 100, -1, "name", str_field("XA", value, type) + int_field("NM", 'i', 3, 4) + str_field("XB", value, type));
      ASSERT_EQ(0, bam1_validate(r.b));
      std::vector<uint8_t*> f;
      bam1_aux_fields(r.b, f);
      ASSERT_EQ(f.size(), 3u);
      // Tag 2, type 1, the letters and the NUL: the second field must begin right there.
      EXPECT_EQ(f[1] - f[0], 2 + 1 + len + 1);
      const uint8_t* nm = bam1_aux_find(r.b, "NM");
      ASSERT_NE(nm, nullptr);
      EXPECT_EQ(bam1_aux_int(nm), 3);
      // The last string cut before its NUL (and before its last letter).
      for (int cut : {1, 2}) {
        // For an empty string, cutting two bytes would remove the type byte too, which is a
        // different fault from a missing NUL.
        if (cut > len + 1) continue;
        Rec t;
        bam1_copy(t.b, r.b);
        // Both lengths shrink together, so the refusal comes from the unfinished string and not
        // from an l_aux that disagrees with data_len.
        t.b->data_len -= cut;
        t.b->l_aux -= cut;
        EXPECT_EQ(-1, bam1_validate(t.b)) << "cut " << cut;
      }
    }
  }
}

TEST(BamRecord, NormalisedCigarCompare) {
  auto c = [](const char* s) { return parse_cigar(s); };
  auto cmp = [](const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    return normalized_cigar_compare(a.size(), reinterpret_cast<const bam_cigar_t*>(a.data()), b.size(),
                                    reinterpret_cast<const bam_cigar_t*>(b.data()));
  };
  EXPECT_EQ(0, cmp(c("3=2X5M"), c("10M")));
  EXPECT_NE(0, cmp(c("5M1I4M"), c("10M")));
  // Three operations against one: the longer list sorts after the shorter.
  EXPECT_GT(cmp(c("5M1I4M"), c("10M")), 0);  // count difference
  EXPECT_NE(0, cmp(c("2H10M"), c("10M")));   // hard clips count unless the switch is set
}

}  // namespace

namespace {

// Random damage to a record's counts and bytes: whatever validation lets
// through must be safe for every routine that walks the record.
TEST(BamRecord, RandomDamageIsRejectedOrSafe) {
  Rec good;
  std::string aux = str_field("RG", "grp") + int_field("NM", 'i', 3, 4) + std::string("XBBs") +
                    std::string("\3\0\0\0", 4) + std::string(6, '\7') + str_field("BI", "ABCDEFGH") +
                    int_field("XS", 'S', 9, 2);
  make(good.b, "3S4M1I", 100, -1, "read/1", aux);
  ASSERT_EQ(0, bam1_validate(good.b));
  // The fixed seed and the unsigned arithmetic, which wraps by definition, repeat the same damage
  // on each run.
  uint32_t rng = 12345;
  auto next = [&]() { return rng = rng * 1103515245u + 12345u; };
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    Rec r;
    bam1_copy(r.b, good.b);
    switch (next() % 5) {
      case 0: r.b->data[next() % r.b->data_len] = static_cast<uint8_t>(next()); break;
      // l_aux is recomputed from the undamaged layout, name 7, three operations, 4 bytes of
      // sequence and 8 qualities, so the counts stay consistent and the aux walk has to find the
      // cut.
      case 1: r.b->data_len -= 1 + next() % 8; r.b->l_aux = r.b->data_len - (r.b->core.l_qname + 4 * 3 + 4 + 8); break;
      // Gives values from -4 to 35, around the true length of 8, so negative, short and overlong
      // sequences all occur.
      case 2: r.b->core.l_qseq = static_cast<int32_t>(next() % 40) - 4; break;
      case 3: r.b->core.n_cigar = static_cast<uint16_t>(next() % 8); break;
      case 4: r.b->core.l_qname = static_cast<uint8_t>(next() % 12); break;
    }
    // Refused records are not walked, since the routines below rely on the checks made here.
    if (bam1_validate(r.b) != 0) continue;
    ++accepted;
    std::vector<uint8_t*> f;
    bam1_aux_fields(r.b, f);
    char buf[128];
    for (uint8_t* p : f) bam1_aux_to_text(buf, sizeof buf, p);
    bam1_aux_find(r.b, "XS");
    bam1_debug_text(r.b, buf, sizeof buf, 2, nullptr, 0);
    bam1_compare_full(r.b, good.b, 4, nullptr, nullptr, false, 0);
    bam1_compare_full(r.b, good.b, 5, nullptr, nullptr, false, 0);
    // The editing calls come after the reading ones, and the record is validated again to show
    // that editing keeps an accepted record well formed.
    bam1_remove_pg(r.b);
    bam1_aux_replace(r.b, "NM", 'C', 1, reinterpret_cast<const uint8_t*>("\1"));
    EXPECT_EQ(0, bam1_validate(r.b));
  }
  // Guards the test itself: were nearly all records refused, the loop would pass without having
  // exercised the routines.
  EXPECT_GT(accepted, 100);
}

TEST(BamRecord, FlagTable) {
  // The table goes to stderr, and gtest allows one capture at a time, so the first must be
  // collected before the second begins.
  testing::internal::CaptureStderr();
  print_read_flag_table(true);
  std::string t = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0u, t.find("-------------------------\nabbr\tflag\tdescr\np\t0x1\tpaired\n"));
  EXPECT_NE(std::string::npos, t.find("S\t0x800\tSupplementary\nb\t0x10000\tbadmate\n"));
  EXPECT_NE(std::string::npos, t.find("z\t0x400000\tzeroreflen\n"));
  testing::internal::CaptureStderr();
  print_read_flag_table(false);
  // With false the table leaves out the extended flags, of which badmate at 0x10000 is the first.
  EXPECT_EQ(std::string::npos, testing::internal::GetCapturedStderr().find("badmate"));
}

}  // namespace
