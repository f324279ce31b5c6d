// VariantExpression: the Boost.Spirit Qi grammar, the translation into one
// instruction program, the field checks and the evaluation.
#include "readdata/vcf/variantexpression.h"

#include <algorithm>
#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>
#include <boost/spirit/include/qi.hpp>
#include <boost/variant/recursive_variant.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/exception.h"
#include "base/saturate.h"
#include "readdata/vcf/variantcontext.h"
#include "readdata/vcf/vcfheader.h"

namespace ast {

// The first alternative of operand, and so its default state; translate refuses an operand still
// holding it.
struct nil {};
struct unary;
struct expression;

// A field reference as written in an expression: AD<1>[0] has name AD, sample 1 and subscript 0.
// Without a sample it means QUAL or an INFO field.
struct variable {
  std::string name;
  boost::optional<unsigned> sample;
  boost::optional<unsigned> subscript;
};

using operand = boost::variant<nil, double, variable, boost::recursive_wrapper<unary>,
                               boost::recursive_wrapper<expression>>;

enum optoken { op_plus, op_minus, op_times, op_divide, op_mod, op_positive, op_negative };

struct unary {
  optoken operator_;
  operand operand_;
};

struct operation {
  optoken operator_;
  operand operand_;
};

// Operators at one precedence level, applied left to right. Tighter operators sit in nested
// expressions, so 1 + 2 * 3 has an operand holding 1 first and one rest entry, plus with the
// nested 2 * 3.
struct expression {
  operand first;
  std::list<operation> rest;
};

// Sample index (none first), then name, then subscript (none first).
bool operator<(const variable& a, const variable& b) {
  // An absent index sorts before a present one. This must be a strict ordering over all three
  // parts, since the variables map uses it to give equal references one slot and different ones
  // their own.
  if (a.sample != b.sample) return !a.sample || (b.sample && *a.sample < *b.sample);
  if (a.name != b.name) return a.name < b.name;
  if (a.subscript != b.subscript) return !a.subscript || (b.subscript && *a.subscript < *b.subscript);
  return false;
}

}  // namespace ast

// The members are listed in the order in which the grammar rules yield their attributes; a
// different order here would fill the wrong fields or fail to compile.
BOOST_FUSION_ADAPT_STRUCT(ast::variable, name, sample, subscript)
BOOST_FUSION_ADAPT_STRUCT(ast::unary, operator_, operand_)
BOOST_FUSION_ADAPT_STRUCT(ast::operation, operator_, operand_)
BOOST_FUSION_ADAPT_STRUCT(ast::expression, first, rest)

namespace {

namespace qi = boost::spirit::qi;

template <typename It>
struct Grammar : qi::grammar<It, ast::expression(), qi::standard::space_type> {
  Grammar() : Grammar::base_type(expression) {
    additiveOp.add("+", ast::op_plus)("-", ast::op_minus);
    multiplicativeOp.add("*", ast::op_times)("/", ast::op_divide)("%", ast::op_mod);
    unaryOp.add("+", ast::op_positive)("-", ast::op_negative);

    // The alias refers to additive by reference, so it can be set before additive has its
    // definition.
    expression = additive.alias();
    additive = multiplicative >> *(additiveOp >> multiplicative);
    multiplicative = unaryExpr >> *(multiplicativeOp >> unaryExpr);
    // A plain primary is tried first, so -3 is read whole as a number, while -DP falls through to
    // the signed form. That form takes a primary, so a variable can carry just one sign: --DP does
    // not parse.
    unaryExpr = primary | signedPrimary;
    signedPrimary = unaryOp >> primary;
    primary = qi::double_ | variable | ('(' >> expression >> ')');
    variable = identifier >> -('<' >> qi::uint_ >> '>') >> -('[' >> qi::uint_ >> ']');
    // Whitespace skipping is off inside a name, so "D P" is not read as DP.
    identifier = qi::lexeme[(qi::standard::alpha | qi::standard::char_('_')) >>
                            *(qi::standard::alnum | qi::standard::char_('_'))];
  }

