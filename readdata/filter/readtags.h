// Tag writes into the record a BAMRead owns.
//
// A BAMRead's block holds the record, then spare room, then the last len
// bytes into which getBases decodes the bases. A write must never reach
// those last bytes: a field that fits before them is written in place (the
// read's pointers stay valid; only its cached BI/BD offsets are dropped);
// otherwise the block is replaced by a larger one and the read re-derives
// its views of the record (Read::fromBam: name, CIGAR, qualities, the
// decoded bases dropped) while its other fields keep their values, so a
// decoded-bases pointer taken before the write is stale afterwards.
#pragma once

#include <cstdint>
#include <functional>

class BAMRead;
class Read;
struct bam1_t;

// Makes room for `bytes` more bytes of record data. True when the block
// moved (the read's fields were re-derived).
bool reserveRecordRoom(BAMRead* read, int64_t bytes);

// bam1_aux_replace on the read's record, through reserveRecordRoom. For
// type 'Z' len counts the terminating zero. True when the block moved.
bool replaceRecordTag(BAMRead* read, const char tag[2], char type, int len, const uint8_t* value);
// The same for a text value.
bool replaceRecordText(BAMRead* read, const char tag[2], const char* text);

// For a read that owns no record: writes it into a fresh record
// (Read::toBam, no tags), lets edit change that record, and builds from it
// a BAMRead with the read's read group and no spare room. Null, and no
// read, when edit returns false.
BAMRead* rebuiltRead(Read* read, const std::function<bool(bam1_t*)>& edit);
