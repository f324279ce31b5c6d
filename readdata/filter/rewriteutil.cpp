/*
 * Serves transforms that compare reads with a reference and rewrite them. The window cache answers
 * from the bases it holds where it can, so requests close to each other avoid another read of the
 * reference. rebuildRecord takes name, bases and qualities from the read's record, but position,
 * flag and mate fields from the read itself, and fills a record that the caller supplies.
 */
#include "readdata/filter/rewriteutil.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/ReadFilter.h"
#include "readdata/fahandle.h"
#include "readdata/read.h"

const char* RefWindowCache::fetch(FAHandle* reference, const char* name, Locus start, Locus end, bool readAhead) {
  if (start >= end || !reference || !name) return nullptr;
  // Pointers are compared, not text, so the same name under another pointer only costs a new
  // lookup and refill.
  if (name != contig) {
    contig = name;
    const FaiEntry* e = reference->getIndex().find(name);
    known = e != nullptr;
    length = e ? e->length : 0;
    winStart = winEnd = 0;
  }
  if (!known || end > length) return nullptr;
  if (winStart < winEnd && winStart <= start && end <= winEnd) return bases.data() + (start - winStart);
  Locus f = end;
  // A read-ahead request for [10000, 10150) loads [10000, 14096) on a long enough contig. The
  // length test ensures that f never falls below end.
  if (readAhead && end - start <= 4095) f = start + 4096 < length ? start + 4096 : length;
  if (bases.size() < f - start) bases.resize(f - start);
  // The window is marked empty before its bases are overwritten, so a failed or short read cannot
  // leave old bounds over new bytes.
  winStart = winEnd = 0;
  int got = reference->getSequence(name, start, f, bases.data());
  if (got < 0 || static_cast<Locus>(got) != f - start) return nullptr;
  winStart = start;
  winEnd = f;
  return bases.data();
}

bool parseIntOption(const std::string& filter, const std::string& key, const std::string& value, int32_t min,
                    int32_t max, int32_t* out) {
  const char* text = value.c_str();
  char* stop = nullptr;
  int saved = errno;
  errno = 0;
  long v = strtol(text, &stop, 0);
  bool overflow = errno == ERANGE;
  errno = saved;
  // No number was read, and *out keeps its old value.
  if (stop == text) {
    fprintf(stderr, "%s: Invalid %s value %s\n", filter.c_str(), key.c_str(), text);
    return false;
  }
  // On overflow strtol returns the largest or smallest long, so the sign of v picks the bound.
  if (overflow || v < min || v > max) {
    *out = (overflow ? v < 0 : v < min) ? min : max;
    fprintf(stderr, "%s: %s val %s is %s\n", filter.c_str(), key.c_str(), text,
            rangeText(static_cast<unsigned>(min), static_cast<unsigned>(max)).c_str());
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

bool unknownOption(const std::string& filter, const std::string& key) {
  fprintf(stderr, "%s: Unknown option %s\n", filter.c_str(), key.c_str());
  return false;
}

bool requireReference(const std::string& filter, FAHandle* reference, FAHandle** slot) {
  *slot = reference;
  if (reference) return true;
  fprintf(stderr, "%s: requires reference\n", filter.c_str());
  return false;
}

bool rebuildRecord(const BAMRead& read, const uint32_t* cigar, int ncigar, int qs, int qe, const uint8_t* aux,
                   int l_aux, bam1_t* scratch) {
  const bam1_t& b = read.bam;
  const char* bases = reinterpret_cast<const char*>(read.getBases());
  const uint8_t* quals = bam1_qual(&b);
  // The record's end under the new CIGAR, for the bin and the read's end.
  int32_t span = cigar_ref_length(reinterpret_cast<const bam_cigar_t*>(cigar), ncigar);
  int32_t pos = static_cast<int32_t>(read.pos);
  int32_t end = pos + (span > 0 ? span : 1);
  // The aux block may sit in scratch's own buffer only if it is not reused.
  if (bam1_setup(scratch, bam1_qname(&b), b.core.l_qname - 1, read.flag, read.tid, pos, end, read.mapq, ncigar,
                 cigar, read.mtid, static_cast<int32_t>(read.mpos), read.isize, qe - qs, bases + qs, quals + qs, l_aux,
                 aux) < 0)
    return false;
  scratch->cached_end = pos + span;
  return true;
}

int spareRoom(const BAMRead& read) {
  // With 1000 bytes allocated, 700 used and 150 bases, 150 bytes are spare.
  int room = read.bam.m_data - read.bam.data_len - read.bam.core.l_qseq;
  return room > 0 ? room : 0;
}

char complementBase(char base) {
  static const struct Table {
    char t[256];
    Table() {
      const char* letters = "=ACMGRSVTWYHKDBN";
      const char* complements = "=TGKCYWBASRDMHVN";
      // Every byte starts as N, and lower-case letters get upper-case results, so 'a' gives 'T'
      // and '*' gives 'N'.
      for (int i = 0; i < 256; ++i) t[i] = 'N';
      for (int i = 0; i < 16; ++i) {
        t[static_cast<unsigned char>(letters[i])] = complements[i];
        t[static_cast<unsigned char>(letters[i] | 0x20)] = letters[i] == '=' ? '=' : complements[i];
      }
    }
  } table;
  return table.t[static_cast<unsigned char>(base)];
}
