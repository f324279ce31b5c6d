/*
 * Parses SAM header text into lines and tags, answers lookups on them and writes them back as
 * text. Lines of one type form a circular list reached through a hash table of types, and each
 * line holds a linked list of tags; both live in pools owned by the model. Parsing also enters
 * @SQ, @RG and @PG lines in arrays with name indexes. The stored text is separate: after
 * hdrm_update_line it keeps its old content until hdrm_rebuild_text runs.
 */
#include "readdata/cram/cram_header.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "readdata/cram/cram_io.h"

namespace {

uint16_t type_code(const char* t) {
  return static_cast<uint16_t>(static_cast<unsigned char>(t[0]) * 256 + static_cast<unsigned char>(t[1]));
}

// Probe positions: home, +1, +2 more, +3 more, ...
size_t probe_free(const std::vector<sam_hdr_model::type_slot>& slots, const std::vector<char>& taken,
                  uint16_t code) {
  // The mask needs a power-of-two size, which add_type keeps by starting at 4 and doubling. With 4
  // slots and home 1 the order is 1, 2, 0, 3. One slot must be free or the loop does not end.
  size_t mask = slots.size() - 1, i = code & mask, step = 0;
  while (taken[i]) i = (i + ++step) & mask;
  return i;
}

// Grows the type index in place: each old entry goes to its new home; an
// unmoved entry found there is taken out and placed next.
void grow_types(sam_hdr_model* h, size_t cap) {
  size_t old = h->types.size();
  h->types.resize(cap, sam_hdr_model::type_slot{0, nullptr, false});
  // placed marks slots holding an entry at its new home, unmoved the old entries still waiting.
  // Probing looks at placed only, so a waiting entry can be displaced, and the swap makes it the
  // next one to place.
  std::vector<char> placed(cap, 0), unmoved(cap, 0);
  for (size_t j = 0; j < old; ++j) unmoved[j] = h->types[j].used;
  for (size_t j = 0; j < old; ++j) {
    if (!unmoved[j]) continue;
    sam_hdr_model::type_slot cur = h->types[j];
    unmoved[j] = 0;
    h->types[j].used = false;
    for (;;) {
      size_t i = probe_free(h->types, placed, cur.code);
      placed[i] = 1;
      if (i < old && unmoved[i]) {
        std::swap(cur, h->types[i]);
        unmoved[i] = 0;
        continue;
      }
      h->types[i] = cur;
      break;
    }
  }
}

// Follows the same steps as probe_free, so an unused slot proves the code absent; the step limit
// ends the search in a full table.
sam_hdr_model::type_slot* find_type(sam_hdr_model* h, uint16_t code) {
  if (h->types.empty()) return nullptr;
  size_t mask = h->types.size() - 1, i = code & mask, step = 0;
  while (h->types[i].used) {
    if (h->types[i].code == code) return &h->types[i];
    i = (i + ++step) & mask;
    if (step > h->types.size()) break;
  }
  return nullptr;
}

sam_hdr_model::type_slot* add_type(sam_hdr_model* h, uint16_t code) {
  // With 4 slots the limit is 3.58 cut to 3, so the fourth type doubles the table and a free slot
  // remains for probing. The caller has checked that the code is absent; the returned pointer
  // holds only until the next growth.
  size_t cap = h->types.size();
  if (cap == 0) grow_types(h, 4);
  else if (h->ntypes >= static_cast<size_t>(cap * 0.77 + 0.5)) grow_types(h, cap * 2);
  std::vector<char> taken(h->types.size());
  for (size_t i = 0; i < h->types.size(); ++i) taken[i] = h->types[i].used;
  size_t i = probe_free(h->types, taken, code);
  h->types[i] = {code, nullptr, true};
  ++h->ntypes;
  return &h->types[i];
}

std::string tag_value(const hdrm_tag* t) { return std::string(t->str + 3, static_cast<size_t>(t->len - 3)); }

// The last of repeated tags wins here, whereas hdrm_find_tag returns the first.
const hdrm_tag* last_tag(const hdrm_line* l, char a, char b) {
  const hdrm_tag* found = nullptr;
  for (const hdrm_tag* t = l->tag; t; t = t->next)
    if (t->len >= 3 && t->str[0] == a && t->str[1] == b) found = t;
  return found;
}

// Call this once the tags are linked, since names are read from them. A line without SN or ID
// still takes a position in its array, so positions follow line order, but it gets no index entry.
int index_line(sam_hdr_model* h, hdrm_line* l) {
  int32_t* slot;
  if (l->type[0] == 'S' && l->type[1] == 'Q') {
    hdrm_sq sq;
    sq.line = l;
    sq.tag = l->tag;
    if (const hdrm_tag* sn = last_tag(l, 'S', 'N')) {
      sq.name = tag_value(sn);
      sq.has_name = true;
    }
    if (const hdrm_tag* ln = last_tag(l, 'L', 'N')) {
      std::string v = tag_value(ln);
      char* end = nullptr;
      unsigned long long x = std::strtoull(v.c_str(), &end, 10);
      sq.len = (v.empty() || *end) ? 0 : static_cast<int64_t>(static_cast<uint32_t>(x));
    }
    int32_t pos = static_cast<int32_t>(h->sq.size());
    h->sq.push_back(sq);
    if (sq.has_name) {
      if (h->sq_index.insert(sq.name.data(), sq.name.size(), &slot) < 0) return -1;
      *slot = pos;
    }
  } else if (l->type[0] == 'R' && l->type[1] == 'G') {
    hdrm_rg rg;
    rg.line = l;
    rg.tag = l->tag;
    rg.pos = static_cast<int32_t>(h->rg.size());
    const hdrm_tag* id = last_tag(l, 'I', 'D');
    if (id) rg.id = tag_value(id);
    rg.id_len = static_cast<int32_t>(rg.id.size());
    h->rg.push_back(rg);
    if (id) {
      if (h->rg_index.insert(rg.id.data(), rg.id.size(), &slot) < 0) return -1;
      *slot = rg.pos;
    }
  } else if (l->type[0] == 'P' && l->type[1] == 'G') {
    hdrm_pg pg;
    pg.line = l;
    pg.tag = l->tag;
    pg.pos = static_cast<int32_t>(h->pg.size());
    for (const hdrm_tag* t = l->tag; t; t = t->next)
      if (t->len >= 3 && t->str[0] == 'P' && t->str[1] == 'P') {
        std::string v = tag_value(t);
        // The line's own ID is not indexed yet, so only earlier lines are found. pg_end holds the
        // programs not named as predecessor: with A and then B naming A, it goes from [0] to [1].
        if (int32_t* p = h->pg_index.find(v.data(), v.size())) {
          pg.prev = *p;
          for (size_t k = 0; k < h->pg_end.size(); ++k)
            if (h->pg_end[k] == *p) {
              h->pg_end.erase(h->pg_end.begin() + static_cast<long>(k));
              break;
            }
        }
      }
    const hdrm_tag* id = last_tag(l, 'I', 'D');
    if (id) pg.id = tag_value(id);
    pg.id_len = static_cast<int32_t>(pg.id.size());
    h->pg.push_back(pg);
    if (id) {
      if (h->pg_index.insert(pg.id.data(), pg.id.size(), &slot) < 0) return -1;
      *slot = pg.pos;
    }
    h->pg_end.push_back(pg.pos);
  }
  return 0;
}

hdrm_tag* new_tag(sam_hdr_model* h, const char* text, size_t len) {
  auto* t = static_cast<hdrm_tag*>(cram_pool_take(h->tag_pool));
  if (!t) return nullptr;
  t->next = nullptr;
  t->str = text_pool_ndup(h->str_pool, text, len);
  t->len = static_cast<int32_t>(len);
  return t->str ? t : nullptr;
}

}  // namespace

