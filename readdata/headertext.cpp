/*
 * Merges the @PG records of several inputs into one set of program chains and builds a BAM header,
 * text and target table, from a BamHeaderSpec. buildProgramChain fills the spec's lines, used IDs
 * and leaf IDs; addProgramLine then hangs a new record on each leaf, building the chains itself if
 * there are no lines yet. makeBamHeader comes last and takes a non-empty pgIds as the sign that
 * the @PG lines already have distinct IDs. Contigs and other line lists set in the spec take
 * precedence over those of the merged header.
 */
#include "readdata/headertext.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/version.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/BamHandle.h"

namespace {

const char kDefaultHd[] = "@HD\tVN:1.5\tSO:coordinate";

// A @PG line as an attribute map: items at TAB, name and value at the first
// ':', a repeated name keeps its last value; the "@PG" item is removed.
HeaderAttrs parsePgLine(const std::string& line) {
  HeaderAttrs attrs;
  split_map(line.c_str(), "\t", ":", attrs);
  // pgLineText writes the tag itself, so an item left here would come out again as an attribute.
  attrs.erase("@PG");
  return attrs;
}

// Null means the attribute is absent, which differs from present but empty. The pointer refers
// into the map and is valid only while that entry exists.
const std::string* findAttr(const HeaderAttrs& attrs, const char* name) {
  auto it = attrs.find(name);
  return it == attrs.end() ? nullptr : &it->second;
}

// Used for error texts, so an unknown input gives an empty name instead of a second failure.
std::string inputName(const ReadFileHeader* header, int input) {
  if (header && input >= 0 && static_cast<size_t>(input) < header->inputs.size() && header->inputs[input])
    return header->inputs[input]->getPath();
  return std::string();
}

// The identical records of all inputs, represented by the first of them.
struct PgGroup {
  // Sorted in buildProgramChain, which makes the front member the one with the smallest ID.
  std::vector<std::pair<std::string, int>> members;  // {ID, input}
  // The ID written for the whole group, and the PP value of its children.
  std::string id;
};

// Compares the records pointed to, not the addresses, so equal records from different inputs meet
// under one map key.
struct PgRecordPtrLess {
  bool operator()(const PgRecord* a, const PgRecord* b) const { return PgRecordLess()(*a, *b); }
};

// makeBamHeader's clean-up of @PG lines given without a built chain:
// lines without ID are dropped, and the second and later lines of one ID get
// ID-1, ID-2, ... (extended by "-k" while that clashes with a known ID).
std::vector<std::string> uniquifyPgLines(const std::vector<std::string>& lines) {
  // Keeps the IDs in order of first appearance, which the sorted byId would lose.
  std::vector<std::string> order;
  std::map<std::string, std::vector<HeaderAttrs>> byId;
  for (const std::string& line : lines) {
    HeaderAttrs attrs = parsePgLine(line);
    auto id = attrs.find("ID");
    if (id == attrs.end()) continue;
    std::string key = id->second;
    auto& group = byId[key];
    if (group.empty()) order.push_back(key);
    group.push_back(std::move(attrs));
  }
  std::vector<std::string> out;
  for (const std::string& id : order) {
    const auto& group = byId[id];
    out.push_back(pgLineText(group[0]));
    // The first line keeps its ID. Three lines with ID "a" become "a", "a-1" and "a-2"; if "a-1"
    // is also a given ID, the second becomes "a-1-1". PP values are left as they were.
    for (size_t k = 1; k < group.size(); ++k) {
      const std::string suffix = "-" + std::to_string(k);
      std::string fresh = id + suffix;
      while (byId.count(fresh)) fresh += suffix;
      HeaderAttrs attrs = group[k];
      attrs["ID"] = fresh;
      out.push_back(pgLineText(attrs));
    }
  }
  return out;
}

void appendLines(std::string& text, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
}

}  // namespace

// Orders records by PN, CL, VN and DS, an absent attribute before a present one, and on a tie by
// their parents in the same way up to the root. ID is left out on purpose of the grouping: two
// inputs that ran the same programs under different IDs compare equal. The walk ends only if the
// parent links have no cycle, which buildProgramChain checks before it sets them.
bool PgRecordLess::operator()(const PgRecord& a, const PgRecord& b) const {
  static const char* const kNames[] = {"PN", "CL", "VN", "DS"};
  const PgRecord* x = &a;
  const PgRecord* y = &b;
  while (true) {
    for (const char* name : kNames) {
      const std::string* va = findAttr(x->attrs, name);
      const std::string* vb = findAttr(y->attrs, name);
      if (!va && !vb) continue;
      if (!va) return true;
      if (!vb) return false;
      if (*va != *vb) return *va < *vb;
    }
    // With equal attributes the shorter chain sorts first; two roots compare equal.
    if (!x->parent) return y->parent != nullptr;
    if (!y->parent) return false;
    x = x->parent;
    y = y->parent;
  }
}

