// The merged read-file header: contigs, translations, read groups and the
// header lines an output needs. See ReadFileHeader.h.

#include "readdata/ReadFileHeader.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <set>
#include <unordered_set>

#include "base/exception.h"
#include "readdata/BamHandle.h"
#include "readdata/cram/cram.h"
#include "readdata/fahandle.h"
#include "readdata/headerline.h"
#include "readdata/replacerg.h"
#include "readdata/samhandle.h"

namespace {

// Null means the attribute is absent, while a present but empty value gives a pointer to an empty
// string; checkSq relies on that difference. The pointer goes into the map and lasts only as long
// as that entry.
const std::string* findAttr(const HeaderAttrs& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &it->second;
}

const char* attrPtr(const HeaderAttrs& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : it->second.c_str();
}

void report(const char* text) { fputs(text, stderr); }

}  // namespace

// Construction state that lives only while the constructor runs.
struct ReadFileHeader::Builder {
  ReadFileHeader& h;
  const std::vector<ReadHeaderModifier*>* modifiers;
  bool shared;
  // Most problems are printed and noted here rather than thrown, so that one run reports as many
  // of them as it can; the constructor throws once at the end.
  bool failed = false;

  // Sources of the header lines: the inputs, then the dictionary (if any).
  SAMHandle* dict = nullptr;
  std::string dictPath;
  // Without CRAM inputs the dictionary only has its M5 digests compared
  // with those of the inputs.
  bool dictDigestsOnly = false;
  // The source that gave each contig's first M5.
  std::map<std::string, std::string> m5Source;

  // First definition of every read-group ID across the sources.
  std::map<std::string, HeaderAttrs> firstDefinition;
  // Names of the sources whose headers held an @RG line with the ID.
  std::map<std::string, std::vector<std::string>> sourcesOfId;
  // IDs that met a conflicting definition (shared mode).
  std::set<std::string> conflicts;
  // Per-input mode: new IDs made per ID, and the new ID of an attribute map.
  std::map<std::string, int> dupCounts;
  // The key still holds the original ID, so a definition found again in a later input gets the new
  // ID already made for it.
  std::map<HeaderAttrs, std::string> renamedDefinitions;

  Builder(ReadFileHeader& header, const std::vector<ReadHeaderModifier*>* mods, bool sharedGroups)
      : h(header), modifiers(mods && !mods->empty() ? mods : nullptr), shared(sharedGroups) {}
  // Closes the dictionary when an exception leaves the constructor early; after a normal run
  // closeDict has already cleared the pointer and this does nothing.
  ~Builder() { closeDict(); }

  void closeDict() {
    if (!dict) return;
    dict->close();
    delete dict;
    dict = nullptr;
  }

  void fail() { failed = true; }

  void readContigs();
  void findDictionary(BAMHandle* in);
  void buildTranslations();
  void readSource(int source, const bam_header_t* header, const std::string& name, bool isDict);
  void checkSq(const HeaderLine& line, const HeaderAttrs& attrs, const std::string& text, const char* kind,
               const std::string& name, bool isDict);
  void mergeReadGroup(int source, const std::string& name, HeaderAttrs attrs, std::string text, bool changed,
                      std::map<std::string, int32_t>& groupMap);
  void reportConflicts();
};

