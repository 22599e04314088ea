#!/usr/bin/env bash
# The example command: installs what is missing, builds, and runs the example hosts on a real GL,
# then prints a summary. Exits non-zero if any example fails. The hosts get their context as any
# host does: through EGL with no X server where no display is set, through GLUT on the display
# where one is (GPGPU_CONTEXT chooses otherwise). The heat picture goes to build/examples/heat.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${GPGPU_BUILD_DIR:-$root/build}

"$root/scripts/setup.sh"
# The library and the example hosts only (the target gpgpu-examples, which examples/CMakeLists.txt
# makes of every host), not the tests and benchmarks. The compiler's output goes to a log, shown
# only when the build fails.
mkdir -p "$build"
log=$build/examples-build.log
if ! GPGPU_BUILD_TARGETS="gpgpu gpgpu-examples" "$root/scripts/build.sh" >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "examples.sh: the build failed; its whole output is in $log" >&2
  exit 1
fi
echo "Built the library and the examples (the compiler's output: $log)"

examples=$build/examples
picture=$examples/heat.png
summary=()
failed=0

run() {
  local name=$1 note=$2
  shift 2
  printf '\n== %s\n' "$name"
  if "$@"; then
    summary+=("PASS  $name${note:+  $note}")
  else
    summary+=("FAIL  $name  (exit status $?)")
    failed=$((failed + 1))
  fi
}

rm -f "$picture"
run saxpy "" "$examples/saxpy"
run saxpy_c "" "$examples/saxpy_c"
run saxpy_gl "" "$examples/saxpy_gl"
run saxpy.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy -- "$root/examples/saxpy.py"
run saxpy_gl.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy OpenGL -- "$root/examples/saxpy_gl.py"
run heat.py "$examples/heat-py.png" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy -- "$root/examples/heat.py" 3000 256 256 \
  "$examples/heat-py.png"
run heat_converge.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy -- "$root/examples/heat_converge.py"
run cg.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy -- "$root/examples/cg.py"
run life.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy -- "$root/examples/life.py"
run bin_particles.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy -- "$root/examples/bin_particles.py"
run group_sum.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy -- "$root/examples/group_sum.py"
run life_image.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy -- "$root/examples/life_image.py"
run tiles.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy distributed -- "$root/examples/tiles.py"
run heat_dask.py "" env GPGPU_LIBRARY="$build/libgpgpu.so.1" \
  "$root/scripts/find-python.sh" --exec numpy distributed -- "$root/examples/heat_dask.py"
run heat "" "$examples/heat" 3000 256 256 "$picture"
run "heat picture" "$picture" python3 "$root/examples/tests/check_png.py" "$picture" 256 256 --heat
run gpgpu-info "" "$examples/gpgpu-info"
run roundtrip "" "$examples/roundtrip" 37 19
run roundtrip.py "" python3 "$root/examples/roundtrip.py" "$build/libgpgpu.so"

printf '\n== Summary\n'
printf '  %s\n' "${summary[@]}"
if [ "$failed" -eq 0 ]; then
  echo "All ${#summary[@]} checks passed."
else
  echo "$failed of ${#summary[@]} checks failed."
  exit 1
fi
