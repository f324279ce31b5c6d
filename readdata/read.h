// Read: the form in which every algorithm sees one aligned read, with
// BAMRead (a read that owns the BAM record it was made from), the CIGAR walks
// that map reference loci to read offsets and back, the alignment walk over a
// reference window, clip lengths, read ordering, mate-pair extraction from
// read lists, and ReadClip (the piece of a read that lies over a region).
//
// The fields of Read are plain and public; callers read them inline. What a
// subclass may produce differently (bases, qualities, BI/BD strings, the
// conversions to and from a BAM record) goes through the virtual operations.
//
// The CIGAR of a record sits right after the unpadded read name, so it is in
// general not 4-byte aligned: `cigar` is read through bam_cigar_t.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "readdata/bam.h"
#include "readdata/locus.h"

struct ReadGroup;
struct ReadClip;
class BAMRead;

class Read {
 public:
  // Event types of the alignment walk; bits, so one walk can ask for several.
  static constexpr int32_t SNP = 1;      // M, =, X
  static constexpr int32_t INS = 2;      // I
  static constexpr int32_t DEL = 4;      // D
  static constexpr int32_t SCL = 16;     // S
  static constexpr int32_t OTHER = static_cast<int32_t>(0x80000000u);  // N, P, B, unknown codes
  // Walk type of a CIGAR op code; H has none (0).
  static int32_t opType(uint32_t op) {
    switch (op) {
      case BAM_CMATCH:
      case BAM_CEQUAL:
      case BAM_CDIFF:
        return SNP;
      case BAM_CINS:
        return INS;
      case BAM_CDEL:
        return DEL;
      case BAM_CSOFT_CLIP:
        return SCL;
      case BAM_CHARD_CLIP:
        return 0;
      default:
        return OTHER;
    }
  }

  // State and result of one alignment walk (beginAlignment / nextAlignment).
  struct Alignment {
    Locus sloc;      // reference start of the event (cut at the window start)
    Locus eloc;      // reference end of the event; the walk's reference cursor between calls
    Locus wsloc;     // window start: max(start, pos)
    Locus weloc;     // window end: min(end, read end)
    int32_t soff;    // read offset of the event's first base
    int32_t eoff;    // read offset after the event; the walk's read cursor between calls
    int32_t op;      // the event's letter from "MIDNSHP=XB"
    int32_t index;   // next CIGAR word
    int32_t mask;    // types to report
    int32_t type;    // type of the event
    int32_t ptype;   // type of the word before (the event's own type when cut at the start)
    int32_t ntype;   // type of the word after, 0 for none (own type when cut at the end)
    int32_t lcut;    // reference bases cut at the window start
    int32_t rcut;    // reference bases cut at the window end
  };

  // Resumable position of a CIGAR mapping: next word, reference locus and
  // read offset at the start of that word. Targets given in increasing order
  // continue from where the previous call stopped.
  struct WalkState {
    int32_t index;
    int32_t ref;
    int32_t qoff;
  };

  Read() = default;
  virtual ~Read() = default;
  Read(const Read&) = default;
  Read& operator=(const Read&) = default;

  // Bases as letters ("=ACMGRSVTWYHKDBN"), never reverse-complemented.
  virtual const uint8_t* getBases() const { return bases; }
  // Raw Phred qualities (not offset by 33).
  virtual const uint8_t* getQuals() const { return quals; }
  // The BI / BD strings, null when the read has none.
  virtual const char* getBI() const { return nullptr; }
  virtual const char* getBD() const { return nullptr; }
  // The read as a BAMRead (the same answer as a dynamic_cast, for one
  // virtual call), null when it is none.
  virtual const BAMRead* asBAMRead() const { return nullptr; }
  // Writes the read as a fresh record without aux fields; the record's
  // cached_end becomes `end`. Throws RuntimeError for a name longer than 254
  // characters or more CIGAR words than a record can hold.
  virtual void toBam(bam1_t* out);
  // Points the fields into the record (which must outlive the read) and
  // returns the extended flags; `input` and `rg` are kept.
  virtual uint8_t fromBam(bam1_t* record);

  int getLength() const { return len; }
  Locus getAlignmentStart() const { return pos; }
  Locus getAlignmentEnd() const { return end; }
  // Names of contig tid / mtid in the read group's header, null when unknown.
  const char* getContigName() const;
  const char* getMateContigName() const;
  std::string getCigarString() const;
  std::string getFlagString() const;
  uint32_t flagWord() const { return static_cast<uint32_t>(xflag) << 16 | flag; }

