// Value statistics with the codec kind they choose, and the codec encoders:
// the Huffman code construction, BETA widths, the stored descriptions, and
// every encoder read back by the decoders of the same kind.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cram/cram_block.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_container.h"
#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_record.h"
#include "readdata/bam.h"
#include "readdata/cram/cram_encoders.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_structs.h"

namespace {

struct Stats {
  cram_stats* st = new cram_stats;
  ~Stats() { cram_stats_release(st); }
  Stats& add(int32_t v, int n = 1) {
    for (int i = 0; i < n; ++i) cram_stats_count(st, v);
    return *this;
  }
};

using CodecPtr = std::unique_ptr<cram_codec, void (*)(cram_codec*)>;
CodecPtr codec(cram_codec* c) { return CodecPtr(c, cram_free_codec); }

struct Block {
  cram_block b;
  explicit Block(int id = 0) { b.content_id = id; }
  ~Block() { std::free(b.data); }
  // The bytes written, the last partial byte of bit output included.
  std::string bytes() const {
    size_t n = b.byte + (b.bit != 7 ? 1 : 0);
    return std::string(reinterpret_cast<const char*>(b.data), b.data ? n : 0);
  }
  // Ready for a decoder.
  void seal() {
    b.uncomp_size = static_cast<int32_t>(bytes().size());
    b.byte = 0;
    b.bit = 7;
    b.idx = 0;
    b.content_type = EXTERNAL;
  }
};

// The codec's description read back by the decoder set-up.
CodecPtr reread(cram_codec* c, int data_kind) {
  Block d;
  int n = cram_codec_store(c, &d.b, nullptr, 0x300);
  EXPECT_GT(n, 0);
  const unsigned char* p = d.b.data;
  const unsigned char* end = p + d.b.byte;
  int32_t id, len;
  p += itf8_get(p, end, &id);
  p += itf8_get(p, end, &len);
  EXPECT_EQ(id, c->codec);
  EXPECT_EQ(end - p, len);
  return codec(cram_new_decoder(id, p, len, data_kind, 0x300));
}

std::string bits_of(const cram_codec* c, int32_t sym) {
  for (const auto& h : c->huff)
    if (h.symbol == sym) {
      std::string s;
      for (int i = h.len - 1; i >= 0; --i) s += ((h.code >> i) & 1) ? '1' : '0';
      return s;
    }
  return "?";
}

}  // namespace

