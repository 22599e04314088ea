#!/usr/bin/env bash
# The benchmark command: installs what is missing, builds Release into build-bench/ (or
# $GPGPU_BENCH_BUILD_DIR), and on a real GL (a virtual X display when none is set) runs the transfer
# benchmark, the kernel layer's benchmark, the formats' benchmark, contexts in sequence, contexts
# per thread against one shared, the bring-up benchmark, the Python benchmark (the package beside
# ModernGL), the results' benchmark (beside ModernGL too) and gpgpu.dask's on 1, 2 and 4 workers,
# each ending in its table. Extra arguments go to
# transfer_bench (Google Benchmark flags such as --benchmark_repetitions=15). Exits non-zero if a
# benchmark fails or the library allocated during a transfer or a run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GPGPU_BENCH_BUILD_DIR:-$root/build-bench}
"$root/scripts/setup.sh" hyperfine python3-moderngl
GPGPU_BUILD_DIR=$build "$root/scripts/build.sh" -DCMAKE_BUILD_TYPE=Release \
  -DGPGPU_BUILD_TESTS=OFF -DGPGPU_BUILD_EXAMPLES=OFF -DGPGPU_BUILD_BENCH=ON

status=0
"$root/scripts/with-display.sh" "$build/bench/transfer_bench" --benchmark_color=false "$@" ||
  status=$?
"$root/scripts/with-display.sh" "$build/bench/kernel_bench" || status=$?
"$root/scripts/with-display.sh" "$build/bench/format_bench" || status=$?
"$root/scripts/with-display.sh" "$build/bench/cycles_bench" || status=$?
# Threads each in a context of its own against one context shared through a lock (EGL way).
env -u DISPLAY GPGPU_CONTEXT=egl "$build/bench/contexts_bench" || status=$?
"$root/scripts/with-display.sh" bash "$root/bench/bringup.sh" "$build" || status=$?
# The Python package beside ModernGL and bare ctypes calls, on the EGL way, against this build.
"$root/scripts/find-python.sh" --exec numpy moderngl -- "$root/bench/python_bench.py" \
  --library "$build/libgpgpu.so.1" || status=$?
# gpgpu.dask's map_blocks over 4096² on 1, 2 and 4 worker processes, on the EGL way.
"$root/scripts/find-python.sh" --exec numpy distributed -- "$root/bench/dask_bench.py" \
  --library "$build/libgpgpu.so.1" || status=$?
# Sums, histograms and downloads that do not block, against what they stand in for, ModernGL's
# compute shaders and download() then numpy.
"$root/scripts/find-python.sh" --exec numpy moderngl -- "$root/bench/results_bench.py" \
  --library "$build/libgpgpu.so.1" || status=$?
# Prefix scans and compaction against one copy pass of the same texture.
"$root/scripts/find-python.sh" --exec numpy -- "$root/bench/scan_bench.py" \
  --library "$build/libgpgpu.so.1" || status=$?
# A compute kernel's dispatch against the same GL calls and barrier by hand (EGL way).
env -u DISPLAY GPGPU_CONTEXT=egl "$build/bench/compute_bench" || status=$?
exit "$status"
