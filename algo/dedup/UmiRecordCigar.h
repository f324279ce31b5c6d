// The CIGAR step of the consensus post-processing.
#pragma once

struct bam1_t;

// Rewrites the CIGAR of b in place (data moved up, cached end and bin
// recomputed) when its simplification has fewer operations; true then.
bool simplifyRecordCigar(bam1_t* b);
