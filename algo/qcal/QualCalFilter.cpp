/*
 * Applies recalibration tables to base qualities as reads pass, or puts back the qualities kept in
 * OQ tags. parseOptions turns an option string into flag bits and, if a table is named, a
 * ReadQualCal; both go into a slot of one process-wide registry. The first setup maps each input
 * read group to a slot and a table index, and apply uses that map to pick the reads a filter
 * handles. Options of all filters must therefore be parsed before the first setup. The record
 * edits are done by recalibrateRecord and restoreRecord, on the read's own record or on one
 * rebuilt for it.
 */
#include "algo/qcal/QualCalFilter.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include "algo/qcal/RecalApply.h"
#include "base/exception.h"
#include "base/strutil.h"
#include "readdata/ReadFileHeader.h"
#include "readdata/ReadFilterRegistry.h"
#include "readdata/bam.h"
#include "readdata/filter/readtags.h"
#include "readdata/read.h"

namespace {

// tables and bits grow together, one element per slot, so a slot number indexes both. entries is
// sized by setup and holds {-1, -1} for a read group that no table handles.
struct Registry {
  std::vector<std::unique_ptr<ReadQualCal>> owned;
  std::vector<ReadQualCal*> tables;   // per slot, null for OQ mode
  std::vector<int32_t> bits;          // per slot
  std::vector<std::pair<int32_t, int32_t>> entries;  // per read group: slot, table index
  bool setupDone = false;
};

Registry& registry() {
  static Registry r;
  return r;
}

TemplateReadFilterBuilder<QualCalFilter> qualCalFilterBuilder("QualCalFilter", "QualCalFilter");

// The text value of a 'Z' field whose type pointer is p, with its length.
const char* zValue(const bam1_t* b, const uint8_t* p, size_t* n) {
  if (!p || *p != 'Z') return nullptr;
  const uint8_t* end = b->data + b->data_len;
  const char* v = reinterpret_cast<const char*>(p + 1);
  size_t room = static_cast<size_t>(end - (p + 1));
  // The search stops at the end of the record data, so a field without its closing NUL gives null
  // instead of a read past the buffer.
  size_t len = strnlen(v, room);
  if (len == room) return nullptr;
  *n = len;
  return v;
}

// The caller must have reserved L + 4 bytes: two tag letters, the type, L characters and the NUL.
// With fill, quality 40 is written as 40 + 33 = 73, the letter 'I'; without it, constant is
// repeated. Both lengths must grow, or the new field would not count as part of the record.
void appendText(bam1_t* b, const char tag[2], int L, const uint8_t* fill, uint8_t constant) {
  uint8_t* p = b->data + b->data_len;
  p[0] = static_cast<uint8_t>(tag[0]);
  p[1] = static_cast<uint8_t>(tag[1]);
  p[2] = 'Z';
  for (int i = 0; i < L; ++i) p[3 + i] = fill ? static_cast<uint8_t>(fill[i] + 33) : constant;
  p[3 + L] = 0;
  b->data_len += L + 4;
  b->l_aux += L + 4;
}

[[noreturn]] void lengthError(const char* tag, const char* name) {
  if (!strcmp(tag, "BI")) throw RuntimeError(err_msg("Read %s has BI length not consistent with seq length\n", name));
  if (!strcmp(tag, "BD")) throw RuntimeError(err_msg("Read %s has BD length not consistent with seq length\n", name));
  throw RuntimeError(err_msg("Read %s has OQ length not consistent with seq length\n", name));
}

// Table mode on one record. reserve(bytes) makes room for bytes more of
// record data and returns the record (which may have moved).
void recalibrateRecord(bam1_t* b, const Read& read, ReadQualCal* table, int32_t bits, int index,
                       const std::function<bam1_t*(int64_t)>& reserve) {
  const int L = b->core.l_qseq;
  const char* name = bam1_qname(b);
  int add = 0;
  // Missing tags are only noted here and appended later, so that a single reserve call covers all
  // of them.
  bool needBI = false, needBD = false, needOQ = false;
  size_t n = 0;
  if (!(bits & QualCalFilter::kNoIndel)) {
    for (const char* tag : {"BI", "BD"}) {
      uint8_t* p = bam1_aux_find(b, tag);
      if (p) {
        // n is set only when zValue succeeds, so the null test has to come first.
        if (!zValue(b, p, &n) || n != static_cast<size_t>(L)) lengthError(tag, name);
      } else {
        (tag[1] == 'I' ? needBI : needBD) = true;
        ++add;
      }
    }
  }
  if (bits & QualCalFilter::kKeepOq) {
    uint8_t* p = bam1_aux_find(b, "OQ");
    if (p) {
      if (!zValue(b, p, &n) || n != static_cast<size_t>(L)) lengthError("OQ", name);
    } else {
      needOQ = true;
      ++add;
    }
  }
  // A read of 100 bases that lacks all three tags needs 3 * 104 = 312 bytes. The record data may
  // move here, so pointers found above are stale and the tags are looked up again below.
  b = reserve(static_cast<int64_t>(add) * (L + 4));
  if (needBI) appendText(b, "BI", L, nullptr, 45 + 33);
  if (needBD) appendText(b, "BD", L, nullptr, 45 + 33);
  // The old qualities must be saved before recalibrateRead gets the same quality array.
  if (needOQ) appendText(b, "OQ", L, bam1_qual(b), 0);
  char* bi = nullptr;
  char* bd = nullptr;
  if (!(bits & QualCalFilter::kNoIndel)) {
    bi = const_cast<char*>(zValue(b, bam1_aux_find(b, "BI"), &n));
    bd = const_cast<char*>(zValue(b, bam1_aux_find(b, "BD"), &n));
  }
  table->recalibrateRead(read, bam1_qual(b), bi, bd, index);
}

// A record without OQ keeps its present qualities; an OQ text of the wrong type or length throws.
void restoreRecord(bam1_t* b, int32_t bits) {
  const int L = b->core.l_qseq;
  size_t n = 0;
  if (uint8_t* p = bam1_aux_find(b, "OQ")) {
    const char* v = zValue(b, p, &n);
    if (!v || n != static_cast<size_t>(L)) lengthError("OQ", bam1_qname(b));
    uint8_t* q = bam1_qual(b);
    for (int i = 0; i < L; ++i) q[i] = static_cast<uint8_t>(static_cast<uint8_t>(v[i]) - 33);
    // v points into this field, so it can be removed only after its text has been copied.
    if (bits & QualCalFilter::kRemoveOq) bam1_aux_remove(b, p);
  }
  if (bits & QualCalFilter::kRemoveBiBd) {
    if (uint8_t* p = bam1_aux_find(b, "BI")) bam1_aux_remove(b, p);
    if (uint8_t* p = bam1_aux_find(b, "BD")) bam1_aux_remove(b, p);
  }
}

}  // namespace

