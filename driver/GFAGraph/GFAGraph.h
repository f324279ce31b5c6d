// Pangenome graphs in GFA text (H, S, W and P lines with rGFA placement
// tags) and the lift of alignments on their walks onto the linear target
// reference.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver/GFAGraph/GFAArena.h"
#include "readdata/locus.h"
#include "readdata/simplifycigar.h"

namespace GFA {

// One segment: its target contig (-1: none), offset there (-1: none) and
// length (-1: not defined by an S line).
struct Node {
  int32_t ref = -1;
  int32_t off = -1;
  int32_t len = -1;
};

// Steps are node index << 1 | reverse. The steps of a graph's walks share
// one arena (a walk made on its own has an arena of its own).
struct Walk {
  Walk() = default;
  explicit Walk(const ArenaAlloc<uint32_t>& steps) : nodes(steps) {}
  int32_t len = 0;
  std::deque<uint32_t, ArenaAlloc<uint32_t>> nodes;
};

// Lines parsed and not yet entered into a graph (the .cpp).
struct LoadBatch;

// Splits text in place at delim into fields (see the .cpp).
void splitInPlace(char* text, std::vector<char*>& fields, char delim);

class GFAGraph {
 public:
  void setRef(const std::vector<Contig>& contigs, const std::string& prefix);
  void load(const std::string& path, int debug);
  // The same from an open stream (not closed here); name (the path, or
  // null for "the GFA stream") is what a read error names.
  void load(FILE* in, int debug, const char* name = nullptr);

  void parseHLine(const std::vector<char*>& fields);
  void parseSLine(const std::vector<char*>& fields);
  void parseWLine(const std::vector<char*>& fields, std::string& prev_name, int& count);
  void parsePLine(const std::vector<char*>& fields);

  // The node index of a segment id (made on first sight).
  uint32_t nodeIndex(uint32_t id) {
    if (id < id_dense.size() && id_dense[id] != kNoNode) return id_dense[id];
    return addNode(id);
  }
  // The node index of a segment id, -1 when no line named it.
  int64_t findIndex(uint32_t id) const;
  // Largest segment id seen + 1 (2^31 for the largest id allowed).
  int64_t idSpan() const { return int64_t(max_id) + 1; }

  std::string version;
  // Indexed by node index; segment ids map to node indices through nodeIndex.
  std::deque<Node, ArenaAlloc<Node>> nodes;
  std::map<std::string, Walk> walks;
  std::vector<Contig> ref_contigs;
  std::map<std::string, int> ref_index;

  std::deque<uint32_t, ArenaAlloc<uint32_t>> ids;  // segment id of each node index
  int32_t max_id = 0;

  // Threads a load may use for a mapped file (parsing pieces of the text
  // at once; the graph is filled in file order on the calling thread and
  // comes out the same for any count). A debug load uses one.
  int load_threads = 1;

