// The CIGAR step of the consensus post-processing, apart from the context
// (the read layer's CIGAR type and the assembler's share a name).
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "algo/dedup/UmiRecordCigar.h"

#include "readdata/bam.h"
#include "readdata/simplifycigar.h"

namespace {

// The CIGAR of b replaced by a shorter one (n operations, n < n_cigar).
void shrinkCigar(bam1_t* b, const std::vector<uint32_t>& cigar) {
  const int old = b->core.n_cigar;
  const int n = static_cast<int>(cigar.size());
  uint8_t* at = reinterpret_cast<uint8_t*>(bam1_cigar(b));
  // With n < old the new words stay inside the old CIGAR, so they can be written before the tail
  // is moved; replaceRecordCigar, which may grow, has to do it the other way round.
  memcpy(at, cigar.data(), static_cast<size_t>(n) * 4);
  uint8_t* tail = at + static_cast<size_t>(old) * 4;
  const size_t rest = static_cast<size_t>(b->data + b->data_len - tail);
  memmove(at + static_cast<size_t>(n) * 4, tail, rest);
  b->data_len -= (old - n) * 4;
  b->core.n_cigar = static_cast<uint16_t>(n);
  // The type bit of value 2 marks operations that consume reference: 10M2I5D10M gives 25.
  int64_t refLen = 0;
  for (uint32_t w : cigar)
    if (bam_cigar_type(bam_cigar_op(w)) & 2) refLen += bam_cigar_oplen(w);
  // A CIGAR without such operations still gets an end of pos + 1, so the record spans at least one
  // base.
  const int64_t end = std::max<int64_t>(b->core.pos + refLen, b->core.pos + 1);
  b->cached_end = static_cast<int32_t>(end);
  b->core.bin = bam1_compute_bin(b->core.tid, b->core.pos, static_cast<int32_t>(end));
}

}  // namespace

bool simplifyRecordCigar(bam1_t* b) {
  const int n = b->core.n_cigar;
  std::vector<uint32_t> words(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) words[static_cast<size_t>(i)] = bam1_cigar_get(b, i);
  Cigar s = simplifyCigar(n, words.data());
  // A result with as many operations as before is not written, even if they differ.
  if (static_cast<int>(s.size()) >= n) return false;
  shrinkCigar(b, s);
  return true;
}

std::vector<uint32_t> simplifiedCigar(const std::vector<uint32_t>& cigar) {
  return simplifyCigar(static_cast<int>(cigar.size()), cigar.data());
}

void replaceRecordCigar(bam1_t* b, int32_t pos, const std::vector<uint32_t>& cigar) {
  const int old = b->core.n_cigar;
  const int n = static_cast<int>(cigar.size());
  const int32_t grow = (n - old) * 4;
  const size_t head = b->core.l_qname;
  const size_t rest = static_cast<size_t>(b->data_len) - head - static_cast<size_t>(old) * 4;
  // The address of the CIGAR is taken after this call, since growing can move the block.
  if (grow > 0 && bam1_reserve(b, b->data_len + grow) < 0) throw std::bad_alloc();
  uint8_t* at = b->data + head;
  // The tail moves first: going from 1 to 3 operations it shifts from byte 4 to byte 12 after the
  // name, and writing the words first would overwrite it.
  memmove(at + static_cast<size_t>(n) * 4, at + static_cast<size_t>(old) * 4, rest);
  if (n) memcpy(at, cigar.data(), static_cast<size_t>(n) * 4);
  b->data_len += grow;
  b->core.n_cigar = static_cast<uint16_t>(n);
  b->core.pos = pos;
  int64_t refLen = 0;
  for (uint32_t w : cigar)
    if (bam_cigar_type(bam_cigar_op(w)) & 2) refLen += bam_cigar_oplen(w);
  const int64_t end = std::max<int64_t>(static_cast<int64_t>(pos) + refLen, static_cast<int64_t>(pos) + 1);
  b->cached_end = static_cast<int32_t>(end);
  b->core.bin = bam1_compute_bin(b->core.tid, pos, static_cast<int32_t>(end));
}
