"""The Python examples, run as a user runs them: saxpy.py, heat.py and cg.py on numpy and gpgpu
alone, saxpy_gl.py beside PyOpenGL, the compute kernels' examples, and tiles.py on a Dask cluster
of two worker processes."""

import os
import re
import signal
import subprocess
import sys

import pytest

from conftest import SOURCE_ROOT

EXAMPLES = os.path.join(SOURCE_ROOT, "examples")


def run_example(name, *arguments, env=None, unset=(), timeout=300):
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
    for variable in unset:
        environment.pop(variable, None)
    # In a session of its own, so that a run that does not end in time is stopped with every
    # process it started (tiles.py's workers among them), not only its first.
    with subprocess.Popen([sys.executable, os.path.join(EXAMPLES, name), *arguments],
                          env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, start_new_session=True) as child:
        try:
            stdout, stderr = child.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            stdout, stderr = child.communicate()
            pytest.fail(f"{name} still ran {timeout} s later\n{stdout}{stderr}", pytrace=False)
    run = subprocess.CompletedProcess(child.args, child.returncode, stdout, stderr)
    return run, f"exit status {run.returncode}\n{run.stdout}{run.stderr}"


def test_saxpy_passes_against_numpy():
    run, report = run_example("saxpy.py", "61", "37", "-1.5")
    assert run.returncode == 0, report
    lines = run.stdout.splitlines()
    assert lines[0] == "saxpy.py: y = -1.5 * x + y over 61 x 37 texels (9028 floats)", report
    assert re.fullmatch(r"largest difference from the CPU: \S+ \(0 of 9028 floats out of "
                        r"tolerance\)", lines[-2]), report
    assert lines[-1] == "PASS", report


def test_heat_passes_against_numpy_and_paints_the_plate(tmp_path):
    picture = tmp_path / "heat.png"
    run, report = run_example("heat.py", "200", "41", "29", str(picture))
    assert run.returncode == 0 and run.stdout.endswith("PASS\n"), report
    assert "largest difference from the CPU:" in run.stdout
    check = subprocess.run([sys.executable, os.path.join(EXAMPLES, "tests", "check_png.py"),
                            str(picture), "41", "29", "--heat"], capture_output=True, text=True)
    assert check.returncode == 0, check.stdout + check.stderr


def test_cg_takes_the_cpus_steps_to_the_cpus_solution():
    run, report = run_example("cg.py", "61", "37", "1e-4")
    assert run.returncode == 0, report
    lines = run.stdout.splitlines()
    assert lines[0] == ("cg.py: -laplace(u) = f on a 61 x 37 grid, conjugate gradients until the "
                        "residual is 0.0001 of f's"), report
    gpu = re.fullmatch(r"GPU, in the sine basis: (\d+) steps, .* ms", lines[1])
    cpu = re.fullmatch(r"CPU, on the grid      : (\d+) steps, .* ms", lines[2])
    assert gpu and cpu and abs(int(gpu[1]) - int(cpu[1])) <= 3, report
    assert lines[-1] == "PASS", report


@pytest.mark.parametrize("name, arguments, usage", [
    ("saxpy.py", ["0"], "usage: saxpy.py [width [height [alpha]]]\n"),
    ("saxpy.py", ["8", "8", "nan"], "usage: saxpy.py [width [height [alpha]]]\n"),
    ("saxpy.py", ["1", "2", "3", "4"], "usage: saxpy.py [width [height [alpha]]]\n"),
    ("heat.py", ["10", "2"], "usage: heat.py [iterations [width [height [picture.png]]]]\n"),
    ("heat.py", ["x"], "usage: heat.py [iterations [width [height [picture.png]]]]\n"),
    ("saxpy_gl.py", ["8", "x"], "usage: saxpy_gl.py [width [height [alpha]]]\n"),
    ("cg.py", ["8", "8", "0"], "usage: cg.py [width [height [tolerance]]]\n"),
    ("bin_particles.py", ["100", "0"], "usage: bin_particles.py [particles [width [height]]]\n"),
    ("group_sum.py", ["1048577"], "usage: group_sum.py [values]\n"),
    ("life_image.py", ["5", "8", "x"], "usage: life_image.py [generations [width [height]]]\n"),
])
def test_a_bad_command_line(name, arguments, usage):
    run, report = run_example(name, *arguments)
    assert (run.returncode, run.stderr) == (2, usage), report