  // ---- CIGAR mappings ----
  // Read offset at reference locus target; with stopBeforeInsertion an
  // insertion sitting at target is not included. Beyond the CIGAR the
  // mapping continues linearly.
  static int locusToOffset(const bam_cigar_t* cigar, int count, WalkState& w, Locus target,
                           bool stopBeforeInsertion);
  // Reference locus at read offset target; with stopBeforeDeletion an offset
  // right before a deletion maps to the locus before it.
  static Locus offsetToLocus(const bam_cigar_t* cigar, int count, WalkState& w, int target,
                             bool stopBeforeDeletion);
  WalkState walkStart() const { return WalkState{0, static_cast<int32_t>(pos), 0}; }
  int locusToOffset(WalkState& w, Locus target, bool stop) const {
    return locusToOffset(cigar, ncigar, w, target, stop);
  }
  Locus offsetToLocus(WalkState& w, int target, bool stop) const {
    return offsetToLocus(cigar, ncigar, w, target, stop);
  }
  // Read offsets covering [start, end); false when the read does not overlap
  // it. Throws RuntimeError when the CIGAR covers more bases than the read.
  bool getAlignment(Locus start, Locus end, int& soff, int& eoff) const;

  // ---- alignment walk ----
  //   r.beginAlignment(a, s, e, Read::SNP | Read::INS);
  //   while (r.nextAlignment(a)) use(a.type, a.sloc, a.eloc, a.soff, a.eoff);
  void beginAlignment(Alignment& a, Locus start, Locus end, int mask) const;
  bool nextAlignment(Alignment& a) const;

  // ---- clips ----
  Locus getUnclippedStart() const;
  Locus getUnclippedEnd() const;
  void getSoftClipLengths(int& lead, int& trail) const;
  void getHardClipLengths(int& lead, int& trail) const;
  // Bases of quality >= minQual among the leading / trailing soft clips.
  void countClippedHighQual(int& lead, int& trail, uint8_t minQual) const;

  // Tie-break order: strand (forward first), name, flag, mapq, mtid, mpos,
  // isize. <0, 0, >0.
  int compare(const Read& other) const;

  // ---- clip builders (false when the read yields no clip) ----
  bool getClip(Locus start, Locus end, ReadClip* out) const;
  // flags: 1 keep to the aligned part; 2 aligned part for pairs and adaptor
  // cut of inward pairs; 4 do not shift a read whose good bases all lie in
  // the leading soft clip.
  bool getTrimmedClip(Locus start, Locus end, uint8_t minQual, ReadClip* out, int flags) const;
  // Sets only read, soff, eoff, sloc, eloc and mate (null).
  bool getClipAround(Locus from, Locus to, Locus locus, int eventLen, uint8_t minQual, ReadClip* out) const;

  // ---- clip contents; buf holds eoff - soff + lpad + rpad bytes ----
  static const char* clipGetBases(char* buf, const ReadClip& c);
  static const uint8_t* clipGetQuals(uint8_t* buf, const ReadClip& c);
  // Quality at read offset p with the mate cap; the clip must have no pads.
  static uint8_t clipGetQual(const ReadClip& c, int p);
  static const char* clipGetBI(char* buf, const ReadClip& c);
  static const char* clipGetBD(char* buf, const ReadClip& c);

  int32_t input = 0;                  // input file index (0 outside the read cache)
  const char* name = nullptr;         // NUL-terminated query name
  mutable const uint8_t* bases = nullptr;  // len letters; BAMRead decodes on first getBases
  const uint8_t* quals = nullptr;     // len raw qualities
  int32_t len = 0;                    // number of bases
  uint8_t mapq = 0;
  uint8_t xflag = 0;                  // extended flags (bam1_ext_flags and the header rule)
  uint16_t flag = 0;                  // SAM flag
  int32_t tid = -1;
  Locus pos = 0;                      // 0-based alignment start
  Locus end = 0;                      // exclusive alignment end
  int32_t mtid = -1;
  uint32_t mpos = 0xFFFFFFFFu;        // -1 when none
  int32_t isize = 0;
  const bam_cigar_t* cigar = nullptr; // BAM-encoded CIGAR words
  int32_t ncigar = 0;
  const ReadGroup* rg = nullptr;      // null when unknown

 protected:
  // Steps shared by fromBam and the BAMRead constructor: the fields from the
  // record whose block is `block`, and the extended flags.
  void fillFromRecord(const bam1_t* record, const uint8_t* block);
  static const char* clipGetTag(char* buf, const ReadClip& c, const char* text);
};

// A read that owns a copy of its BAM record. The data block holds the
// record's data_len bytes, then `extra` spare bytes that read filters may use
// to grow the record in place, then len bytes into which getBases decodes.
class BAMRead : public Read {
 public:
  BAMRead(const bam1_t* record, const ReadGroup* group, int extra);
  ~BAMRead() override;
  BAMRead(const BAMRead&) = delete;
  BAMRead& operator=(const BAMRead&) = delete;

