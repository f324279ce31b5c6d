// The panel-of-normals HDF5 file: one dataset per group, doubles in native
// byte order and one-dimensional lists of variable-length strings.
#include <fcntl.h>
#include <hdf5.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/exception.h"
#include "readdata/outputfile.h"

namespace cnv {

namespace {

// The open HDF5 file; the path is kept for messages.
struct PonFile {
  std::string path;
  hid_t id = -1;

  // file is the name opened on disk and shown the one used in messages. They differ in save, which
  // writes to a temporary name but reports the path the caller asked for.
  PonFile(const std::string& file, bool create, const std::string& shown) : path(shown) {
    // The library's own error stack is never printed: every failure
    // becomes one message of ours.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Cleared so that a value found after the failure comes from this call and not from earlier
    // work. If the library fails without setting errno, the create message falls back to EIO.
    errno = 0;
    id = create ? H5Fcreate(file.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT)
                : H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (id >= 0) return;
    const int err = errno;
    if (create)
      throw RuntimeError(err_msg("CNV: cannot create panel of normals %s: %s\n", shown.c_str(),
                                 strerror(err ? err : EIO)));
    // A file that opens but is no HDF5 file, or the reason it does not open.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // Saved before close, which may change errno. A descriptor that opens means the system can
    // read the file and only HDF5 refused it; otherwise this number explains why it did not open.
    const int openErr = errno;
    if (fd >= 0) ::close(fd);
    throw RuntimeError(err_msg("CNV: cannot open panel of normals %s: %s\n", shown.c_str(),
                               fd >= 0 ? "not an HDF5 file" : strerror(openErr)));
  }
  // Covers the paths that leave by an exception; the result is ignored because a destructor should
  // not throw. Normal paths use close, which reports a failure.
  ~PonFile() {
    if (id >= 0) H5Fclose(id);
  }
  void close() {
    const hid_t f = id;
    // Cleared before the call so that the destructor does not close the same handle again when
    // this function throws.
    id = -1;
    if (H5Fclose(f) < 0) throw RuntimeError(err_msg("CNV: cannot close panel of normals %s\n", path.c_str()));
  }
};

// H5Lexists returns a negative value on error, for example when a parent group is missing; the
// comparison counts that as absent.
bool linkExists(hid_t loc, const std::string& name) { return H5Lexists(loc, name.c_str(), H5P_DEFAULT) > 0; }

// Writes one dataset of the given type and dimensions at path, its group
// opened or created; an existing link of that path is left as it is.
void writeDataset(const PonFile& f, const std::string& path, hid_t type, int rank, const hsize_t* dims,
                  const void* buf) {
  // Splits the path at its last slash: "/targets/block0_values" becomes group "/targets" and
  // dataset "block0_values". Only that one group is created, so the parents of a deeper path would
  // have to exist already.
  const size_t slash = path.rfind('/');
  hid_t loc = f.id;
  std::string name = path;
  if (slash != std::string::npos && slash != 0) {
    const std::string group = path.substr(0, slash);
    if (linkExists(f.id, group)) {
      loc = H5Gopen2(f.id, group.c_str(), H5P_DEFAULT);
      if (loc < 0) throw RuntimeError("Error: Unable to open a group.\n");
    } else {
      loc = H5Gcreate2(f.id, group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
      if (loc < 0) throw RuntimeError("Error: Unable to create group.\n");
    }
    name = path.substr(slash + 1);
  }
  // The file handle itself stands in for the group when the path has none, and must not be closed
  // as a group.
  auto closeGroup = [&] {
    if (loc != f.id && H5Gclose(loc) < 0) throw RuntimeError("Error: Unable to close group.\n");
  };
  // Tested only after the group exists, because HDF5 cannot look up a link whose parent is
  // missing. Skipping an existing dataset is what lets writeTargetCoordinates write its column
  // count on every call.
  if (linkExists(f.id, path)) {
    closeGroup();
    return;
  }
  const hid_t space = H5Screate_simple(rank, dims, nullptr);
  if (space < 0) throw RuntimeError("Error: Unable to create dataspace.\n");
  const hid_t set = H5Dcreate2(loc, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
  if (set < 0) throw RuntimeError(err_msg("Unable to create dataset %s.\n", path.c_str()));
  if (H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf) < 0) throw RuntimeError("Error: Unable to write data.\n");
  if (H5Dclose(set) < 0) throw RuntimeError("Error: Unable to close dataset.\n");
  if (H5Sclose(space) < 0) throw RuntimeError("Error: Unable to close dataspace.\n");
  closeGroup();
}

void writeDoubleDataset(const PonFile& f, const std::string& path, const double* values, size_t count) {
  // Nothing to write means no dataset at all, not an empty one. On reading, load accepts that
  // absence only for the version and the singular values.
  if (!values || count == 0) return;
  const hsize_t dims[1] = {count};
  writeDataset(f, path, H5T_NATIVE_DOUBLE, 1, dims, values);
}

// values must hold rows * cols numbers with the last dimension varying fastest, as HDF5 lays out
// its arrays. The count is not compared with the vector, so callers have to pass matching
// dimensions.
void writeMatrixDataset(const PonFile& f, const std::string& path, const std::vector<double>& values, int32_t rows,
                        int32_t cols) {
  if (values.empty()) return;
  const hsize_t dims[2] = {static_cast<hsize_t>(rows), static_cast<hsize_t>(cols)};
  writeDataset(f, path, H5T_NATIVE_DOUBLE, 2, dims, values.data());
}

void writeStringDataset(const PonFile& f, const std::string& path, const std::vector<std::string>& strings) {
  if (strings.empty()) return;
  // HDF5 takes variable-length strings as an array of char pointers. These point into strings,
  // which must stay unchanged until the write is done.
  std::vector<const char*> ptrs;
  ptrs.reserve(strings.size());
  for (const std::string& s : strings) ptrs.push_back(s.c_str());
  const hid_t type = H5Tcopy(H5T_C_S1);
  if (type < 0) throw RuntimeError("Error: Unable to create string datatype.\n");
  // The copied C string type has a fixed size of one character until it is set to variable length.
  if (H5Tset_size(type, H5T_VARIABLE) < 0 || H5Tset_strpad(type, H5T_STR_NULLTERM) < 0) {
    H5Tclose(type);
    throw RuntimeError("Error: Unable to set data size.\n");
  }
  const hsize_t dims[1] = {strings.size()};
  // The datatype handle is not owned by an object, so it is closed here before a failed write
  // passes its exception on.
  try {
    writeDataset(f, path, type, 1, dims, ptrs.data());
  } catch (...) {
    H5Tclose(type);
    throw;
  }
  if (H5Tclose(type) < 0) throw RuntimeError("Error: Unable to close datatype.\n");
}

void writeTargetCoordinates(const PonFile& f, const std::string& path,
                            const std::vector<const IntervalListEntry*>& targets) {
  // Written with the first list only: an existing link is left alone.
  const double three = 3.0;
  writeDoubleDataset(f, "/num_target_cols/values", &three, 1);
  std::vector<std::string> s;
  s.reserve(targets.size() * 3);
  // Room for the ten digits of the largest 32-bit unsigned value and the terminator.
  char buf[16];
  // Each target becomes three consecutive strings, with the start made one-based: chr1, start 99,
  // end 200 is stored as "chr1", "100", "200". load relies on this stride of three.
  for (const IntervalListEntry* t : targets) {
    s.emplace_back(t->contig);
    snprintf(buf, sizeof buf, "%u", t->start + 1);
    s.emplace_back(buf);
    snprintf(buf, sizeof buf, "%u", t->end);
    s.emplace_back(buf);
  }
  writeStringDataset(f, path, s);
}

// Names go in the same order as the coordinates, since load pairs name i with strings 3i to 3i +
// 2.
void writeTargetNames(const PonFile& f, const std::string& path, const std::vector<const IntervalListEntry*>& targets) {
  std::vector<std::string> s;
  s.reserve(targets.size());
  for (const IntervalListEntry* t : targets) s.push_back(t->name);
  writeStringDataset(f, path, s);
}

// ---- reading

struct Dataset {
  // Read-side handles of one dataset. Both stay at -1 when the path is missing or cannot be
  // opened, so callers check ok() before asking for rank or dims.
  hid_t set = -1, space = -1;
  Dataset(const PonFile& f, const std::string& path) {
    // The group is checked before the full path, because looking up a link below a missing group
    // is an error in HDF5 and not a plain no.
    if (!linkExists(f.id, path.substr(0, path.rfind('/'))) || !linkExists(f.id, path)) return;
    set = H5Dopen2(f.id, path.c_str(), H5P_DEFAULT);
    if (set >= 0) space = H5Dget_space(set);
  }
  ~Dataset() {
    if (space >= 0) H5Sclose(space);
    if (set >= 0) H5Dclose(set);
  }
  bool ok() const { return set >= 0 && space >= 0; }
  int rank() const { return H5Sget_simple_extent_ndims(space); }
  std::vector<hsize_t> dims() const {
    // A scalar dataspace has rank 0 and a failed query is negative; both give an empty vector
    // here.
    std::vector<hsize_t> d(static_cast<size_t>(std::max(rank(), 0)));
    if (!d.empty()) H5Sget_simple_extent_dims(space, d.data(), nullptr);
    return d;
  }
};

// Returns false for a missing dataset, a rank other than 1 or a failed read, without telling them
// apart; the caller chooses the message. A dataset of length zero succeeds with an empty vector.
// After a failed read, out may already be resized and zero-filled.
bool readDoubleVector(const PonFile& f, const std::string& path, std::vector<double>& out) {
  Dataset d(f, path);
  if (!d.ok() || d.rank() != 1) return false;
  out.assign(static_cast<size_t>(d.dims()[0]), 0.0);
  if (out.empty()) return true;
  return H5Dread(d.set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()) >= 0;
}

bool readMatrixDataset(const PonFile& f, const std::string& path, std::unique_ptr<RowMajorMatrix>& out) {
  Dataset d(f, path);
  if (!d.ok() || d.rank() != 2) return false;
  const std::vector<hsize_t> dims = d.dims();
  // Matrix keeps its dimensions as int32_t, so larger extents are refused before the casts could
  // change them.
  if (dims[0] > INT32_MAX || dims[1] > INT32_MAX) return false;
  // Any matrix held by out is replaced, so one pointer can serve several reads in turn. The
  // row-major layout matches the order HDF5 delivers, and the data is read straight into it.
  out = std::make_unique<RowMajorMatrix>(static_cast<int32_t>(dims[0]), static_cast<int32_t>(dims[1]));
  if (out->data.empty()) return true;
  return H5Dread(d.set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, out->data.data()) >= 0;
}

bool readStringDataset(const PonFile& f, const std::string& path, std::vector<std::string>& out) {
  Dataset d(f, path);
  if (!d.ok() || d.rank() != 1) return false;
  const hid_t fileType = H5Dget_type(d.set);
  // Only variable-length strings are accepted, because the read below fills an array of char
  // pointers; fixed-length strings would have a different memory layout.
  const bool isString = fileType >= 0 && H5Tget_class(fileType) == H5T_STRING && H5Tis_variable_str(fileType) > 0;
  if (fileType >= 0) H5Tclose(fileType);
  if (!isString) return false;
  const size_t n = static_cast<size_t>(d.dims()[0]);
  std::vector<char*> ptrs(n, nullptr);
  const hid_t type = H5Tcopy(H5T_C_S1);
  H5Tset_size(type, H5T_VARIABLE);
  bool ok = n == 0 || H5Dread(d.set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()) >= 0;
  if (ok) {
    out.clear();
    // A null pointer, which HDF5 can return for an unset string, becomes an empty text.
    for (char* p : ptrs) out.emplace_back(p ? p : "");
    // The library allocated each string during the read, so it has to free them too, and only
    // after they were copied into out.
    if (n) H5Dvlen_reclaim(type, d.space, H5P_DEFAULT, ptrs.data());
  }
  H5Tclose(type);
  return ok;
}

// Reports a dataset that was read successfully but whose size contradicts the others.
[[noreturn]] void shapeError(const std::string& file, const char* dataset) {
  throw RuntimeError(err_msg("dataset %s of the Panel of Normals file %s does not match the other datasets.\n",
                             dataset, file.c_str()));
}

// A coordinate text: a decimal number within the signed 32-bit range.
long coordinate(const std::string& text, const std::string& file, const char* dataset) {
  // strtol signals overflow only through errno and does not reset it on success, so an old ERANGE
  // would reject a good number.
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text.c_str(), &end, 10);
  // Empty text needs its own test, because strtol then stops at the terminator just as it does
  // after a full number. "12x" leaves end at the x and is refused. Where long has 64 bits, the
  // range tests catch numbers that fit long but not 32 bits.
  if (text.empty() || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
    throw RuntimeError(err_msg("invalid coordinate '%s' in dataset %s of the Panel of Normals file %s.\n",
                               text.c_str(), dataset, file.c_str()));
  return v;
}

}  // namespace

// Matrices with one row per target in memory are stored with one row per sample or component, and
// load turns them back. Absent parts are skipped without an error, so a file load can read
// requires a complete panel.
void PanelOfNormals::save(const std::string& path) const {
  // The inner block ends the life of the HDF5 file before finish is called on the output, so
  // finish never sees a file the library still holds open.
  OutputFile out(path);
  {
    PonFile f(out.path(), true, path);
    const double v = 6.0;
    writeDoubleDataset(f, "/version/values", &v, 1);
    // Stands in for the target list of an absent matrix; its empty coordinate and name lists
    // produce no datasets.
    static const std::vector<const IntervalListEntry*> kNone;
    const auto& countTargets = normalizedCounts ? normalizedCounts->targets : kNone;
    const auto& panelTargets = logNormals ? logNormals->targets : kNone;
    writeTargetCoordinates(f, "/targets/block0_values", countTargets);
    writeTargetCoordinates(f, "/raw_targets/block0_values", rawTargets);
    writeTargetCoordinates(f, "/log_normals_targets/block0_values", panelTargets);
    writeDoubleDataset(f, "/target_factors/values", targetFactors.data(), targetFactors.size());
    writeDoubleDataset(f, "/target_variances/block0_values", targetVariances.data(),
                       std::min(targetVariances.size(), static_cast<size_t>(std::max(numTargets, 0))));
    // The column-major array of a T1 x S1 matrix is the row-major array of its transpose, so
    // swapping the two dimensions stores an S1 x T1 dataset. With 2 targets and 3 samples, the
    // file gets 3 rows of 2 values.
    if (normalizedCounts)
      writeMatrixDataset(f, "/fnt_control_matrix/block0_values", normalizedCounts->toColumnMajorArray(),
                         normalizedCounts->nCols, normalizedCounts->nRows);
    if (logNormals)
      writeMatrixDataset(f, "/log_normals/block0_values", logNormals->toColumnMajorArray(), logNormals->nCols,
                         logNormals->nRows);
    // Already samples by targets, so it is stored as it stands in row-major order. numSamples and
    // numTargets must equal the dimensions of this matrix, as numEigen and numTargets must for the
    // two reduced ones, since HDF5 reads that many values from the array.
    if (logNormalsPinv)
      writeMatrixDataset(f, "/log_normals_pinv/block0_values", logNormalsPinv->toRowMajorArray(), numSamples,
                         numTargets);
    if (reducedPon)
      writeMatrixDataset(f, "/reduced_pon/block0_values", reducedPon->toColumnMajorArray(), numEigen, numTargets);
    if (reducedPonPinv)
      writeMatrixDataset(f, "/reduced_pon_pinv/block0_values", reducedPonPinv->toRowMajorArray(), numEigen,
                         numTargets);
    writeTargetNames(f, "/target_factors/index", countTargets);
    writeTargetNames(f, "/raw_targets/index", rawTargets);
    writeTargetNames(f, "/reduced_pon/axis1", panelTargets);
    if (normalizedCounts) writeStringDataset(f, "/fnt_control_matrix/axis0", normalizedCounts->sampleNames);
    if (logNormals) writeStringDataset(f, "/log_normals/block0_items", logNormals->sampleNames);
    // A numSingular of -1 or 0 writes nothing; a later load then finds no dataset and sets -1.
    writeDoubleDataset(f, "/log_normals_singular_values/block0_values", singularValues.data(),
                       numSingular > 0 ? std::min(singularValues.size(), static_cast<size_t>(numSingular)) : 0);
    // Closed explicitly, not by the destructor, so that a failure while HDF5 writes out its
    // buffers throws before finish is reached.
    f.close();
  }
  out.finish();
}

// Reads all names and coordinates first, checks that they agree, then loads each matrix against
// those counts. Any mismatch throws, and the borrowed pointers and the loaded flag are set only at
// the very end.
void PanelOfNormals::load(const std::string& path) {
  PonFile f(path, false, path);
  std::vector<double> version1;
  // Optional: a file without a version leaves the member at its default.
  if (readDoubleVector(f, "/version/values", version1) && !version1.empty()) version = version1[0];
  std::vector<std::string> countNames, rawNames, panelNames, countCoords, rawCoords, panelCoords, samples1, samples;
  // Pairs each required string list with its destination and its own message, so adding a list
  // takes one more row here.
  struct {
    const char* path;
    std::vector<std::string>* out;
    const char* message;
  } const strings[] = {
      {"/target_factors/index", &countNames, "Failed to load target names from Panel of Normals input file.\n"},
      {"/raw_targets/index", &rawNames, "Failed to load raw target names from Panel of Normals input file.\n"},
      {"/reduced_pon/axis1", &panelNames, "Failed to load panel target names from Panel of Normals input file.\n"},
      {"/targets/block0_values", &countCoords, "Failed to load target list from Panel of Normals input file.\n"},
      {"/raw_targets/block0_values", &rawCoords, "Failed to load raw target list from Panel of Normals input file.\n"},
      {"/log_normals_targets/block0_values", &panelCoords,
       "Failed to load panel target list from Panel of Normals input file.\n"},
      {"/fnt_control_matrix/axis0", &samples1, "Failed to load sample names from Panel of Normals input file.\n"},
      {"/log_normals/block0_items", &samples, "Failed to load panel sample names from Panel of Normals input file.\n"},
  };
  for (const auto& s : strings)
    if (!readStringDataset(f, s.path, *s.out)) throw RuntimeError(s.message);
  if (!readDoubleVector(f, "/target_factors/values", targetFactors))
    throw RuntimeError(
        "Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
  if (!readDoubleVector(f, "/target_variances/block0_values", targetVariances))
    throw RuntimeError("Failed to load target variances from Panel of Normals input file.\n");
  numTargets = static_cast<int32_t>(targetVariances.size());

  // The lists must agree with each other before anything is indexed.
  const size_t T1 = countNames.size(), T0 = rawNames.size(), T = panelNames.size();
  // Three strings per target: 4 names need 12 coordinate strings. Without this, build would index
  // past the end of a shorter list.
  if (countCoords.size() != 3 * T1) shapeError(path, "/targets/block0_values");
  if (rawCoords.size() != 3 * T0) shapeError(path, "/raw_targets/block0_values");
  if (panelCoords.size() != 3 * T) shapeError(path, "/log_normals_targets/block0_values");
  if (targetFactors.size() != T1) shapeError(path, "/target_factors/values");
  if (targetVariances.size() != T) shapeError(path, "/target_variances/block0_values");

  // Deques are used because push_back never moves existing elements. The target lists keep
  // pointers to these entries, and each entry keeps a pointer to the characters of its contig
  // name; a growing vector would leave both dangling.
  ownedTargets = std::make_shared<std::deque<IntervalListEntry>>();
  ownedNames = std::make_shared<std::deque<std::string>>();
  auto build = [&](const std::vector<std::string>& coords, const std::vector<std::string>& names,
                   const char* dataset) {
    std::vector<const IntervalListEntry*> out;
    for (size_t i = 0; i < names.size(); ++i) {
      // Consecutive targets on one contig share a single stored name: chr1, chr1, chr2 stores two
      // strings. Only the last name is compared, so a contig that returns later is stored again.
      if (ownedNames->empty() || ownedNames->back() != coords[3 * i]) ownedNames->push_back(coords[3 * i]);
      IntervalListEntry e;
      e.contig = ownedNames->back().c_str();
      const long start = coordinate(coords[3 * i + 1], path, dataset);
      const long end = coordinate(coords[3 * i + 2], path, dataset);
      // Undoes the one-based start written by save: "100" becomes 99, while end is taken
      // unchanged.
      e.start = static_cast<Locus>(start - 1);
      e.end = static_cast<Locus>(end);
      e.name = names[i];
      ownedTargets->push_back(std::move(e));
      out.push_back(&ownedTargets->back());
    }
    return out;
  };
  // Shared handles on both deques, given to each loaded matrix because its targets point into that
  // storage. The panel keeps its own handles for rawTargets.
  const std::shared_ptr<const void> keep = ownedTargets, keepNames = ownedNames;
  auto countTargets = build(countCoords, countNames, "/targets/block0_values");

  std::unique_ptr<RowMajorMatrix> m;
  if (!readMatrixDataset(f, "/fnt_control_matrix/block0_values", m))
    throw RuntimeError("Failed to load target normalized count from Panel of Normals input file.\n");
  // The file holds one row per sample and one column per target, the reverse of the matrix in
  // memory, so rows are checked against sample names and columns against target names.
  if (static_cast<size_t>(m->nRows) != samples1.size() || static_cast<size_t>(m->nCols) != T1)
    shapeError(path, "/fnt_control_matrix/block0_values");
  // Transposing restores one row per target and one column per sample.
  ownedCounts = std::make_unique<TargetWeightMatrix>(transposedCopy(*m));
  ownedCounts->sampleNames = samples1;
  ownedCounts->targets = std::move(countTargets);
  ownedCounts->keepAlive = {keep, keepNames};

  auto panelTargets = build(panelCoords, panelNames, "/log_normals_targets/block0_values");
  if (!readMatrixDataset(f, "/log_normals/block0_values", m))
    throw RuntimeError("Failed to load target normalized count from Panel of Normals input file.\n");
  if (static_cast<size_t>(m->nRows) != samples.size() || static_cast<size_t>(m->nCols) != T)
    shapeError(path, "/log_normals/block0_values");
  ownedLogNormals = std::make_unique<TargetWeightMatrix>(transposedCopy(*m));
  ownedLogNormals->sampleNames = samples;
  ownedLogNormals->targets = std::move(panelTargets);
  ownedLogNormals->keepAlive = {keep, keepNames};

  rawTargets = build(rawCoords, rawNames, "/raw_targets/block0_values");

  const size_t S = samples.size();
  if (!readMatrixDataset(f, "/log_normals_pinv/block0_values", m))
    throw RuntimeError("Failed to load target count inverse matrix from Panel of Normals input file.\n");
  if (static_cast<size_t>(m->nRows) != S || static_cast<size_t>(m->nCols) != T)
    shapeError(path, "/log_normals_pinv/block0_values");
  // Stored in its final orientation, so only the storage order changes here, without a transpose.
  logNormalsPinv = std::make_unique<ColumnMajorMatrix>(*m);
  if (!readMatrixDataset(f, "/reduced_pon/block0_values", m))
    throw RuntimeError("Failed to load reduced target count matrix from Panel of Normals input file.\n");
  // At least one component is required; a panel reduced to none is refused.
  if (static_cast<size_t>(m->nCols) != T || m->nRows < 1) shapeError(path, "/reduced_pon/block0_values");
  // From r x T in the file to T x r in memory, so the columns counted in the next check are the
  // components.
  reducedPon = std::make_unique<ColumnMajorMatrix>(transposedCopy(*m));
  if (!readMatrixDataset(f, "/reduced_pon_pinv/block0_values", m))
    throw RuntimeError("Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
  // The pseudo-inverse has to be r x T, with the same r as the reduced panel it belongs to.
  if (m->nCols != static_cast<int32_t>(T) || m->nRows != reducedPon->nCols)
    shapeError(path, "/reduced_pon_pinv/block0_values");
  reducedPonPinv = std::make_unique<ColumnMajorMatrix>(*m);
  numTargets = logNormalsPinv->nCols;
  numSamples = logNormalsPinv->nRows;
  numEigen = reducedPonPinv->nRows;
  if (readDoubleVector(f, "/log_normals_singular_values/block0_values", singularValues)) {
    numSingular = static_cast<int32_t>(singularValues.size());
    // A T x S matrix has min(T, S) singular values, so 1000 targets and 40 samples require exactly
    // 40.
    if (singularValues.size() != std::min(T, S)) shapeError(path, "/log_normals_singular_values/block0_values");
  } else {
    // Cleared because a read that fails midway may leave zeros behind. The -1 marks the values as
    // unavailable, which is distinct from a count of zero.
    singularValues.clear();
    numSingular = -1;
  }
  f.close();
  // The public pointers borrow from the owned matrices, so they are valid only as long as this
  // panel.
  normalizedCounts = ownedCounts.get();
  logNormals = ownedLogNormals.get();
  loaded = true;
}

}  // namespace cnv
