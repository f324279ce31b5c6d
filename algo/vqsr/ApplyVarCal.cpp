/*
 * Sets the FILTER of VCF records from the VQSLOD that a recalibration file gives them, by truth
 * sensitivity tranche or by a plain cutoff. The constructor turns options into one or more models,
 * init() loads them and writes the merged header, and both must be finished before engines are
 * created, since an engine clones the loaded models. An engine fetches a window of input and
 * recalibration records, joins them by start and END, and writes the result to a part file of its
 * own. merge() brings the parts into the output, and done() reports uncovered records before it
 * frees the models and closes the writer. Parsed records are views into cached text, so the
 * fetched events must stay in place until the output line is built.
 */
#include "algo/vqsr/ApplyVarCal.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/version.h"
#include "algo/algo/OptionSet.h"
#include "algo/vmodel/DNAModelApply.h"
#include "algo/vqsr/VarCal.h"
#include "base/exception.h"
#include "base/profiler.h"
#include "base/strutil.h"
#include "readdata/fahandle.h"
#include "readdata/iohandle.h"

namespace {

TemplateAlgoBuilder<ApplyVarCal> registerApplyVarCal("ApplyVarCal", "ApplyVarCal");

const OptionSet::Entry kOptions[] = {
    {"vcf", 1, 'v', "VCF file"},
    {"var_type", 1, 0, "Variant type: SNP, INDEL, or BOTH (default: SNP)"},
    {"recal", 1, 0, "Recalibration file, output from algo VarCal "},
    {"vqsr_model", 1, 0, nullptr},
    {"ignore_input_filters", 1, 0, nullptr},
    {"tranches_file", 1, 0, "Tranches file, output from algo VarCal"},
    {"sensitivity", 1, 0, "Truth sensitivity level"},
    {"vqslod_cutoff", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The options that describe a single model. The constructor refuses them beside --vqsr_model,
// whose value carries the same settings for its own model.
const char* const kModelKeys[] = {"var_type", "recal", "tranches_file", "sensitivity", "vqslod_cutoff"};

// Reads whole lines (of any length) from a header stream.
class LineReader {
 public:
  // The stream is borrowed, and owner and path are held by reference, so all three must outlive
  // the reader.
  LineReader(IOHandle* h, const std::string& owner, const std::string& path) : h(h), owner(owner), path(path) {}
  ~LineReader() { free(buf); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // False at the end of the stream; throws on a read error.
  bool next(std::string& line) {
    // buf and cap persist between calls, so one buffer serves the whole stream until the
    // destructor frees it.
    int n = h->getline(&buf, &cap, '\n');
    // A return of 0 can mean the end of the stream or a failure; h->error() tells the two apart.
    if (n < 0 || (n == 0 && h->error()))
      throw RuntimeError(owner + ": Failed to read from file " + path + ", " + h->error_text());
    if (n == 0) return false;
    // The text keeps its newline: writeHeader() puts lines out again without adding one.
    line.assign(buf, static_cast<size_t>(n));
    return true;
  }

 private:
  IOHandle* h;
  const std::string& owner;
  const std::string& path;
  char* buf = nullptr;
  size_t cap = 0;
};

std::unique_ptr<IOHandle> openStream(const std::string& owner, const std::string& path) {
  std::unique_ptr<IOHandle> h(IOHandle::open_maybe_bgzf(path.c_str(), "r"));
  if (!h) throw RuntimeError(owner + ": Failed to open file " + path + ", " + strerror(errno));
  return h;
}

bool startsWith(const std::string& s, const char* p) { return s.compare(0, strlen(p), p) == 0; }

}  // namespace

// ---------------------------------------------------------------- records

namespace {
// A column of the record; "." for one a short line lacks (its offset lies
// past the line's end).
const char* columnOf(const VCFCache::Event* e, int k) {
  return static_cast<uint32_t>(k) < e->columnCount ? e->column(k) : ".";
}
}  // namespace

// Splits FILTER and INFO into views of the event's text without copying it. The view can be reused
// for another event, as both lists are cleared first, but it must not be read after the event's
// text is gone.
void ApplyVarCal::RecordView::parse(const VCFCache::Event* e) {
  event = e;
  typeBits = variantTypeMask(columnOf(e, VCFCache::Event::kRef), columnOf(e, VCFCache::Event::kAlt));
  filters.clear();
  std::string_view filter = columnOf(e, VCFCache::Event::kFilter);
  // "q10;s50" gives the two items q10 and s50. A semicolon at the very end adds no empty item,
  // because from then equals the size and the loop stops.
  for (size_t from = 0; from < filter.size();) {
    size_t semi = filter.find(';', from);
    if (semi == std::string_view::npos) semi = filter.size();
    filters.push_back(filter.substr(from, semi - from));
    from = semi + 1;
  }
  info.clear();
  std::string_view text = columnOf(e, VCFCache::Event::kInfo);
  for (size_t from = 0; from < text.size();) {
    size_t semi = text.find(';', from);
    if (semi == std::string_view::npos) semi = text.size();
    std::string_view item = text.substr(from, semi - from);
    size_t eq = item.find('=');
    // A flag without '=' gets a view whose data() is null, while "KEY=" gets an empty view with a
    // non-null data(). apply() relies on this difference to tell a missing value from an empty
    // one.
    if (eq == std::string_view::npos)
      info.emplace_back(item, std::string_view());
    else
      info.emplace_back(item.substr(0, eq), item.substr(eq + 1));
    from = semi + 1;
  }
  // Key order; of repeated keys the last item counts.
  std::stable_sort(info.begin(), info.end(), [](const Item& a, const Item& b) { return a.first < b.first; });
  size_t kept = 0;
  // Equal keys are now neighbours, still in the order of the line because the sort is stable. For
  // DP=1, DP=2, MQ=3 the first item is skipped, as the next has the same key, and DP=2, MQ=3 are
  // moved to the front.
  for (size_t i = 0; i < info.size(); ++i) {
    if (i + 1 < info.size() && info[i + 1].first == info[i].first) continue;
    info[kept++] = info[i];
  }
  info.resize(kept);
}

// The binary search needs info sorted by key, which parse() sets up and addInfo() and eraseInfo()
// preserve. The pointer returned goes stale as soon as info is changed.
const ApplyVarCal::RecordView::Item* ApplyVarCal::RecordView::find(std::string_view key) const {
  auto it = std::lower_bound(info.begin(), info.end(), key, [](const Item& a, std::string_view k) { return a.first < k; });
  return it != info.end() && it->first == key ? &*it : nullptr;
}

// A key the record already has keeps its value; a new one is inserted at its sorted place so that
// find() goes on working. The item's text is not copied, so its source must outlive this view.
void ApplyVarCal::RecordView::addInfo(const Item& item) {
  auto it = std::lower_bound(info.begin(), info.end(), item.first,
                             [](const Item& a, std::string_view k) { return a.first < k; });
  if (it == info.end() || it->first != item.first) info.insert(it, item);
}

void ApplyVarCal::RecordView::eraseInfo(std::string_view key) {
  if (const Item* i = find(key)) info.erase(info.begin() + (i - info.data()));
}

// Builds the output line from the event, with FILTER and INFO taken from the edited lists and the
// other columns as they were read. INFO therefore comes out in key order, not in the order of the
// input.
void ApplyVarCal::RecordView::text(std::string& out) const {
  const VCFCache::Event* e = event;
  out.assign(e->line);
  char pos[16];
  // start counts from 0 and POS from 1, so a start of 99 is written as 100.
  int n = snprintf(pos, sizeof pos, "\t%u", static_cast<uint32_t>(e->start + 1));
  out.append(pos, static_cast<size_t>(n));
  for (int k = VCFCache::Event::kId; k <= VCFCache::Event::kSamples; ++k) {
    // Columns up to INFO are always written, with "." for a missing one. Those after INFO are left
    // out when the record lacks them, so a line without samples ends at INFO.
    if (k > VCFCache::Event::kInfo && static_cast<uint32_t>(k) >= e->columnCount) break;
    out += '\t';
    if (k == VCFCache::Event::kFilter) {
      if (filters.empty()) out += "PASS";
      for (size_t i = 0; i < filters.size(); ++i) {
        if (i) out += ';';
        out += filters[i];
      }
    } else if (k == VCFCache::Event::kInfo) {
      if (info.empty()) out += '.';
      for (size_t i = 0; i < info.size(); ++i) {
        if (i) out += ';';
        out += info[i].first;
        // The '=' depends on the value being non-empty, so flags are written as the bare key.
        if (!info[i].second.empty()) {
          out += '=';
          out += info[i].second;
        }
      }
    } else {
      out += columnOf(e, k);
    }
  }
  out += '\n';
}

// The first real verdict replaces an empty or passing FILTER, while later ones are appended once.
// With "q10" present, LOW_VQSLOD gives "q10;LOW_VQSLOD" and PASS changes nothing, so a failure
// from the input is not hidden. The list stores a view, so value must refer to text that outlives
// it.
void ApplyVarCal::RecordView::addFilter(std::string_view value) {
  if (filters.empty() || isPassFilter(filters.front())) {
    filters.assign(1, value);
    return;
  }
  if (value == "PASS") return;
  if (std::find(filters.begin(), filters.end(), value) == filters.end()) filters.push_back(value);
}

// ---------------------------------------------------------------- models

bool ApplyVarCal::VqsrModel::parseParams(const std::map<std::string, std::string>& map) {
  // Problems are collected in ok instead of ending the loop, so one run reports all the bad and
  // missing parameters together.
  params = map;
  bool ok = true;
  const char* who = name.c_str();
  for (const auto& [key, value] : params) {
    const char* k = key.c_str();
    const char* v = value.c_str();
    if (key == "var_type") {
      // The type is a bit set: 1 for SNP, 2 for INDEL, and so 3 for BOTH. The constructor finds
      // overlapping models and exec() picks the model for a record with a plain AND.
      if (strcasecmp(v, "SNP") == 0)
        varType = 1;
      else if (strcasecmp(v, "INDEL") == 0)
        varType = 2;
      else if (strcasecmp(v, "BOTH") == 0)
        varType = 3;
      else {
        fprintf(stderr, err_fmt("%s: Invalid %s value %s\n"), who, k, v);
        ok = false;
      }
    } else if (key == "recal") {
      recalPath = value;
    } else if (key == "tranches_file") {
      tranchesPath = value;
    } else if (key == "sensitivity") {
      const double lo = 0, hi = 100;
      const char* end = nullptr;
      int rc = parse_double_in_range(v, &lo, &hi, &sensitivity, &end);
      // A number that was parsed and lies in range is still refused if wholeNumber() rejects where
      // parsing stopped or if it is not finite. Using EINVAL for this gives it the same message as
      // text that is no number.
      if (rc == 0 && (!wholeNumber(v, end) || !std::isfinite(sensitivity))) rc = EINVAL;
      if (rc == EINVAL) {
        fprintf(stderr, err_fmt("%s: Invalid %s value %s\n"), who, k, v);
        ok = false;
      } else if (rc != 0) {
        char los[32], his[32];
        snprintf(los, sizeof los, "%f", lo);
        snprintf(his, sizeof his, "%f", hi);
        fprintf(stderr, err_fmt("%s: %s val %s is out of range [%s, %s]\n"), who, k, v, los, his);
        ok = false;
      }
    } else if (key == "vqslod_cutoff") {
      const char* end = nullptr;
      if (parse_double(v, &vqslodCutoff, &end) != 0 || !wholeNumber(v, end) || !std::isfinite(vqslodCutoff)) {
        fprintf(stderr, err_fmt("%s: Invalid %s value %s\n"), who, k, v);
        ok = false;
      }
    } else {
      fprintf(stderr, err_fmt("%s: Unknown param %s\n"), who, k);
      ok = false;
    }
  }
  // sensitivity and vqslod_cutoff are not in this list because either may be left out; load()
  // settles which of them applies.
  for (const char* required : {"recal", "var_type", "tranches_file"})
    if (!params.count(required)) {
      fprintf(stderr, err_fmt("%s: Missing param %s\n"), who, required);
      ok = false;
    }
  return ok;
}

bool ApplyVarCal::VqsrModel::load() {
  bool ok = true;
  if (sensitivity >= 0 && vqslodCutoff != kUnset) {
    fprintf(stderr, err_fmt("%s: Cannot set both --sensitivity and --vqslod_cutoff\n"), name.c_str());
    ok = false;
  }
  // With neither option given, the model filters by cutoff 0, so a negative VQSLOD gets
  // LOW_VQSLOD.
  if (sensitivity == kUnset && vqslodCutoff == kUnset) vqslodCutoff = 0;
  tranches.clear();
  // The list takes ownership of the pointers that readTranchesFile() returns.
  for (Tranche* t : readTranchesFile(tranchesPath)) tranches.emplace_back(t);
  // Filtering by sensitivity with no tranche at all would pass every
  // record.
  if (sensitivity >= 0 && tranches.empty())
    throw InvalidArgument("Tranches file " + tranchesPath +
                          " holds no tranche (was VarCal run without truth sites?); --sensitivity needs its tranches");
  if (!tranches.empty()) {
    std::vector<std::unique_ptr<Tranche>> kept;
    // Tranches below the requested sensitivity are dropped while the file's order is kept. With
    // levels 100, 99.9, 99 and 90 and a sensitivity of 99, the first three remain, and 99 becomes
    // the last one, which filterFor() treats as passing.
    for (auto& t : tranches)
      if (t->ts >= sensitivity) kept.push_back(std::move(t));
    tranches = std::move(kept);
  }
  if (tranches.empty()) fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
  // Kept as a member because filterFor() returns a view of it; a string built there would be gone
  // before the record is written.
  topPlus = tranches.empty() ? std::string() : tranches[0]->name + "+";
  // With an empty path there is no cache, and apply() can then use just the VQSLOD that the input
  // record carries itself.
  if (!recalPath.empty()) recalCache = std::make_unique<VCFCache>(recalPath.c_str(), GenomeIndex::Param{});
  return ok;
}

// Gives an engine its own model, because fetchWindow() changes the cache position and the window
// lists. Settings and tranches are copied as load() left them, so the clone needs no load() of its
// own; the window lists start empty.
std::unique_ptr<ApplyVarCal::VqsrModel> ApplyVarCal::VqsrModel::clone() const {
  auto m = std::make_unique<VqsrModel>();
  m->name = name;
  m->params = params;
  m->varType = varType;
  m->recalPath = recalPath;
  m->tranchesPath = tranchesPath;
  m->sensitivity = sensitivity;
  m->vqslodCutoff = vqslodCutoff;
  m->topPlus = topPlus;
  for (const auto& t : tranches) m->tranches.push_back(std::make_unique<Tranche>(*t));
  if (recalCache) m->recalCache = std::make_unique<VCFCache>(*recalCache);
  return m;
}

// Must run for a window before apply() is called on its records. It replaces the previous window,
// so views made from the old records must no longer be in use. The index maps a start to positions
// in windowRecords, and several records may share one start.
void ApplyVarCal::VqsrModel::fetchWindow(const char* contig, Locus begin, Locus end) {
  windowRecords.clear();
  windowIndex.clear();
  if (!recalCache) return;
  recalCache->setContig(contig);
  recalCache->advance(begin, end);
  recalCache->fetch(begin, end, windowRecords);
  for (size_t i = 0; i < windowRecords.size(); ++i)
    windowIndex.emplace(windowRecords[i]->start, static_cast<int32_t>(i));
}

// Joins the record with the recalibration record of the same start and end, then sets FILTER from
// the resulting VQSLOD. Returns false, with FILTER untouched, when neither of them supplies a
// VQSLOD; the caller counts these.
bool ApplyVarCal::VqsrModel::apply(RecordView& record, RecordView& candidate) const {
  auto range = windowIndex.equal_range(record.event->start);
  for (auto it = range.first; it != range.second; ++it) {
    candidate.parse(windowRecords[it->second]);
    // An item without a value ("END" or "VQSLOD" alone) counts as absent.
    const RecordView::Item* end = candidate.find("END");
    const RecordView::Item* candidateLod = candidate.find("VQSLOD");
    if (!end || !end->second.data() || !candidateLod || !candidateLod->second.data()) continue;
    // A base-10 integer at the start of the text, as strtol reads it.
    char digits[24];
    // The view ends at a semicolon or at the end of the column, not necessarily at a NUL, so
    // strtol needs a terminated copy. At most 23 characters are taken, which leaves room for the
    // NUL.
    size_t len = std::min(end->second.size(), sizeof digits - 1);
    memcpy(digits, end->second.data(), len);
    digits[len] = '\0';
    char* stop = nullptr;
    long v = strtol(digits, &stop, 10);
    // Records sharing a start can differ in length, so the end must agree too: a record with start
    // 99 and end 100 matches END=100 but not END=103.
    if (stop == digits || v != record.event->end) continue;
    // These items still point into the recalibration record's text, so windowRecords must not be
    // refilled before exec() has built the output line.
    for (const RecordView::Item& item : candidate.info) record.addInfo(item);
    record.eraseInfo("END");
    break;
  }
  // Looked up in the merged record, so the value may come from the recalibration file or from the
  // input itself. If both have one, the input's stays, as addInfo() does not overwrite.
  const RecordView::Item* lod = record.find("VQSLOD");
  if (!lod || !lod->second.data()) return false;
  char text[64];
  size_t len = std::min(lod->second.size(), sizeof text - 1);
  memcpy(text, lod->second.data(), len);
  text[len] = '\0';
  record.addFilter(filterFor(strtod(text, nullptr)));
  return true;
}

// Relies on tranches being ordered by rising minVQSLod. Take three with minimums -5, 0.5 and 2: a
// VQSLOD of 3 reaches the last and passes, 1 gets the name of the second, and -6 reaches none and
// gets topPlus. In cutoff mode a value equal to the cutoff passes.
std::string_view ApplyVarCal::VqsrModel::filterFor(double vqslod) const {
  if (sensitivity >= 0 && !tranches.empty()) {
    const int n = static_cast<int>(tranches.size());
    int found = -1;
    for (int i = 0; i < n; ++i)
      if (tranches[i]->minVQSLod <= vqslod) found = i;
    if (found == n - 1) return "PASS";
    if (found >= 0) return tranches[found]->name;
    return topPlus;
  }
  return vqslod < vqslodCutoff ? "LOW_VQSLOD" : "PASS";
}

// ---------------------------------------------------------------- options

ApplyVarCal::ApplyVarCal(const AlgoContext& c, int argc, char** argv) : Algo(c, argv[0]) {
  OptionSet opts;
  opts.addTable(kOptions);
  std::string usage = "Usage for " + name + ":\n  driver -r reference.fasta [driver_options] \\\n         --algo " + name +
                      " --vcf input.vcf --var_type SNP \\\n         --recal recal.vcf --sensitivity 99 \\\n"
                      "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n";
  // After printing help the constructor stops here and writer stays null, which is why done()
  // tests it.
  if (printHelp(opts, usage)) return;
  // Escaped like the callers' provenance text; the quotes come with the line.
  commandLine = DNAModelApply::buildCommandLine(c.commandLine, argc, argv);
  commandLine = commandLine.substr(1, commandLine.size() - 2);
  std::map<std::string, std::string> plain;
  std::vector<std::string> modelTexts;
  int index = 0, ch;
  while ((ch = opts.parse(argc, argv, &index)) != -1) {
    if (ch != 0 && ch != 'v') throw InvalidArgument(name + ": unknown option");
    // vcf has a short form and comes back as its letter; for the other options parse() returns 0
    // and index leads to the name.
    const std::string opt = ch == 'v' ? "vcf" : opts.getEntries()[index].name;
    if (opt == "vcf") {
      if (!checkVcfAgainstReference(ctx->reference, optarg, true))
        throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
      vcf = optarg;
    } else if (opt == "vqsr_model") {
      std::map<std::string, std::string> map;
      split_map(optarg, ",", "=", map);
      auto m = std::make_unique<VqsrModel>();
      // A provisional name for the messages of parseParams(), since the type that goes into the
      // final name is not known until the text is parsed.
      m->name = "recal_mode";
      if (!m->parseParams(map))
        throw InvalidArgument(err_msg("%s: Failed to parse recal model \"%s\"\n", name.c_str(), optarg));
      const std::string type = map["var_type"];
      m->name = "vqsl_model_" + type;
      for (const auto& earlier : models) {
        if (earlier->varType == m->varType)
          throw InvalidArgument(
              err_msg("%s: Duplicated vqsr model for var_type %s\n", name.c_str(), type.c_str()));
        // BOTH is 3 and SNP is 1, so 3 & 1 is non-zero and the pair is refused, whereas SNP with
        // INDEL gives 1 & 2 = 0. Equal types would overlap as well, so they are tested first to
        // get their own message.
        if (earlier->varType & m->varType)
          throw InvalidArgument(
              err_msg("%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                      name.c_str(), type.c_str(), earlier->params["var_type"].c_str()));
      }
      models.push_back(std::move(m));
    } else if (opt == "ignore_input_filters") {
      for (const std::string& p : split_by_char(optarg, ','))
        if (p != ".") ignoredFilters.insert(p);
    } else {
      plain[opt] = optarg;
    }
  }
  const int positional = argc - optind;
  if (positional < 1) throw InvalidArgument(name + ": missing output file");
  if (positional > 1) throw InvalidArgument(name + ": extra argument after output");
  if (!ctx->reference) throw InvalidArgument(err_msg("%s: Missing reference", name.c_str()));
  if (vcf.empty()) throw InvalidArgument(name + ": missing input vcf file");
  if (models.empty()) {
    auto m = std::make_unique<VqsrModel>();
    m->name = name;
    // emplace() leaves an existing entry alone, so SNP is a default and does not override
    // --var_type.
    plain.emplace("var_type", "SNP");
    if (!m->parseParams(plain)) throw InvalidArgument(err_msg("%s: Failed to parse recal model\n", name.c_str()));
    models.push_back(std::move(m));
  } else {
    for (const char* k : kModelKeys)
      if (plain.count(k))
        throw InvalidArgument(
            err_msg("%s: --vqsr_model and other options in [var_type, recal, tranches_file, sensitivity, "
                    "vqslod_cutoff] are exclusive\n",
                    name.c_str()));
  }
  output = argv[optind];
  opts.reset();
  std::map<std::string, int> byName;
  ctx->reference->getContigs(contigs, byName);
  writer = std::make_unique<VCFWriter>(name, VCFWriter::defaultParam());
}

ApplyVarCal::~ApplyVarCal() = default;

void ApplyVarCal::init() {
  Algo::init();
  if (ctx->mode == Help) return;
  inputCache = std::make_unique<VCFCache>(vcf.c_str(), GenomeIndex::Param{});
  // Must come before writeHeader(), which describes the tranches and cutoff that load() settles.
  for (auto& m : models)
    if (!m->load()) throw InvalidArgument(err_msg("%s: Failed to load vqsr model\n", m->name.c_str()));
  // One pair per model, records seen and records without a VQSLOD. Engine::done() adds to these by
  // index, so the size must match the models.
  modelCounts.assign(models.size(), {0, 0});
  writer->open(output.c_str());
  writer->index->setContigs(contigs);
  writeHeader();
}

// Returns the ID of a structured header line, or "" if it has none. For "##INFO=<ID=DP,Number=1>"
// the body is "ID=DP,Number=1"; the comma at 5 ends the field that began at 0, and the 2
// characters from 3 on give DP.
std::string ApplyVarCal::headerLineId(const std::string& line) {
  size_t open = line.find("=<");
  if (open == std::string::npos) return "";
  std::string body = line.substr(open + 2);
  if (!body.empty() && body.back() == '\n') body.pop_back();
  if (!body.empty() && body.back() == '>') body.pop_back();
  bool quoted = false;
  size_t from = 0;
  // The index runs one past the last character so that the final field, which no comma ends, is
  // examined too. Commas inside quotes do not split, so a Description may contain them.
  for (size_t i = 0; i <= body.size(); ++i) {
    if (i < body.size() && body[i] == '"' && (i == 0 || body[i - 1] != '\\')) quoted = !quoted;
    if (i == body.size() || (body[i] == ',' && !quoted)) {
      if (body.compare(from, 3, "ID=") == 0) return body.substr(from + 3, i - from - 3);
      from = i + 1;
    }
  }
  return "";
}

std::string ApplyVarCal::provenanceLine() const {
  time_t now = time(nullptr);
  struct tm t;
  gmtime_r(&now, &t);
  char date[64];
  strftime(date, sizeof date, "%FT%TZ", &t);
  std::string out = "##PelmorixCommandLine." + name + "=<ID=" + name + ",Version=\"" + kProgramVersion +
                    "\",Date=\"" + date + "\",CommandLine=\"" + commandLine + "\">\n";
  return out;
}

// INFO and FILTER lines are held back and written in ID order just before #CHROM, while the other
// input lines pass straight through. Since emplace() keeps the first line for an ID, the models'
// definitions win over those of the input.
void ApplyVarCal::writeHeader() {
  std::map<std::string, std::string> filterLines, infoLines;
  std::vector<std::string> recalCommandLines;
  std::string line;
  char buf[4096];
  for (const auto& m : models) {
    if (!m->recalPath.empty()) {
      auto h = openStream(name, m->recalPath);
      LineReader reader(h.get(), name, m->recalPath);
      while (reader.next(line) && !startsWith(line, "#CHROM")) {
        if (startsWith(line, "##INFO"))
          infoLines.emplace(headerLineId(line), line);
        else if (startsWith(line, "##PelmorixCommandLine"))
          recalCommandLines.push_back(line);
      }
    }
    if (m->sensitivity >= 0) {
      const auto& t = m->tranches;
      // The bands must agree with filterFor(). Minimums -5, 0.5 and 2 give lines for -5 to 0.5 and
      // 0.5 to 2; the last tranche has no line because it means PASS, and the "+" line below
      // covers values under -5.
      for (size_t i = 0; i + 1 < t.size(); ++i) {
        snprintf(buf, sizeof buf,
                 "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: %f <= x < "
                 "%f\">\n",
                 t[i]->name.c_str(), trancheModelName(t[i]->model), t[i]->minVQSLod, t[i + 1]->minVQSLod);
        filterLines.emplace(headerLineId(buf), buf);
      }
      if (!t.empty()) {
        snprintf(buf, sizeof buf,
                 "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod < %f\">\n",
                 t[0]->name.c_str(), trancheModelName(t[0]->model), t[0]->minVQSLod);
        filterLines.emplace(headerLineId(buf), buf);
      }
    } else {
      snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", m->vqslodCutoff);
      filterLines.emplace(headerLineId(buf), buf);
    }
    const char* pass = "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n";
    filterLines.emplace(headerLineId(pass), pass);
  }
  IOHandle* out = writer->fp;
  VCFWriter::RecordGuard guard(writer.get(), 0, 0);
  auto put = [&](const std::string& s) { out->write(s.data(), s.size()); };
  bool provenanceWritten = false;
  // Called from two places, so the flag makes sure the block is written once.
  auto writeProvenance = [&] {
    if (provenanceWritten) return;
    provenanceWritten = true;
    for (const std::string& l : recalCommandLines) put(l);
    put(provenanceLine());
  };
  auto in = openStream(name, vcf);
  LineReader reader(in.get(), name, vcf);
  bool inCommandRun = false;
  while (reader.next(line)) {
    if (startsWith(line, "#CHROM")) {
      for (const auto& [id, l] : filterLines) put(l);
      for (const auto& [id, l] : infoLines) put(l);
      writeProvenance();
      put(line);
      break;
    }
    const bool commandLineLine = line.find("CommandLine.") != std::string::npos;
    // The provenance goes right after the first run of command line entries in the input. If no
    // other line follows such a run before #CHROM, or there is no run, the call at #CHROM writes
    // it instead.
    if (inCommandRun && !commandLineLine) writeProvenance();
    inCommandRun = commandLineLine;
    if (startsWith(line, "##INFO"))
      infoLines.emplace(headerLineId(line), line);
    else if (startsWith(line, "##FILTER"))
      filterLines.emplace(headerLineId(line), line);
    else
      put(line);
  }
  if (in->error()) throw RuntimeError(name + ": " + in->error_text());
  // put() does not look at the result of a write, so failures of the whole header are caught here.
  if (out->error())
    throw RuntimeError(err_msg("%s: Failed to write vcf header to file %s, %s\n", name.c_str(), output.c_str(),
                               out->error_text()));
}

void ApplyVarCal::done() {
  // Records the recalibration file does not cover keep their FILTER: one
  // line per model says how many.
  for (size_t i = 0; i < models.size() && i < modelCounts.size(); ++i)
    if (modelCounts[i].second > 0)
      fprintf(stderr,
              "%s: warning: %lld of %lld %s records have no record in the recalibration file %s and no VQSLOD of "
              "their own; they keep their FILTER\n",
              name.c_str(), static_cast<long long>(modelCounts[i].second),
              static_cast<long long>(modelCounts[i].first), trancheModelName(models[i]->varType),
              models[i]->recalPath.c_str());
  // The models are released after the warnings above, which read their types and paths.
  inputCache.reset();
  models.clear();
  if (writer) writer->close();
  ignoredFilters.clear();
}

void ApplyVarCal::merge(const Shard&, Algo::Result* result) {
  VCFPartResult::mergeInto(*writer, result);
}

Algo::Engine* ApplyVarCal::newEngine(const AlgoContext& c) { return new Engine(c, this); }

// The size is read from the file by its path, so it is final once done() has closed the writer.
void ApplyVarCal::report(std::map<std::string, std::vector<std::string>>& stats) {
  char b[32];
  snprintf(b, sizeof b, "%ld", static_cast<long>(IOHandle::file_size(output.c_str())));
  stats["output file size"].push_back(b);
}

// ---------------------------------------------------------------- engine

ApplyVarCal::Engine::Engine(const AlgoContext& c, ApplyVarCal* a) : Algo::Engine(c, a), av(a) {
  // The engine works on its own writer, caches and models, so moving through its shard does not
  // disturb the position of another engine.
  writer.reset(a->writer->clone());
  input = std::make_unique<VCFCache>(*a->inputCache);
  for (const auto& m : a->models) models.push_back(m->clone());
  counts.assign(models.size(), {0, 0});
}

ApplyVarCal::Engine::~Engine() {
  // Removes the part file under whatever name partPath still holds, also when exec() has thrown.
  // An empty path means there is nothing to remove.
  if (!partPath.empty()) unlink(partPath.c_str());
}

void ApplyVarCal::Engine::init() {
  Algo::Engine::init();
  partPath = tempfile(av->output, 0);
  writer->open(partPath.c_str());
  writer->beginContig(ctx->shard.contig);
  input->setContig(ctx->shard.contig);
}

void ApplyVarCal::Engine::exec(Locus begin, Locus end) {
  static ResourceProfiler::Counter* ctr = ResourceProfiler::counter("fetch_db");
  ResourceProfiler::Timer timer(ctr);
  // The recalibration window has to be in place before the loop, because apply() looks records up
  // in it.
  for (auto& m : models) m->fetchWindow(ctx->shard.contig, begin, end);
  records.clear();
  input->advance(begin, end);
  input->fetch(begin, end, records);
  for (const VCFCache::Event* e : records) {
    // A record belongs to the window in which it starts. With a window from 1000 up to but not
    // including 2000, one that starts at 990 and reaches into it is skipped, so adjoining windows
    // do not write it twice.
    if (e->start < static_cast<int64_t>(begin) || e->start >= static_cast<int64_t>(end)) continue;
    view.parse(e);
    // A record for which variantTypeMask() gives no type is left out of the output, not merely
    // left unfiltered.
    if (view.typeBits == 0) continue;
    bool filtered = false;
    // One failing filter that is not on the ignore list is enough to bypass the models. Such a
    // record is still written with its FILTER, but is not counted.
    for (std::string_view f : view.filters)
      if (!isPassFilter(f) && av->ignoredFilters.find(f) == av->ignoredFilters.end()) filtered = true;
    if (!filtered) {
      // The INDEL bit takes precedence, so a record with both bits goes to the INDEL model. The
      // mask has a single bit and the models' types do not overlap, so at most one model handles a
      // record.
      const int mask = (view.typeBits & 2) ? 2 : 1;
      for (size_t i = 0; i < models.size(); ++i)
        if (models[i]->varType & mask) {
          ++counts[i].first;
          if (!models[i]->apply(view, candidate)) ++counts[i].second;
        }
    }
    // Built before the next parse() reuses the view, while the texts of both windows are still
    // held.
    view.text(line);
    if (!writer->appendRecord(line.data(), line.size(), e->first(), e->last()))
      throw RuntimeError(err_msg("%s: Failed to write to file %s, %s\n", av->name.c_str(), partPath.c_str(),
                                 writer->fp->error_text()));
  }
}

Algo::Result* ApplyVarCal::Engine::done() {
  {
    // Engines share the totals, so they are added under the lock; its scope ends before the part
    // file is finished. Clearing the local counts keeps a repeated call from adding them again.
    std::lock_guard<std::mutex> lock(av->countMutex);
    for (size_t i = 0; i < counts.size(); ++i) {
      av->modelCounts[i].first += counts[i].first;
      av->modelCounts[i].second += counts[i].second;
      counts[i] = {0, 0};
    }
  }
  return VCFPartResult::finish(*writer, partPath);
}