// Follows PP from id and returns true once steps records have been visited and the chain still
// goes on. An ID that is not in records ends the chain and gives false.
bool pgChainExceeds(const std::map<std::string, HeaderAttrs>& records, const std::string& id, int steps) {
  const std::string* current = &id;
  while (true) {
    if (steps < 1) return true;
    auto it = records.find(*current);
    if (it == records.end()) return false;
    const std::string* pp = findAttr(it->second, "PP");
    if (!pp) return false;
    current = pp;
    --steps;
  }
}

void buildProgramChain(const ReadFileHeader* header, const std::vector<PgSource>& records,
                       std::vector<std::string>* lines, std::set<std::string>* ids,
                       std::set<std::string>* leafIds) {
  // Records filed by input; every vector is complete before any pointer
  // into it is taken.
  std::map<int, std::vector<PgRecord>> byInput;
  for (const PgSource& source : records) {
    PgRecord record;
    record.attrs = parsePgLine(source.line);
    byInput[source.input].push_back(std::move(record));
  }

  for (auto& [input, list] : byInput) {
    const std::string file = inputName(header, input);
    std::map<std::string, size_t> position;
    std::map<std::string, HeaderAttrs> byId;
    for (size_t i = 0; i < list.size(); ++i) {
      const std::string* id = findAttr(list[i].attrs, "ID");
      if (!id) throw RuntimeError(err_msg("BAM file %s has \"@PG\" line that doesn't contain 'ID'\n", file.c_str()));
      if (!position.emplace(*id, i).second)
        throw RuntimeError(
            err_msg("BAM file %s has duplicated \"@PG\" lines for 'ID' %s\n", file.c_str(), id->c_str()));
      byId.emplace(*id, list[i].attrs);
    }
    // An acyclic chain starting at a parent visits at most idCount - 1 records, so using up
    // idCount steps proves a cycle. With A and B naming each other, the count is 2: the walk from
    // B goes to A and back to B, where no step is left.
    const int idCount = static_cast<int>(byId.size());
    for (const auto& [id, attrs] : byId) {
      const std::string* pp = findAttr(attrs, "PP");
      if (!pp) continue;
      if (!byId.count(*pp))
        throw RuntimeError(
            err_msg("BAM file %s has \"@PG\" line that has invalid 'PP' %s\n", file.c_str(), pp->c_str()));
      if (pgChainExceeds(byId, *pp, idCount))
        throw RuntimeError(
            err_msg("BAM file %s has \"@PG\" lines that contain 'PP' attributes that create a cycle\n", file.c_str()));
    }
    // Links are set only after all PP values of this input were found valid and free of cycles, so
    // position.at finds each parent. PP is resolved within its own input, as the same ID may mean
    // another program elsewhere.
    for (PgRecord& record : list) {
      const std::string* pp = findAttr(record.attrs, "PP");
      if (!pp) continue;
      PgRecord& parent = list[position.at(*pp)];
      record.parent = &parent;
      ++parent.children;
    }
  }

  // The keys point into byInput, whose lists must not grow or move from here on. Changing attrs or
  // parent of a record now would break the map's order.
  std::map<const PgRecord*, PgGroup, PgRecordPtrLess> groups;
  for (const auto& [input, list] : byInput)
    for (const PgRecord& record : list)
      groups[&record].members.emplace_back(record.attrs.at("ID"), input);

  std::set<std::string> chosen;
  for (auto& [record, group] : groups) {
    std::sort(group.members.begin(), group.members.end());
    std::string candidate = group.members.front().first;
    // Different records may share an ID across inputs. If "a" is taken and PN is "tool", the next
    // group tries "tool_1", then "tool_2"; without PN the number is added to "a".
    if (chosen.count(candidate)) {
      const std::string* pn = findAttr(record->attrs, "PN");
      const std::string base = pn ? *pn : group.members.front().first;
      for (unsigned u = 1; chosen.count(candidate); ++u) candidate = base + "_" + std::to_string(u);
    }
    chosen.insert(candidate);
    group.id = candidate;
  }

  // A second pass, because a parent's group can sort after its child's and its ID must be settled
  // before PP is written.
  for (const auto& [record, group] : groups) {
    HeaderAttrs attrs = record->attrs;
    attrs["ID"] = group.id;
    ids->insert(group.id);
    if (record->children == 0) leafIds->insert(group.id);
    // The lookup is by content, so the parent finds its merged group whichever input it came from.
    // The original PP value may name an ID that was changed above.
    if (record->parent) attrs["PP"] = groups.at(record->parent).id;
    lines->push_back(pgLineText(attrs));
  }
}

