// The test tools' virtual environment holds every pin of
// deps/pypi-test-packages.txt and sees the Debian numpy, scipy and pysam:
// a machine that setup-deps left half made fails here, naming the package,
// instead of in some oracle test later.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

// One requirement line; version is empty when the line has no "==".
struct Pin {
  std::string name, version;
};

// Reduces each line to its bare requirement: "foo == 1.2  # note" becomes foo and 1.2. Lines that
// are blank or hold only a comment are skipped.
std::vector<Pin> pins() {
  std::istringstream in(testutil::read_file(PELMORIX_SOURCE_DIR "/deps/pypi-test-packages.txt"));
  std::vector<Pin> out;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::string req;
    // Dropping whitespace everywhere, not just at the ends, lets "==" be found and split without
    // further trimming.
    for (char c : line)
      if (!isspace(static_cast<unsigned char>(c))) req += c;
    if (req.empty()) continue;
    // When "==" is absent, eq is npos and substr(0, eq) takes the whole text as the name.
    size_t eq = req.find("==");
    out.push_back({req.substr(0, eq), eq == std::string::npos ? "" : req.substr(eq + 2)});
  }
  return out;
}

}  // namespace

TEST(TestTools, EnvironmentHoldsEveryPin) {
  std::string py = testutil::test_python();
  if (!testutil::file_exists(py))
    PELMORIX_TOOL_MISSING() << "no interpreter " << py
                            << ": scripts/setup-deps makes the test tools' environment (PELMORIX_TEST_VENV)";
  std::vector<Pin> list = pins();
  // With an empty list the loops below would check nothing and the count at the end would still
  // match.
  ASSERT_FALSE(list.empty());
  // Prints three words per package: name, wanted version, installed version. A package that is not
  // installed prints "absent", which keeps the line at three words for the word-by-word reading
  // below.
  std::string script = "import importlib.metadata as m, sys\n"
                       "for a in sys.argv[1:]:\n"
                       "  n, v = a.split('==')\n"
                       "  try: h = m.version(n)\n"
                       "  except m.PackageNotFoundError: h = 'absent'\n"
                       "  print(n, v, h)\n";
  testutil::TempDir dir;
  testutil::write_file(dir.file("pins.py"), script);
  std::string cmd = "'" + py + "' " + dir.file("pins.py");
  for (const Pin& p : list) {
    EXPECT_FALSE(p.version.empty()) << p.name << " is not pinned";
    cmd += " '" + p.name + "==" + p.version + "'";
  }
  int status = 0;
  std::istringstream out(testutil::run_output(cmd, &status));
  ASSERT_EQ(status, 0) << cmd;
  std::string name, want, have;
  size_t seen = 0;
  while (out >> name >> want >> have) {
    ++seen;
    EXPECT_EQ(have, want) << "PyPI package " << name << " (deps/pypi-test-packages.txt) is " << have << " in "
                          << py << ": run scripts/setup-deps";
  }
  // Catches packages for which the script printed no line, since the loop above judges only what
  // it reads.
  EXPECT_EQ(seen, list.size());
}

TEST(TestTools, EnvironmentSeesTheDebianModules) {
  std::string py = testutil::test_python();
  if (!testutil::file_exists(py)) PELMORIX_TOOL_MISSING() << "no interpreter " << py << ": run scripts/setup-deps";
  const struct {
    const char* module;
    const char* package;
  } mods[] = {{"numpy", "python3-numpy"}, {"scipy.stats", "python3-scipy"}, {"pysam", "python3-pysam"}};
  for (const auto& m : mods) {
    // Imported from the Debian folders, not from a copy in the environment.
    std::string cmd = "'" + py + "' -c 'import " + std::string(m.module) +
                      " as x; print(x.__file__)' 2>&1";
    int status = 0;
    // Standard error is merged into the output, so after a failed import this holds the Python
    // traceback for the message below.
    std::string where = testutil::run_output(cmd, &status);
    EXPECT_EQ(status, 0) << m.module << " is missing from " << py << ": install the Debian package " << m.package
                         << " (scripts/setup-deps)\n"
                         << where;
    // Only after a successful import is the text a path. rfind with position 0 can match only at
    // the start, which makes it a prefix test.
    if (status == 0) {
      EXPECT_EQ(where.rfind("/usr/lib/python3/dist-packages/", 0), 0u)
          << m.module << " comes from " << where << ", not from the Debian package " << m.package; }
  }
}