// The codec kind from the counts, at the exact thresholds; values outside
// 0..1023 go through the map like the others; withdrawal.
TEST(CramStats, KindThresholdsMapValuesAndWithdrawal) {
  struct Case {
    const char* what;
    int total, distinct, kind;
  } cases[] = {
      {"one value 300 times", 300, 1, E_HUFFMAN}, {"256 over 10", 256, 10, E_HUFFMAN},
      {"257 over 10", 257, 10, E_EXTERNAL},       {"250 over 200", 250, 200, E_BETA},
      {"250 over 199", 250, 199, E_HUFFMAN},      {"none", 0, 0, E_HUFFMAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stats s;
    for (int i = 0; i < c.total; ++i) s.add(i % c.distinct * 7);
    EXPECT_EQ(cram_stats_encoding(nullptr, s.st), c.kind);
    EXPECT_EQ(s.st->nvals, c.distinct);
    EXPECT_EQ(s.st->nsamp, c.total);
  }
  Stats m;
  m.add(-1, 3).add(5000, 2).add(3);
  EXPECT_EQ(cram_stats_encoding(nullptr, m.st), E_HUFFMAN);
  EXPECT_EQ(m.st->nvals, 3);
  EXPECT_EQ(m.st->nsamp, 6);
  cram_stats_del(m.st, 5000);
  cram_stats_del(m.st, 5000);
  EXPECT_EQ(m.st->h->count(5000), 0u);
  testing::internal::CaptureStderr();
  cram_stats_del(m.st, 5000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to remove val 5000 from cram_stats\n");
  EXPECT_EQ(m.st->nsamp, 4);
  cram_file fd;
  fd.verbose = 2;
  testing::internal::CaptureStderr();
  cram_stats_encoding(&fd, m.st);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Range = -1..3, nvals=2, ntot=4\n");
  // No value: no codec.
  Stats empty;
  EXPECT_EQ(cram_new_encoder(E_HUFFMAN, empty.st, E_INT, nullptr, 0x300), nullptr);
}

// The Huffman construction: merge order, canonical codes, one symbol of
// length 0, and a symbol outside the alphabet refused.
TEST(CramEncoders, HuffmanCodes) {
  Stats a;
  a.add(65, 10).add(66).add(67);
  auto h = codec(cram_new_encoder(E_HUFFMAN, a.st, E_BYTE, nullptr, 0x300));
  ASSERT_TRUE(h);
  EXPECT_EQ(bits_of(h.get(), 65), "0");
  EXPECT_EQ(bits_of(h.get(), 66), "10");
  EXPECT_EQ(bits_of(h.get(), 67), "11");
  Stats b;
  b.add(5).add(7).add(9).add(11);
  auto e = codec(cram_new_encoder(E_HUFFMAN, b.st, E_INT, nullptr, 0x300));
  EXPECT_EQ(bits_of(e.get(), 5) + bits_of(e.get(), 7) + bits_of(e.get(), 9) + bits_of(e.get(), 11), "00011011");
  Stats one;
  one.add(300, 40);
  auto o = codec(cram_new_encoder(E_HUFFMAN, one.st, E_INT, nullptr, 0x300));
  ASSERT_EQ(o->huff.size(), 1u);
  EXPECT_EQ(o->huff[0].len, 0);
  Block out;
  o->out = &out.b;
  int32_t v[3] = {300, 300, 300};
  EXPECT_EQ(cram_encode(nullptr, o.get(), v, 3), 0);
  EXPECT_EQ(out.bytes().size(), 0u);
  Block desc;
  cram_codec_store(o.get(), &desc.b, "MQ", 0x300);
  // MQ, HUFFMAN (3), 6 bytes: 1 symbol 300 (two-byte ITF8), 1 length 0.
  EXPECT_EQ(desc.bytes(), std::string("MQ\x03\x05\x01\x81\x2c\x01\x00", 9));
  int32_t outside = 12;
  EXPECT_EQ(cram_encode(nullptr, o.get(), &outside, 1), -1);
  e->out = &out.b;
  EXPECT_EQ(cram_encode(nullptr, e.get(), &outside, 1), -1);
}

// BETA widths and offsets.
TEST(CramEncoders, BetaWidths) {
  struct Case {
    int32_t lo, hi, offset, bits;
  } cases[] = {{5, 5, -5, 0}, {0, 1, 0, 1}, {0, 2, 0, 2}, {-3, 4, 3, 3}};
  for (const Case& k : cases) {
    cram_encoder_params p;
    p.range = true;
    p.min = k.lo;
    p.max = k.hi;
    auto c = codec(cram_new_encoder(E_BETA, nullptr, E_INT, &p, 0x300));
    EXPECT_EQ(c->offset, k.offset) << k.lo << ".." << k.hi;
    EXPECT_EQ(c->nbits, k.bits) << k.lo << ".." << k.hi;
  }
  Stats s;
  s.add(-3).add(4);
  auto c = codec(cram_new_encoder(E_BETA, s.st, E_INT, nullptr, 0x300));
  EXPECT_EQ(c->nbits, 3);
}

// BYTE_ARRAY_STOP on A, C, G, T with stop 0; its description has the
// parameter length 2.
TEST(CramEncoders, ByteArrayStop) {
  cram_encoder_params p;
  p.stop = 0;
  p.content_id = 13;
  auto c = codec(cram_new_encoder(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &p, 0x300));
  Block out(13);
  c->out = &out.b;
  EXPECT_EQ(cram_encode(nullptr, c.get(), "ACGT", 4), 0);
  EXPECT_EQ(out.bytes(), std::string("ACGT\0", 5));
  Block desc;
  EXPECT_EQ(cram_codec_store(c.get(), &desc.b, "IN", 0x300), 6);
  EXPECT_EQ(desc.bytes(), std::string("IN\x05\x02\x00\x0d", 6));
}

// Every encoder's output read back by its decoder from the stored
// description gives the values encoded.
TEST(CramEncoders, RoundTripThroughTheDecoders) {
  std::vector<int32_t> ints;
  for (int i = 0; i < 200; ++i) ints.push_back((i * 37) % 23 - 3);
  Stats s;
  for (int32_t v : ints) s.add(v);
  struct Case {
    const char* what;
    int kind;
    bool from_stats;
    int data_kind;
  } cases[] = {{"huffman int", E_HUFFMAN, true, E_INT},
               {"beta int", E_BETA, true, E_INT},
               {"external int", E_EXTERNAL, false, E_INT}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cram_encoder_params p;
    p.content_id = 20;
    auto enc = codec(cram_new_encoder(k.kind, k.from_stats ? s.st : nullptr, k.data_kind, &p, 0x300));
    ASSERT_TRUE(enc);
    Block out(20);
    enc->out = &out.b;
    for (int32_t v : ints) ASSERT_EQ(cram_encode(nullptr, enc.get(), &v, 1), 0);
    out.seal();
    auto dec = reread(enc.get(), k.data_kind);
    ASSERT_TRUE(dec);
    cram_slice sl;
    sl.block.push_back(&out.b);
    sl.block_by_id[20] = &out.b;
    std::vector<int32_t> back(ints.size());
    int n = static_cast<int>(back.size());
    ASSERT_EQ(cram_decode(&sl, dec.get(), &out.b, back.data(), &n), 0);
    EXPECT_EQ(back, ints);
  }
  // Byte arrays with their lengths: lengths HUFFMAN from statistics, bytes
  // EXTERNAL.
  const std::vector<std::string> words = {"A", "CG", "TTTA", "GATTACA", "CG"};
  Stats lens;
  for (const auto& w : words) lens.add(static_cast<int32_t>(w.size()));
  cram_encoder_params val;
  val.content_id = 37;
  cram_encoder_params p;
  p.len_kind = E_HUFFMAN;
  p.val_kind = E_EXTERNAL;
  p.val = &val;
  auto enc = codec(cram_new_encoder(E_BYTE_ARRAY_LEN, lens.st, E_BYTE_ARRAY, &p, 0x300));
  ASSERT_TRUE(enc);
  Block core(0), bytes(37);
  enc->len_codec->out = &core.b;
  enc->val_codec->out = &bytes.b;
  for (const auto& w : words) ASSERT_EQ(cram_encode(nullptr, enc.get(), w.data(), static_cast<int>(w.size())), 0);
  core.seal();
  core.b.content_type = CORE;
  bytes.seal();
  auto dec = reread(enc.get(), E_BYTE_ARRAY);
  ASSERT_TRUE(dec);
  cram_slice sl;
  sl.block = {&core.b, &bytes.b};
  sl.block_by_id[37] = &bytes.b;
  for (const auto& w : words) {
    char buf[64];
    int n = sizeof buf;
    ASSERT_EQ(cram_decode(&sl, dec.get(), &core.b, buf, &n), 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), w);
  }
}

// The compression header written and read back: preservation map order and
// values, every series' codec, the tag map and dictionary; no tags gives an
// empty tag map of size 1.
TEST(CramEncoders, CompressionHeaderRoundTrip) {
  for (bool noref : {false, true}) {
    SCOPED_TRACE(noref);
    cram_file fd;
    fd.no_ref = noref;
    cram_container c;
    c.pos_sorted = 1;
    std::unique_ptr<cram_compression_header, void (*)(cram_compression_header*)> hp(new cram_compression_header,
                                                                                 cram_free_compression_header);
    cram_compression_header& h = *hp;
    Stats bf, mq;
    bf.add(99, 10).add(147, 5).add(83);
    mq.add(60, 300);
    cram_encoder_params ext;
    ext.content_id = DS_QS;
    h.codecs[DS_BF] = cram_new_encoder(E_HUFFMAN, bf.st, E_INT, nullptr, 0x300);
    h.codecs[DS_MQ] = cram_new_encoder(E_HUFFMAN, mq.st, E_INT, nullptr, 0x300);
    h.codecs[DS_QS] = cram_new_encoder(E_EXTERNAL, nullptr, E_BYTE, &ext, 0x300);
    h.TD_blk = cram_new_block(CORE, 0);
    cram_block_append(h.TD_blk, noref ? "\0" : "XAZNMi\0", noref ? 1 : 7);
    const int32_t xaz = ('X' << 16) | ('A' << 8) | 'Z';
    if (!noref) {
      cram_encoder_params stop;
      stop.stop = '\t';
      stop.content_id = xaz;
      c.tag_out[xaz].codec = cram_new_encoder(E_BYTE_ARRAY_STOP, nullptr, E_BYTE_ARRAY, &stop, 0x300);
    }
    std::unique_ptr<cram_block, void (*)(cram_block*)> b(cram_encode_compression_header(&fd, &c, &h),
                                                         cram_free_block);
    ASSERT_TRUE(b);
    const std::string bytes(reinterpret_cast<const char*>(b->data), static_cast<size_t>(b->uncomp_size));
    // Size, count, then TD first; RR = 0 right after TD without a reference.
    EXPECT_EQ(bytes.substr(2, 2), "TD");
    const size_t sm = bytes.find("SM\x1b\x1b\x1b\x1b\x1b");
    ASSERT_NE(sm, std::string::npos);
    EXPECT_EQ(bytes.find(std::string("RR\0", 3)) != std::string::npos && bytes.find(std::string("RR\0", 3)) < sm,
              noref);
    EXPECT_NE(bytes.find(std::string("RN\x01" "AP\x01", 6)), std::string::npos);
    if (noref) { EXPECT_EQ(bytes.substr(bytes.size() - 2), std::string("\x01\x00", 2)); }  // empty tag map
    cram_file rd;
    std::unique_ptr<cram_compression_header, void (*)(cram_compression_header*)> back(
        cram_decode_comp_header(&rd, b.get()), cram_free_compression_header);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->read_names_included, 1);
    EXPECT_EQ(back->AP_delta, 1);
    EXPECT_EQ(rd.no_ref, noref ? 1 : 0);
    for (int ds = 0; ds < DS_END; ++ds) EXPECT_EQ(back->codecs[ds] != nullptr, h.codecs[ds] != nullptr) << ds;
    EXPECT_EQ(back->codecs[DS_BF]->huff.size(), 3u);
    EXPECT_EQ(back->nTL, 1);
    int tags = 0;
    for (cram_map_entry* e : back->tag_encoding_map)
      for (; e; e = e->next) tags += e->key == (('X' << 16) | ('A' << 8) | 'Z') && e->codec;
    EXPECT_EQ(tags, noref ? 0 : 1);
    for (auto& [k, t] : c.tag_out) cram_free_codec(t.codec);
    c.tag_out.clear();
  }
}

