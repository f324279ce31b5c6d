#include "algo/TNsv/TNsv/QualScore.h"

#include <algorithm>

namespace tnsv {

QualScore QualScore::core() {
  return QualScore{{{6, 40, 0.3235294117647059},
                    {20, 40, 0.1},
                    {10, 20, 1.4},
                    {0, 2, -15},
                    {0, 10, 3.2},
                    {-600, 0, 0.016666666666666666},
                    {-1000, -500, 0.02},
                    {5, 10, 0.2},
                    {0, 20, -1.5},
                    {20, 50, 0.3333333333333333}}};
}

double QualScore::term(int i, double x) const {
  const double* t = terms[i];
  return t[2] * (std::min(std::max(x, t[0]), t[1]) - t[0]);
}

double bndScore(const QualScore& q, const BndFeatures& f, bool fullShiftWeight) {
  double s = q.term(0, std::min(f.meanMapq[0], f.meanMapq[1]));
  s += q.term(1, std::min(f.anchorLen[0], f.anchorLen[1]));
  s += q.term(2, std::min(f.flankA, f.flankB));
  s += q.term(3, f.normalReads);
  s += q.term(4, f.tumorReads);
  s += q.term(5, static_cast<double>(f.calledDistance));
  s += q.term(6, static_cast<double>(f.pairDistance));
  s += q.term(7, std::min(f.support[0], f.support[1]));
  const double shift = q.term(8, f.shift);
  s += fullShiftWeight ? shift : shift / 10;
  return std::max(0.0, s);
}

double insScore(const QualScore& q, const InsFeatures& f) {
  double s = q.term(0, std::min(f.meanMapq[0], f.meanMapq[1]));
  s += q.term(1, std::min(f.anchorLen[0], f.anchorLen[1]));
  s += q.term(9, std::min(f.clipLen[0], f.clipLen[1]));
  s += q.term(3, f.normalReads[0]) + q.term(3, f.normalReads[1]);
  s += q.term(7, std::min(f.support[0], f.support[1]));
  s += q.term(8, static_cast<double>(f.positionDistance)) / 10;
  const double left = std::max(q.term(4, f.tumorReads[0] / 10), q.term(5, static_cast<double>(f.leftCalled)));
  const double right = std::max(q.term(4, f.tumorReads[1] / 10), q.term(5, static_cast<double>(f.rightCalled)));
  s += std::min(left, right);
  return std::max(0.0, s);
}

}  // namespace tnsv