  qi::symbols<char, ast::optoken> additiveOp, multiplicativeOp, unaryOp;
  qi::rule<It, ast::expression(), qi::standard::space_type> expression, additive, multiplicative;
  qi::rule<It, ast::operand(), qi::standard::space_type> unaryExpr, primary;
  qi::rule<It, ast::unary(), qi::standard::space_type> signedPrimary;
  qi::rule<It, ast::variable(), qi::standard::space_type> variable;
  qi::rule<It, std::string()> identifier;
};

// Words of the postfix program. kConst and kVar are each followed by one more word, an index into
// the constant pool or the slots; the others stand alone.
enum Instruction : uint32_t { kNeg = 0, kAdd, kSub, kMul, kDiv, kMod, kConst, kVar, kEnd };

constexpr uint32_t kNoSample = 0xFFFFFFFFu;
constexpr int kMaxNesting = 256;

// A resolved variable.
struct Slot {
  std::string name;
  uint32_t sample = kNoSample;
  bool hasSubscript = false;
  uint32_t subscript = 0;
  char number = 0;  // first character of Number ('.' when missing); 0 for QUAL
};

// After step i, r equals C(n - k + i, i), so each division is exact: C(5, 2) goes 1, 4, 10. A
// product that would overflow saturates to UINT64_MAX, which callers see as a huge count.
uint64_t binomial(uint64_t n, uint64_t k) {
  if (k > n) return 0;
  k = std::min(k, n - k);
  uint64_t r = 1;
  for (uint64_t i = 1; i <= k; ++i) {
    if (r > UINT64_MAX / (n - k + i)) return UINT64_MAX;
    r = r * (n - k + i) / i;
  }
  return r;
}

// VCF number of a sorted genotype.
uint64_t genotype_number(const std::vector<int>& g) {
  // Sums C(g[j] + j, j + 1), which requires g in nondecreasing order. Genotype 0/1 gives 0 + 1 =
  // 1, and 1/2 gives 1 + 3 = 4.
  uint64_t n = 0;
  for (size_t j = 0; j < g.size(); ++j) n += binomial(static_cast<uint64_t>(g[j]) + j, j + 1);
  return n;
}

// The genotypes of the subset view (alleles 0..m) with ploidy P: calls f
// with each view genotype's number and its full-record number. False when
// there are too many to walk.
template <typename F>
bool for_each_genotype(const int* alleles, int m, int P, F f) {
  // The binomial is the number of genotypes over m + 1 alleles: m = 2 with ploidy 2 gives C(4, 2)
  // = 6. More than a million are refused before anything is allocated, and a saturated count is
  // refused too.
  if (binomial(static_cast<uint64_t>(m + P), static_cast<uint64_t>(P)) > 1000000) return false;
  std::vector<int> g(static_cast<size_t>(P), 0), full(static_cast<size_t>(P));
  for (;;) {
    for (int j = 0; j < P; ++j) full[static_cast<size_t>(j)] = g[static_cast<size_t>(j)] == 0 ? 0 : alleles[g[static_cast<size_t>(j)] - 1];
    // The chosen alleles need not be ascending, but genotype_number needs sorted input. With
    // alleles {3, 1}, view genotype 1/2 maps to 3, 1 and must become 1/3.
    std::sort(full.begin(), full.end());
    f(genotype_number(g), genotype_number(full));
    // The next nondecreasing tuple: raise the first entry that can grow
    // and still stay at most the next one (or m), reset the ones before.
    int j = 0;
    while (j < P && g[static_cast<size_t>(j)] >= (j + 1 < P ? g[static_cast<size_t>(j) + 1] : m)) ++j;
    // No entry can grow once all equal m. For m = 1 and ploidy 2 the walk is 0/0, 0/1, 1/1, which
    // is also the order of the VCF numbers 0, 1, 2.
    if (j == P) return true;
    ++g[static_cast<size_t>(j)];
    for (int i = 0; i < j; ++i) g[static_cast<size_t>(i)] = 0;
  }
}

// Doubles on the stack up to N, on the heap beyond: the per-record values
// and elements without an allocation in the common case.
template <size_t N>
class SmallDoubles {
 public:
  SmallDoubles() = default;
  // Copying is barred because d may point at the object's own local array, and a memberwise copy
  // would keep pointing into the source.
  SmallDoubles(const SmallDoubles&) = delete;
  SmallDoubles& operator=(const SmallDoubles&) = delete;
  void clear() { n = 0; }
  void assign(size_t k, double v) {
    n = 0;
    while (n < k) push_back(v);
  }
  void push_back(double v) {
    if (n == cap) grow();
    d[n++] = v;
  }
  double& operator[](size_t i) { return d[i]; }
  const double* data() const { return d; }
  size_t size() const { return n; }

