// Data for dnamodel-bench: a random reference, a simulated germline VCF,
// the model rows of a VCF, and a sealed bundle from two model texts.
//
//   dnamodel_tool ref OUT.fa CONTIGS LENGTH SEED
//   dnamodel_tool sim REF.fa OUT.vcf GAP SEED
//   dnamodel_tool rows IN.vcf OUT.tsv           (prints the categorical columns)
//   dnamodel_tool cats                          (only prints them)
//   dnamodel_tool bundle SNP.txt INDEL.txt OUT.bundle [ALGO [PARAMS]]
//                          (the bundle's algorithm, DNAModelApply by default,
//                          and its stored options)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/modeldata.h"
#include "driver/dnamodel/dnamodel_sim.h"

using namespace dnamodelsim;

namespace {

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> names(const std::vector<std::string>& extra) {
  std::vector<std::string> v = DNAModelData::baseFeatures;
  v.insert(v.end(), extra.begin(), extra.end());
  return v;
}

std::string join(const std::vector<int>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "ref" && argc == 6) {
    std::vector<std::pair<std::string, int>> sizes;
    for (int i = 0; i < atoi(argv[3]); ++i) sizes.emplace_back("chr" + std::to_string(i + 1), atoi(argv[4]));
    std::ofstream out(argv[2]);
    for (const SimContig& c : random_contigs(sizes, static_cast<unsigned>(atoi(argv[5])))) {
      out << '>' << c.name << '\n';
      for (size_t i = 0; i < c.seq.size(); i += 60) out << c.seq.substr(i, 60) << '\n';
    }
    return out ? 0 : 1;
  }
  if (cmd == "sim" && argc == 6) {
    std::vector<SimContig> contigs;
    std::ifstream in(argv[2]);
    for (std::string l; std::getline(in, l);) {
      if (l.empty()) continue;
      if (l[0] == '>')
        contigs.push_back({l.substr(1), std::string()});
      else
        contigs.back().seq += l;
    }
    std::ofstream out(argv[3]);
    out << simulate(contigs, false, static_cast<unsigned>(atoi(argv[5])), atoi(argv[4]));
    return out ? 0 : 1;
  }
  if (cmd == "cats" && argc == 2) {
    printf("%s\n", categorical_args().c_str());
    return 0;
  }
  if (cmd == "rows" && argc == 4) {
    const auto snp = names(DNAModelData::snpFeatures), indel = names(DNAModelData::indelFeatures);
    std::ofstream out(argv[3]);
    out << dump_rows(slurp(argv[2]), snp, indel);
    DNAModelData d;
    d.configure(kVersion, {}, snp, indel);
    printf("%s %s\n", join(d.snp.categoricalColumns()).c_str(), join(d.indel.categoricalColumns()).c_str());
    return out ? 0 : 1;
  }
  if (cmd == "bundle" && argc >= 5 && argc <= 7) {
    nlohmann::json j{{"model_ID", ""},
                     {"algo_name", argc >= 6 ? argv[5] : "DNAModelApply"},
                     {"algo_param", argc == 7 ? argv[6] : ""},
                     {"SNP_model", slurp(argv[2])},
                     {"INDEL_model", slurp(argv[3])},
                     {"model_version", kVersion},
                     {"model_params", nlohmann::json::object()}};
    return save_model_data(argv[4], "# benchmark bundle\n", j.dump()) ? 0 : 1;
  }
  fprintf(stderr, "usage: dnamodel_tool ref|sim|rows|bundle ...\n");
  return 2;
}
