// The shard result of an algorithm whose engines each write a piece of the
// output VCF to a file of their own: the writer's result for the piece and
// the piece file's path.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "readdata/vcf/vcfwriter.h"

class VCFPieceResult : public Algo::Result, public VCFWriter::Result {
 public:
  std::string path;

  // Ends the engine's piece (its writer closed) as a result; the piece path
  // is handed over.
  static VCFPieceResult* finish(VCFWriter& piece, std::string& piecePath) {
    auto* r = new VCFPieceResult;
    r->path = piecePath;
    piece.endContig(r);
    piece.close();
    piecePath.clear();
    return r;
  }

  // Appends a result's piece to the output and removes the piece file; the
  // result is deleted (null or one of another kind: only that).
  static void mergeInto(VCFWriter& out, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<VCFPieceResult*>(result);
    if (!r) return;
    out.mergeFile(r, r->path.c_str());
    unlink(r->path.c_str());
  }
};
