// Per-shard VCF parts.
#include "algo/vmodel/VcfPart.h"

#include <unistd.h>

#include <memory>

VcfPart::~VcfPart() {
  if (!path.empty()) unlink(path.c_str());
}

void VcfPart::begin(const Algo::Engine& engine, VCFWriter& writer, const std::string& outputPath) {
  path = engine.tempfile(outputPath, 0);
  writer.open(path.c_str());
  writer.beginContig(engine.ctx->shard.contig);
}

VcfPart::Result* VcfPart::end(VCFWriter& writer) {
  auto* r = new Result;
  r->path = path;
  writer.endContig(r);
  writer.close();
  path.clear();
  return r;
}

void VcfPart::merge(VCFWriter& output, Algo::Result* result) {
  std::unique_ptr<Algo::Result> owned(result);
  auto* r = dynamic_cast<Result*>(result);
  if (!r) return;
  output.mergeFile(r, r->path.c_str());
  unlink(r->path.c_str());
}
