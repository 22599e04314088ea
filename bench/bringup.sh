#!/usr/bin/env bash
# Times the bring-up as whole processes with hyperfine: bringup_library (glInit and glDeInit)
# beside bringup_direct (the same GLUT, GLEW and GL calls made by hand), in rounds whose order
# alternates so that neither host always runs on a warmer machine. Prints a table of the median
# times and the ratio library / direct, the median over the rounds.
#
# Usage: bench/bringup.sh BUILD_DIR [ROUNDS [RUNS_PER_ROUND]]. Needs a display; scripts/bench.sh
# gives it one. Exits non-zero if a host fails.
set -euo pipefail
build=$1
rounds=${2:-12}
runs=${3:-10}
side=256
library="$build/bench/bringup_library $side"
direct="$build/bench/bringup_direct $side"

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

for round in $(seq 1 "$rounds"); do
  if (( round % 2 )); then order=("$library" "$direct"); else order=("$direct" "$library"); fi
  echo "round $round of $rounds"
  hyperfine --shell=none --style basic --warmup 3 --runs "$runs" \
    --export-csv "$results/round$round.csv" "${order[@]}"
done

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max, times in seconds.
cat "$results"/round*.csv | awk -F, -v rounds="$rounds" -v runs="$runs" '
  function median(values, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
      t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
    }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  $1 ~ /bringup_library/ { lib[++l] = $4 }
  $1 ~ /bringup_direct/  { dir[++d] = $4 }
  END {
    if (l != rounds || d != rounds) { print "bring-up: missing results" > "/dev/stderr"; exit 1 }
    for (i = 1; i <= rounds; i++) ratio[i] = lib[i] / dir[i]
    r = median(ratio, rounds)
    low = ratio[1]; high = ratio[rounds]  # sorted by median()
    printf "\nBring-up: one process of glInit + glDeInit, %d rounds of %d runs per host.\n",
      rounds, runs
    print "Times: the median of the per-round medians; ratio: the median of the per-round ratios"
    print "library / direct, each ratio pairing the two hosts in time.\n"
    print "| host | median time | library / direct (time) | rounds from .. to |"
    print "|---|---|---|---|"
    printf "| bringup_library | %.1f ms | %.3f | %.3f .. %.3f |\n",
      1000 * median(lib, rounds), r, low, high
    printf "| bringup_direct | %.1f ms | | |\n", 1000 * median(dir, rounds)
    printf "\nglInit bring-up within 10%% of the direct one (ratio <= 1.10): %s\n",
      r <= 1.10 ? "met" : "MISSED"
  }'
