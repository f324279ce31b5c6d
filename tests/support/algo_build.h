// An algorithm constructed from an option text as the driver passes it: its
// name, the words of the text, then the trailing arguments. A constructor
// that throws leaves its message in `error` instead of an object.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/algo/Algo.h"

namespace testutil {

template <class A>
struct BuiltAlgo {
  std::unique_ptr<A> algo;
  std::string error;
};

template <class A>
BuiltAlgo<A> build_algo(AlgoContext& ctx, const std::string& name, const std::string& options,
                        const std::vector<std::string>& tail = {}) {
  std::vector<std::string> args = {name};
  std::istringstream is(options);
  for (std::string a; is >> a;) args.push_back(a);
  args.insert(args.end(), tail.begin(), tail.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  BuiltAlgo<A> b;
  try {
    b.algo = std::make_unique<A>(ctx, int(argv.size() - 1), argv.data());
  } catch (const std::exception& e) {
    b.error = e.what();
  }
  return b;
}

}  // namespace testutil
