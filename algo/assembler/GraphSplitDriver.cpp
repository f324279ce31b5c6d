// The split driver: x-shapes from a priority queue (lowest stage first,
// then the shortest chain), each split where its evidence links branches,
// retried with read pairs, and given up at its third stage.
#include <cmath>
#include <memory>
#include <queue>
#include <set>

#include "algo/assembler/AsmCheck.h"
#include "algo/assembler/DumpFile.h"
#include "algo/assembler/GraphSplit.h"
#include "base/procguard.h"

#define SPLIT_CHECK(cond, text) ((cond) ? (void)0 : asm_check_failed(text, __FILE__, __LINE__, __PRETTY_FUNCTION__))

namespace {

using XShape = GraphSplit::XShape;
using Vertex = GraphSplit::Vertex;

// a comes after b: a higher stage, or the same stage and a longer chain.
struct XShapeAfter {
  // std::priority_queue pops the element its comparator ranks highest, so returning true puts a
  // below b. A stage 0 shape of priority 50 pops before a stage 1 shape of priority 10.
  bool operator()(const XShape* a, const XShape* b) const {
    return a->stage > b->stage || (a->stage == b->stage && a->priority > b->priority);
  }
};

// Owns the shapes still queued. Inheriting gives the destructor access to the protected container
// c, so shapes left there, for example after an exception, are deleted. A popped pointer is no
// longer owned here.
class XShapeQueue : public std::priority_queue<XShape*, std::deque<XShape*>, XShapeAfter> {
 public:
  ~XShapeQueue() {
    for (XShape* s : c) delete s;
  }
};

}  // namespace

// Adds one new vertex per chain vertex with the same uid and joins the copies in a row. The ends
// stay unconnected: the caller adds the edges into the first copy and out of the last, then
// refilters the read pairs.
std::vector<Vertex> GraphSplit::copyChain(const XShape& s) {
  std::vector<Vertex> copy;
  for (Vertex x : s.vs) {
    const Vertex copyV = utGraph->addNode(utGraph->v2uids[x]);
    // v2readpairIdx is indexed by vertex, so the new vertex must get the number of its next free
    // slot.
    SPLIT_CHECK(v2readpairIdx.size() == copyV, "v2readpairIdx.size() == copyV");
    v2readpairIdx.push_back(v2readpairIdx[x]);
    if (!copy.empty()) utGraph->addEdge(copy.back(), copyV);
    copy.push_back(copyV);
  }
  return copy;
}