sam_hdr_model* hdrm_new() {
  auto* h = new (std::nothrow) sam_hdr_model;
  if (!h) return nullptr;
  h->str_pool = text_pool_new(8192);
  h->line_pool = cram_pool_new(sizeof(hdrm_line));
  h->tag_pool = cram_pool_new(sizeof(hdrm_tag));
  if (!h->str_pool || !h->line_pool || !h->tag_pool) {
    hdrm_free(h);
    return nullptr;
  }
  return h;
}

// Lines and tags go with their pools, without a walk through the lists. The count is ignored;
// holders of a shared model call hdrm_release.
void hdrm_free(sam_hdr_model* h) {
  if (!h) return;
  text_pool_free(h->str_pool);
  cram_pool_delete(h->line_pool);
  cram_pool_delete(h->tag_pool);
  delete h;
}

void hdrm_release(sam_hdr_model* h) {
  if (h && --h->ref_count <= 0) hdrm_free(h);
}

sam_hdr_model* hdrm_from_text(const char* text, size_t len) {
  sam_hdr_model* h = hdrm_new();
  if (!h) return nullptr;
  if (text && (hdrm_add_text(h, text, len) < 0)) {
    hdrm_free(h);
    return nullptr;
  }
  // Runs after the whole text so that PP tags naming later lines resolve; an unknown predecessor
  // does not fail the load.
  hdrm_link_pg(h);
  return h;
}

