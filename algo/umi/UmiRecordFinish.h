// Finishing of consensus records (raw BAM records edited in place): the
// mate fields and mate tags of a consensus pair, and soft clips moved to
// where the clipped bases start to disagree with the reference. Both keep
// the records valid: CIGAR query length equal to the sequence length, bin
// and cached end of the new alignment, data length following the CIGAR.
#pragma once

#include "readdata/bam.h"

// Makes the first-of-pair and second-of-pair records of one pair group
// (the last primary record of each) agree: an unmapped one is placed at its
// mapped mate, mate contig, position, unmapped and reverse bits, template
// lengths, and the mate tags MC, MQ, Q2 and R2 where the record has them.
void fixmate_consensus_pair(bam1_t** recs, int n);

// Moves the soft-clip boundaries of rec to where the clipped bases start to
// disagree with the reference bases ref of [refStart, refEnd) (the record's
// contig). A clip that ends up shorter than minClip (minClip >= 2) joins
// the alignment, or an adjacent insertion. Also rewrites a CIGAR that
// simplifies. Returns true when the record changed. With the start-up
// switch debug_polish_sc, every changed record is shown on standard error.
bool polish_softclips(bam1_t* rec, const char* ref, int refStart, int refEnd, int minClip);