 private:
  // The first growth moves the values out of the local array, and later ones enlarge the vector.
  // Resizing can move the storage, so d is set again each time, and references obtained from
  // operator[] do not survive a push_back that grows.
  void grow() {
    if (d == local) {
      heap.assign(local, local + n);
      heap.resize(2 * cap);
    } else {
      heap.resize(2 * cap);
    }
    d = heap.data();
    cap = heap.size();
  }
  double local[N];
  std::vector<double> heap;
  double* d = local;
  size_t n = 0, cap = N;
};

// A view that does not own its numbers. Past the end, a single element reads as NaN (missing),
// whereas a term of a sum counts as 0, so a short list still gives a sum. A NaN inside the list
// does make the sum NaN.
struct Elements {
  const double* e;
  size_t n;
  double element(uint64_t i) const { return i < n ? e[i] : positive_nan<double>(); }
  double addend(uint64_t i) const { return i < n ? e[i] : 0.0; }
};

// The value of a variable from its elements.
double select(Elements e, const Slot& v, const int* a, int m, int P) {
  const bool sub = v.hasSubscript;
  const uint32_t k = v.subscript;
  // Without an allele subset, or when the element count is not tied to alleles, the list is used
  // as it stands: a subscript picks one element, and no subscript sums them all. A scalar is
  // therefore a sum of one.
  if (m == 0 || (v.number != 'A' && v.number != 'R' && v.number != 'G')) {
    if (sub) return e.element(k);
    double s = 0;
    for (size_t i = 0; i < e.n; ++i) s += e.e[i];
    return s;
  }
  if (v.number == 'A') {
    // Number A has no entry for REF, so ALT number n sits at index n - 1. With alleles {3, 1},
    // subscript 0 reads element 2, and the plain sum adds elements 2 and 0.
    if (sub) return k < static_cast<uint32_t>(m) ? e.element(static_cast<uint64_t>(a[k]) - 1) : positive_nan<double>();
    double s = 0;
    for (int i = 0; i < m; ++i) s += e.addend(static_cast<uint64_t>(a[i]) - 1);
    return s;
  }
  if (v.number == 'R') {
    if (sub) {
      // Number R starts with REF, so view index 0 is always element 0 and index k is ALT a[k - 1].
      // With alleles {3, 1}, subscript 1 reads element 3. The unsubscripted sum below always
      // includes REF.
      if (k == 0) return e.element(0);
      return k <= static_cast<uint32_t>(m) ? e.element(static_cast<uint64_t>(a[k - 1])) : positive_nan<double>();
    }
    double s = e.addend(0);
    for (int i = 0; i < m; ++i) s += e.addend(static_cast<uint64_t>(a[i]));
    return s;
  }
  // Number G.
  if (P <= 0) return positive_nan<double>();
  // The walk pairs each genotype of the subset with its place in the full list. For a diploid
  // sample and alleles {2}, view genotypes 0/0, 0/1, 1/1 are full numbers 0, 3, 5, and the sum
  // adds those elements. A subscript past the last view genotype leaves picked as NaN.
  double s = 0, picked = positive_nan<double>();
  bool ok = for_each_genotype(a, m, P, [&](uint64_t view, uint64_t full) {
    if (sub) {
      if (view == k) picked = e.element(full);
    } else {
      s += e.addend(full);
    }
  });
  if (!ok) return positive_nan<double>();
  return sub ? picked : s;
}

// Elements of a cached value: "." gives none; empty or "." pieces are NaN.
// The pieces end at ',' or at a column or field separator, where strtod
// stops too.
template <size_t N>
void cached_elements(const char* p, const char* end, SmallDoubles<N>& out) {
  out.clear();
  // With no elements, an unsubscripted variable later sums to 0 and a subscripted one is NaN.
  if (end - p == 1 && *p == '.') return;
  for (;;) {
    const char* q = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
    const char* stop = q ? q : end;
    // Empty pieces keep their place, so later subscripts do not shift: "1,,3" gives 1, NaN, 3, and
    // a trailing comma adds a final NaN.
    if (stop == p || (stop - p == 1 && *p == '.'))
      out.push_back(positive_nan<double>());
    else
      out.push_back(strtod(p, nullptr));
    if (!q) return;
    p = q + 1;
  }
}

int ploidy_of(const char* gt, size_t n) {
  // Ploidy is one more than the number of separators: "0/1" and "./." give 2, "1" gives 1.
  int p = 1;
  for (size_t i = 0; i < n; ++i) p += gt[i] == '/' || gt[i] == '|';
  return p;
}

// The constructor compiles all expressions into one shared program and resolves their variables;
// each evaluation then fills one double per slot and runs the program. Evaluation changes no
// member and keeps its scratch values on its own stack. The header is only pointed to and is read
// again during evaluation, so it must outlive this object.
class BoostSpiritEvaluator : public VariantExpression::Evaluator {
 public:
  BoostSpiritEvaluator(const VCFHeader* h, const std::vector<std::string>& texts) : header(h) {
    using It = std::string::const_iterator;
    static const Grammar<It> grammar;
    for (const std::string& text : texts) {
      // The parser and the translation recurse once per bracket level.
      int level = 0, deepest = 0;
      // Counted before parsing, so that text nested too deeply never reaches the recursive parser.
      // A depth of 256 is accepted and 257 throws.
      for (char c : text) {
        level += c == '(' ? 1 : c == ')' ? -1 : 0;
        deepest = std::max(deepest, level);
      }
      if (deepest > kMaxNesting) throw RuntimeError("Failed to compile expression " + text);
      ast::expression tree;
      It first = text.begin(), last = text.end();
      bool ok = false;
      try {
        // A successful parse may stop partway, so the whole text must also be consumed; otherwise
        // "DP )" would be accepted as DP.
        ok = qi::phrase_parse(first, last, grammar, qi::standard::space, tree) && first == last;
      } catch (const std::exception&) {
        ok = false;
      }
      if (!ok) throw RuntimeError("Failed to parse expression " + text);
      // Taken before translation, so it marks the expression's first instruction in the shared
      // program.
      entries.push_back(static_cast<uint32_t>(program.size()));
      int depth = 0;
      if (!translate(tree, depth)) throw RuntimeError("Failed to compile expression " + text);
      program.push_back(kEnd);
      stackSize = std::max(stackSize, depth);
    }
    // Runs after all texts are translated, because the slot table is sized from the finished set
    // of variables.
    check();
  }

