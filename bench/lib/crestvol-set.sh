# The bench set of the Crestvol benches; source this file after
# timing.sh with $root and $data_dir set. Sets mb, depth, seed, mapper
# (CRESTVOL_BENCH_MB, _DEPTH, _SEED, _MAPPER: defaults 100, 30, 71,
# minimap2) and set_dir, makes the set when it is missing
# (lib/make-crestvol-bench, CRESTVOL_BENCH_SIM_THREADS processes, default 6)
# and prints its folder and the mapper that made it. The sets mapped with
# bwa keep the folder names of the sets made before the mapper was a choice.
mb=${CRESTVOL_BENCH_MB:-100}
depth=${CRESTVOL_BENCH_DEPTH:-30}
seed=${CRESTVOL_BENCH_SEED:-71}
mapper=${CRESTVOL_BENCH_MAPPER:-minimap2}
case $mapper in
  minimap2 | bwa) command -v "$mapper" >/dev/null || { echo "$mapper not found (see deps/debian-packages.txt, # bench)" >&2; exit 1; } ;;
  *) echo "CRESTVOL_BENCH_MAPPER is minimap2 or bwa, not $mapper" >&2; exit 1 ;;
esac
command -v dwgsim >/dev/null || { echo "dwgsim not found (see deps/debian-packages.txt, # bench)" >&2; exit 1; }
set_dir=$data_dir/crestvol-$mb-$depth
[ "$seed" = 71 ] || set_dir=$set_dir-s$seed
[ "$mapper" = bwa ] || set_dir=$set_dir-$mapper
python3 "$root/bench/lib/make-crestvol-bench" "$set_dir" "$mb" "$depth" "${CRESTVOL_BENCH_SIM_THREADS:-6}" "$seed" "$mapper"
echo "== bench set $set_dir, mapped with" \
  "$(samtools view -H "$set_dir/case.bam" | awk -F'\t' '/^@PG/ { for (i = 2; i <= NF; i++) if ($i ~ /^(PN|VN):/) s = s " " substr($i, 4); print substr(s, 2); exit }')"