// Numbers the contigs by first appearance over the inputs in order. Inputs listing chr1, chr3 and
// chr1, chr2, chr3 give chr1=0, chr3=1, chr2=2, an order that fits neither a reference nor the
// second input until checkContigs or deriveContigOrder rearranges it.
void ReadFileHeader::Builder::readContigs() {
  for (BAMHandle* in : h.inputs) {
    if (!in->header && in->readHeader() < 0)
      throw RuntimeError(err_msg("Failed to read %s: %s\n", in->path.c_str(), in->errorText()));
    if (!in->header) {
      report(err_msg("Cannot read header from BAM file %s\n", in->path.c_str()));
      throw RuntimeError(err_fmt("Invalid input BAM files"));
    }
    const bam_header_t* hdr = in->header;
    for (int32_t t = 0; t < hdr->n_targets; ++t) {
      const char* name = hdr->target_name[t] ? hdr->target_name[t] : "";
      uint32_t len = hdr->target_len ? hdr->target_len[t] : 0;
      auto it = h.contigIndex.find(name);
      if (it == h.contigIndex.end()) {
        it = h.contigIndex.emplace(name, static_cast<int32_t>(h.contigs.size())).first;
        // The contig's name points at the key inside contigIndex, so entries must not be erased
        // from that map while contigs are in use.
        h.contigs.push_back(Contig{it->first.c_str(), 0, len});
      } else {
        Contig& c = h.contigs[it->second];
        if (c.length != len) {
          report(err_msg("Incompatible contig length (%s) among input BAM files\n", name));
          fail();
          // Keeping the longer length only lets the checks go on; the failure noted above still
          // ends construction.
          if (len > c.length) c.length = len;
        }
      }
    }
    // The first input whose reference has a dictionary that exists and opens supplies it; the
    // references of later inputs are then not looked at.
    if (!dict) findDictionary(in);
  }
  // One CRAM input is enough to make the dictionary a full source of @SQ lines, checked and merged
  // like those of the inputs.
  dictDigestsOnly = true;
  for (BAMHandle* in : h.inputs)
    if (dynamic_cast<CRAMImpl*>(in)) dictDigestsOnly = false;
}

void ReadFileHeader::Builder::findDictionary(BAMHandle* in) {
  if (!in->reference) return;
  std::string path = referenceDictPath(in->reference->getPath().c_str());
  // A reference without a dictionary file is accepted; the header is then built from the inputs
  // alone.
  if (access(path.c_str(), F_OK) != 0) return;
  dict = openReferenceDict(path.c_str());
  if (dict) dictPath = path;
}

// Fills both directions for each input: inputTids goes from merged number to input number, -1
// where the input lacks the contig, and inputNames from input number to name. With merged chr1=0,
// chr3=1, chr2=2, an input listing chr1, chr2, chr3 gets inputTids {0, 2, 1}. It must follow
// readContigs, which fixes the table size and guarantees that every lookup here succeeds.
void ReadFileHeader::Builder::buildTranslations() {
  size_t n = h.inputs.size();
  h.inputTids.assign(n, {});
  h.inputNames.assign(n, {});
  for (size_t i = 0; i < n; ++i) {
    const bam_header_t* hdr = h.inputs[i]->header;
    h.inputTids[i].assign(h.contigs.size(), -1);
    h.inputNames[i].assign(hdr->n_targets, nullptr);
    for (int32_t t = 0; t < hdr->n_targets; ++t) {
      auto it = h.contigIndex.find(hdr->target_name[t] ? hdr->target_name[t] : "");
      h.inputTids[i][it->second] = t;
      h.inputNames[i][t] = it->first.c_str();
    }
  }
  // One rename map per input, indexed by source number; the dictionary's number lies past the end,
  // but its lines never reach mergeReadGroup.
  h.rgRenames.assign(n, {});
}

