// LightGBM model texts written by the tests themselves for the variant
// models: a binary stump over one of n features, and a five-class model
// whose trees give fixed class probabilities whatever the row.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace variantmodeltest {

inline std::string num(double v) {
  char b[64];
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}

inline std::string head(int classes, int features, const std::string& objective) {
  std::string names, infos;
  for (int i = 0; i < features; ++i) {
    names += (i ? " f" : "f") + std::to_string(i);
    infos += i ? " none" : "none";
  }
  return "tree\nversion=v4\nnum_class=" + std::to_string(classes) +
         "\nnum_tree_per_iteration=" + std::to_string(classes) + "\nlabel_index=0\nmax_feature_idx=" +
         std::to_string(features - 1) + "\nobjective=" + objective + "\nfeature_names=" + names +
         "\nfeature_infos=" + infos + "\n\n";
}

inline std::string stump(int k, int feature, double threshold, double left, double right) {
  return "Tree=" + std::to_string(k) + "\nnum_leaves=2\nnum_cat=0\nsplit_feature=" + std::to_string(feature) +
         "\nsplit_gain=1\nthreshold=" + num(threshold) + "\ndecision_type=2\nleft_child=-1\nright_child=-2\n"
         "leaf_value=" + num(left) + " " + num(right) +
         "\nleaf_weight=1 1\nleaf_count=1 1\ninternal_value=0\ninternal_weight=2\ninternal_count=2\nis_linear=0\n"
         "shrinkage=1\n\n";
}

// Binary: raw score left (value of `feature` <= threshold) or right, so
// the probability is 1 / (1 + exp(-score)).
inline std::string binary_stump(int features, int feature, double threshold, double left, double right) {
  return head(1, features, "binary sigmoid:1") + stump(0, feature, threshold, left, right) + "end of trees\n";
}

// Five classes with probabilities p (softmax of their logarithms); a zero
// probability becomes a very small score.
inline std::string fixed_classes(int features, const std::vector<double>& p) {
  std::string t = head(5, features, "multiclass num_class:5");
  for (int k = 0; k < 5; ++k) {
    const double s = p[static_cast<size_t>(k)] > 0 ? std::log(p[static_cast<size_t>(k)]) : -1e300;
    t += stump(k, 0, 0.5, s, s);
  }
  return t + "end of trees\n";
}

}  // namespace variantmodeltest
