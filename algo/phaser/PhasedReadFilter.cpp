/*
 * Hands each read to a ReadPhaser built from a phased VCF, an optional reference, a haplotype mask
 * and a tag name. The order of calls matters: parseOptions opens the VCF and fills the mask and
 * tag, setup checks the contigs and builds the phaser, and only then can apply run. clone gives a
 * ready copy without repeating these steps.
 */
#include "algo/phaser/PhasedReadFilter.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/phaser/ReadPhaser.h"
#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/fahandle.h"
#include "readdata/vcf/vcfcache.h"

namespace {

TemplateReadFilterBuilder<PhasedReadFilter> phasedReadFilterBuilder("PhasedReadFilter", "PhasedReadFilter");

// The casts matter because isalpha and isalnum are undefined for negative char values.
bool tagName(char a, char b) { return isalpha(static_cast<unsigned char>(a)) && isalnum(static_cast<unsigned char>(b)); }

}  // namespace

PhasedReadFilter::PhasedReadFilter(const std::string& name) : ReadFilter(name) {}

// The phaser was given plain pointers to the cache and the reference, so it goes first.
PhasedReadFilter::~PhasedReadFilter() {
  phaser.reset();
  vcfcache.reset();
  reference.reset();
}

Read* PhasedReadFilter::apply(Read* read) { return phaser->phaseRead(read); }

// Parsing goes on after a bad item so that one run reports several mistakes; the result is false
// all the same.
bool PhasedReadFilter::parseOptions(const char* options) {
  std::map<std::string, std::string> items;
  split_map(options ? options : "", ",", "=", items);
  const char* who = name.c_str();
  mask = 0;
  tag[0] = 'H';
  tag[1] = 'P';
  bool ok = true, haveVcf = false;
  for (const auto& [key, value] : items) {
    if (key == "phased_vcf") {
      vcfcache = std::make_unique<VCFCache>(value.c_str(), GenomeIndex::Param{});
      haveVcf = true;
    } else if (key == "phase_select") {
      // A bare "tag" keeps HP, and "tag:XY" selects XY. Neither sets a bit in mask.
      if (value.compare(0, 3, "tag") == 0) {
        if (value.size() > 3) {
          // Two characters that make a SAM tag name.
          if (value.size() != 6 || value[3] != ':' || !tagName(value[4], value[5])) {
            fprintf(stderr, "%s: wrong format for phase_select=tag:TAG (default : HP)\n", who);
            ok = false;
          } else {
            tag[0] = value[4];
            tag[1] = value[5];
          }
        }
      } else {
        const char* p = value.c_str();
        // Reads numbers joined by '+': "1+2" sets bits 1 and 2, giving 6, the same as "0x6". Base
        // 0 also takes a leading 0 as octal.
        for (;;) {
          char* stop = nullptr;
          // strtol sets errno on overflow but never clears it, so an old ERANGE would reject a
          // good number.
          errno = 0;
          const long v = strtol(p, &stop, 0);
          if (stop == p || (*stop != '+' && *stop != '\0')) {
            fprintf(stderr, "%s: Invalid phase_select %s\n", who, value.c_str());
            ok = false;
            break;
          }
          // A hexadecimal number is a mask of haplotypes (0x6: 1 and 2),
          // any other a haplotype number.
          const bool hex = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
          if (v < 0 || v > (hex ? 0x7fffffffL : 31L) || errno == ERANGE) {
            fprintf(stderr, "%s: Invalid phase %d\n", who, static_cast<int>(v));
            ok = false;
            break;
          }
          mask |= hex ? static_cast<uint32_t>(v) : 1u << v;
          if (*stop == '\0') break;
          p = stop + 1;
        }
      }
    } else if (key == "dbg") {
      dbg = true;
    } else {
      fprintf(stderr, "%s: Unknown option %s\n", who, key.c_str());
      ok = false;
    }
  }
  if (!haveVcf) {
    fprintf(stderr, "%s: missing option phased_vcf\n", who);
    return false;
  }
  return ok;
}

// Needs a successful parseOptions, since the cache is used at once.
bool PhasedReadFilter::setup(const ReadFileHeader* header, FAHandle* ref, thread_coop*) {
  std::vector<Contig> contigs;
  std::map<std::string, int> byName;
  if (header) {
    contigs = header->contigs;
    for (size_t i = 0; i < contigs.size(); ++i) byName[contigs[i].name] = static_cast<int>(i);
  }
  if (!vcfcache->checkContigs(contigs, byName, false)) {
    fprintf(stderr, "%s: contigs in phased vcf are not compatible with the bam/cram input\n", name.c_str());
    return false;
  }
  if (ref) reference = std::make_unique<FAHandle>(*ref);
  init();
  return true;
}

// Must follow the setting of reference and vcfcache, whose raw pointers are passed on here.
void PhasedReadFilter::init() {
  phaser = std::make_unique<ReadPhaser>(mask, tag, reference.get(), vcfcache.get(), dbg);
}

// The caller owns the result. The copy gets its own cache object and takes its reference from ref
// alone, so a null ref leaves it without one.
ReadTransform* PhasedReadFilter::clone(FAHandle* ref) const {
  auto* f = new PhasedReadFilter(name);
  f->mask = mask;
  f->tag[0] = tag[0];
  f->tag[1] = tag[1];
  f->dbg = dbg;
  if (ref) f->reference = std::make_unique<FAHandle>(*ref);
  f->vcfcache = std::make_unique<VCFCache>(*vcfcache);
  f->init();
  return f;
}

void PhasedReadFilter::printHelp(const char* name) {
  fprintf(stderr, "%s option:\n", name);
  fprintf(stderr, "\n  --read_filter %s,phased_vcf=STRING,phase_select=INT\n", name);
  fputc('\n', stderr);
}