void ReadFileHeader::Builder::readSource(int source, const bam_header_t* header, const std::string& name,
                                         bool isDict) {
  const char* kind = isDict ? "dict" : "BAM";
  std::string text;
  if (header->text && header->l_text) {
    text.assign(header->text, header->l_text);
    // The stated length may take in NUL padding, so the text ends at the first NUL; otherwise a
    // line added below would land behind the padding.
    size_t nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
  }

  // A modifier may add a read group to a source that has none: it fills an
  // @RG line that holds only an empty ID.
  if (modifiers) {
    HeaderAttrs extra{{"ID", ""}};
    bool changed = false;
    // The |= does not short-circuit, so every modifier runs even after an earlier one has made a
    // change.
    for (ReadHeaderModifier* m : *modifiers) changed |= m->modify("RG", extra, source);
    if (changed) {
      // Keep the added line on a line of its own even when the text lacks
      // its final newline.
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += headerLineText("RG", extra);
      text += '\n';
    }
  }

  std::map<std::string, int32_t> ownGroups;
  // With shared groups an ID means the same group in all inputs. Otherwise the map lasts for this
  // source only, so the same ID in two inputs makes two read groups, and readGroupIndex, which
  // getReadGroup searches, gets no entry here.
  std::map<std::string, int32_t>& groupMap = shared ? h.readGroupIndex : ownGroups;
  bool noHd = true;
  bool noRg = true;

  readHeaderLines(text.data(), text.size(), name, [&](const HeaderLine& line) {
    if (isDict) {
      // The missing @HD and @RG checks below are meant for inputs, so the first dictionary line
      // that is not a comment turns both off.
      if (!line.comment) noHd = noRg = false;
      if (line.tag == "SQ") checkSq(line, line.attrs, line.text, kind, name, true);
      return;
    }
    HeaderAttrs attrs = line.attrs;
    std::string lineText = line.text;
    bool changed = false;
    if (modifiers) {
      for (ReadHeaderModifier* m : *modifiers) changed |= m->modify(line.tag.c_str(), attrs, source);
      if (changed) {
        // A modifier deletes a line by emptying its attributes. Lines left unchanged pass even
        // with no attributes, as a comment line may have none.
        if (attrs.empty()) return;
        // The text is rebuilt because output lines come from the text while comparisons use the
        // attributes; the two must agree.
        lineText = headerLineText(line.tag.c_str(), attrs);
      }
    }
    const std::string& tag = line.tag;
    if (tag == "PG") {
      h.pgLines.push_back(lineText);
      // pgLines loses its duplicates later, whereas pgRecords keeps every line with the input it
      // came from.
      h.pgRecords.push_back(PgSource{lineText, source});
    } else if (tag == "HD") {
      noHd = false;
      const std::string* so = findAttr(attrs, "SO");
      // An @HD line without SO fails just like one naming another sort order.
      if (!so || *so != "coordinate") {
        report(err_msg("BAM file %s is not sorted by coordinate\n", name.c_str()));
        fail();
      }
    } else if (tag == "SQ") {
      checkSq(line, attrs, lineText, kind, name, false);
    } else if (tag == "RG") {
      noRg = false;
      mergeReadGroup(source, name, std::move(attrs), std::move(lineText), changed, groupMap);
    } else if (tag == "CO") {
      h.coLines.push_back(lineText);
    } else {
      h.otherLines.push_back(lineText);
    }
  });

  if (noHd) {
    report(err_msg("The header line (@HD) is missing in BAM file %s\n", name.c_str()));
    fail();
  }
  if (shared && noRg) {
    report(err_msg("There is no readgroup (@RG) in BAM file %s\n", name.c_str()));
    fail();
  }
}

void ReadFileHeader::Builder::checkSq(const HeaderLine&, const HeaderAttrs& attrs, const std::string& text,
                                      const char* kind, const std::string& name, bool isDict) {
  const std::string* sn = findAttr(attrs, "SN");
  const std::string* m5 = findAttr(attrs, "M5");
  if (isDict && dictDigestsOnly) {
    // The reference's digest against the reads': only where both give one.
    auto it = sn && m5 ? h.sqM5.find(*sn) : h.sqM5.end();
    if (it != h.sqM5.end() && it->second != *m5) {
      report(err_msg("%s file %s @SQ SN:%s M5:%s does not match M5:%s from %s\n", kind, name.c_str(), sn->c_str(),
                     m5->c_str(), it->second.c_str(), m5Source[*sn].c_str()));
      fail();
    }
    return;
  }
  if (m5) {
    if (!sn) {
      report(err_msg("%s file %s does not have SN at one @SQ line\n", kind, name.c_str()));
      fail();
    } else {
      // The first digest seen for a name is the one all later ones are compared with. The inputs
      // are read before the dictionary, so a mismatch there is reported against an input.
      auto it = h.sqM5.find(*sn);
      if (it == h.sqM5.end()) {
        h.sqM5.emplace(*sn, *m5);
        m5Source[*sn] = name;
      } else if (it->second != *m5) {
        report(err_msg("%s file %s @SQ SN:%s M5:%s does not match M5:%s from %s\n", kind, name.c_str(), sn->c_str(),
                       m5->c_str(), it->second.c_str(), m5Source[*sn].c_str()));
        fail();
      }
    }
  }
  if (!sn) {
    report(err_msg("%s file %s does not have SN at one @SQ line\n", kind, name.c_str()));
    fail();
    return;
  }
  SqEntry& entry = h.sqEntries[*sn];
  // An empty line marks an entry just created by the lookup above, so the first @SQ line of a name
  // has nothing to be compared with.
  if (!entry.line.empty()) {
    for (const char* key : {"LN", "M5"}) {
      const std::string* mine = findAttr(attrs, key);
      const std::string* known = findAttr(entry.attrs, key);
      // A value that is absent or empty on either side is no conflict.
      if (mine && known && !mine->empty() && !known->empty() && *mine != *known) {
        report(err_msg("Inconsistent %s tag in @SQ lines for SN:%s in the input headers/dict\n", key,
                       sn->c_str()));
        fail();
      }
    }
  } else {
    entry.line = text;
  }
  if (!isDict) {
    // emplace adds missing attributes and never replaces one. If the first input gives only LN and
    // the second LN and M5, entry.attrs ends with both, while entry.line stays the first input's
    // text.
    for (const auto& kv : attrs) entry.attrs.emplace(kv.first, kv.second);
  }
}

