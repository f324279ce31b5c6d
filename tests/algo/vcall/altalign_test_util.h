// The AltAlign record maker of the record tests.
#pragma once

#include "algo/vcall/HapCutAltMap/AltAlign.h"

namespace altalign_test {

inline AltAlign rec(int tid, unsigned rs, unsigned re, int reverse, int hid, unsigned hs = 0, unsigned he = 0) {
  AltAlign a;
  a.tid = tid;
  a.rs = rs;
  a.re = re;
  a.reverse = uint8_t(reverse);
  a.hid = hid;
  a.hs = hs;
  a.he = he;
  return a;
}

}  // namespace altalign_test
