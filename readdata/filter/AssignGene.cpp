/*
 * Finds, for a mapped read, the gene whose annotated intervals share the most reference bases with
 * it, and stores that name or a fallback bin in the GN tag. setup has to succeed first: readGtf
 * fills a map sorted by contig, start and end, plus the longest span per contig, which bounds how
 * far back a search must look. For a read, geneTag walks the CIGAR, collect adds up overlaps per
 * gene in totals, and a clear winner or else binName supplies the value. Copies share the map and
 * the genes but have their own totals and value.
 */
#include "readdata/filter/AssignGene.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>

#include "base/strutil.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/fahandle.h"
#include "readdata/filter/readtags.h"
#include "readdata/read.h"

namespace {

// A GTF start or end: decimal digits only, at most 2^32 - 1 (a start of 0
// is kept: it overlaps nothing).
bool gtfPosition(const char* text, int64_t& out) {
  // Testing the limit after each digit keeps v far inside the int64_t range, however many digits
  // follow.
  int64_t v = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > int64_t{UINT32_MAX}) return false;
  }
  // Refuses an empty field and trailing characters, as in "12x".
  if (p == text || *p) return false;
  out = v;
  return true;
}

}  // namespace

AssignGene::~AssignGene() {
  // The original owns the genes; its copies and the index hold plain pointers to them, so it must
  // outlive the copies.
  if (isCopy) return;
  for (Gene* g : genes) delete g;
}

AssignGene* AssignGene::clone() {
  AssignGene* c = new AssignGene(*this);
  c->isCopy = true;
  return c;
}

bool AssignGene::parseOptions(const char* options) {
  if (!options) return true;
  std::map<std::string, std::string> items;
  split_map(options, ",", "=", items);
  for (const auto& [key, v] : items) {
    // A plain name for the lambda: clang 14 (the fuzz build) cannot capture
    // a structured binding.
    const std::string& value = v;
    // strtol stops at the first character it cannot use: "30x" gives 30, "abc" gives 0.
    auto number = [&value] { return static_cast<int32_t>(strtol(value.c_str(), nullptr, 10)); };
    if (key == "gtf") gtf = v;
    else if (key == "type") type = v;
    else if (key == "min_mapq") min_mapq = number();
    else if (key == "ref_interval") ref_interval = number();
    else if (key == "split_on_N") split_on_N = number();
    else if (key == "debug") debug = number();
  }
  if (gtf.empty()) {
    fprintf(stderr, "%s: requires gtf\n", name.c_str());
    return false;
  }
  return true;
}

bool AssignGene::setup(FAHandle* reference) {
  if (!reference) {
    fprintf(stderr, "%s: requires reference\n", name.c_str());
    return false;
  }
  return readGtf(reference);
}

