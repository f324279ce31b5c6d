// The region-calculation branch of the first-generation tumor/normal caller
// (VAzuvuvivoza), shared with the detector that reuses it: what differs from
// the shared region core (RegionCaller) is a setting or one of these pieces.
//
//   regionClips        the clips of a region and their mate index
//   clipUsable         the read prefilter of the pair-HMM
//   callSettings       RegionCaller::CallParams of this branch
//   readThreading      the read-threading assembler settings of this branch
//   dumpReads, printReadClip, clipLine   the debug listings
// The area information of a region is in AreaInfo.h.
#pragma once

#include <cstdint>
#include <cstdio>
#include <list>
#include <vector>

#include "algo/vcall/videdirozu/AssemblyStep.h"
#include "algo/vcall/videdirozu/RegionCaller.h"

namespace vazu {

// The clips of reads over [start, end) with the mate index (per clip the
// index of the other clip of its read name, or -1; linked both ways). With
// byMinBq: clipped by base quality (soft-clip flags 2), sorted, mates linked
// by name; otherwise paired clips. clipFlags: the clip builder's flags of
// the first branch.
void regionClips(Locus start, Locus end, int minBaseQual, bool byMinBq, const std::list<Read*>& reads,
                 std::vector<ReadClip>& clips, std::vector<int>& mateIndex, int clipFlags = 2);

// The assembly clips of a region piece: those of reads below minMapQual
// are dropped (the clips keep their order).
void dropLowMappingQuality(std::vector<ReadClip>& clips, int32_t minMapQual);

// The read prefilter: at least 30 bases in the window; a read not of the
// normal sample also needs mapping quality at least minMapQual and bit 0 of
// the extended flag byte clear (0x10000 of the flag word).
bool clipUsable(const ReadClip& c, int32_t normalIndex, int32_t minMapQual);

// The clip status words of a scored region (clips x H likelihoods, row r
// of clip r): CLIP_PASS_BASE_FILTER for a clip whose row is a number, and
// CLIP_PASS_MODEL_FILTER too when some haplotype explains it within the
// allowance, a value at or above -4 x min(ceil(0.02 x (eoff - soff)),
// maxErrorPerRead).
void clipStatus(const std::vector<ReadClip>& clips, const std::vector<double>& M, size_t H, double maxErrorPerRead,
                std::vector<uint32_t>& status);

// The shared core's call settings with this branch's realignment rule
// (margin 0.0001 from minus infinity).
void callSettings(RegionCaller::CallParams& cp);

// The read-threading assembler of this branch: no adaptive pruning (the
// fixed pruning 0.001, 1.0, 4.0 and 100 whatever the prune factor), no
// minimum dangling-branch length, the cycle test before pruning.
void readThreading(AssemblyStep::Settings& s);

// Debug listings; a read's mark is 'N' for the normal sample's, else 'T'.
// One line per read, numbered from 0: number, mark, name, 1-based start,
// mapping quality, bases, qualities (+33) and the CIGAR text.
void dumpReads(FILE* out, const std::list<Read*>& reads, int32_t normalIndex);
// One clip: number, mark, name, sloc + 1, mapping quality, the flag word
// (the extended flag byte in bits 16-23 above the SAM flag), the clip's
// bases and, with quals, a tab and the read's qualities (+33).
void printReadClip(FILE* out, int number, const ReadClip& c, int32_t normalIndex, bool quals);
// "<prefix>R<index> name\tsloc + 1\tbases\tCIGAR\tmark\n".
void clipLine(FILE* out, const char* prefix, int index, const ReadClip& c, int32_t normalIndex);

}  // namespace vazu