// Filters and clones made earlier still hold raw pointers to the tables freed here and must not be
// used afterwards.
void QualCalFilter::resetRegistry() {
  Registry& r = registry();
  r.owned.clear();
  r.tables.clear();
  r.bits.clear();
  r.entries.clear();
  r.setupDone = false;
}

void QualCalFilter::printHelp(const char* name) {
  fprintf(stderr, "%s option:\n", name);
  fprintf(stderr,
          "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
          "rounding_down=true/false,keep_oq=true/false\n",
          name);
  fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
  fprintf(stderr, "\n");
}

// Works in passes: flags first, then the two remove options, then the table and its settings. A
// slot is taken only at the end, when nothing has failed. Null options succeed without taking a
// slot, which leaves apply passing reads through.
bool QualCalFilter::parseOptions(const char* options) {
  if (!options) return true;
  const char* me = name.c_str();
  std::map<std::string, std::string> kv;
  split_map(options, ",", "=", kv);
  if (kv.empty()) {
    fprintf(stderr, "%s: missing param table\n", me);
    return false;
  }
  bool failed = false;
  std::string path;
  auto boolean = [&](const std::string& key, const std::string& value, bool* out) {
    if (parse_bool(value.c_str(), out) != 0) {
      fprintf(stderr, "%s: Unknown %s val %s\n", me, key.c_str(), value.c_str());
      return false;
    }
    return true;
  };
  for (const auto& [key, value] : kv) {
    bool b = false;
    if (key == "table") {
      path = value;
    } else if (key == "indel") {
      if (!boolean(key, value, &b)) failed = true;
      else if (b) bits &= ~kNoIndel;
      else bits |= kNoIndel;
    } else if (key == "keep_oq") {
      if (!boolean(key, value, &b)) failed = true;
      else if (b) bits |= kKeepOq;
      else bits &= ~kKeepOq;
    } else if (key == "use_oq") {
      if (!boolean(key, value, &b)) failed = true;
      else if (b) bits |= kUseOq | kRemoveBiBd | kRemoveOq;
      else bits &= ~(kUseOq | kRemoveBiBd | kRemoveOq);
    } else if (key == "prior" || key == "min_qual" || key == "levels" || key == "rounding_down" ||
               key == "remove_bi_bd" || key == "remove_oq") {
    } else {
      fprintf(stderr, "%s: Unknown param %s\n", me, key.c_str());
      failed = true;
    }
  }
  // The map is walked in key order, so remove_bi_bd comes before use_oq. A separate loop lets the
  // explicit value override the default set by use_oq.
  for (const auto& [key, value] : kv) {
    if (key != "remove_bi_bd" && key != "remove_oq") continue;
    if (!(bits & kUseOq)) {
      fprintf(stderr, "%s: %s should be used with use_oq=true\n", me, key.c_str());
      failed = true;
      continue;
    }
    bool b = false;
    if (!boolean(key, value, &b)) {
      failed = true;
      continue;
    }
    int32_t bit = key == "remove_bi_bd" ? kRemoveBiBd : kRemoveOq;
    if (b) bits |= bit;
    else bits &= ~bit;
  }
  Registry& reg = registry();
  if (path.empty()) {
    if (!(bits & kUseOq)) {
      fprintf(stderr, "%s: missing param table\n", me);
      return false;
    }
    if (failed) return false;
    // The null table keeps the slot numbers of tables and bits aligned; setup never assigns a read
    // group to such a slot.
    reg.tables.push_back(nullptr);
    reg.bits.push_back(bits);
    registered = true;
    return true;
  }
  if (bits & kUseOq) {
    fprintf(stderr, "%s: table and use_oq cannot be used together\n", me);
    return false;
  }
  if (failed) return false;
  auto t = std::make_unique<ReadQualCal>(path, false);
  for (const auto& [key, value] : kv) {
    if (failed) break;
    if (key == "levels") {
      std::vector<std::string> pieces;
      split_by_string(value.c_str(), "/", pieces);
      std::vector<int32_t> lv;
      for (const std::string& p : pieces) {
        long v = strtol(p.c_str(), nullptr, 10);
        if (v < 0) {
          fprintf(stderr, "%s: Negative level %s\n", me, p.c_str());
          failed = true;
        } else if (v > 253) {
          fprintf(stderr, "%s: Level %s is above 253\n", me, p.c_str());
          failed = true;
        }
        lv.push_back(static_cast<int32_t>(v));
      }
      if (!failed) t->setQuantizingLevels(lv);
    } else if (key == "min_qual") {
      try {
        t->setPreserveBelow(optionInt(me, key, value.c_str(), 0, 255));
      } catch (const std::exception&) {
        fprintf(stderr, "%s: Invalid %s value %s\n", me, key.c_str(), value.c_str());
        failed = true;
      }
    } else if (key == "prior") {
      try {
        t->setGlobalPrior(static_cast<float>(optionDouble(me, key, value.c_str(), -FLT_MAX, FLT_MAX)));
      } catch (const std::exception&) {
        fprintf(stderr, "%s: Invalid %s value %s\n", me, key.c_str(), value.c_str());
        failed = true;
      }
    } else if (key == "rounding_down") {
      bool b = false;
      if (!boolean(key, value, &b)) failed = true;
      else t->setRoundingDown(b);
    }
  }
  if (failed) return false;
  t->init(true);
  table = t.get();
  // The registry takes ownership, and the raw pointer kept in table stays valid when t is moved.
  reg.owned.push_back(std::move(t));
  reg.tables.push_back(table);
  reg.bits.push_back(bits);
  registered = true;
  return true;
}