void BamHeaderSpec::buildProgramChain() {
  // Stands in for the records when header is null, so the build then adds nothing.
  static const std::vector<PgSource> kNone;
  ::buildProgramChain(header, header ? header->pgRecords : kNone, &pgLines, &pgIds, &pgLeafIds);
}

void addProgramLine(BamHeaderSpec& spec, const std::string& id, const std::string& commandLine,
                    const std::string& name) {
  if (spec.pgLines.empty()) spec.buildProgramChain();
  HeaderAttrs attrs;
  attrs["PN"] = name.empty() ? id : name;
  attrs["VN"] = kProgramVersion;
  if (!commandLine.empty()) attrs["CL"] = commandLine;
  // Shared by all leaves. With id "sort" unused and three leaves, the new records are "sort",
  // "sort_1" and "sort_2", each with its own leaf as PP.
  unsigned counter = 0;
  for (const std::string& leaf : spec.pgLeafIds) {
    std::string candidate = id;
    while (spec.pgIds.count(candidate)) candidate = id + "_" + std::to_string(++counter);
    // Registered at once, so that the next leaf and later calls avoid this ID.
    spec.pgIds.insert(candidate);
    HeaderAttrs record = attrs;
    record["ID"] = candidate;
    record["PP"] = leaf;
    spec.pgLines.push_back(pgLineText(record));
  }
}

bam_header_t* makeBamHeader(const BamHeaderSpec& spec) {
  static const std::vector<Contig> kNoContigs;
  static const std::vector<std::string> kNoLines;
  static const std::map<std::string, SqEntry> kNoEntries;
  const ReadFileHeader* h = spec.header;
  const std::vector<Contig>& contigs = !spec.contigs.empty() ? spec.contigs : h ? h->contigs : kNoContigs;
  auto pick = [&](const std::vector<std::string>& own, const std::vector<std::string> ReadFileHeader::*merged)
      -> const std::vector<std::string>& { return !own.empty() ? own : h ? h->*merged : kNoLines; };
  const std::map<std::string, SqEntry>& sq = h ? h->sqEntries : kNoEntries;

  // The struct, its arrays and its strings come from calloc, malloc and strdup, so they must be
  // released with free, not delete. calloc also leaves the fields not set below at zero.
  bam_header_t* out = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
  out->n_targets = static_cast<int32_t>(contigs.size());
  if (!contigs.empty()) {
    out->target_name = static_cast<char**>(calloc(contigs.size(), sizeof(char*)));
    out->target_len = static_cast<uint32_t*>(calloc(contigs.size(), sizeof(uint32_t)));
    for (size_t i = 0; i < contigs.size(); ++i) {
      // The name is copied, so the result does not depend on the contig list's lifetime.
      out->target_name[i] = strdup(contigs[i].name ? contigs[i].name : "");
      out->target_len[i] = contigs[i].length;
    }
  }

  std::string text = spec.hd.empty() ? std::string(kDefaultHd) : spec.hd;
  text += '\n';
  for (const Contig& c : contigs) {
    const char* name = c.name ? c.name : "";
    text += "@SQ\tSN:";
    text += name;
    text += "\tLN:";
    text += std::to_string(c.length);
    auto entry = sq.find(name);
    if (entry != sq.end())
      for (const auto& [attr, value] : entry->second.attrs) {
        // SN and LN were already written from the contig. Repeating them would duplicate the
        // attribute and could contradict the target table.
        if (attr == "SN" || attr == "LN") continue;
        text += '\t';
        text += attr;
        text += ':';
        text += value;
      }
    text += '\n';
  }
  appendLines(text, pick(spec.rgLines, &ReadFileHeader::rgLines));
  // A built chain is written as it stands, and a single line cannot clash, so it is kept even
  // without an ID. The @PG records of the merged header reach the text only through
  // buildProgramChain.
  if (spec.pgIds.empty() && spec.pgLines.size() >= 2)
    appendLines(text, uniquifyPgLines(spec.pgLines));
  else
    appendLines(text, spec.pgLines);
  appendLines(text, pick(spec.coLines, &ReadFileHeader::coLines));
  appendLines(text, pick(spec.otherLines, &ReadFileHeader::otherLines));

  // l_text leaves out the terminating NUL, which is still allocated and copied below.
  out->l_text = static_cast<uint32_t>(text.size());
  out->text = static_cast<char*>(malloc(text.size() + 1));
  memcpy(out->text, text.c_str(), text.size() + 1);
  return out;
}

void writeLines(std::ostream& out, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    out << line << '\n';
    out.flush();
  }
}
