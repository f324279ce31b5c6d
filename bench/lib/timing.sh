# Shell helpers of the benchmark scripts; source this file. The caller sets
# $work (a scratch folder) before calling measure.

# Runs "$@" once; prints its wall-clock and CPU (user + system) seconds.
measure() {
  if ! /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/log"; then
    echo "failed: $*" >&2
    tail -5 "$work/log" >&2
    exit 1
  fi
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$work/time"
}
# The smaller of two numbers; an empty first one gives the second.
min() { if [ -z "$1" ] || [ "$(echo "$2 < $1" | bc -l)" = 1 ]; then echo "$2"; else echo "$1"; fi; }
ratio() { echo "$1 / $2" | bc -l; }
# Digest of the records of a BAM (header left out).
digest() { samtools view -@4 "$1" | md5sum | cut -d' ' -f1; }
# Builds the optimised tree in $1 (the driver target) and checks the tools.
build_driver() {
  local root=$1 build=$2
  shift 2
  for tool in samtools bc md5sum "$@"; do
    command -v "$tool" >/dev/null || { echo "$tool not found (see deps/debian-packages.txt, # bench)" >&2; exit 1; }
  done
  [ -x /usr/bin/time ] || { echo "/usr/bin/time not found (package time)" >&2; exit 1; }
  echo "== building the optimised tree in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELMORIX_TESTS=OFF >/dev/null
  cmake --build "$build" --target driver >/dev/null
}