 private:
  // nodeIndex of an id not yet in the direct table.
  uint32_t addNode(uint32_t id);
  // Makes the node of a segment id seen for the first time (its target,
  // offset and length); its index goes to slot (the id's entry in the id
  // table) and is returned.
  __attribute__((always_inline)) uint32_t makeNode(uint32_t* slot, uint32_t id, int32_t ref, int32_t off,
                                                   int32_t len) {
    const Node node{ref, off, len};
    return makeNode(slot, id, node);
  }
  __attribute__((always_inline)) uint32_t makeNode(uint32_t* slot, uint32_t id, const Node& node) {
    // ids has one entry per node; its size is the cheaper to compute.
    *slot = static_cast<uint32_t>(ids.size());
    nodes.push_back(node);
    ids.push_back(id);
    if (static_cast<int32_t>(id) > max_id) max_id = static_cast<int32_t>(id);
    return *slot;
  }
  // Notes an L line joining two segment ids (text: the line), for the
  // check at the end of the load that S lines define both.
  void noteLink(uint32_t from, uint32_t to, std::string_view text);
  // Throws, naming the line, when an L line joins a segment no S line defines.
  void checkLinks() const;
  // Enters parsed lines into the graph, in order (see the .cpp).
  void enter(const LoadBatch& b, std::string& prev_name, int& count);
  // Enters one segment line: its length and the placement its tags name
  // (has_ref, has_off: whether they named one).
  void enterSegment(uint32_t id, int32_t ref, int32_t off, int32_t len, bool has_ref, bool has_off);
  // Enters one W line: its name fields and its length, keyed by the name
  // and its count among consecutive lines; its steps go to the walk
  // returned.
  Walk& enterWalk(std::string_view sample, std::string_view hap, std::string_view seq, int32_t len,
                  std::string& prev_name, int& count);
  // loadText on one thread without debug output: segment lines go straight
  // into the graph, other lines through a batch of one line.
  void loadDirect(const char* data, size_t size, std::string& prev_name, int& count);
  // Reads every line of the text [data, data + size), which is followed by
  // NULs up to the end of its 64-byte block, on up to load_threads threads.
  void loadText(const char* data, size_t size, int debug, std::string& prev_name, int& count);
  // Reads the stream in chunks (anything that cannot be mapped).
  // A read error throws InvalidArgument naming name.
  void loadStream(FILE* in, const char* name, int debug, std::string& prev_name, int& count);
  // The arena of the walks' steps: a graph made as a copy, or assigned,
  // keeps one of its own.
  struct StepArena {
    ArenaAlloc<uint32_t> alloc;
    StepArena() = default;
    StepArena(const StepArena&) {}
    StepArena& operator=(const StepArena&) { return *this; }
  } step_arena;
  // The walk of a key, made with the graph's step arena when new.
  Walk& walkOf(const std::string& key) { return walks.try_emplace(key, step_arena.alloc).first->second; }

  // Segment id -> node index. Ids below id_dense.size() are looked up
  // directly (kNoNode: none yet); the table grows only while the ids stay
  // within a small multiple of the segment count, so that its memory follows
  // the number of segments. Larger ids go to id_sparse.
  static constexpr uint32_t kNoNode = UINT32_MAX;
  std::vector<uint32_t> id_dense;
  std::unordered_map<uint32_t, uint32_t> id_sparse;
  // Nodes an S line has defined (len set): when every node is, no step can
  // name an undefined segment.
  size_t defined = 0;
  // Segment ids that L lines named before an S line defined them, and the
  // text of the first few such lines by id.
  std::vector<uint32_t> link_ids;
  std::unordered_map<uint32_t, std::string> link_text;
};

// An alignment of a read stretch on one contig.
struct PartialAlign {
  int32_t tid = -1;
  int32_t sloc = -1;
  int32_t eloc = -1;
  int32_t off_s = -1;
  int32_t off_e = -1;
  Cigar cigar;
  bool rev = false;

  std::string toString(const std::vector<Contig>& contigs, bool with_cigar) const;
};

class ReadLiftByGraph {
 public:
  enum { REF_SET = 1, GRAPH_LOADED = 2, INDEX_BUILT = 3, HAP_SET = 4 };

  explicit ReadLiftByGraph(const std::vector<Contig>& targets);
  bool conf(const char* text);
  void setHaps(const std::vector<Contig>& haps);
  // Lifts read_on_hap onto the target; false when it cannot be lifted.
  // outside (when given) is set when the alignment leaves its walk.
  bool lift(const PartialAlign& read_on_hap, PartialAlign& read_on_ref, bool* outside = nullptr) const;

  int debug = 0;
  int status = 0;
  int max_ref_gap = 200;
  std::vector<Contig> hap_contigs;
  std::vector<Contig> ref_contigs;
  GFAGraph gfa;
  // Walk offsets: the start of each step and the walk's end, in one arena
  // for all walks (huge pages once they take 2 MiB or more).
  using Offsets = std::vector<int32_t, ArenaAlloc<int32_t>>;
  ArenaAlloc<int32_t> offset_memory;
  std::map<std::string, Offsets> walk_pos;

 private:
  void buildIndex();
  // Refuses a graph none of whose segments lies on the target, or one
  // with a segment placed on a target contig without its offset there.
  void checkPlacements(const std::string& path, const std::string& prefix) const;

  // Per input contig: its walk and offsets (resolved by setHaps).
  std::vector<const Walk*> hap_walk;
  std::vector<const Offsets*> hap_pos;
};

}  // namespace GFA
