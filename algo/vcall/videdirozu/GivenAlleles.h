// Normalisation of a given REF/ALT set (a given-alleles record, a panel of
// normals record) before it is compared with called alleles.
#pragma once

#include <string>
#include <vector>

#include "readdata/locus.h"

// Drops each ALT that is empty or holds a character other than A, C, G, T
// and N (either case): symbolic codes, "*", ".", bracketed texts. With no ALT
// left REF keeps its first base and the result is 0. Otherwise the longest
// common suffix of REF and all ALTs, then the longest common prefix (pos
// moves by its length), is removed, every allele keeping one base; the
// result is Allele::variantType of what is left (0: not a variant).
unsigned normalize_given_alleles(Locus& pos, std::string& ref, std::vector<std::string>& alts);
