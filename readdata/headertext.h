// The header of every BAM or CRAM file we write: BamHeaderSpec describes it
// (the merged input header plus overrides), makeBamHeader renders it.
//
// The @PG records of all inputs are merged into one chain: identical
// programs (same PN, CL, VN, DS and identical ancestry) collapse into one
// record, IDs stay unique (a clash takes the PN, or the ID, followed by
// "_1", "_2", ...), PP links are re-pointed at the merged IDs, and inputs
// whose PP values dangle or form a cycle are refused. addProgramLine then
// adds the writing program as the child of every chain end.
//
// Typical use:
//   BamHeaderSpec spec;
//   spec.header = &merged;
//   addProgramLine(spec, "pelmorix-Dedup", commandLine, "");
//   bam_header_t* h = makeBamHeader(spec);
#pragma once

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "readdata/ReadFileHeader.h"
#include "readdata/bam.h"
#include "readdata/headerline.h"
#include "readdata/locus.h"

// Description of an output header. Empty members fall back to the merged
// header's, except pgLines, which is the only source of @PG lines.
struct BamHeaderSpec {
  const ReadFileHeader* header = nullptr;   // must be set
  std::string hd;                           // empty: "@HD\tVN:1.5\tSO:coordinate"
  std::vector<Contig> contigs;              // empty: header->contigs
  std::vector<std::string> rgLines;         // empty: header->rgLines
  std::vector<std::string> pgLines;         // filled by addProgramLine
  std::vector<std::string> coLines;         // empty: header->coLines
  std::vector<std::string> otherLines;      // empty: header->otherLines
  std::set<std::string> pgIds;              // IDs of the chain in pgLines
  std::set<std::string> pgLeafIds;          // those IDs that are chain ends

  // buildProgramChain over header->pgRecords into pgLines, pgIds, pgLeafIds.
  void buildProgramChain();
};

// One @PG record of one input, as the chain builder sees it.
struct PgRecord {
  HeaderAttrs attrs;                 // without the leading "@PG" field
  const PgRecord* parent = nullptr;  // the record of the same input named by PP
  int children = 0;                  // records of the same input naming this one as PP
};

// Order of program records: PN, CL, VN, DS in turn (absent before present,
// then byte-wise), then the parents the same way (none before some). ID, PP
// and other attributes play no part; records that compare equal are the
// same program run.
struct PgRecordLess {
  bool operator()(const PgRecord& a, const PgRecord& b) const;
};

// True when following PP links from id does not end within steps steps.
bool pgChainExceeds(const std::map<std::string, HeaderAttrs>& records, const std::string& id, int steps);

// Merges records into one chain: appends its @PG lines to lines and enters
// their IDs in ids, the chain ends also in leafIds. Throws RuntimeError for
// an input whose @PG lines lack an ID, repeat an ID, name an unknown PP or
// form a PP cycle.
void buildProgramChain(const ReadFileHeader* header, const std::vector<PgSource>& records,
                       std::vector<std::string>* lines, std::set<std::string>* ids,
                       std::set<std::string>* leafIds);

// Adds the writing program's record as the child of every chain end
// (building the input chain first when spec.pgLines is empty). PN is name,
// or id when name is empty; CL is commandLine when not empty. The second
// and later records get id + "_1", "_2", ... When the inputs carry no @PG
// record there is no chain end and nothing is added.
void addProgramLine(BamHeaderSpec& spec, const std::string& id, const std::string& commandLine,
                    const std::string& name);

// A new header from the description, owned by the caller (bam_header_free,
// then free). Lines: @HD, one @SQ per contig (with the inputs' extra @SQ
// attributes), @RG, @PG, @CO, other lines, each ended by '\n'.
bam_header_t* makeBamHeader(const BamHeaderSpec& spec);

// Each string followed by a newline, flushing after each.
void writeLines(std::ostream& out, const std::vector<std::string>& lines);
