// EngineReadTransform: a read transform whose work is done by an engine
// object it owns. The engine E is built from the transform's name and
// provides apply, parseOptions, setup(reference) and clone(); each copy of
// the transform gets the engine's own clone. Self is the derived class.
#pragma once

#include <string>

#include "readdata/ReadFilter.h"

template <class E, class Self>
class EngineReadTransform : public ReadFilter {
 public:
  explicit EngineReadTransform(const std::string& n) : ReadFilter(n), engine(new E(n)) {}
  ~EngineReadTransform() override { delete engine; }
  EngineReadTransform(const EngineReadTransform&) = delete;
  EngineReadTransform& operator=(const EngineReadTransform&) = delete;

  Read* apply(Read* read) override { return engine->apply(read); }
  bool parseOptions(const char* options) override { return engine->parseOptions(options); }
  bool setup(const ReadFileHeader*, FAHandle* reference, thread_coop*) override { return engine->setup(reference); }
  // Room for the tags the engine writes into a read's own record.
  int extraBytes(const ReadGroup*, const bam1_t*) override { return 64; }
  ReadTransform* clone(FAHandle*) const override {
    Self* t = new Self(name);
    delete t->engine;
    t->engine = engine->clone();
    return t;
  }

  E* engine;
};
