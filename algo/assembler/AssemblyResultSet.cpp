/*
 * Keeps one owned copy of each distinct haplotype, looked up in size order and deleted through the
 * insertion-order list.
 */
#include "algo/assembler/AssemblyResultSet.h"

#include <memory>

#include "algo/assembler/AsmCheck.h"

AssemblyResultSet::~AssemblyResultSet() {
  for (Haplotype* h : haplotypes) delete h;
}

bool AssemblyResultSet::add(const Haplotype* h) {
  ASM_CHECK(h != nullptr);
  auto it = ordered.lower_bound(h);
  if (it != ordered.end() && !HaplotypeLess()(h, *it)) return false;
  std::unique_ptr<Haplotype> copy(h->ownedCopy());
  // Reserved up front so that push_back cannot throw once release() has given up ownership.
  haplotypes.reserve(haplotypes.size() + 1);
  ordered.insert(it, copy.get());
  Haplotype* p = copy.release();
  haplotypes.push_back(p);
  if (p->isRef && refHaplotype == nullptr) refHaplotype = p;
  return true;
}