  const uint8_t* getBases() const override;
  // Throw RuntimeError when the value's length differs from len.
  const char* getBI() const override;
  const char* getBD() const override;
  const BAMRead* asBAMRead() const final { return this; }
  // Copies the owned record with the read's tid, mtid and flag, the bin of
  // [pos, end) and cached_end = end, without its first "PG" field.
  void toBam(bam1_t* out) override;

  bam1_t bam;                 // owned copy; bam.data is malloc'd, m_data bytes
  mutable int32_t biOff = 0;  // 0 not looked up, -1 absent, else offset of the value
  mutable int32_t bdOff = 0;

 protected:
  // Makes this read a copy of record, as construction does; the data block
  // is kept when it already holds data_len + l_qseq + extra bytes (readers
  // that recycle reads call this).
  void assign(const bam1_t* record, const ReadGroup* group, int extra);

 private:
  const char* tagValue(int32_t& off, const char tag[2]) const;
};

// The piece of one read over a reference region.
struct ReadClip {
  // Bits of marks: a read of a long-read group; a read whose other part
  // aligns elsewhere.
  static constexpr uint16_t kLongRead = 1;
  static constexpr uint16_t kChimeric = 2;

  const Read* read = nullptr;
  int32_t soff = 0;          // first read offset
  int32_t eoff = 0;          // read offset after the clip
  Locus sloc = 0;            // reference start
  Locus eloc = 0;            // reference end (exclusive)
  ReadClip* mate = nullptr;  // clip of the overlapping mate
  int32_t moff = 0;          // offset of the mate overlap from soff (with mate)
  int32_t mlen = 0;          // bases of the mate overlap (with mate)
  Locus s0 = 0;              // read alignment start when built
  Locus e0 = 0;              // read alignment end when built
  uint16_t marks = 0;        // class bits set by the callers (kLongRead, kChimeric)
  uint8_t mqual = 20;        // cap of overlap bases agreeing with the mate
  uint8_t xqual = 0;         // cap of overlap bases disagreeing with the mate
  uint8_t iqual = 255;       // cap of BI/BD in the overlap (Phred; above 221 no cap)
  uint8_t lpad = 0;
  uint8_t rpad = 0;

  void getPaddedOffsets(int& s, int& e) const {
    s = soff - lpad;
    e = eoff + rpad;
  }
  // Whether the clip's whole read, laid on the reference from its clip
  // (start sloc - soff, end eloc + len - eoff), reaches the site [p, p + u)
  // with `slack` loci to spare on either side.
  bool readReaches(int64_t p, int64_t u, int64_t slack) const {
    const int64_t readStart = int64_t(sloc) - soff;
    const int64_t readEnd = int64_t(eloc) + read->len - eoff;
    return !(readStart >= p + u + slack || p >= readEnd + slack);
  }
  // Links two clips of one fragment that overlap in their loci.
  bool linkMate(ReadClip* other, uint8_t mqual, uint8_t xqual, uint8_t iqual);
  // Links two clips by the overlap of their reads' alignments.
  bool linkOverlap(ReadClip* other, uint8_t mqual, uint8_t xqual, uint8_t iqual);
};

// Stable-sort order of reads by name.
struct ReadNameLess {
  bool operator()(const Read* a, const Read* b) const;
};

// Hash and equality of NUL-terminated read names for the mate maps:
// h = h * 131 + byte, 64-bit, and strcmp equality.
struct ReadNameHash {
  size_t operator()(const char* s) const {
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) h = h * 131 + *p;
    return static_cast<size_t>(h);
  }
};
struct ReadNameEqual {
  bool operator()(const char* a, const char* b) const;
};

std::string cigarToString(int count, const bam_cigar_t* cigar);

// Move mate pairs from `from` to the end of `to` (first-seen read first).
void extractOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to);
void extractPairs(std::list<Read*>& from, std::list<Read*>& to);
void collectPairs(std::list<Read*>& from, std::list<Read*>& to, uint32_t mask);

bool compareReadClip(const ReadClip& a, const ReadClip& b);
void extendReadClips(Locus start, Locus end, std::vector<ReadClip>& clips, int minFlank, int maxPad);
void linkOverlappingMates(std::vector<ReadClip>& clips, uint8_t mqual, uint8_t xqual, uint8_t iqual);
// The links point into mateClips: keep it alive (and unmoved) with clips.
void pairOverlappingMates(std::vector<ReadClip>& clips, const std::list<Read*>& reads,
                          std::vector<ReadClip>& mateClips, uint8_t mqual, int xqual, int iqual);
void getWindowReadClips(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out);
void getReadClips(Locus start, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                  std::vector<ReadClip>& out, int flags);
void getPairedReadClips(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& out,
                        std::vector<int>& mateIndex);