  bool evaluate(const VCFCache::Event& e, std::vector<double>& results, const int* alleles,
                int count) const override {
    using Event = VCFCache::Event;
    SmallDoubles<32> values;
    // Slots start as NaN, so a field the record lacks stays missing without further handling.
    values.assign(slots.size(), positive_nan<double>());
    if (qualSlot >= 0 && e.columnCount >= 4) values[static_cast<size_t>(qualSlot)] = strtod(e.column(Event::kQual), nullptr);
    SmallDoubles<64> elems;
    if (e.columnCount >= 6 && hasInfo) {
      const char* p = e.column(Event::kInfo);
      const char* end = p + strlen(p);
      while (p < end) {
        const char* semi = static_cast<const char*>(memchr(p, ';', static_cast<size_t>(end - p)));
        const char* stop = semi ? semi : end;
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(stop - p)));
        // Flags and keys with nothing after '=' are passed over and leave their slots NaN.
        if (eq && eq + 1 < stop) {
          auto range = byName.equal_range(std::string_view(p, static_cast<size_t>(eq - p)));
          bool made = false;
          // One name can serve several slots, such as AD[0] and AD[1], or the same name in INFO
          // and in a sample; the sample test picks the right ones. The text is converted to
          // numbers once, and only if some slot needs it.
          for (auto it = range.first; it != range.second; ++it) {
            const Slot& v = slots[it->second];
            if (v.sample != kNoSample) continue;
            if (!made) {
              cached_elements(eq + 1, stop, elems);
              made = true;
            }
            values[it->second] = select({elems.data(), elems.size()}, v, alleles, count, 0);
          }
        }
        p = stop + 1;
      }
    }
    if (e.columnCount >= 8 && maxSample != kNoSample) {
      const char* fmt = e.column(Event::kFormat);
      // Which value is the genotype.
      int gtIndex = -1;
      {
        int k = 0;
        for (const char* p = fmt;; ++k) {
          const char* c = strchr(p, ':');
          const size_t n = c ? static_cast<size_t>(c - p) : strlen(p);
          if (n == 2 && p[0] == 'G' && p[1] == 'T') {
            gtIndex = k;
            break;
          }
          if (!c) break;
          p = c + 1;
        }
      }
      const char* col = e.column(Event::kSamples);
      const char* lineEnd = e.line + e.columns[Event::kEnd] - 1;
      // Columns are reached by counting tabs, so even unused samples are stepped over, and the
      // walk ends at the highest sample that an expression names.
      for (uint32_t s = 0; s <= maxSample && col <= lineEnd; ++s) {
        const char* tab = static_cast<const char*>(memchr(col, '\t', static_cast<size_t>(lineEnd - col)));
        const char* colEnd = tab ? tab : lineEnd;
        if (sampleUsed[s]) {
          // Ploidy 0 means that no genotype was found; with an allele subset, Number G fields of
          // this sample then evaluate to NaN.
          int P = 0;
          if (gtIndex >= 0) {
            const char* vp = col;
            int k = 0;
            // vp turns null when the sample has fewer values than the place of GT in FORMAT.
            for (; k < gtIndex && vp; ++k) {
              const char* c = static_cast<const char*>(memchr(vp, ':', static_cast<size_t>(colEnd - vp)));
              vp = c ? c + 1 : nullptr;
            }
            if (vp) {
              const char* c = static_cast<const char*>(memchr(vp, ':', static_cast<size_t>(colEnd - vp)));
              P = ploidy_of(vp, static_cast<size_t>((c ? c : colEnd) - vp));
            }
          }
          // Keys and values side by side; values past the last key, and
          // keys past the last value, have no pair.
          const char* kp = fmt;
          const char* vp = col;
          for (;;) {
            const char* kc = strchr(kp, ':');
            const size_t kn = kc ? static_cast<size_t>(kc - kp) : strlen(kp);
            const char* vc = static_cast<const char*>(memchr(vp, ':', static_cast<size_t>(colEnd - vp)));
            const char* vend = vc ? vc : colEnd;
            auto range = byName.equal_range(std::string_view(kp, kn));
            bool made = false;
            for (auto it = range.first; it != range.second; ++it) {
              const Slot& v = slots[it->second];
              if (v.sample != s) continue;
              if (!made) {
                cached_elements(vp, vend, elems);
                made = true;
              }
              values[it->second] = select({elems.data(), elems.size()}, v, alleles, count, P);
            }
            if (!kc || !vc) break;
            kp = kc + 1;
            vp = vc + 1;
          }
        }
        // A line with fewer sample columns than expected ends the walk, and the remaining samples
        // keep NaN.
        if (!tab) break;
        col = tab + 1;
      }
    }
    run(values.data(), results);
    return true;
  }

  bool evaluate(const VariantContext& vc, std::vector<double>& results, const int* alleles,
                int count) const override {
    SmallDoubles<32> values;
    values.assign(slots.size(), positive_nan<double>());
    if (qualSlot >= 0) values[static_cast<size_t>(qualSlot)] = vc.qual;
    std::vector<int> ploidy;
    // Ploidy matters only for remapping Number G fields to an allele subset, so the genotypes are
    // not looked up otherwise.
    if (alleles && count > 0) {
      ploidy.assign(header->samples.size(), 0);
      for (size_t s = 0; s < header->samples.size(); ++s) {
        auto f = vc.format.find(header->samples[s]);
        if (f == vc.format.end()) continue;
        auto gt = f->second.find("GT");
        if (gt != f->second.end() && !gt->second.empty())
          ploidy[s] = ploidy_of(gt->second[0].data(), gt->second[0].size());
      }
    }
    SmallDoubles<64> elems;
    for (size_t i = 0; i < slots.size(); ++i) {
      const Slot& v = slots[i];
      if (static_cast<int>(i) == qualSlot) continue;
      const VariantContext::ValueList* list = nullptr;
      int P = 0;
      if (v.sample == kNoSample) {
        auto it = vc.info.find(v.name);
        if (it != vc.info.end()) list = &it->second;
      } else {
        auto f = vc.format.find(header->samples[v.sample]);
        if (f != vc.format.end()) {
          auto it = f->second.find(v.name);
          if (it != f->second.end()) list = &it->second;
        }
        if (!ploidy.empty()) P = ploidy[v.sample];
      }
      if (!list || list->empty()) continue;
      elems.clear();
      for (const std::string& s : *list) elems.push_back(strtod(s.c_str(), nullptr));
      values[i] = select({elems.data(), elems.size()}, v, alleles, count, P);
    }
    run(values.data(), results);
    return true;
  }

 private:
  // Appends the instructions of an operand; depth receives the stack depth
  // it needs.
  bool translate(const ast::operand& op, int& depth) {
    // The case numbers follow the order of types in the operand variant, so the two must change
    // together.
    switch (op.which()) {
      case 1:
        program.push_back(kConst);
        program.push_back(static_cast<uint32_t>(pool.size()));
        pool.push_back(boost::get<double>(op));
        depth = 1;
        return true;
      case 2: {
        const ast::variable& v = boost::get<ast::variable>(op);
        // emplace keeps an existing entry, so a repeated variable reuses its slot; a new one takes
        // the next free number.
        auto [it, fresh] = variables.emplace(v, static_cast<uint32_t>(variables.size()));
        program.push_back(kVar);
        program.push_back(it->second);
        depth = 1;
        return true;
      }
      case 3: {
        const ast::unary& u = boost::get<ast::unary>(op);
        if (!translate(u.operand_, depth)) return false;
        if (u.operator_ == ast::op_negative)
          program.push_back(kNeg);
        else if (u.operator_ != ast::op_positive)
          return false;
        return true;
      }
      case 4:
        return translate(boost::get<ast::expression>(op), depth);
      default:
        return false;
    }
  }

  bool translate(const ast::expression& x, int& depth) {
    if (!translate(x.first, depth)) return false;
    for (const ast::operation& o : x.rest) {
      int right = 0;
      if (!translate(o.operand_, right)) return false;
      // The left value stays on the stack while the right side is computed, hence the extra one.
      // For 1 + 2 * 3 the product needs 2, so the whole needs 3.
      depth = std::max(depth, 1 + right);
      switch (o.operator_) {
        case ast::op_plus: program.push_back(kAdd); break;
        case ast::op_minus: program.push_back(kSub); break;
        case ast::op_times: program.push_back(kMul); break;
        case ast::op_divide: program.push_back(kDiv); break;
        case ast::op_mod: program.push_back(kMod); break;
        default: return false;
      }
    }
    return true;
  }

  // Resolves every variable against the header, in variable order.
  void check() {
    // Slot numbers follow first use in the texts, while the loop below visits the map in sorted
    // order, so each slot is addressed by its stored number.
    slots.resize(variables.size());
    for (const auto& [v, slot] : variables) {
      Slot& s = slots[slot];
      s.name = v.name;
      s.hasSubscript = static_cast<bool>(v.subscript);
      s.subscript = v.subscript.value_or(0);
      const char *number = nullptr, *type = nullptr;
      if (v.sample) {
        if (!header->getFormat(v.name.c_str(), &number, &type, nullptr))
          throw RuntimeError("Unknown genotype field " + v.name);
        if (*v.sample >= header->samples.size())
          throw RuntimeError("Invalid sample index " + std::to_string(*v.sample));
        s.sample = *v.sample;
      } else if (v.name == "QUAL") {
        if (v.subscript) throw RuntimeError("Subscript for scalar field QUAL");
        qualSlot = static_cast<int>(slot);
        // QUAL has its own column, so it is kept out of byName and does not trigger an INFO scan.
        continue;
      } else {
        if (!header->getInfo(v.name.c_str(), &number, &type, nullptr))
          throw RuntimeError("Unknown info field " + v.name);
        // Number G values are indexed by ploidy, which an INFO field does not have.
        if (number && number[0] == 'G')
          throw RuntimeError("Invalid info field " + v.name + " with Number=" + number);
      }
      if (!type || (strcmp(type, "Integer") != 0 && strcmp(type, "Float") != 0))
        throw RuntimeError("Non-numeric field " + v.name);
      const char* n = number && *number ? number : ".";
      if (v.subscript) {
        if (strcmp(n, "1") == 0) throw RuntimeError("Subscript for scalar field " + v.name);
        // Only a fixed Number can be checked ahead of time: Number 3 allows subscripts 0 to 2. For
        // A, R, G or '.', an index out of range shows up as NaN during evaluation.
        if (n[0] >= '0' && n[0] <= '9' && strtoull(n, nullptr, 10) <= *v.subscript)
          throw RuntimeError("Subscript out of bound for array field " + v.name);
      }
      s.number = n[0];
      byName.emplace(v.name, slot);
      if (s.sample == kNoSample) {
        hasInfo = true;
      } else {
        // The initial kNoSample is the largest 32-bit value, so it needs its own test; a plain
        // comparison would never replace it.
        if (maxSample == kNoSample || s.sample > maxSample) maxSample = s.sample;
        if (sampleUsed.size() <= s.sample) sampleUsed.resize(s.sample + 1, 0);
        sampleUsed[s.sample] = 1;
      }
    }
  }

  void run(const double* values, std::vector<double>& results) const {
    results.clear();
    SmallDoubles<64> stack;
    // Sized to the deepest expression found at translation, which is why the pushes below need no
    // bounds check.
    stack.assign(static_cast<size_t>(std::max(stackSize, 1)), 0.0);
    for (uint32_t entry : entries) {
      size_t sp = 0;
      double result = positive_nan<double>();
      for (size_t pc = entry;;) {
        const uint32_t w = program[pc++];
        if (w == kEnd) {
          result = stack[sp - 1];
          break;
        }
        if (w == kConst) {
          stack[sp++] = pool[program[pc++]];
          continue;
        }
        if (w == kVar) {
          stack[sp++] = values[program[pc++]];
          continue;
        }
        if (w == kNeg) {
          stack[sp - 1] = -stack[sp - 1];
          continue;
        }
        const double b = stack[--sp];
        // The result overwrites the left operand in place, so a binary operation shrinks the stack
        // by one.
        double& a = stack[sp - 1];
        // Stopping here may leave values on the stack, which does no harm because sp restarts at 0
        // for the next expression.
        if ((w == kDiv || w == kMod) && b == 0) {
          result = positive_nan<double>();  // the whole expression is missing
          break;
        }
        switch (w) {
          case kAdd: a += b; break;
          case kSub: a -= b; break;
          case kMul: a *= b; break;
          case kDiv: a /= b; break;
          // fmod takes the sign of the dividend and accepts fractions: -7 % 3 is -1 and 5.5 % 2 is
          // 1.5.
          default: a = std::fmod(a, b); break;
        }
      }
      // Each expression adds exactly one result, in the order the texts were given, even when it
      // is missing.
      results.push_back(unsigned_nan(result));
    }
  }

  const VCFHeader* header;
  std::vector<uint32_t> program;
  std::vector<double> pool;
  std::map<ast::variable, uint32_t> variables;
  std::vector<uint32_t> entries;
  // The transparent comparator allows lookup by string_view, so no string is built for each key in
  // a line.
  std::multimap<std::string, uint32_t, std::less<>> byName;
  std::vector<Slot> slots;
  int qualSlot = -1;
  int stackSize = 1;
  bool hasInfo = false;
  uint32_t maxSample = kNoSample;
  std::vector<char> sampleUsed;
};

}  // namespace

// A text that fails to compile throws from here, so an object that exists always holds a complete
// evaluator, which it owns and deletes.
VariantExpression::VariantExpression(const VCFHeader* header, const std::vector<std::string>& expressions)
    : evaluator(new BoostSpiritEvaluator(header, expressions)) {}

VariantExpression::~VariantExpression() { delete evaluator; }