// Takes one @RG line into the merged header. An ID new to groupMap always becomes a read group,
// even without a sample; an ID already there must be an acceptable repeat or construction fails.
void ReadFileHeader::Builder::mergeReadGroup(int source, const std::string& name, HeaderAttrs attrs,
                                             std::string text, bool changed,
                                             std::map<std::string, int32_t>& groupMap) {
  // PG is dropped before any comparison, so definitions that differ only in PG count as equal.
  if (attrs.erase("PG")) {
    text = headerLineText("RG", attrs);
    changed = true;
  }
  const std::string* idp = findAttr(attrs, "ID");
  if (!idp) {
    report(err_msg("Readgroup from %s does not have ID\n", name.c_str()));
    fail();
    return;
  }
  const std::string id = *idp;
  sourcesOfId[id].push_back(name);

  // The slot is reserved with the index the group will get, so every path through the branch below
  // must reach the push_back, or later indexes would point at the wrong group.
  auto [slot, isNew] = groupMap.emplace(id, static_cast<int32_t>(h.readGroups.size()));
  if (isNew) {
    ReadGroup rg;
    rg.attrs = attrs;
    rg.index = static_cast<int32_t>(h.readGroups.size());
    rg.sampleIndex = -1;
    rg.input = source;
    rg.header = &h;
    const std::string* sm = findAttr(attrs, "SM");
    if (!sm) {
      report(err_msg("Readgroup %s from BAM file %s has no SM tag\n", id.c_str(), name.c_str()));
      fail();
    } else {
      auto it = h.sampleMap.find(*sm);
      if (it == h.sampleMap.end()) {
        it = h.sampleMap.emplace(*sm, static_cast<int32_t>(h.samples.size())).first;
        // Sample names point at the keys of sampleMap, whose entries must therefore stay.
        h.samples.push_back(it->first.c_str());
      }
      rg.sample = it->first.c_str();
      rg.sampleIndex = it->second;
    }
    // The id, library and similar pointers are not set yet; bindReadGroups sets them once the
    // vector has stopped growing.
    h.readGroups.push_back(std::move(rg));

    auto first = firstDefinition.find(id);
    if (first == firstDefinition.end()) {
      firstDefinition.emplace(id, attrs);
      h.rgLines.push_back(text);
    } else if (first->second != attrs) {
      // Only reachable with a read-group map per input.
      std::string newId;
      // Say ID a has sample x in input 0, y in inputs 1 and 2, and z in input 3. Input 1 makes
      // a-dup-1, input 2 finds the same attributes and reuses it, and input 3 makes a-dup-2.
      auto known = renamedDefinitions.find(attrs);
      if (known != renamedDefinitions.end()) {
        newId = known->second;
      } else {
        char buf[64];
        snprintf(buf, sizeof buf, "%s-dup-%d", id.c_str(), ++dupCounts[id]);
        newId = buf;
        HeaderAttrs renamed = attrs;
        renamed["ID"] = newId;
        h.rgLines.push_back(headerLineText("RG", renamed));
        renamedDefinitions.emplace(attrs, newId);
      }
      // The read group's own attributes keep the input's ID; only the output line and this map
      // carry the new one.
      h.rgRenames[source][id] = newId;
    }
    return;
  }

  // Modifiers can turn several lines of one input into the same read group; such a repeat is
  // accepted in both modes.
  if (changed && attrs == h.readGroups[slot->second].attrs) return;
  if (shared) {
    if (attrs == firstDefinition[id]) return;
    // Conflicts are reported only after all sources are read, when sourcesOfId names every file
    // that has the ID.
    conflicts.insert(id);
    fail();
  } else {
    report(err_msg("Readgroup %s occurred more than once in BAM file %s\n", id.c_str(), name.c_str()));
    fail();
  }
}

