#!/usr/bin/env bash
# Runs every fuzz target of a built fuzz tree over its seed corpus for a bounded time, several at
# once; fails when any target reports a finding. Each target first runs once over its seeds alone
# and fails when they miss one of its deep points (the places past the refusals where it checks
# its property). The committed seeds are never changed: each run grows a corpus of its own in a
# scratch folder.
#   tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGETS_AT_ONCE]
# Longer runs: KVR_FUZZ_SECONDS=3600 tests/sanitize.sh, or this script with a larger SECONDS; a
# finding is written to BUILD_DIR/fuzz-findings/<target>/ and replays with
#   BUILD_DIR/tests/fuzz/<target> BUILD_DIR/fuzz-findings/<target>/crash-...
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir=${1:?build folder with the fuzz targets}
seconds=${2:-20}
at_once=${3:-4}
corpus_root=tests/fuzz/corpus
findings="$build_dir/fuzz-findings"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

run_one() {
  local target=$1 name
  name=$(basename "$target")
  mkdir -p "$scratch/$name" "$findings/$name"
  local seeds=()
  [ -d "$corpus_root/$name" ] && seeds=("$corpus_root/$name")
  if ! KVR_FUZZ_CHECK_SEEDS=1 "$target" -rss_limit_mb=2048 "$corpus_root/$name"/* \
      >"$scratch/$name.seeds.log" 2>&1; then
    echo "fuzz $name: the seeds miss a deep point or fail"
    grep -E '^deep point|fuzz finding|ERROR' "$scratch/$name.seeds.log" | tail -n 20
    return 1
  fi
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
      -print_final_stats=1 -artifact_prefix="$findings/$name/" "$scratch/$name" "${seeds[@]}" \
      >"$scratch/$name.log" 2>&1; then
    echo "fuzz $name: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$scratch/$name.log" |
      grep -o '[0-9]*$') runs, no finding"
  else
    echo "fuzz $name: FINDING (kept in $findings/$name)"
    tail -n 60 "$scratch/$name.log"
    return 1
  fi
}

targets=("$build_dir"/tests/fuzz/*_fuzz)
[ -x "${targets[0]}" ] || { echo "no fuzz targets in $build_dir/tests/fuzz"; exit 1; }
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= at_once)); do wait -n || true; done
  name=$(basename "$target")
  (run_one "$target" && touch "$scratch/$name.ok") &
done
wait
failed=0
for target in "${targets[@]}"; do
  [ -e "$scratch/$(basename "$target").ok" ] || failed=1
done
exit "$failed"