bool AssignGene::readGtf(FAHandle* reference) {
  FILE* f = fopen(gtf.c_str(), "r");
  if (!f) {
    fprintf(stderr, "Failed to open file %s: %s\n", gtf.c_str(), strerror(errno));
    return false;
  }
  std::vector<Contig> refContigs;
  std::map<std::string, int> byName;
  reference->getContigs(refContigs, byName);
  for (const Contig& c : refContigs) contigs.emplace_back(c.name);
  maxSpan.resize(contigs.size(), 0);
  auto built = std::make_shared<std::map<Key, const Gene*>>();
  // index is a const view of the map that is still being filled through built below.
  index = built;
  std::unordered_map<std::string, Gene*> byId;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  bool ok = true;
  std::string line;
  std::vector<char*> fields, attrs;
  while (ok && (n = getline(&buf, &cap, f)) >= 0) {
    if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
    if (buf[0] == '#') continue;
    // The splits below cut buf up, so the error messages need this whole copy.
    line.assign(buf, static_cast<size_t>(n));
    fields.clear();
    split_in_place(buf, "\t", fields);
    if (fields.size() != 9) {
      fprintf(stderr, "Unknown line in %s: %s\n", gtf.c_str(), line.c_str());
      ok = false;
      break;
    }
    // Rows of another type are skipped before contig and positions are looked at, so they may name
    // contigs the reference lacks.
    if (type != fields[2]) continue;
    auto contig = byName.find(fields[0]);
    if (contig == byName.end()) {
      fprintf(stderr, "gtf %s is not consistent with reference %s\n", gtf.c_str(), reference->path.c_str());
      ok = false;
      break;
    }
    int64_t start = 0, end = 0;
    if (!gtfPosition(fields[3], start) || !gtfPosition(fields[4], end)) {
      fprintf(stderr, "Invalid start or end in %s: %s\n", gtf.c_str(), line.c_str());
      ok = false;
      break;
    }
    attrs.clear();
    split_in_place(fields[8], ";", attrs);
    std::string id, geneType, geneName;
    for (char* piece : attrs) {
      while (*piece == ' ' || *piece == '\t' || *piece == '\n' || *piece == '\v' || *piece == '\f' ||
             *piece == '\r')
        ++piece;
      char* space = strchr(piece, ' ');
      if (!space) {
        fprintf(stderr, "Unknown line in %s: %s\n", gtf.c_str(), line.c_str());
        ok = false;
        break;
      }
      const std::string key(piece, static_cast<size_t>(space - piece));
      const char* v = space + 1;
      if (*v == '"') ++v;
      const char* q = strchr(v, '"');
      const std::string value = q ? std::string(v, static_cast<size_t>(q - v)) : std::string(v);
      if (key == "gene_id") id = value;
      else if (key == "gene_type") geneType = value;
      else if (key == "gene_name") geneName = value;
    }
    if (!ok) break;
    if (id.empty()) {
      fprintf(stderr, "Incorrect line in %s: %s\n", gtf.c_str(), line.c_str());
      ok = false;
      break;
    }
    const int tid = contig->second;
    // start 0 wraps to the largest start: an interval that overlaps nothing.
    const uint32_t s = static_cast<uint32_t>(start - 1), e = static_cast<uint32_t>(end);
    // Rows with the same gene_id, such as the exons of one gene, share one Gene; its type and name
    // come from the first such row.
    Gene*& gene = byId[id];
    if (!gene) {
      gene = new Gene{id, geneType, geneName};
      genes.push_back(gene);
    }
    // GTF positions are 1-based with an inclusive end: 101 to 200 becomes [100, 200), span 100.
    // maxSpan feeds the starting point of the search in collect; too small a value there would
    // miss long intervals.
    const int64_t span = static_cast<int64_t>(end) - (start - 1);
    if (span > maxSpan[tid]) maxSpan[tid] = static_cast<int32_t>(std::min<int64_t>(span, INT32_MAX));
    (*built)[Key(tid, s, e)] = gene;
  }
  free(buf);
  fclose(f);
  return ok;
}

void AssignGene::binName(int32_t tid, uint32_t s, uint32_t e, std::string& out) const {
  if (tid < 0 || ref_interval <= 0 || static_cast<size_t>(tid) >= contigs.size()) {
    out = "NA";
    return;
  }
  const uint32_t w = static_cast<uint32_t>(ref_interval);
  // The last base is e - 1, so [1200, 1300) has its middle at 2499 / 2 = 1249 and, with a width of
  // 1000, gets 1000 and 2000. A middle of exactly 2000 gives 2000 for both bounds.
  const uint32_t m = (s + e - 1) / 2;
  const uint32_t low = w * (m / w);
  const uint32_t high = w * (m / w + (m % w != 0));
  char buf[1024];
  snprintf(buf, sizeof buf, "%s_%u_%u", contigs[static_cast<size_t>(tid)].c_str(), low, high);
  out = buf;
}

// Adds the overlap of the block [d, c) with each interval it meets to totals. geneTag clears
// totals once per read, so the blocks of a spliced read accumulate.
void AssignGene::collect(int32_t tid, uint32_t d, uint32_t c) {
  // maxSpan is empty until readGtf has run, so this test also keeps a null index from being used.
  if (tid < 0 || static_cast<size_t>(tid) >= maxSpan.size()) return;
  const uint32_t span = static_cast<uint32_t>(maxSpan[static_cast<size_t>(tid)]);
  // No interval is longer than span, so one that starts before d - span ends before d. With d =
  // 5000 and span = 300 the scan begins at start 4700.
  const uint32_t from = d > span ? d - span : 0;
  for (auto it = index->lower_bound(Key(tid, from, 0)); it != index->end(); ++it) {
    const auto& [t, start, end] = it->first;
    // Keys are sorted by contig, then start, so from here on nothing can overlap the block.
    if (t != tid || start >= c) break;
    if (end <= d) continue;
    // A GTF line whose start lies after its end overlaps nothing.
    const int64_t overlap = static_cast<int64_t>(std::min(end, c)) - std::max(start, d);
    if (overlap <= 0) continue;
    bool found = false;
    // Intervals of one gene add up, even where they overlap each other: [100, 200) and [150, 250)
    // inside one block count 200.
    for (auto& [g, total] : totals)
      if (g == it->second) {
        total += overlap;
        found = true;
        break;
      }
    if (!found) totals.emplace_back(it->second, overlap);
  }
}