int hdrm_add_text(sam_hdr_model* h, const char* text, size_t len) {
  // Length 0 means the text ends at its NUL. The loop parses the model's own copy from the old end
  // on, so a failure leaves the text and earlier lines in the model.
  if (len == 0) len = std::strlen(text);
  size_t from = h->text.size();
  h->text.append(text, len);
  const char* t = h->text.data();
  size_t end = h->text.size(), pos = from;
  int lineno = 0;
  while (pos < end) {
    ++lineno;
    const char* nl = static_cast<const char*>(std::memchr(t + pos, '\n', end - pos));
    size_t e = nl ? static_cast<size_t>(nl - t) : end;
    auto fail = [&](const char* msg) {
      std::fprintf(stderr, "%s at line %d: \"%.*s\"\n", msg, lineno, static_cast<int>(e - pos), t + pos);
      return -1;
    };
    if (t[pos] != '@') return fail("Header line does not start with '@'");
    if (e - pos < 3 || t[pos + 1] < 'A' || t[pos + 1] > 'z' || t[pos + 2] < 'A' || t[pos + 2] > 'z')
      return fail("Header line does not have a two character key");
    // A bare type such as "@CO" followed by a newline gets no line in the model, so a rebuilt text
    // omits it.
    if (pos + 3 < end && t[pos + 3] == '\n') {  // nothing after the type
      pos = e + 1;
      continue;
    }
    auto* l = static_cast<hdrm_line*>(cram_pool_take(h->line_pool));
    if (!l) return -1;
    l->type[0] = t[pos + 1];
    l->type[1] = t[pos + 2];
    l->tag = nullptr;
    uint16_t code = type_code(l->type);
    sam_hdr_model::type_slot* ts = find_type(h, code);
    if (!ts) ts = add_type(h, code);
    if (!ts->first) {
      l->prev = l->next = l;
      l->order = 0;
      ts->first = l;
    } else {
      // In the circular list first->prev is the last line, so appending needs no walk.
      hdrm_line* first = ts->first;
      hdrm_line* last = first->prev;
      l->order = last->order + 1;
      l->prev = last;
      l->next = first;
      last->next = l;
      first->prev = l;
    }
    if (pos + 3 >= e || t[pos + 3] != '\t') return fail("Missing tab");
    hdrm_tag** tail = &l->tag;
    // A comment may hold tabs and colons, so everything after the first tab becomes one tag
    // without a key.
    if (l->type[0] == 'C' && l->type[1] == 'O') {
      hdrm_tag* tg = new_tag(h, t + pos + 4, e - pos - 4);
      if (!tg) return -1;
      *tail = tg;
    } else {
      size_t f = pos + 3;
      while (f < e) {
        size_t g = f + 1;
        while (g < e && t[g] != '\t') ++g;
        if (g - f - 1 <= 2 || t[f + 3] != ':') return fail("Malformed key:value pair");
        hdrm_tag* tg = new_tag(h, t + f + 1, g - f - 1);
        if (!tg) return -1;
        *tail = tg;
        tail = &tg->next;
        f = g;
      }
    }
    if (index_line(h, l) < 0) return -1;
    pos = e + 1;
  }
  return 0;
}

// Starts with every program as a chain end and strikes out those named by a PP tag. Example: B at
// position 0 names A at 1, which index_line could not yet find; pg_end ends as [0]. An unknown
// predecessor gives -1, but the remaining lines are still linked.
int hdrm_link_pg(sam_hdr_model* h) {
  h->pg_end.clear();
  for (auto& pg : h->pg) h->pg_end.push_back(pg.pos);
  int r = 0;
  for (auto& pg : h->pg) {
    for (hdrm_tag* t = pg.tag; t; t = t->next)
      if (t->len >= 3 && t->str[0] == 'P' && t->str[1] == 'P') {
        std::string v = tag_value(t);
        if (int32_t* p = h->pg_index.find(v.data(), v.size())) {
          pg.prev = *p;
          for (size_t k = 0; k < h->pg_end.size(); ++k)
            if (h->pg_end[k] == *p) {
              h->pg_end.erase(h->pg_end.begin() + static_cast<long>(k));
              break;
            }
        } else {
          r = -1;
        }
        break;
      }
  }
  return r;
}