namespace {

// A mapped or unmapped 8-base read with the given tag bytes.
struct Read {
  bam1_t b{};
  Read(const std::string& aux, bool mapped = true) {
    const uint32_t cigar = 8u << 4;  // 8M
    cram_build_record(&b, "r1", 2, mapped ? 0 : 4, 0, 1, 8, 60, mapped ? 1 : 0, &cigar, -1, 0, 0, 8, "ACGTACGT",
                      nullptr, static_cast<int>(aux.size()));
    std::memcpy(b.data + b.data_len, aux.data(), aux.size());
    b.data_len += static_cast<int32_t>(aux.size());
    b.l_aux = static_cast<int32_t>(aux.size());
  }
  ~Read() { std::free(b.data); }
};

std::string tag_i(const char* k, char type, int64_t v, int size) {
  std::string s(k, 2);
  s += type;
  s.append(reinterpret_cast<const char*>(&v), static_cast<size_t>(size));
  return s;
}
std::string tag_z(const char* k, const std::string& v) { return std::string(k, 2) + "Z" + v + std::string(1, '\0'); }

struct Encoder {
  cram_file fd;
  cram_container* c = cram_new_container(100, 1);
  cram_slice s;
  ~Encoder() {
    cram_free_container(c);
    cram_free_block(s.qual_blk);
  }
  // 0 or -1; the read's dictionary line in *line.
  int encode(const Read& r, bool vnm, bool vmd, int nm, const char* md, std::string* line, const char** rg) {
    cram_record rec;
    int st = cram_encode_aux(&fd, &r.b, c, &s, &rec, vnm, vmd, nm, md, rg);
    if (st == 0 && line) {
      const char* d = reinterpret_cast<const char*>(c->comp_hdr->TD_blk->data);
      size_t at = 0;
      for (int i = 0; i < rec.TL; ++i) at += std::strlen(d + at) + 1;
      *line = std::string(d + at);
    }
    return st;
  }
  std::string block(int32_t key) {
    auto it = c->tag_out.find(key);
    if (it == c->tag_out.end() || !it->second.block) return "";
    return std::string(reinterpret_cast<const char*>(it->second.block->data), it->second.block->byte);
  }
};

int32_t key(const char* k, char type) { return (k[0] << 16) | (k[1] << 8) | type; }

}  // namespace