void ReadFileHeader::Builder::reportConflicts() {
  for (const std::string& id : conflicts) {
    std::string msg = "Readgroup " + id + " with different attributes is present in multiple bam files: ";
    const std::vector<std::string>& names = sourcesOfId[id];
    for (size_t i = 0; i < names.size(); ++i) {
      if (i) msg += ", ";
      msg += names[i];
    }
    msg += ".";
    fprintf(stderr, "%s\n", msg.c_str());
  }
}

// The order of steps matters: contigs before translations, inputs before the dictionary, and all
// sources before duplicates are removed, conflicts reported and read groups bound.
ReadFileHeader::ReadFileHeader(const std::vector<BAMHandle*>& handles,
                               const std::vector<ReadHeaderModifier*>* modifiers, int sharedReadGroups)
    : inputs(handles) {
  Builder b(*this, modifiers, sharedReadGroups != 0);
  b.readContigs();
  b.buildTranslations();
  for (size_t i = 0; i < inputs.size(); ++i)
    b.readSource(static_cast<int>(i), inputs[i]->header, inputs[i]->path, false);
  if (b.dict && b.dict->header())
    b.readSource(static_cast<int>(inputs.size()), b.dict->header(), b.dictPath, true);
  removeDuplicateLines(pgLines);
  removeDuplicateLines(coLines);
  removeDuplicateLines(otherLines);
  b.reportConflicts();
  b.closeDict();
  bindReadGroups();
  // Thrown last, so that the messages of all sources have been printed.
  if (b.failed) throw RuntimeError(err_fmt("Invalid input BAM files"));
}

ReadFileHeader::~ReadFileHeader() = default;

// Each pointer goes into the group's own attrs and is null when the tag is absent. Changing attrs
// afterwards calls for binding again.
void ReadFileHeader::bindReadGroups() {
  for (ReadGroup& rg : readGroups) {
    rg.id = attrPtr(rg.attrs, "ID");
    rg.platform = attrPtr(rg.attrs, "PL");
    rg.center = attrPtr(rg.attrs, "CN");
    rg.library = attrPtr(rg.attrs, "LB");
    rg.unit = attrPtr(rg.attrs, "PU");
  }
}

// Fits the merged contigs to the reference and renumbers every table that depends on their order.
// Returns -1 when the fit fails, with the tables untouched, or when an input's contigs are out of
// order, with the tables complete.
int ReadFileHeader::checkContigs(const std::vector<Contig>& reference, int skipOrderCheck) {
  if (alignContigsToReference(contigs, reference) < 0) return -1;
  std::map<std::string, int32_t> position;
  for (size_t k = 0; k < contigs.size(); ++k) position[contigs[k].name] = static_cast<int32_t>(k);
  for (auto& kv : contigIndex) {
    auto it = position.find(kv.first);
    // A contig no longer in the list keeps its entry with -1, because inputNames points at the
    // map's keys.
    kv.second = it == position.end() ? -1 : it->second;
  }
  int result = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputTids[i].assign(contigs.size(), -1);
    int32_t previous = -1;
    bool reported = false;  // one message per input, however many contigs are out of place
    for (size_t t = 0; t < inputNames[i].size(); ++t) {
      auto it = contigIndex.find(inputNames[i][t]);
      int32_t k = it == contigIndex.end() ? -1 : it->second;
      if (k >= 0 && static_cast<size_t>(k) < contigs.size()) inputTids[i][k] = static_cast<int32_t>(t);
      // An input whose contigs now have the numbers 0, 2, 1 fails at the third, since 1 < 2.
      if (!skipOrderCheck && k < previous && !reported) {
        reported = true;
        fprintf(stderr,
                "Contigs in bam file %s are not in the same order as the reference contigs. The input bam file "
                "need be sorted in the reference order.\n",
                inputs[i]->path.c_str());
        result = -1;
      }
      previous = k;
    }
  }
  return result;
}