// A null key returns the first line of the type; any other key needs a value. The three indexed
// pairs are answered by hash alone, with no scan after a miss.
hdrm_line* hdrm_find_line(sam_hdr_model* h, const char* type, const char* key, const char* value) {
  auto via = [&](cram_str_map<int32_t>& idx, auto& arr) -> hdrm_line* {
    int32_t* p = idx.find(value, std::strlen(value));
    return p ? arr[static_cast<size_t>(*p)].line : nullptr;
  };
  if (key && value) {
    if (type[0] == 'S' && type[1] == 'Q' && key[0] == 'S' && key[1] == 'N') return via(h->sq_index, h->sq);
    if (type[0] == 'R' && type[1] == 'G' && key[0] == 'I' && key[1] == 'D') return via(h->rg_index, h->rg);
    if (type[0] == 'P' && type[1] == 'G' && key[0] == 'I' && key[1] == 'D') return via(h->pg_index, h->pg);
  }
  sam_hdr_model::type_slot* ts = find_type(h, type_code(type));
  if (!ts || !ts->first) return nullptr;
  if (!key) return ts->first;
  hdrm_line* l = ts->first;
  do {
    for (hdrm_tag* t = l->tag; t; t = t->next)
      if (t->len >= 3 && t->str[0] == key[0] && t->str[1] == key[1] && std::strcmp(t->str + 3, value) == 0)
        return l;
    l = l->next;
  } while (l != ts->first);
  return nullptr;
}

// On a miss *prev is the last tag, or null for a line without tags, which is what hdrm_update_line
// needs to append.
hdrm_tag* hdrm_find_tag(sam_hdr_model*, hdrm_line* line, const char* key, hdrm_tag** prev) {
  hdrm_tag* before = nullptr;
  for (hdrm_tag* t = line->tag; t; before = t, t = t->next)
    if (t->len >= 2 && t->str[0] == key[0] && t->str[1] == key[1]) {
      if (prev) *prev = before;
      return t;
    }
  if (prev) *prev = before;
  return nullptr;
}

// Takes key and value strings in pairs up to a null key: "SO", "coordinate", null stores
// "SO:coordinate". An existing tag keeps its place and gets new text; a new one goes to the end.
// If memory runs out, earlier pairs stay applied.
int hdrm_update_line(sam_hdr_model* h, hdrm_line* line, ...) {
  va_list ap;
  va_start(ap, line);
  int r = 0;
  while (const char* key = va_arg(ap, const char*)) {
    const char* value = va_arg(ap, const char*);
    char head[8];
    std::snprintf(head, sizeof head, "%2.2s:", key);
    std::string field = std::string(head) + value;
    hdrm_tag* prev = nullptr;
    hdrm_tag* t = hdrm_find_tag(h, line, key, &prev);
    char* text = text_pool_ndup(h->str_pool, field.data(), field.size());
    if (!text) {
      r = -1;
      break;
    }
    if (t) {
      t->str = text;
      t->len = static_cast<int32_t>(field.size());
    } else {
      auto* nt = static_cast<hdrm_tag*>(cram_pool_take(h->tag_pool));
      if (!nt) {
        r = -1;
        break;
      }
      nt->next = nullptr;
      nt->str = text;
      nt->len = static_cast<int32_t>(field.size());
      (prev ? prev->next : line->tag) = nt;
    }
  }
  va_end(ap);
  return r;
}

int hdrm_rebuild_text(sam_hdr_model* h) {
  std::string out;
  auto put_line = [&](const hdrm_line* l) {
    out += '@';
    out.append(l->type, 2);
    for (const hdrm_tag* t = l->tag; t; t = t->next) {
      out += '\t';
      out.append(t->str, static_cast<size_t>(t->len));
    }
    out += '\n';
  };
  // SAM wants @HD first, so it is written ahead of the table walk and skipped there. Other types
  // come out in slot order, not input order, while the lines within a type keep theirs.
  const uint16_t hd = type_code("HD");
  if (sam_hdr_model::type_slot* ts = find_type(h, hd); ts && ts->first) put_line(ts->first);
  for (auto& slot : h->types) {
    if (!slot.used || slot.code == hd || !slot.first) continue;
    const hdrm_line* l = slot.first;
    do {
      put_line(l);
      l = l->next;
    } while (l != slot.first);
  }
  h->text.swap(out);
  return 0;
}

// The pointer goes into the rg array, so adding another @RG line can invalidate it.
hdrm_rg* hdrm_find_rg(sam_hdr_model* h, const char* id) {
  int32_t* p = h->rg_index.find(id, std::strlen(id));
  return p ? &h->rg[static_cast<size_t>(*p)] : nullptr;
}

// The pointer holds only until the text is appended to or rebuilt.
const char* hdrm_text(sam_hdr_model* h) { return h->text.c_str(); }
size_t hdrm_text_length(sam_hdr_model* h) { return h->text.size(); }
