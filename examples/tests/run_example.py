#!/usr/bin/env python3
"""run_example.py: runs one example for CTest and judges its outcome.

    run_example.py [--expect-failure | --usage] [--output REGEX] [--env NAME=VALUE]...
                   [--unset NAME]... [--fresh FILE] -- COMMAND...

By default the run passes when the example exits with 0 and prints no FAIL anywhere. With
--expect-failure it passes only when the example exits non-zero and says FAIL at the start of a
line: an example that crashes silently, or fails for a reason other than the one injected, does
not count. With --usage it passes only when the example refuses its command line: exit status 2,
nothing on standard output (so it went no further), and a last line on standard error that
begins "usage: ". --output adds a regular expression the combined output must match (dot matches
newline), which ties the failure to its cause. --env and --unset change the example's environment
only, not this script's. --fresh deletes FILE first, so that what a later check reads is what
this run wrote.
"""

import argparse
import os
import re
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--expect-failure", action="store_true")
    parser.add_argument("--usage", action="store_true")
    parser.add_argument("--output")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("--unset", action="append", default=[])
    parser.add_argument("--fresh")
    parser.add_argument("command", nargs="+")
    options = parser.parse_args()

    environment = dict(os.environ)
    for assignment in options.env:
        name, _, value = assignment.partition("=")
        environment[name] = value
    for name in options.unset:
        environment.pop(name, None)
    if options.fresh and os.path.exists(options.fresh):
        os.remove(options.fresh)

    run = subprocess.run(options.command, env=environment, capture_output=True, text=True)
    sys.stdout.write(run.stdout)
    sys.stdout.write(run.stderr)
    output = run.stdout + run.stderr
    print(f"-- exit status {run.returncode}")

    problems = []
    if options.usage:
        if run.returncode != 2:
            problems.append(f"exited with {run.returncode}, not 2")
        if run.stdout:
            problems.append("wrote to standard output")
        if not re.search(r"^usage: .*\n\Z", run.stderr, re.MULTILINE):
            problems.append("did not end its standard error with a usage line")
    elif options.expect_failure:
        if run.returncode == 0:
            problems.append("exited with 0 although it should have failed")
        if not re.search(r"^FAIL", run.stdout, re.MULTILINE):
            problems.append("printed no line starting with FAIL")
    else:
        if run.returncode != 0:
            problems.append(f"exited with {run.returncode}")
        if re.search(r"\bFAIL\b", output):
            problems.append("printed FAIL")
    if options.output and not re.search(options.output, output, re.DOTALL):
        problems.append(f"output does not match {options.output!r}")

    for problem in problems:
        print(f"-- the example {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
