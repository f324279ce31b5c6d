// DIdororediru2's germline allele matching (site calling itself is the
// shared SomaticSiteCaller of algo/onco/SomaticSites.cpp).
#include <string_view>
#include <utility>

#include "algo/onco/Vavo2Dozi/DIdororediru2.h"

// The pair with the shorter REF becomes the first. Two records match when the longer one only adds
// the same trailing bases to REF and ALT: A>AT equals AG>ATG, both extended by G. With equally
// long REFs both strings must be identical.
bool DIdororediru2::germlineAlleleMatch(std::string_view ref1, std::string_view alt1, std::string_view ref2,
                                        std::string_view alt2) {
  if (ref1.size() > ref2.size()) {
    std::swap(ref1, ref2);
    std::swap(alt1, alt2);
  }
  if (ref1.size() == ref2.size()) return ref1 == ref2 && alt1 == alt2;
  if (ref2.size() - ref1.size() != alt2.size() - alt1.size() || alt2.size() < alt1.size()) return false;
  return ref2.substr(0, ref1.size()) == ref1 && alt2.substr(0, alt1.size()) == alt1 &&
         ref2.substr(ref1.size()) == alt2.substr(alt1.size());
}

