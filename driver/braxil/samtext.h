// SAM text of binary records: whole lines (stored integer type letters kept)
// and single optional fields (integers as type 'i').
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver/braxil/pipeline.h"

class IOHandle;

namespace braxil {

// The eleven mandatory fields and the optional fields of body, no line end.
// A field of unknown type, or one that would run past the record, ends the
// optional fields there.
void print_sam(IOHandle* out, const char* body, const Header& header);

// One optional field: v points at its type byte, len counts the bytes from
// there to the field's end. 0 when written, -1 for an unknown type.
int print_aux(IOHandle* out, const char* tag, const char* v, size_t len);

// ",%d" (or ",%u") per element, written in pieces of about 1 KiB; returns
// the bytes consumed.
size_t print_array_values(IOHandle* out, const int8_t* v, int32_t n);
size_t print_array_values(IOHandle* out, const uint8_t* v, int32_t n);
size_t print_array_values(IOHandle* out, const int16_t* v, int32_t n);
size_t print_array_values(IOHandle* out, const uint16_t* v, int32_t n);
size_t print_array_values(IOHandle* out, const int32_t* v, int32_t n);
size_t print_array_values(IOHandle* out, const uint32_t* v, int32_t n);

// Size of the aux field at p (tag first) within [p, end): bytes of the whole
// field, 0 when unknown or past end.
size_t aux_field_size(const char* p, const char* end);

// The field whose tag is name[0..1] (and type name[2] when given): pointer at
// its type byte and the bytes from there to its end; size 0 when absent, -1
// when a field of unknown type comes first.
struct AuxHit {
  long size;
  const char* value;
};
AuxHit find_aux(const char* body, const char* name);

}  // namespace braxil