void GraphSplit::splitByReadThreadAndPair() {
  UnitigThreadGraph& G = *utGraph;
  XShapeQueue queue;
  std::set<Vertex> xshape_vs;
  auto spare = std::make_unique<XShape>();
  int dumpCounter = 0;

  auto printBranches = [&](const XShape& s) {
    fprintf(stderr, " in %d :", int(s.in_vs.size()));
    for (Vertex v : s.in_vs) fprintf(stderr, " V%d_P%d", int(v), G.v2uids[v]);
    fprintf(stderr, " out %d :", int(s.out_vs.size()));
    for (Vertex v : s.out_vs) fprintf(stderr, " V%d_P%d", int(v), G.v2uids[v]);
  };
  auto enqueue = [&](const char* what) {
    if (debug) {
      fprintf(stderr, what, int(G.inDegree(spare->vs.front())), int(G.outDegree(spare->vs.back())));
      spare->print(stderr);
      fputc('\n', stderr);
    }
    // Holds the head of each queued shape, which keeps lookAround from queueing it twice. The set
    // has to follow the queue: a dropped or split shape erases its head, a retried one keeps it.
    xshape_vs.insert(spare->vs.front());
    queue.push(spare.release());
    spare = std::make_unique<XShape>();
  };

  for (Vertex v = 0; v < G.vertexCount(); ++v)
    if (findXShape(v, spare.get())) enqueue("Find a x shape in %d out %d : ");

  while (!queue.empty()) {
    std::unique_ptr<XShape> S(queue.top());
    queue.pop();
    const Vertex head = S->vs.front();
    if (!prepareXShape(S.get())) {
      if (debug) {
        fputs("Remove a invalid x shape : ", stderr);
        S->print(stderr);
        printBranches(*S);
        fputc('\n', stderr);
      }
      xshape_vs.erase(head);
      continue;
    }
    if (debug) {
      fputs("Split a x shape : ", stderr);
      S->print(stderr);
      printBranches(*S);
      fputc(' ', stderr);
    }
    // A shape gets here after failing at stages 0 and 1. Erasing its head lets lookAround queue
    // the same place again after a later split nearby.
    if (S->stage == 2) {
      xshape_vs.erase(head);
      continue;
    }
    checkInOutByThreads(S.get());
    if (S->stage == 1) {
      if (debug) fputc('\n', stderr);
      if (S->len < meanISize) checkInOutByPair(S.get());
    }

    // Decision.
    uint64_t sum = 0;
    for (const auto& row : S->cells)
      for (const InOutCell& c : row) sum += uint64_t(c.cnt) + c.readpairCnt;
    const int tot = sum > uint64_t(INT32_MAX) ? INT32_MAX : int(sum);
    // The support test is used only if it would reject a count of 0 at this total. If even 0
    // passes, it cannot tell branches apart, and any read makes a link.
    const bool useTest = params->localPrune && tot > 0 && params->Af > 0 && params->isLowSupport(tot, 0, 0);
    bool split = true;
    for (auto& row : S->cells)
      for (InOutCell& c : row) {
        const uint64_t n64 = uint64_t(c.cnt) + c.readpairCnt;
        const int n = n64 > uint64_t(INT32_MAX) ? INT32_MAX : int(n64);
        // A cell with the self loop on exactly one side is the way into or out of the loop and is
        // linked without evidence. A loop-to-loop cell needs reads or the reference.
        const bool oneLoop = c.inSelfLoop != c.outSelfLoop;
        if (useTest)
          c.link = c.ref || (n > 0 && !params->isLowSupport(tot, n, 0)) || oneLoop;
        else
          c.link = c.ref || n > 0 || oneLoop;
      }
    // Without the test, each in-branch and each out-branch needs a link, or the split would cut it
    // off. With 2 x 2 cells linked only at (0,0) and (1,0), column 1 is empty and the shape is not
    // split.
    if (!useTest) {
      for (size_t i = 0; i < S->numIn && split; ++i) {
        bool any = false;
        for (size_t j = 0; j < S->numOut; ++j) any = any || S->cells[i][j].link;
        split = any;
      }
      for (size_t j = 0; j < S->numOut && split; ++j) {
        bool any = false;
        for (size_t i = 0; i < S->numIn; ++i) any = any || S->cells[i][j].link;
        split = any;
      }
    }
    if (debug) {
      auto field = [&](const char* title, auto get) {
        fputs(title, stderr);
        for (const auto& row : S->cells)
          for (const InOutCell& c : row) fprintf(stderr, " %d", int(get(c)));
      };
      field(" in_out_in_selfloop:", [](const InOutCell& c) { return c.inSelfLoop; });
      field(" in_out_out_selfloop:", [](const InOutCell& c) { return c.outSelfLoop; });
      field(" in_out_ref:", [](const InOutCell& c) { return c.ref; });
      field(" in_out_cnt:", [](const InOutCell& c) { return c.cnt; });
      field(" in_out_readpair_cnt:", [](const InOutCell& c) { return c.readpairCnt; });
      fprintf(stderr, " tot_cnt:%d spliited:%c ", tot, split ? 't' : 'f');
      field(" in_out_link:", [](const InOutCell& c) { return c.link; });
      fputc('\n', stderr);
      if (split) field("Split result : ", [](const InOutCell& c) { return c.link; });
      if (split) fputc(' ', stderr);
    }
    if (!split) {
      if (debug) fputs("Can't be splitted.\n", stderr);
      // The retry sorts behind shapes of lower stages, so read pairs are consulted only once no
      // stage 0 shape is queued. The rising stage also bounds the number of retries.
      ++S->stage;
      queue.push(S.release());
      continue;
    }

    // The split.
    const Vertex h = head, t = S->vs.back();
    for (Vertex v : S->in_vs) G.removeEdge(v, h);
    for (Vertex v : S->out_vs) G.removeEdge(t, v);
    std::set<Vertex> Nb(S->in_vs.begin(), S->in_vs.end());
    Nb.insert(S->out_vs.begin(), S->out_vs.end());
    bool linkedAny = false;
    for (size_t i = 0; i < S->numIn; ++i)
      for (size_t j = 0; j < S->numOut; ++j) {
        const InOutCell& c = S->cells[i][j];
        if (!c.link || c.inSelfLoop || c.outSelfLoop) continue;
        std::vector<Vertex> copy;
        // The first linked pair keeps the original chain and each further one gets a copy: links
        // (0,0) and (1,1) give in0 -> original -> out0 and in1 -> copy -> out1.
        Vertex s = h, e = t;
        if (linkedAny) {
          copy = copyChain(*S);
          s = copy.front();
          e = copy.back();
        }
        linkedAny = true;
        G.addEdgeAlways(S->in_vs[i], s);
        SPLIT_CHECK((S->in_vs[i] != t) && (s != S->out_vs[j]), "(xshape->in_vs[in] != t) && (s != xshape->out_vs[out])");
        G.addEdgeAlways(e, S->out_vs[j]);
        if (debug) fprintf(stderr, " V%d=>(V%d..V%d)=>V%d", int(S->in_vs[i]), int(s), int(e), int(S->out_vs[j]));
        for (Vertex x : copy) refilterReadPairs(x);
      }
    // Unrolls the self loop into two passes, C1 then C2. In-branches enter C1 and out-branches
    // leave C2, so A and B around the loop become A -> C1 -> C2 -> B. A linked loop-to-loop cell
    // adds an edge from the end of C2 to its start. The original chain serves as C1 unless a
    // direct pair already took it.
    if (S->hasSelfLoop) {
      std::vector<Vertex> C1 = linkedAny ? copyChain(*S) : S->vs;
      std::vector<Vertex> C2 = copyChain(*S);
      G.addEdgeAlways(C1.back(), C2.front());
      for (size_t i = 0; i < S->numIn; ++i)
        for (size_t j = 0; j < S->numOut; ++j) {
          const InOutCell& c = S->cells[i][j];
          if (!c.link) continue;
          if (c.outSelfLoop && !c.inSelfLoop)
            G.addEdgeAlways(S->in_vs[i], C1.front());
          else if (c.inSelfLoop && !c.outSelfLoop)
            G.addEdgeAlways(C2.back(), S->out_vs[j]);
          else if (c.inSelfLoop && c.outSelfLoop)
            G.addEdgeAlways(C2.back(), C2.front());
        }
      if (linkedAny)
        for (Vertex x : C1) refilterReadPairs(x);
      for (Vertex x : C2) refilterReadPairs(x);
      Nb.insert(C2.front());
    }
    xshape_vs.erase(head);
    for (Vertex x : S->vs) refilterReadPairs(x);

    // New x-shapes next to the split one.
    auto lookAround = [&](bool plainWalk) {
      // Follows single in-edges back from each neighbour through vertices with one edge in and one
      // out. The first vertex that differs is tried as a head if at least two edges enter it. For
      // a -> b -> u with two edges into a, the walk goes u, b, a and tries a.
      for (Vertex u : Nb) {
        Vertex x = u;
        bool candidate = true;
        while (G.inDegree(x) == 1) {
          const Vertex y = G.source(*boost::in_edges(x, G.g).first);
          if (plainWalk) {
            x = y;
            if (x == u) break;
            continue;
          }
          // Back at u: the ring has no second way in, so it holds no head, and following it
          // further would never end.
          if (y == u) {
            candidate = false;
            break;
          }
          x = y;
          if (!(G.inDegree(y) == 1 && G.outDegree(y) == 1)) break;
        }
        if (!candidate || G.inDegree(x) < 2 || xshape_vs.count(x)) continue;
        if (findXShape(x, spare.get())) enqueue("Find a new x shape in %d out %d : ");
      }
    };
    if (debug) fputc('\n', stderr);
    lookAround(false);

    if (debug) {
      fprintf(stderr, "Double check %d xshapes : ", int(queue.size()));
      int count = 0;
      for (Vertex v = 0; v < G.vertexCount(); ++v)
        if (findXShape(v, S.get())) {
          S->print(stderr);
          fputc(' ', stderr);
          ++count;
        }
      fprintf(stderr, " peakmem=%d\n", int(peak_rss() >> 20));
      if (size_t(count) != queue.size() || size_t(count) != xshape_vs.size()) {
        fprintf(stderr, "Mismatch exp %d real %d xshape_vs %d :", count, int(queue.size()), int(xshape_vs.size()));
        for (Vertex v : xshape_vs) fprintf(stderr, " V%d_P%d", int(v), G.v2uids[v]);
        fputc('\n', stderr);
        lookAround(true);
      }
      char fileName[256];
      snprintf(fileName, sizeof fileName, "split_%s_%d.dot", name.c_str(), dumpCounter++);
      dumpDot(fileName);
    }
  }
}