// Returns a reference to the member value, which the next call on the same object overwrites; use
// or copy it before then.
const std::string& AssignGene::geneTag(const bam1_t* b) {
  const int32_t tid = b->core.tid;
  const uint32_t p = static_cast<uint32_t>(b->core.pos);
  const bam_cigar_t* cigar = bam1_cigar(b);
  // This path skips the gene search and bins the whole alignment from its start to its end,
  // introns included.
  if (b->core.qual < min_mapq) {
    const uint32_t e = b->core.n_cigar ? static_cast<uint32_t>(bam1_end_pos(b, cigar)) : p + 1;
    binName(tid, p, e, value);
    return value;
  }
  totals.clear();
  uint32_t d = p, c = p;
  for (int i = 0; i < b->core.n_cigar; ++i) {
    const uint32_t op = bam_cigar_op(cigar[i]), len = bam_cigar_oplen(cigar[i]);
    // With 50M100N50M at 1000, the skip closes [1000, 1050) and opens a block at 1150, which the
    // last match extends to 1200. Without split_on_N the read is one block, [1000, 1200).
    // Insertions and clips do not move c, as they use no reference bases.
    if (op == BAM_CREF_SKIP && split_on_N) {
      collect(tid, d, c);
      c += len;
      d = c;
    } else if (op == BAM_CMATCH || op == BAM_CDEL || op == BAM_CREF_SKIP || op == BAM_CEQUAL || op == BAM_CDIFF) {
      c += len;
    }
  }
  if (d < c) collect(tid, d, c);
  const std::pair<const Gene*, int64_t>* best = nullptr;
  const std::pair<const Gene*, int64_t>* second = nullptr;
  // best and second point into totals, which must not change until they have been used. Totals of
  // 40, 70, 60 leave 70 as best and 60 as second; 50, 50 leaves a tie.
  for (const auto& t : totals) {
    if (!best || t.second > best->second) {
      second = best;
      best = &t;
    } else if (!second || t.second > second->second) {
      second = &t;
    }
  }
  if (debug && best && second)
    fprintf(stderr, "overlap: %s %s %d %s %d\n", bam1_qname(b), best->first->gene_name.c_str(),
            static_cast<int>(best->second), second->first->gene_name.c_str(), static_cast<int>(second->second));
  if (best && (!second || best->second > second->second)) {
    value = best->first->gene_name;
    return value;
  }
  // After a split, d and c describe the last block, so the bin follows the end of the read and not
  // its whole span.
  binName(tid, d, c, value);
  return value;
}

// Changes the record in place and returns it; an unmapped one comes back without a GN update. The
// tag length includes the terminating NUL.
bam1_t* AssignGene::annotate(bam1_t* b) {
  if (b->core.flag & BAM_FUNMAP) return b;
  const std::string& v = geneTag(b);
  bam1_aux_replace(b, "GN", 'Z', static_cast<int>(v.size() + 1), reinterpret_cast<const uint8_t*>(v.c_str()));
  return b;
}

Read* AssignGene::apply(Read* read) {
  if (read->flag & BAM_FUNMAP) return read;
  // A BAMRead has its own record, which is edited directly; other kinds go through rebuiltRead,
  // where the true result keeps the read.
  if (BAMRead* br = dynamic_cast<BAMRead*>(read)) {
    replaceRecordText(br, "GN", geneTag(&br->bam).c_str());
    return br;
  }
  return rebuiltRead(read, [this](bam1_t* b) {
    annotate(b);
    return true;
  });
}

// ---------------------------------------------------------------- the transform

void AssignGeneReadTransform::printHelp(const char* name) {
  printReadFilterUsage(name, ",gtf=STRING");
}

namespace {
TemplateReadFilterBuilder<AssignGeneReadTransform> assignGeneBuilder("AssignGeneReadTransform", "__INTERNAL__");
}  // namespace
