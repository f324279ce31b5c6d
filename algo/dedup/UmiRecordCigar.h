// The CIGAR step of the consensus post-processing.
#pragma once

#include <cstdint>
#include <vector>

struct bam1_t;

// Rewrites the CIGAR of b in place (data moved up, cached end and bin
// recomputed) when its simplification has fewer operations; true then.
bool simplifyRecordCigar(bam1_t* b);
// The simplification of a CIGAR of BAM-encoded operations.
std::vector<uint32_t> simplifiedCigar(const std::vector<uint32_t>& cigar);
// Gives b the CIGAR at pos (the data block grown when it must be; the
// cached end and the bin follow).
void replaceRecordCigar(bam1_t* b, int32_t pos, const std::vector<uint32_t>& cigar);