// Rewrites a record's contig numbers from the input's to the merged ones, in place. It must run
// once per record, as a second pass would read merged numbers as input numbers. Where the input
// lists chr2, chr1 and the merged header chr1, chr2, a record with tid 0 and mtid 1 ends with tid
// 1 and mtid 0.
void ReadFileHeader::remapTids(bam1_t* record, int input) const {
  if (input < 0 || static_cast<size_t>(input) >= inputNames.size()) return;
  const std::vector<const char*>& names = inputNames[input];
  auto translate = [&](int32_t tid, int32_t& out) -> bool {
    if (tid < 0 || static_cast<size_t>(tid) >= names.size() || !names[tid]) return false;
    auto it = contigIndex.find(names[tid]);
    if (it == contigIndex.end()) return false;
    int32_t v = it->second;
    if (v < 0 || static_cast<size_t>(v) >= contigs.size()) return false;
    auto again = contigIndex.find(contigs[v].name);
    if (again == contigIndex.end()) return false;
    out = again->second;
    return true;
  };
  int32_t k;
  // A record without a contig (tid -1) is left as it is, mate number included.
  if (!translate(record->core.tid, k)) return;
  // A mate on the same contig needs no second lookup.
  if (record->core.mtid == record->core.tid) {
    record->core.tid = record->core.mtid = k;
  } else if (record->core.mtid < 0) {
    record->core.mtid = -1;
    record->core.tid = k;
  } else {
    int32_t mk;
    // A mate number that cannot be translated is an error, unlike a negative one, which means no
    // mate position. The record is still unchanged here, so the message shows the input's own mate
    // number.
    if (!translate(record->core.mtid, mk))
      throw RuntimeError(err_msg("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n",
                                 bam1_qname(record), contigs[k].name, record->core.pos + 1, record->core.mtid,
                                 inputs[input]->path.c_str()));
    record->core.mtid = mk;
    record->core.tid = k;
  }
}

// Finds the group by the record's RG tag alone; input serves only to name the file in the errors.
// A missing tag or unknown ID throws, so the result is never null. It points into readGroups.
const ReadGroup* ReadFileHeader::getReadGroup(const bam1_t* record, int input) const {
  const char* file =
      input >= 0 && static_cast<size_t>(input) < inputs.size() ? inputs[input]->path.c_str() : "";
  const uint8_t* p = bam1_aux_find(record, "RG");
  const char* value = p ? bam1_aux_string(p) : nullptr;
  if (!value) throw RuntimeError(err_msg("Read %s from %s has no readgroup\n", bam1_qname(record), file));
  auto it = readGroupIndex.find(value);
  if (it == readGroupIndex.end())
    throw RuntimeError(err_msg("Read %s from %s has a readgroup %s not present in the BAM header\n",
                               bam1_qname(record), file, value));
  return &readGroups[it->second];
}

