// One hand-made site through the test caller without driver: the caller is
// made from its own options, its engine hands the site to the record
// assembly with the pileup, the read clips, both or neither (the record
// path, from values preset in the engine's record), and the line it writes
// is read back from the finished output.
#pragma once

#include <cmath>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/ReadFileHeader.h"
#include "support/test_read.h"
#include "support/test_util.h"
#include "support/vcalgo_test_caller.h"

namespace vcalgotest {

// Which reads of the site the caller passes on.
enum class Reads { kPileup, kClips, kBoth, kNone };

class CallerSite {
 public:
  // options: the caller's options before the output (for example
  // "--annotation none,FS --emit_mode gvcf"); the site is at 0-based pos of
  // chr1 with REF ref; an alternate "" is a dropped allele. Every sample is
  // called heterozygous for the first alternate until gls says otherwise.
  CallerSite(const std::string& options, std::vector<std::string> altTexts, size_t nSamples,
             const std::string& refText = "A", Locus pos = 100)
      : refText_(refText), altText_(std::move(altTexts)), pos_(pos) {
    ref_ = Allele(refText_.data(), static_cast<int32_t>(refText_.size()));
    for (const std::string& s : altText_) alts.emplace_back(s.data(), static_cast<int32_t>(s.size()));
    ctx_.tempDir = dir_.path();
    out_ = dir_.file("out.vcf");
    std::vector<std::string> words = {"TestCaller"};
    std::istringstream is(options);
    for (std::string w; is >> w;) words.push_back(w);
    words.push_back(out_);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    algo = std::make_unique<TestCaller>(ctx_, static_cast<int>(words.size()), argv.data());
    groups_.resize(nSamples);
    for (size_t i = 0; i < nSamples; ++i) {
      algo->samples.push_back("S" + std::to_string(i));
      algo->columnToSample.push_back(static_cast<int>(i));
      algo->sampleToColumn.push_back(static_cast<int>(i));
      groups_[i].sampleIndex = static_cast<int>(i);
    }
    std::vector<Contig> cs = {contig_};
    algo->header.setContigs(cs, nullptr);
    algo->init();
    ctx_.shard.contig = contig_.name;
    ctx_.shard.start = 0;
    ctx_.shard.end = contig_.length;
    ctx_.contig = &contig_;
    engine = std::make_unique<TestCaller::CallerEngine>(ctx_, algo.get());
    engine->init();
    const size_t n = alts.size() + 1;
    gls.resize(nSamples);
    for (auto& g : gls) {
      g.gl.assign(n * (n + 1) / 2, -10.0);
      g.gl[1] = 0;
    }
    window(0, std::string(contig_.length, 'A'));
  }
  CallerSite(const CallerSite&) = delete;

  // A read of sample over the site showing allele's first base (allele -1:
  // a 'G' and a row marked as not covering the site), in the pileup and as
  // a clip over the whole read with a likelihood row favouring allele.
  Read& add(size_t sample, int allele, uint16_t flag = 0, uint8_t mapq = 60, uint8_t qual = 30,
            const std::string& cig = "100M", Locus start = 50) {
    reads_.push_back(std::make_unique<testutil::TestRead>(start, cig, 100, mapq, flag, qual, &groups_[sample]));
    Read& r = reads_.back()->read;
    const char base = allele == 0 ? refText_[0] : allele > 0 ? altText_[static_cast<size_t>(allele - 1)][0] : 'G';
    const Locus at = pos_ - start;
    if (at < reads_.back()->bases.size()) reads_.back()->bases[at] = base;
    pile_.push_back(&r);
    ReadClip c;
    c.read = &r;
    c.soff = 0;
    c.eoff = r.len;
    c.sloc = r.pos;
    c.eloc = r.end;
    clips_.push_back(c);
    for (size_t k = 0; k <= alts.size(); ++k)
      ll.push_back(allele < 0 ? (k == 0 ? std::nan("") : 0.0) : static_cast<int>(k) == allele ? -0.1 : -3.0);
    return r;
  }
  // The likelihood row of read r.
  double* row(size_t r) { return ll.data() + r * (alts.size() + 1); }
  // The engine's reference window [start, start + bases.size()).
  void window(Locus start, const std::string& bases) {
    engine->refStart = start;
    engine->refEnd = start + static_cast<Locus>(bases.size());
    engine->refBases = bases;
  }
  // The site through the engine; the written line for it (empty if none).
  std::string run(Reads which, double qual = 60) {
    const bool pileup = which == Reads::kPileup || which == Reads::kBoth;
    const bool clips = which == Reads::kClips || which == Reads::kBoth;
    engine->outputVariant(static_cast<int>(pos_), ref_, alts, gls, pileup ? &pile_ : nullptr,
                          clips ? &clips_ : nullptr, clips ? ll.data() : nullptr, qual);
    algo->merge(Shard(), engine->done());
    engine.reset();
    algo->done();
    std::istringstream is(testutil::read_file(out_));
    for (std::string l; std::getline(is, l);) {
      if (l.empty()) continue;
      if (l[0] == '#') {
        header += l + "\n";
        continue;
      }
      if (column(l, 1) == std::to_string(pos_ + 1)) line = l;
    }
    return line;
  }
  // Values of the written line: an INFO key's text ("" for a flag, "-" when
  // absent), a sample's FORMAT value ("-" when absent).
  std::string info(const std::string& key) const {
    std::istringstream is(column(line, 7));
    for (std::string kv; std::getline(is, kv, ';');) {
      if (kv == key) return "";
      if (kv.compare(0, key.size() + 1, key + "=") == 0) return kv.substr(key.size() + 1);
    }
    return "-";
  }
  std::string format(size_t sample, const std::string& key) const {
    std::istringstream keys(column(line, 8)), values(column(line, 9 + static_cast<int>(sample)));
    std::string k, v;
    while (std::getline(keys, k, ':')) {
      if (!std::getline(values, v, ':')) v = ".";
      if (k == key) return v;
    }
    return "-";
  }
  bool headerHas(const std::string& piece) const { return header.find(piece) != std::string::npos; }
  static std::string column(const std::string& l, int k) {
    std::istringstream is(l);
    std::string c;
    for (int i = 0; i <= k; ++i)
      if (!std::getline(is, c, '\t')) return "";
    return c;
  }

  std::vector<Allele> alts;
  std::vector<GenotypeLikelihoods> gls;
  std::vector<double> ll;
  std::unique_ptr<TestCaller> algo;
  std::unique_ptr<TestCaller::CallerEngine> engine;  // its record takes the record path's values
  std::string line, header;

 private:
  testutil::TempDir dir_;
  AlgoContext ctx_;
  Contig contig_{"chr1", 0, 1000};
  std::string out_, refText_;
  std::vector<std::string> altText_;
  Locus pos_;
  Allele ref_;
  std::vector<ReadGroup> groups_;
  std::vector<std::unique_ptr<testutil::TestRead>> reads_;
  std::list<Read*> pile_;
  std::vector<ReadClip> clips_;
};

}  // namespace vcalgotest
