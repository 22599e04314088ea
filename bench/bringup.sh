#!/usr/bin/env bash
# Times the bring-up as whole processes with hyperfine, both ways of getting a context side by side
# in one run:
#   library_egl   bringup_library with GPGPU_CONTEXT=egl and DISPLAY unset (glInit and glDeInit)
#   direct_egl    bringup_direct_egl, the same EGL, GLEW and GL calls made by hand, DISPLAY unset
#   library_glut  bringup_library with GPGPU_CONTEXT=glut on the display
#   direct_glut   bringup_direct, the same GLUT, GLEW and GL calls made by hand, on the display
# Every host starts through env(1), so each pays the same extra exec. The rounds cycle through
# four orders in which each of the three pairings compared (library / direct on either way, GLUT /
# EGL for the library) runs either way round equally often, so that no host always runs on a
# warmer machine. Prints a table of the median times and of the ratios, each the median over the
# rounds of the ratio within a round.
#
# Usage: bench/bringup.sh BUILD_DIR [ROUNDS [RUNS_PER_ROUND]]. Needs a display for the GLUT hosts;
# scripts/bench.sh gives it one. Exits non-zero if a host fails.
set -euo pipefail
build=$1
rounds=${2:-12}
runs=${3:-10}
side=256
bench=$build/bench
names=(library_egl direct_egl library_glut direct_glut)
commands=(
  "env -u DISPLAY GPGPU_CONTEXT=egl $bench/bringup_library $side"
  "env -u DISPLAY GPGPU_CONTEXT=egl $bench/bringup_direct_egl $side"
  "env GPGPU_CONTEXT=glut $bench/bringup_library $side"
  "env GPGPU_CONTEXT=glut $bench/bringup_direct $side"
)
# Indices into the lists above, one order per round in turn.
orders=("0 1 2 3" "3 2 1 0" "1 0 3 2" "2 3 0 1")

results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT

for round in $(seq 1 "$rounds"); do
  arguments=()
  for i in ${orders[(round - 1) % ${#orders[@]}]}; do
    arguments+=(--command-name "${names[i]}" "${commands[i]}")
  done
  echo "round $round of $rounds"
  hyperfine --shell=none --style basic --warmup 3 --runs "$runs" \
    --export-csv "$results/round$round.csv" "${arguments[@]}"
done

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max, times in seconds; the command
# column holds the name given.
cat "$results"/round*.csv | awk -F, -v rounds="$rounds" -v runs="$runs" -v side="$side" '
  function median(values, n,    i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && values[j - 1] > values[j]; j--) {
      t = values[j]; values[j] = values[j - 1]; values[j - 1] = t
    }
    return n % 2 ? values[(n + 1) / 2] : (values[n / 2] + values[n / 2 + 1]) / 2
  }
  # The median of n ratios, and their lowest and highest (sorted by median()).
  function summary(ratios, n,    m) {
    m = median(ratios, n)
    return sprintf("%.3f | %.3f .. %.3f", m, ratios[1], ratios[n])
  }
  $1 == "command" { next }
  { time[$1, ++seen[$1]] = $4 }
  END {
    split("library_egl direct_egl library_glut direct_glut", host, " ")
    for (h = 1; h <= 4; h++) if (seen[host[h]] != rounds) {
      print "bring-up: missing results for " host[h] > "/dev/stderr"; exit 1
    }
    for (i = 1; i <= rounds; i++) {
      egl[i] = time["library_egl", i] / time["direct_egl", i]
      glut[i] = time["library_glut", i] / time["direct_glut", i]
      faster[i] = time["library_glut", i] / time["library_egl", i]
      fasterDirect[i] = time["direct_glut", i] / time["direct_egl", i]
    }
    for (h = 1; h <= 4; h++) {
      for (i = 1; i <= rounds; i++) t[i] = time[host[h], i]
      med[host[h]] = 1000 * median(t, rounds)
    }
    eglRatio = median(egl, rounds); glutRatio = median(glut, rounds)
    printf "\nBring-up: one process of glInit + glDeInit at %d x %d, ", side, side
    printf "%d rounds of %d runs per host.\n", rounds, runs
    print "Times: the median of the per-round medians; ratios: the median of the per-round ratios,"
    print "each pairing two hosts of the same round.\n"
    print "| host | median time |"
    print "|---|---|"
    for (h = 1; h <= 4; h++) printf "| %s | %.1f ms |\n", host[h], med[host[h]]
    print "\n| ratio (time) | median | rounds from .. to |"
    print "|---|---|---|"
    print "| library_egl / direct_egl | " summary(egl, rounds) " |"
    print "| library_glut / direct_glut | " summary(glut, rounds) " |"
    print "| library_glut / library_egl (EGL is this many times faster) | " \
      summary(faster, rounds) " |"
    print "| direct_glut / direct_egl | " summary(fasterDirect, rounds) " |"
    printf "\nEGL bring-up within 5%% of the direct one (ratio <= 1.05): %s\n",
      eglRatio <= 1.05 ? "met" : "MISSED"
    printf "GLUT bring-up within 10%% of the direct one (ratio <= 1.10): %s\n",
      glutRatio <= 1.10 ? "met" : "MISSED"
  }'