@pytest.mark.parametrize("name, arguments, lines", [
    ("bin_particles.py", ["5003", "11", "7"],
     [r"bin_particles\.py: 5003 particles into a 11 x 7 grid, 79 work groups of 64",
      r"binned: 5003 particles on the GPU, 5003 on the CPU; the fullest cell holds \d+ \(0 of 77 "
      r"cells differ\)"]),
    ("group_sum.py", ["66000"],
     [r"group_sum\.py: the sum of 66000 uint32 values, by work groups of 256",
      r"pass: 66000 values into 258 sums \(0 differ from numpy's\)",
      r"pass: 258 values into 2 sums \(0 differ from numpy's\)",
      r"pass: 2 values into 1 sums \(0 differ from numpy's\)",
      r"sum: (\d+) on the GPU, \1 on the CPU"]),
    ("life_image.py", ["12", "29", "13"],
     [r"life_image\.py: 12 generations of a 29 x 13 board through image load and store, 4 x 2 "
      r"work groups of 8 x 8",
      r"boards: GL_R8, uint8, 1 channel",
      r"alive: (\d+) on the GPU, \1 on the CPU \(0 of 377 cells differ\)"]),
])
def test_compute_examples_pass_against_numpy(name, arguments, lines):
    # Sizes that are no multiples of the work groups': the last group's invocations past the end
    # must do nothing, and the last block's sum is of fewer values.
    run, report = run_example(name, *arguments)
    assert run.returncode == 0, report
    assert [re.fullmatch(line, got) is not None for line, got in
            zip(lines, run.stdout.splitlines())] == [True] * len(lines), report
    assert run.stdout.splitlines()[-1] == "PASS", report


def test_saxpy_gl_passes_against_numpy():
    run, report = run_example("saxpy_gl.py", "29", "13", "0.75")
    assert run.returncode == 0, report
    lines = run.stdout.splitlines()
    assert lines[0] == "saxpy_gl.py: y = 0.75 * x + y over 29 x 13 texels (1508 floats)", report
    assert lines[-2] == ("largest difference from the CPU: 0 "
                         "(0 of 1508 floats out of tolerance)"), report
    assert lines[-1] == "PASS", report


def test_saxpy_fails_cleanly_on_a_gl_without_shaders():
    # On a GL that says 1.5 the context is refused with the reason, not a crash.
    for name in ("saxpy.py", "saxpy_gl.py"):
        run, report = run_example(name, "8", "8", env={"MESA_GL_VERSION_OVERRIDE": "1.5",
                                                       "MESA_GLSL_VERSION_OVERRIDE": "100"})
        assert run.returncode == 1, report
        assert re.match(r"FAIL: gpgpuInit.*OpenGL 2\.0's shader queries are not supported",
                        run.stdout.splitlines()[-1]), report


def need_distributed():
    try:
        import distributed  # noqa: F401
    except ImportError:
        pytest.fail("distributed is missing: bash scripts/setup.sh installs python3-distributed",
                    pytrace=False)


def test_tiles_on_two_worker_processes_headless():
    need_distributed()
    run, report = run_example("tiles.py", "--workers", "2", "--size", "300", "200", "--tile",
                              "128", env={"GPGPU_CONTEXT": "egl"}, unset=["DISPLAY"])
    assert run.returncode == 0, report
    assert "6 tiles of up to 128 x 128 on 2 workers" in run.stdout, report
    assert "tiles computed by 2 worker processes" in run.stdout, report
    assert "(0 of 240000 floats out of tolerance)" in run.stdout, report
    assert run.stdout.endswith("PASS\n"), report


def test_tiles_finishes_when_a_worker_dies_mid_run(tmp_path):
    # Dask loads kill_worker.py into every worker; it kills the first worker to start a tile, with
    # its context up and tasks under way. The run must end on its own, long before the bound here
    # (a few seconds, where a task pinned to the dead worker once kept it waiting for ever), with
    # the dead worker's tiles computed elsewhere.
    need_distributed()
    killed = tmp_path / "killed"
    run, report = run_example(
        "tiles.py", "--workers", "2", "--size", "300", "200", "--tile", "64", "--timeout", "60",
        env={"GPGPU_CONTEXT": "egl", "KILL_WORKER_MARKER": str(killed),
             "DASK_DISTRIBUTED__WORKER__PRELOAD":
                 repr([os.path.join(EXAMPLES, "tests", "kill_worker.py")])},
        unset=["DISPLAY"], timeout=90)
    assert killed.exists(), "no worker was killed: kill_worker.py was not loaded\n" + report
    assert run.returncode == 0, report
    assert "1 of the 2 workers left the cluster during the run" in run.stdout, report
    assert "(0 of 240000 floats out of tolerance)" in run.stdout, report
    assert run.stdout.endswith("PASS\n"), report


def test_tiles_fails_with_the_step_when_the_cluster_does_not_finish_in_time():
    # No context comes up in a millisecond: the run ends on the step that waited, with the
    # workers it waited for, instead of waiting on.
    need_distributed()
    run, report = run_example("tiles.py", "--workers", "2", "--size", "64", "64", "--timeout",
                              "0.001", env={"GPGPU_CONTEXT": "egl"}, unset=["DISPLAY"], timeout=90)
    assert run.returncode == 1, report
    assert re.fullmatch(r"FAIL: bring_up did not finish on tcp://\S+, tcp://\S+ within 0\.001 s",
                        run.stdout.splitlines()[-1]), report