// Looks for one contig order that agrees with every input and applies it through checkContigs.
// Returns -1, with contigs unchanged, when the inputs contradict each other.
int ReadFileHeader::deriveContigOrder() {
  // Edges between consecutive contigs of every input, in merged numbers.
  std::vector<std::vector<int32_t>> edges(contigs.size());
  for (BAMHandle* in : inputs) {
    // A header built over one input alone gives that input's own contig order; it throws if that
    // input's header is invalid.
    ReadFileHeader single(std::vector<BAMHandle*>{in}, nullptr, 0);
    for (size_t j = 1; j < single.contigs.size(); ++j) {
      int32_t a = contigIndex.at(single.contigs[j - 1].name);
      int32_t b = contigIndex.at(single.contigs[j].name);
      edges[a].push_back(b);
    }
  }
  // Depth-first topological sort; every merged contig is a vertex, so that
  // a contig no edge touches keeps its place in the result.
  enum : uint8_t { kNew, kOpen, kDone };
  std::vector<uint8_t> state(edges.size(), kNew);
  std::vector<int32_t> finished;
  finished.reserve(edges.size());
  for (size_t start = 0; start < edges.size(); ++start) {
    if (state[start] != kNew) continue;
    // Each stack entry holds a vertex and the index of its next edge. The explicit stack keeps a
    // long chain of contigs from becoming equally deep recursion.
    std::vector<std::pair<int32_t, size_t>> stack{{static_cast<int32_t>(start), 0}};
    state[start] = kOpen;
    while (!stack.empty()) {
      auto& [v, next] = stack.back();
      if (next < edges[v].size()) {
        // next is advanced before the push_back below, which may reallocate the stack and leave v
        // and next dangling.
        int32_t w = edges[v][next++];
        // An edge back to a vertex still on the stack closes a cycle, as when one input has chr1
        // before chr2 and another chr2 before chr1.
        if (state[w] == kOpen) return -1;
        if (state[w] == kNew) {
          state[w] = kOpen;
          stack.push_back({w, 0});
        }
      } else {
        // v refers into the top entry, so it is used up before the pop.
        state[v] = kDone;
        finished.push_back(v);
        stack.pop_back();
      }
    }
  }
  std::vector<Contig> order;
  order.reserve(finished.size());
  // A vertex finishes after everything that must follow it, so the reverse of finishing is the
  // order wanted. With chr1=0, chr3=1, chr2=2 and edges 0 to 1, 0 to 2 and 2 to 1, the vertices
  // finish as 1, 2, 0, which reversed gives chr1, chr2, chr3.
  for (auto it = finished.rbegin(); it != finished.rend(); ++it) order.push_back(contigs[*it]);
  // The order check is skipped because each input's order is already built into the edges.
  if (!order.empty()) checkContigs(order, 1);
  return 0;
}

// Builds a merged header over all inputs just for its checks, which throw on failure, and discards
// it. Without a CRAM input nothing is checked.
void validateCramHeaders(const std::vector<BAMHandle*>& inputs) {
  for (BAMHandle* in : inputs) {
    if (dynamic_cast<CRAMImpl*>(in)) {
      ReadFileHeader check(inputs, nullptr, 0);
      return;
    }
  }
}

// Keeps the first of equal lines and the order of the rest: a, b, a, c becomes a, b, c. Lines are
// compared as whole text.
void removeDuplicateLines(std::vector<std::string>& lines) {
  std::unordered_set<std::string> seen;
  size_t out = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!seen.insert(lines[i]).second) continue;
    // The test avoids moving a string onto itself, which could lose its content.
    if (out != i) lines[out] = std::move(lines[i]);
    ++out;
  }
  lines.resize(out);
}

// Gives each read group's LR value by group index, 0 where there is none. The table is empty when
// no group has a nonzero value, so callers must test for that before indexing.
std::vector<int32_t> longReadGroupTable(const ReadFileHeader& header) {
  std::vector<int32_t> table;
  for (const ReadGroup& rg : header.readGroups) {
    auto it = rg.attrs.find("LR");
    if (it == rg.attrs.end()) continue;
    const long lr = strtol(it->second.c_str(), nullptr, 10);
    // strtol also gives 0 for text that does not start with a number, so such a value counts as
    // absent.
    if (lr == 0) continue;
    if (table.empty()) table.assign(header.readGroups.size(), 0);
    // Where long has 64 bits a value can exceed the table's type; 3000000000 is stored as
    // 2147483647 instead of wrapping to a negative number.
    table[size_t(rg.index)] = int32_t(std::clamp<long>(lr, INT32_MIN, INT32_MAX));
  }
  return table;
}
