// Germline model bundles made by the tests themselves: a throwaway key pair
// (openssl), small four-class tree models written in LightGBM's model text
// (one two-leaf tree per class over a few named features), the sealed
// bundle, and a native scoring library compiled from the same trees (the
// entry symbol the scorer looks up), so that the model-text scorer and the
// native path give the same values.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/modeldata.h"
#include "support/test_util.h"

namespace germlinemodel {

// One class's tree: the row value of `feature` (a column of the model row)
// <= threshold goes to `left`, else to `right` (missing values are plain
// numbers, -999, as the feature extraction writes them).
struct Stump {
  int feature;
  double threshold;
  double left, right;
};

// The four classes in the scorer's order: reject (0/0), 0/1, 1/1, 1/2.
struct TreeModel {
  std::vector<std::string> features;
  Stump classes[4];
};

inline std::string number(double v) {
  char b[64];
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// LightGBM model text of the trees.
inline std::string model_text(const TreeModel& m) {
  std::string names, infos;
  for (size_t i = 0; i < m.features.size(); ++i) {
    names += (i ? " " : "") + m.features[i];
    infos += i ? " none" : "none";
  }
  std::string t = "tree\nversion=v4\nnum_class=4\nnum_tree_per_iteration=4\nlabel_index=0\nmax_feature_idx=" +
                  std::to_string(m.features.size() - 1) + "\nobjective=multiclass num_class:4\nfeature_names=" +
                  names + "\nfeature_infos=" + infos + "\n\n";
  for (int k = 0; k < 4; ++k) {
    const Stump& s = m.classes[k];
    t += "Tree=" + std::to_string(k) + "\nnum_leaves=2\nnum_cat=0\nsplit_feature=" + std::to_string(s.feature) +
         "\nsplit_gain=1\nthreshold=" + number(s.threshold) +
         "\ndecision_type=2\nleft_child=-1\nright_child=-2\nleaf_value=" + number(s.left) + " " + number(s.right) +
         "\nleaf_weight=1 1\nleaf_count=1 1\ninternal_value=0\ninternal_weight=2\ninternal_count=2\nis_linear=0\n"
         "shrinkage=1\n\n";
  }
  return t + "end of trees\n";
}

// The native library's first scoring call prints this, the path it was
// loaded from and whether that file still exists ("present" or "gone").
inline constexpr const char* kNativeMarker = "germline test library scoring";

// C source of a native scorer of the two models (selection 0: snp, 1:
// indel): the raw class scores of the trees and LightGBM's softmax.
inline std::string native_source(const TreeModel& snp, const TreeModel& indel) {
  auto body = [](const TreeModel& m) {
    std::string s = "    const size_t w = " + std::to_string(m.features.size()) + ";\n";
    for (int k = 0; k < 4; ++k) {
      const Stump& st = m.classes[k];
      s += "    raw[" + std::to_string(k) + "] = 0.0 + (rows[w * i + " + std::to_string(st.feature) +
           "] <= " + number(st.threshold) + " ? " + number(st.left) + " : " + number(st.right) + ");\n";
    }
    return s;
  };
  return std::string(
             "#define _GNU_SOURCE\n#include <dlfcn.h>\n#include <math.h>\n#include <stddef.h>\n#include <stdio.h>\n"
             "#include <unistd.h>\n"
             "static int said;\n"
             "void entry(int sel, const double* rows, double* res, int flag, size_t n) {\n"
             "  (void)flag;\n"
             "  if (!__atomic_exchange_n(&said, 1, __ATOMIC_SEQ_CST)) {\n"
             "    Dl_info info;\n"
             "    const char* p = dladdr((void*)&entry, &info) && info.dli_fname ? info.dli_fname : \"?\";\n"
             "    fprintf(stderr, \"%s %s %s\\n\", \"") +
         kNativeMarker +
         "\", p, access(p, F_OK) == 0 ? \"present\" : \"gone\");\n"
         "  }\n"
         "  for (size_t i = 0; i < n; ++i) {\n"
         "    double raw[4];\n"
         "    if (sel == 0) {\n" +
         body(snp) + "    } else {\n" + body(indel) +
         "    }\n"
         "    double wmax = raw[0];\n"
         "    for (int k = 1; k < 4; ++k) wmax = raw[k] > wmax ? raw[k] : wmax;\n"
         "    double wsum = 0.0;\n"
         "    for (int k = 0; k < 4; ++k) { res[4 * i + k] = exp(raw[k] - wmax); wsum += res[4 * i + k]; }\n"
         "    for (int k = 0; k < 4; ++k) res[4 * i + k] /= wsum;\n"
         "  }\n"
         "}\n";
}

// Compiles the native scorer into path (a shared library of this machine).
inline bool build_native(const std::string& path, const TreeModel& snp, const TreeModel& indel) {
  testutil::write_file(path + ".c", native_source(snp, indel));
  return testutil::run("cc -O1 -shared -fPIC -o '" + path + "' '" + path + ".c' -lm") == 0;
}

// A key pair for sealing in dir (key.pem private to the user); sets the
// environment of this process and returns the same settings as text to
// put before a driver command.
inline std::string make_keys(const std::string& dir) {
  if (testutil::run("cd '" + dir + "' && umask 077 && openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=t -days 2 "
                    "-keyout key.pem -out cert.pem 2>/dev/null") != 0)
    return std::string();
  setenv(kModelCertEnv, (dir + "/cert.pem").c_str(), 1);
  setenv(kModelKeyEnv, (dir + "/key.pem").c_str(), 1);
  return std::string(kModelCertEnv) + "='" + dir + "/cert.pem' " + kModelKeyEnv + "='" + dir + "/key.pem'";
}

// The payload of a germline bundle made for `algo`, with the models' own
// feature lists.
inline nlohmann::json payload(const std::string& algo, const TreeModel& snp, const TreeModel& indel,
                              const std::string& modelId = "", const std::string& params = "") {
  return nlohmann::json{{"model_ID", modelId},
                        {"algo_name", algo},
                        {"algo_param", params},
                        {"SNP_model", model_text(snp)},
                        {"INDEL_model", model_text(indel)},
                        {"SNP_features", snp.features},
                        {"INDEL_features", indel.features},
                        {"model_version", 20250630},
                        {"model_params", nlohmann::json::object()}};
}

inline bool seal(const std::string& path, const nlohmann::json& j) {
  return save_model_data(path.c_str(), "# test bundle\n", j.dump());
}

// Trees over QUAL, DP and GQ that reject a good share of the calls of a
// 30x germline set (SNVs at low depth, indels at low quality) and split
// the rest into genotypes.
inline TreeModel snp_trees() {
  return {{"QUAL", "DP", "GQ"},
          {{1, 30.5, 2.5, -2.5}, {0, 500.5, 1.25, 0.5}, {0, 500.5, 0.5, 1.25}, {2, 10.5, -1, -3}}};
}
inline TreeModel indel_trees() {
  return {{"QUAL", "DP", "GQ"},
          {{0, 400.5, 2.0, -2.0}, {1, 28.5, 1.5, 0.25}, {1, 28.5, 0.25, 1.5}, {2, 20.5, -1.5, -2.5}}};
}

}  // namespace germlinemodel
