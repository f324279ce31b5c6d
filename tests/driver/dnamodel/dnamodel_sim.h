// Simulated germline calls for the scoring tests and benchmark: a VCF or
// gVCF of one sample over random contigs, and the model rows that our
// feature extraction computes from it (one batch per contig), in the form
// that the training and checking scripts beside this file read.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vmodel/DNAModelData.h"
#include "base/saturate.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/variantgetter.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"

namespace dnamodelsim {

// Every configure call in this header passes this one number, so the rows, the record info and the
// categorical column lists come from the same configuration version.
inline constexpr uint64_t kVersion = 20250630;

// Declares each INFO and FORMAT key that simulate writes, so a key added there needs its line here
// too. The text stops before the contig lines and the #CHROM line, which simulate appends. Because
// DB is declared, configure_for returns true for simulated files even when no record carries the
// flag.
inline const char kHeader[] =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=MQ,Number=1,Type=Float,Description=\"MQ\">\n"
    "##INFO=<ID=QD,Number=1,Type=Float,Description=\"QD\">\n"
    "##INFO=<ID=FS,Number=1,Type=Float,Description=\"FS\">\n"
    "##INFO=<ID=SOR,Number=1,Type=Float,Description=\"SOR\">\n"
    "##INFO=<ID=MQRankSum,Number=1,Type=Float,Description=\"MQRankSum\">\n"
    "##INFO=<ID=ReadPosEndDist,Number=1,Type=Float,Description=\"ReadPosEndDist\">\n"
    "##INFO=<ID=MLEAF,Number=A,Type=Float,Description=\"MLEAF\">\n"
    "##INFO=<ID=NBQ,Number=1,Type=Float,Description=\"NBQ\">\n"
    "##INFO=<ID=UDP,Number=1,Type=Integer,Description=\"UDP\">\n"
    "##INFO=<ID=Entropy,Number=1,Type=Float,Description=\"Entropy\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
    "##INFO=<ID=RU,Number=1,Type=String,Description=\"Repeat unit\">\n"
    "##INFO=<ID=RPA,Number=R,Type=Integer,Description=\"Repeats per allele\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allele depths\">\n"
    "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GQ,Number=1,Type=Integer,Description=\"Genotype quality\">\n"
    "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
    "##FORMAT=<ID=ML,Number=G,Type=Float,Description=\"old\">\n";

// A contig's name and bases; seq[0] is the base at POS 1.
struct SimContig {
  std::string name;
  std::string seq;
};

inline std::string contig_lines(const std::vector<SimContig>& contigs) {
  std::string s;
  for (const SimContig& c : contigs)
    s += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.seq.size()) + ">\n";
  return s;
}

// Random reference contigs.
inline std::vector<SimContig> random_contigs(const std::vector<std::pair<std::string, int>>& sizes, unsigned seed) {
  // One generator runs through all contigs in order, so changing a length alters the bases of the
  // contigs after it, while adding a contig at the end leaves the earlier ones as they were.
  std::mt19937 rng(seed);
  std::vector<SimContig> out;
  for (const auto& [name, len] : sizes) {
    SimContig c{name, std::string()};
    c.seq.reserve(static_cast<size_t>(len));
    for (int i = 0; i < len; ++i) c.seq += "ACGT"[rng() % 4];
    out.push_back(std::move(c));
  }
  return out;
}

