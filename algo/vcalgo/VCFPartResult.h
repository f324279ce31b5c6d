// The shard result of an algorithm whose engines each write a part of the
// output VCF to a file of their own: the writer's result for the part and
// the part file's path.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include "algo/algo/Algo.h"
#include "readdata/vcf/vcfwriter.h"

class VCFPartResult : public Algo::Result, public VCFWriter::Result {
 public:
  std::string path;

  // Ends the engine's part (its writer closed) as a result; the part path
  // is handed over.
  static VCFPartResult* finish(VCFWriter& part, std::string& partPath) {
    auto* r = new VCFPartResult;
    r->path = partPath;
    part.endContig(r);
    part.close();
    partPath.clear();
    return r;
  }

  // Appends a result's part to the output and removes the part file; the
  // result is deleted (null or one of another kind: only that).
  static void mergeInto(VCFWriter& out, Algo::Result* result) {
    if (!result) return;
    std::unique_ptr<Algo::Result> owned(result);
    auto* r = dynamic_cast<VCFPartResult*>(result);
    if (!r) return;
    out.mergeFile(r, r->path.c_str());
    unlink(r->path.c_str());
  }
};