// Only the first call does the work, for the slots of every filter at once; later calls return at
// once.
bool QualCalFilter::setup(const ReadFileHeader* header, FAHandle*, thread_coop* pool) {
  Registry& reg = registry();
  if (reg.setupDone) return true;
  reg.setupDone = true;
  const size_t groups = header ? header->readGroups.size() : 0;
  reg.entries.assign(groups, {-1, -1});
  bool conflict = false, covered = false, anyTable = false;
  for (ReadQualCal* t : reg.tables)
    if (t) anyTable = true;
  for (size_t g = 0; g < groups; ++g) {
    const ReadGroup& rg = header->readGroups[g];
    auto& entry = reg.entries[g];
    if (!rg.id || !rg.platform) continue;
    for (size_t s = 0; s < reg.tables.size(); ++s) {
      ReadQualCal* t = reg.tables[s];
      // The lookup without a platform only asks whether the table knows the group. The one with
      // the platform, further down, gives the index used for recalibration.
      if (!t || t->getRGIndex(rg.id, nullptr) == -1) continue;
      if (entry.first != -1) {
        fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg.id);
        conflict = true;
      }
      entry.first = static_cast<int32_t>(s);
    }
    if (entry.first == -1) {
      entry.second = -1;
      continue;
    }
    entry.second = reg.tables[static_cast<size_t>(entry.first)]->getRGIndex(rg.id, rg.platform);
    if (entry.second == -1) {
      fprintf(stderr, "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
              rg.id, rg.platform);
      // Clearing the slot too makes apply and extraBytes skip the group.
      entry = {-1, -1};
    } else {
      covered = true;
    }
  }
  if (conflict) {
    fputs(err_fmt("Conflicting QualCal tables\n"), stderr);
    return false;
  }
  for (ReadQualCal* t : reg.tables)
    if (t) t->delayed_init(pool);
  if (anyTable && !covered) fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
  return true;
}