// Two decimals, so 0.5 becomes "0.50". The buffer suits the small values simulated here; snprintf
// would cut off anything longer than 31 characters.
inline std::string fmt(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// A simulated germline VCF (or gVCF) of one sample over the contigs, a
// record every gap / 2 to 3 gap / 2 bases.
inline std::string simulate(const std::vector<SimContig>& contigs, bool gvcf, unsigned seed, int gap) {
  // All choices below draw from this one generator, so adding, removing or moving a draw changes
  // the rest of the output for the same seed.
  std::mt19937 rng(seed);
  // Returns 0 to n - 1; n must be positive, and therefore gap must be too.
  auto u = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* bases = "ACGT";
  std::ostringstream o;
  o << kHeader << contig_lines(contigs);
  if (gvcf) o << "##ALT=<ID=NON_REF,Description=\"Any other allele\">\n##GVCFBlock0-20=minGQ=0(inclusive),maxGQ=20(exclusive)\n";
  o << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n";
  for (const SimContig& contig : contigs) {
    const std::string& ref = contig.seq;
    const int length = static_cast<int>(ref.size());
    // pos is the 1-based POS, starting at 50 to 149.
    int pos = 50 + u(100);
    // The margin of 20 keeps the longest REF (4 bases) and a block's END (pos + 5) inside the
    // contig. A contig of 70 bases or fewer gets no record.
    while (pos + 20 < length) {
      if (pos == 10000) ++pos;  // 0-based 9999 stands for "no position"
      // pos is 1-based and ref 0-based: ref[pos - 1] is the base at POS, and ref.substr(pos, ...)
      // below starts with the base after it.
      const char rb = ref[static_cast<size_t>(pos - 1)];
      // Holds the three bases that differ from the reference. This needs rb to be one of A, C, G
      // or T, as random_contigs produces, so that exactly one of the four is left out.
      char other[3];
      int k = 0;
      for (int i = 0; i < 4; ++i)
        if (bases[i] != rb) other[k++] = bases[i];
      // The thresholds are cumulative percentages: 55 single-ALT SNPs, 10 SNPs with two ALTs, 17
      // single-ALT indels, 6 double insertions, 6 SNPs with a 0/0 genotype and 6 reference blocks.
      const int t = u(100);
      std::string REF(1, rb), ALT, GT, info, ru;
      int nalt = 1;
      if (t < 55) {
        ALT = std::string(1, other[u(3)]);
        GT = u(3) ? "0/1" : "1/1";
      } else if (t < 65) {
        const int a = u(3);
        // Stepping by one modulo 3 makes the second ALT differ from the first: a = 2 gives
        // other[2] and other[0].
        ALT = std::string(1, other[a]) + "," + other[(a + 1) % 3];
        GT = "1/2";
        nalt = 2;
      } else if (t < 82) {
        // The repeat unit is the 1 to 3 bases that follow POS. With A at POS and CG after it, the
        // insertion is A to ACG, which duplicates the CG, and the deletion is ACG to A. Both keep
        // the base at POS as the shared anchor.
        const int len = 1 + u(3);
        ru = ref.substr(static_cast<size_t>(pos), static_cast<size_t>(len));
        if (u(2)) {
          ALT = REF + ru;
        } else {
          REF = ref.substr(static_cast<size_t>(pos - 1), static_cast<size_t>(len + 1));
          ALT = std::string(1, rb);
        }
        GT = u(3) ? "0/1" : "1/1";
        info = ";RU=" + ru + ";RPA=" + std::to_string(2 + u(5)) + "," + std::to_string(3 + u(5));
      } else if (t < 88) {
        ru = ref.substr(static_cast<size_t>(pos), 1);
        // One and two extra copies of the next base: A followed by C gives ALT AC,ACC. The fixed
        // RPA=3,4,5 rises by one per allele in step with that.
        ALT = REF + ru + "," + REF + ru + ru;
        GT = "1/2";
        nalt = 2;
        info = ";RU=" + ru + ";RPA=3,4,5";
      } else if (t < 94) {
        // A record with a real ALT that the sample does not carry, unlike the block below, which
        // has no concrete ALT.
        ALT = std::string(1, other[u(3)]);
        GT = "0/0";
      } else {
        ALT = "<NON_REF>";
        GT = "0/0";
      }
      if (gvcf && ALT != "<NON_REF>") ALT += ",<NON_REF>";
      // Counts REF, the real ALTs and, in a gVCF, the appended <NON_REF>. Two ALTs in a gVCF give
      // 1 + 2 + 1 = 4 alleles, hence 4 AD values and 10 PL values. nalt itself leaves <NON_REF>
      // out.
      const int nall = 1 + nalt + (gvcf && ALT != "<NON_REF>" ? 1 : 0);
      const int dp = 5 + u(60);
      std::string ad, pl;
      for (int i = 0; i < nall; ++i) ad += (i ? "," : "") + std::to_string(u(dp + 1));
      // A diploid call over n alleles has n(n + 1) / 2 genotypes. The first value is fixed at 0
      // and the others are drawn without regard to GT, just as the AD values are drawn
      // independently and need not add up to DP.
      for (int i = 0; i < nall * (nall + 1) / 2; ++i) pl += (i ? "," : "") + std::to_string(i == 0 ? 0 : u(900));
      std::string mleaf;
      for (int i = 0; i < nalt; ++i) mleaf += (i ? "," : "") + fmt(u(3) * 0.5);
      std::ostringstream line;
      // Blocks get no QUAL and a short fixed layout without AD. The ad, pl and mleaf strings built
      // above are not written for them.
      const bool block = ALT == "<NON_REF>";
      line << contig.name << '\t' << pos << "\t.\t" << REF << '\t' << ALT << '\t'
           << (block ? std::string(".") : fmt(20 + u(50000) / 100.0)) << "\t.\t";
      if (block) {
        line << "END=" << pos + 5 << "\tGT:DP:GQ:PL\t0/0:" << dp << ":" << u(99) << ":0,30,300";
      } else {
        line << "DP=" << dp << ";MQ=" << fmt(40 + u(2000) / 100.0) << ";QD=" << fmt(u(3000) / 100.0)
             << ";FS=" << fmt(u(600) / 10.0) << ";SOR=" << fmt(u(400) / 100.0);
        // Left out of about one record in four, so that rows with a missing annotation occur as
        // well.
        if (u(4)) line << ";MQRankSum=" << fmt(u(600) / 100.0 - 3);
        line << ";ReadPosEndDist=" << fmt(u(5000) / 100.0) << ";MLEAF=" << mleaf << ";NBQ=" << fmt(20 + u(200) / 10.0)
             << ";UDP=" << dp + u(10) << ";Entropy=" << fmt(u(200) / 100.0) << (u(5) == 0 ? ";DB" : "") << info;
        line << "\tGT:AD:DP:GQ:PL\t" << GT << ":" << ad << ":" << dp << ":" << u(99) << ":" << pl;
      }
      o << line.str() << '\n';
      // The minimum step of REF length + 6 puts the next POS beyond both this REF and a block's
      // END at pos + 5, so records do not overlap even with a small gap. With gap 100 the step is
      // 50 to 149.
      pos += std::max<int>(static_cast<int>(REF.size()) + 6, gap / 2 + u(gap));
    }
  }
  return o.str();
}

// The model rows our feature extraction computes for a VCF, one batch per
// contig, as check.py and train.py read them.
// The full feature name lists of the SNP (snp true) and indel models.
inline std::vector<std::string> model_features(bool snp) {
  // The shared features come first and the model's own follow. Names are matched to row columns by
  // this order, so keep it the same wherever the lists are used.
  std::vector<std::string> names = DNAModelData::baseFeatures;
  const std::vector<std::string>& own = snp ? DNAModelData::snpFeatures : DNAModelData::indelFeatures;
  names.insert(names.end(), own.begin(), own.end());
  return names;
}

// The categorical columns of a model configured on those lists, as the
// training script takes them: "SNP-columns INDEL-columns", each a comma list.
inline std::string categorical_args() {
  DNAModelData data;
  // The column numbers depend on the configured feature lists, so this must come before
  // categoricalColumns. No header is needed, since no record is read.
  data.configure(kVersion, {}, model_features(true), model_features(false));
  auto join = [](const std::vector<int>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s;
  };
  return join(data.snp.categoricalColumns()) + " " + join(data.indel.categoricalColumns());
}

// The header of a VCF text (into header) and its record lines.
inline std::vector<std::string> split_vcf(const std::string& vcf, VCFHeader& header) {
  std::vector<std::string> lines;
  std::string headerText, l;
  std::istringstream in(vcf);
  while (std::getline(in, l)) {
    if (l[0] == '#') {
      headerText += l + "\n";
    } else {
      lines.push_back(l);
    }
  }
  // The header goes through a temporary file because it is read from an IOHandle opened by path.
  // mkstemp fills in the X characters, so this must be a writable array.
  char path[] = "/tmp/dnamodel_header_XXXXXX";
  const int fd = mkstemp(path);
  // A short write counts as failure too, since a truncated header would be parsed as if it were
  // complete.
  if (fd < 0 || write(fd, headerText.data(), headerText.size()) != static_cast<ssize_t>(headerText.size())) abort();
  close(fd);
  std::unique_ptr<IOHandle> h(IOHandle::open(path, "r"));
  const bool ok = h && header.read(h.get());
  // Removed before the result is checked, so a header that fails to parse does not leave the file
  // behind.
  unlink(path);
  if (!ok) abort();
  return lines;
}

// The tab-separated columns of a record line.
inline std::vector<std::string> columns(const std::string& text) {
  std::vector<std::string> f;
  std::stringstream ss(text);
  // Empty columns in the middle are kept, but getline yields nothing after a final tab, so an
  // empty last column is dropped.
  for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
  return f;
}

// One record line (parsed in place) read back and made a feature record.
struct LineRecord {
  // The getter is built on pointers to event and vc, so those two are declared before it and
  // destroyed after it. The caller's text is parsed in place and should stay alive and unchanged
  // while the getter is in use.
  VCFCache::Event event;
  VariantContext vc;
  std::unique_ptr<VariantGetter> getter;
  DNAModelData::Record record;
  LineRecord(std::string& text, const VCFHeader& header, const DNAModelData& data) {
    // A line that does not parse ends the program. A line that parses but is not modelled shows up
    // as a negative record.kind, which callers must check.
    if (event.parse(text.data()) != 0) abort();
    getter = std::make_unique<VariantGetter>(&event, &header, &vc);
    data.fillRecord(*getter, header, record);
  }
};

// Row values comma-separated, each with 17 significant digits.
inline void write_values(std::ostream& out, const std::vector<double>& row) {
  for (size_t j = 0; j < row.size(); ++j) {
    char b[40];
    // 17 significant digits are enough to read a finite double back exactly, so the scripts can
    // compare values without rounding loss.
    snprintf(b, sizeof b, "%.17g", unsigned_nan(row[j]));
    out << (j ? "," : "") << b;
  }
}

// Configures data with the feature lists for the header's records; true
// when the header declares INFO DB.
inline bool configure_for(DNAModelData& data, const VCFHeader& header, const std::vector<std::string>& snp,
                          const std::vector<std::string>& indel) {
  // configure comes first, then the expressions are registered against the header. The returned
  // flag describes the whole file, not a record, and callers hand it to setDbPresent.
  data.configure(kVersion, {}, snp, indel);
  data.registerExpressions(&header);
  const char *n, *t, *d;
  return header.getInfo("DB", &n, &t, &d) != 0;
}

// Writes one line per record or mirror: kind, contig:POS:ALT, mirror flag, the original's allele
// pair and the row values. Each contig's records are gathered before any is encoded, because the
// neighbor features are computed over the whole batch.
inline std::string dump_rows(const std::string& vcf, const std::vector<std::string>& snp, const std::vector<std::string>& indel) {
  VCFHeader header;
  const std::vector<std::string> lines = split_vcf(vcf, header);
  DNAModelData data;
  const bool db = configure_for(data, header, snp, indel);
  std::ostringstream out;
  size_t i = 0;
  while (i < lines.size()) {
    std::vector<std::string> texts;
    std::vector<DNAModelData::Record> records;
    std::vector<std::string> keys;
    const std::string contig = lines[i].substr(0, lines[i].find('\t'));
    // Comparing the tab as well keeps chr1 from matching chr10. A batch is a run of adjacent
    // lines, so a contig that returns later in the file starts a new one.
    for (; i < lines.size() && lines[i].compare(0, contig.size() + 1, contig + "\t") == 0; ++i) {
      // A copy, because LineRecord parses its text in place.
      std::string text = lines[i];
      const std::vector<std::string> f = columns(text);
      if (f[4] == "<NON_REF>") continue;
      LineRecord line(text, header, data);
      const DNAModelData::Record& r = line.record;
      if (r.kind < 0) continue;
      const std::string key = f[0] + ":" + f[1] + ":" + f[4];
      records.push_back(r);
      keys.push_back(key);
      DNAModelData::Record m = r;
      // The mirror goes directly after its original and shares its key; the output loop below
      // relies on this adjacency.
      if (data.mirrorRecord(*line.getter, header, m)) {
        records.push_back(m);
        keys.push_back(key);
      }
    }
    // Both steps work on the full batch, mirrors included, and run before encodeRecord and
    // appendModelRow turn the records into rows.
    data.setDbPresent(records, db);
    data.addNeighborFeatures(records);
    for (size_t k = 0; k < records.size(); ++k) {
      DNAModelData::Record& r = records[k];
      // A mirror is recognised by its allele pair being in descending order, and its original is
      // then the record just before it. An original 1,2 and its mirror 2,1 both print the pair 1
      // 2, with flags 0 and 1.
      const bool copy = r.allele1 > r.allele2;
      const DNAModelData::Record& plain = copy ? records[k - 1] : r;
      data.encodeRecord(r);
      std::vector<double> row;
      data.appendModelRow(r, row);
      out << r.kind << '\t' << keys[k] << '\t' << copy << '\t' << plain.allele1 << '\t' << plain.allele2 << '\t';
      write_values(out, row);
      out << '\n';
    }
  }
  return out.str();
}

// One line per modelled record of a VCF: contig, POS, ALT, kind, the allele
// pair and the ploidy (tab-separated), as rows.py label reads them.
inline std::string record_info(const std::string& vcf) {
  VCFHeader header;
  std::vector<std::string> lines = split_vcf(vcf, header);
  DNAModelData data;
  // Only kind, alleles and ploidy are printed, so no expressions are registered and no neighbor
  // features computed.
  data.configure(kVersion, {}, model_features(true), model_features(false));
  std::ostringstream out;
  for (std::string& text : lines) {
    // Split before LineRecord parses the same text in place; the printed columns come from these
    // copies.
    const std::vector<std::string> f = columns(text);
    const DNAModelData::Record r = LineRecord(text, header, data).record;
    if (r.kind < 0) continue;
    out << f[0] << '\t' << f[1] << '\t' << f[4] << '\t' << r.kind << '\t' << r.allele1 << '\t' << r.allele2 << '\t'
        << r.ploidy << '\n';
  }
  return out.str();
}

// The training rows of the records a labeller chose (context lines: contig,
// POS, ALT, label, mirror label or "x"; in file order), with features over
// each contig's chosen records: kind, contig, 0-based position, label and
// the row values ("%.17g"), for every record labelled 0 or more.
inline std::string context_rows(const std::string& vcf, const std::string& context,
                                const std::vector<std::string>& snp, const std::vector<std::string>& indel) {
  VCFHeader header;
  std::vector<std::string> lines = split_vcf(vcf, header);
  std::map<std::string, std::pair<int, std::string>> chosen;
  {
    std::istringstream in(context);
    for (std::string l; std::getline(in, l);) {
      const std::vector<std::string> f = columns(l);
      // A context line of chr1, 500, G, 1, x is stored as chr1:500:G with label 1 and no mirror.
      // If a key occurs twice, the later line wins. A label that is not a number makes stoi throw.
      chosen[f[0] + ":" + f[1] + ":" + f[2]] = {std::stoi(f[3]), f[4]};
    }
  }
  DNAModelData data;
  const bool db = configure_for(data, header, snp, indel);
  std::ostringstream out;
  size_t i = 0;
  while (i < lines.size()) {
    std::vector<DNAModelData::Record> records;
    const std::string contig = lines[i].substr(0, lines[i].find('\t'));
    for (; i < lines.size() && lines[i].compare(0, contig.size() + 1, contig + "\t") == 0; ++i) {
      const std::vector<std::string> f = columns(lines[i]);
      auto it = chosen.find(f[0] + ":" + f[1] + ":" + f[4]);
      // Records that were not chosen are dropped before the batch is built, so they do not count
      // as neighbors. dump_rows, in contrast, uses every modelled record of the contig.
      if (it == chosen.end()) continue;
      // Parses the stored line itself, which is fine here because its columns were copied above
      // and the line is not read again.
      LineRecord line(lines[i], header, data);
      DNAModelData::Record& r = line.record;
      if (r.kind < 0) continue;
      r.label = it->second.first;
      records.push_back(r);
      DNAModelData::Record m = r;
      if (it->second.second != "x" && data.mirrorRecord(*line.getter, header, m)) {
        // m began as a copy of r and would otherwise keep the original's label.
        m.label = std::stoi(it->second.second);
        records.push_back(m);
      }
    }
    data.setDbPresent(records, db);
    data.addNeighborFeatures(records);
    for (DNAModelData::Record& r : records) {
      // Skipped only now, after addNeighborFeatures: a record with a negative label still serves
      // as a neighbor to the others but gets no training row.
      if (r.label < 0) continue;
      data.encodeRecord(r);
      std::vector<double> row;
      data.appendModelRow(r, row);
      out << r.kind << '\t' << contig << '\t' << r.position << '\t' << r.label << '\t';
      write_values(out, row);
      out << '\n';
    }
  }
  return out.str();
}

}  // namespace dnamodelsim
