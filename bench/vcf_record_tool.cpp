// vcf_record_tool: speed of the VCF record layer, for bench/vcf-record-bench.
//
//   vcf_record_tool write IN.vcf OUT          records of IN, held in memory,
//                                             written through VariantContext
//                                             (timed part); BGZF when OUT
//                                             ends in .gz, else plain
//   vcf_record_tool parse IN.vcf              every line parsed in place and
//                                             its INFO and FORMAT items walked
//
// Prints "records seconds" on standard output.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bgzfhandle.h"
#include "readdata/filehandle.h"
#include "readdata/iohandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/variantcontext.h"

namespace {

// Loads the whole input into one string, cuts it into lines there and runs either mode over
// pointers into that string, so file reading stays outside the clock. The string must therefore
// stay alive and unresized while the lines are in use. Parse mode times the parsing and the walk
// over the items; write mode first turns every line into a VariantContext and times only the
// output. One Event and one iterator are reused from line to line, so what they point to has to be
// used before the next parse.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ends the process if the file cannot be opened, so callers get no failure to check.
std::string slurp(const char* path) {
  std::unique_ptr<IOHandle> in(IOHandle::open(path, "r"));
  if (!in) {
    fprintf(stderr, "vcf_record_tool: cannot open %s\n", path);
    exit(1);
  }
  std::string s;
  char buf[1 << 16];
  ssize_t n;
  while ((n = in->read(buf, sizeof(buf))) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// The data lines of a VCF text, each NUL-terminated in place.
std::vector<char*> data_lines(std::string& text) {
  std::vector<char*> out;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    // A last line without a newline ends at text.size(), where writing the NUL is allowed as it
    // equals the string's own terminator. For "a\nb" the ends are 1 and 3.
    if (e == std::string::npos) e = text.size();
    text[e] = 0;
    // Tests the first character after the cut, so a blank line is kept as an empty string.
    if (text[p] != '#') out.push_back(&text[p]);
    p = e + 1;
  }
  return out;
}

int parse_mode(const char* path) {
  std::string text = slurp(path);
  std::vector<char*> lines = data_lines(text);
  double t0 = now();
  size_t items = 0;
  VCFCache::Event ev;
  VCFFieldIterator it;
  for (char* l : lines) {
    if (ev.parse(l) != 0) {
      fprintf(stderr, "vcf_record_tool: bad line\n");
      return 1;
    }
    // Index -1 walks the INFO items and 0 upwards the samples. The lengths are summed and printed
    // so that the walk has a result that is used.
    for (it.init(&ev, -1); it.index >= 0; it.next()) items += static_cast<size_t>(it.keyLength);
    for (int s = 0;; s++) {
      it.init(&ev, s);
      // No header is read here, so the first sample without any item marks the end of the samples.
      if (it.index < 0) break;
      for (; it.index >= 0; it.next()) items += static_cast<size_t>(it.valueLength);
    }
  }
  double t1 = now();
  printf("%zu %.4f\n", lines.size(), t1 - t0);
  fprintf(stderr, "(%zu item bytes)\n", items);
  return 0;
}

int write_mode(const char* in_path, const char* out_path) {
  std::unique_ptr<IOHandle> in(IOHandle::open(in_path, "r"));
  if (!in) return 1;
  VCFHeader header;
  header.read(in.get());
  // The header pass has used up this handle; slurp opens the file again, and data_lines drops the
  // header lines.
  in.reset();
  std::string text = slurp(in_path);
  std::vector<char*> lines = data_lines(text);
  // Fill every record first, as a caller holding its calls would.
  std::vector<VariantContext> records(lines.size());
  VCFCache::Event ev;
  VCFFieldIterator it;
  for (size_t i = 0; i < lines.size(); i++) {
    ev.parse(lines[i]);
    VariantContext& vc = records[i];
    vc.chrom = ev.line;
    vc.pos = static_cast<uint32_t>(ev.start);
    const char* ref = ev.column(VCFCache::Event::kRef);
    vc.ref = Allele(ref, static_cast<int32_t>(strlen(ref)));
    // Steps over the comma but not over the final NUL: for "A,GT" the pointer moves by 2, then by
    // 2 again, and stops at the end.
    for (char* a = const_cast<char*>(ev.column(VCFCache::Event::kAlt)); *a;) {
      char* c = strchr(a, ',');
      size_t n = c ? static_cast<size_t>(c - a) : strlen(a);
      vc.alts.push_back(Allele(a, static_cast<int32_t>(n)));
      a += n + (c ? 1 : 0);
    }
    const char* q = ev.column(VCFCache::Event::kQual);
    // A "." means no quality, and qual keeps its initial value.
    if (strcmp(q, ".") != 0) vc.qual = atof(q);
    for (it.init(&ev, -1); it.index >= 0; it.next()) {
      std::string key(it.key, static_cast<size_t>(it.keyLength));
      // An item without a value is a flag. Values are not NUL-terminated at their end, so the
      // precision limits the copy; passing them as arguments also keeps a '%' in the data from
      // acting as a format.
      if (it.value)
        vc.setInfo(key, "%.*s", it.valueLength, it.value);
      else
        vc.setInfoFlag(key, true);
    }
    // The sample number picks the column and the name alike, so header.samples must be in column
    // order.
    for (size_t s = 0; s < header.samples.size(); s++)
      for (it.init(&ev, static_cast<int>(s)); it.index >= 0; it.next())
        vc.setFormat(header.samples[s], std::string(it.key, static_cast<size_t>(it.keyLength)), "%.*s",
                     it.valueLength, it.value);
  }
  double t0 = now();
  size_t plen = strlen(out_path);
  IOHandle* file = IOHandle::open(out_path, "w");
  if (!file) return 1;
  // The name needs something before ".gz" to select BGZF. `out` owns the outermost handle in both
  // cases.
  std::unique_ptr<IOHandle> out(plen > 3 && strcmp(out_path + plen - 3, ".gz") == 0 ? new BGZFHandle(file, -1) : file);
  header.write(out.get());
  for (const VariantContext& vc : records) vc.write(out.get(), header.samples);
  // Closing belongs to the timed part and comes before the error check, as buffered output may
  // fail only when it is flushed.
  int rc = out->close();
  double t1 = now();
  if (rc != 0 || out->error()) {
    fprintf(stderr, "vcf_record_tool: write failed\n");
    return 1;
  }
  printf("%zu %.4f\n", records.size(), t1 - t0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "parse") == 0) return parse_mode(argv[2]);
  if (argc == 4 && strcmp(argv[1], "write") == 0) return write_mode(argv[2], argv[3]);
  fprintf(stderr, "usage: vcf_record_tool write IN.vcf OUT.vcf.gz | parse IN.vcf\n");
  return 1;
}