// MD and NM equal to the computed ones are left out (MD in any case) unless
// stored verbatim, or the read is unmapped, or no reference is used; RG never
// reaches a tag line and is returned; equal tag lists share one line; a read
// without tags has the empty line.
TEST(CramEncodeAux, DropRulesLinesAndRg) {
  const std::string md = tag_z("MD", "4a3"), nm = tag_i("NM", 'C', 1, 1), rgt = tag_z("RG", "grp1");
  struct Case {
    const char* what;
    bool mapped, vnm, vmd, noref;
    const char* line;
  } cases[] = {
      {"both regenerated", true, false, false, false, ""},
      {"MD verbatim", true, false, true, false, "MDZ"},
      {"NM verbatim", true, true, false, false, "NMC"},
      {"unmapped", false, false, false, false, "MDZNMC"},
      {"no reference", true, false, false, true, "MDZNMC"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Encoder e;
    e.fd.no_ref = k.noref;
    Read r(md + rgt + nm, k.mapped);
    std::string line;
    const char* rg = nullptr;
    ASSERT_EQ(e.encode(r, k.vnm, k.vmd, 1, "4A3", &line, &rg), 0);
    EXPECT_EQ(line, k.line);
    ASSERT_NE(rg, nullptr);
    EXPECT_STREQ(rg, "grp1");
  }
  Encoder e;
  Read a(tag_z("XA", "x") + tag_i("XI", 'i', -7, 4)), b(tag_z("XA", "yy") + tag_i("XI", 'i', 9, 4)), none("");
  std::string la, lb, ln;
  const char* rg;
  ASSERT_EQ(e.encode(a, false, false, 0, nullptr, &la, &rg), 0);
  EXPECT_EQ(rg, nullptr);
  ASSERT_EQ(e.encode(b, false, false, 0, nullptr, &lb, &rg), 0);
  ASSERT_EQ(e.encode(none, false, false, 0, nullptr, &ln, &rg), 0);
  EXPECT_EQ(la, "XAZXIi");
  EXPECT_EQ(lb, la);
  EXPECT_EQ(ln, "");
  EXPECT_EQ(e.c->comp_hdr->nTL, 2);
  EXPECT_EQ(e.c->comp_hdr->TD_blk->byte, 7u + 1u);  // "XAZXIi\0" once, then "\0"
  // Values: Z through the stop codec (text, NUL, TAB), i as 4 raw bytes.
  EXPECT_EQ(e.block(key("XA", 'Z')), std::string("x\0\tyy\0\t", 7));
  EXPECT_EQ(e.block(key("XI", 'i')).size(), 8u);
}

// A B array of 3 's' takes 11 bytes after its length; a 'd' tag, a bad B
// sub-type or an NM of a string type fail the read with its name.
TEST(CramEncodeAux, ArraysAndRefusals) {
  Encoder e;
  std::string b = std::string("ZB") + "Bs" + std::string("\x03\0\0\0", 4) + std::string("\x01\0\x02\0\xff\xff", 6);
  Read r(b);
  const char* rg;
  ASSERT_EQ(e.encode(r, false, false, 0, nullptr, nullptr, &rg), 0);
  const std::string blk = e.block(key("ZB", 'B'));
  ASSERT_EQ(blk.size(), 12u);  // ITF8 length 11, then the 11 bytes
  EXPECT_EQ(blk[0], 11);
  EXPECT_EQ(blk.substr(1), b.substr(3));
  struct Case {
    const char* what;
    std::string aux, message;
  } cases[] = {
      {"double", tag_i("XD", 'd', 0, 8), "Unsupported SAM aux type 'd'\n"},
      {"B of A", std::string("ZB") + "BA" + std::string("\x01\0\0\0", 4) + "x", "Unknown sub-type 'A' for aux type 'B'\n"},
      {"NM as text", tag_z("NM", "1"), "Unhandled type code for NM tag\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Encoder f;
    Read bad(tag_z("XA", "ok") + k.aux);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.encode(bad, false, false, 0, nullptr, nullptr, &rg), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.message + "Failed to encode the tags of read r1\n");
    EXPECT_EQ(f.fd.err & CRAM_ERR_CRAM, CRAM_ERR_CRAM);
    EXPECT_EQ(f.c->comp_hdr->TD_blk->byte, 0u);  // the partial line is taken back
  }
}

// Features: the first position counted as is, later ones as differences;
// quality and base features add their qualities to the quality block.
TEST(CramEncodeAux, FeatureAppends) {
  Encoder e;
  cram_record r;
  ASSERT_EQ(cram_feature_append_base(e.c, &e.s, &r, 4, 'C', 30), 0);
  ASSERT_EQ(cram_feature_append_quality(e.c, &e.s, &r, 9, 12), 0);
  ASSERT_EQ(e.s.features.size(), 2u);
  EXPECT_EQ(r.feature, 0);
  EXPECT_EQ(r.nfeature, 2);
  EXPECT_EQ(e.s.features[0].pos, 5);
  EXPECT_EQ(e.s.features[1].code, 'Q');
  cram_stats* fp = e.c->stats[DS_FP - CRAM_STATS_FIRST];
  EXPECT_EQ(fp->freqs[5], 2);  // the first at 5, then 10 - 5
  EXPECT_EQ(e.c->stats[DS_FC - CRAM_STATS_FIRST]->freqs[uint8_t('B')], 1);
  EXPECT_EQ(e.c->stats[DS_QS - CRAM_STATS_FIRST]->nsamp, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.s.qual_blk->data), e.s.qual_blk->byte), "\x1e\x0c");
}
