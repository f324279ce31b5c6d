#include "readdata/filter/readtags.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "readdata/bam.h"
#include "readdata/read.h"

bool reserveRecordRoom(BAMRead* read, int64_t bytes) {
  bam1_t& b = read->bam;
  const int64_t tail = b.core.l_qseq > 0 ? b.core.l_qseq : 0;
  const int64_t need = static_cast<int64_t>(b.data_len) + (bytes > 0 ? bytes : 0) + tail;
  if (need <= b.m_data) return false;
  if (need > INT32_MAX) throw std::bad_alloc();
  // A little slack so that a chain of small writes does not copy each time.
  int64_t cap = need + 64 <= INT32_MAX ? need + 64 : need;
  uint8_t* block = static_cast<uint8_t*>(malloc(static_cast<size_t>(cap)));
  if (!block) throw std::bad_alloc();
  if (b.data_len > 0) memcpy(block, b.data, static_cast<size_t>(b.data_len));
  free(b.data);
  b.data = block;
  b.m_data = static_cast<int32_t>(cap);
  read->biOff = 0;
  read->bdOff = 0;
  // The pointers move into the new block; the fields keep what the chain
  // has set on the read (the read cache numbers contigs by the merged
  // header, which the record does not carry).
  const Read fields = *read;
  read->fromBam(&b);
  read->tid = fields.tid;
  read->mtid = fields.mtid;
  read->flag = fields.flag;
  read->xflag = fields.xflag;
  read->pos = fields.pos;
  read->end = fields.end;
  read->mpos = fields.mpos;
  read->isize = fields.isize;
  read->mapq = fields.mapq;
  return true;
}

bool replaceRecordTag(BAMRead* read, const char tag[2], char type, int len, const uint8_t* value) {
  bam1_t& b = read->bam;
  // The field as written is 3 + len bytes; an old one of the tag is reused,
  // but the room is reserved for the whole field to keep this simple.
  bool moved = reserveRecordRoom(read, static_cast<int64_t>(len) + 3);
  bam1_aux_replace(&b, tag, type, len, value);
  read->biOff = 0;
  read->bdOff = 0;
  return moved;
}

bool replaceRecordText(BAMRead* read, const char tag[2], const char* text) {
  const size_t n = strlen(text) + 1;
  return replaceRecordTag(read, tag, 'Z', static_cast<int>(n), reinterpret_cast<const uint8_t*>(text));
}

BAMRead* rebuiltRead(Read* read, const std::function<bool(bam1_t*)>& edit) {
  std::unique_ptr<bam1_t, void (*)(bam1_t*)> record(bam1_init(), bam1_free);
  if (!record) throw std::bad_alloc();
  read->toBam(record.get());
  if (!edit(record.get())) return nullptr;
  return new BAMRead(record.get(), read->rg, 0);
}