// Must count the same missing tags as recalibrateRecord. Slots in OQ mode are never entered for a
// group, so they add nothing.
int QualCalFilter::extraBytes(const ReadGroup* group, const bam1_t* record) {
  Registry& reg = registry();
  if (!group || group->index < 0 || static_cast<size_t>(group->index) >= reg.entries.size()) return 0;
  const int slot = reg.entries[static_cast<size_t>(group->index)].first;
  if (slot < 0) return 0;
  const int32_t b = reg.bits[static_cast<size_t>(slot)];
  const int L = record->core.l_qseq;
  int n = 0;
  if (!(b & kNoIndel)) {
    if (!bam1_aux_find(record, "BI")) n += L + 4;
    if (!bam1_aux_find(record, "BD")) n += L + 4;
  }
  if ((b & kKeepOq) && !bam1_aux_find(record, "OQ")) n += L + 4;
  return n;
}

// The clone shares the table and takes no slot of its own, so it can be made after setup without
// changing the map.
ReadTransform* QualCalFilter::clone(FAHandle*) const {
  auto* f = new QualCalFilter(name);
  f->table = table;
  f->bits = bits;
  f->registered = registered;
  return f;
}

Read* QualCalFilter::apply(Read* read) {
  if (!read->rg) return read;
  Registry& reg = registry();
  std::pair<int32_t, int32_t> entry{-1, -1};
  if (read->rg->index >= 0 && static_cast<size_t>(read->rg->index) < reg.entries.size())
    entry = reg.entries[static_cast<size_t>(read->rg->index)];
  const bool oqMode = bits & kUseOq;
  if (table) {
    // With several tables in a chain of filters, each one changes only the reads of groups
    // assigned to its own table.
    if (entry.first < 0 || reg.tables[static_cast<size_t>(entry.first)] != table) return read;
  } else if (!oqMode) {
    return read;
  }
  BAMRead* br = dynamic_cast<BAMRead*>(read);
  if (br) {
    if (oqMode) {
      reserveRecordRoom(br, 0);
      restoreRecord(&br->bam, bits);
    } else {
      recalibrateRecord(&br->bam, *br, table, bits, entry.second, [br](int64_t bytes) {
        reserveRecordRoom(br, bytes);
        return &br->bam;
      });
    }
    // Tags may have been added, moved or removed above, so offsets found earlier no longer hold.
    br->biOff = 0;
    br->bdOff = 0;
    return br;
  }
  BAMRead* out = rebuiltRead(read, [&](bam1_t* b) {
    if (oqMode) {
      restoreRecord(b, bits);
    } else {
      recalibrateRecord(b, *read, table, bits, entry.second, [b](int64_t bytes) {
        // bam1_reserve is given the total size, not the increase, hence the addition of data_len.
        if (bam1_reserve(b, b->data_len + static_cast<int32_t>(bytes)) < 0) throw std::bad_alloc();
        return b;
      });
    }
    return true;
  });
  return out;
}
