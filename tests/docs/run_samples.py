"""Runs the code samples of one Markdown page, so that a sample that drifts from the library fails.

A sample is a fenced block whose info string is a language and the word "run":

    ```python run      run by this interpreter, with the source tree's package on the path
    ```cpp run         compiled as C++17 against the built library, then run
    ```c run           compiled as C99 against the built library, then run

A block marked "text output" straight after a sample (blank lines between at most) is what the
sample must write on standard output, byte for byte. A block of one of those languages that is
neither "run" nor "fragment" fails the page, so that a sample cannot be added and forgotten.
Everything else (tables, shell commands, CMake) is left alone. A page's links to other files of
the tree, and to their headings (page.md#a-heading, as GitHub makes anchors of headings), must
lead somewhere too.

Each failure names the page and the line of the sample's first line, as a compiler does: the C and
C++ sources carry a #line directive, and a Python sample is compiled under the page's name with its
lines where they stand in the page, so that a traceback or a compiler's message points into the
page. Ends with one line per page, "<page>: N samples, M failed", and status 1 on any failure.
"""

import argparse
import os
import re
import subprocess
import sys

FENCE = re.compile(r"^(`{3,}|~{3,})\s*([A-Za-z0-9_+-]*)\s*(.*?)\s*$")
LANGUAGES = {"python": "py", "cpp": "cpp", "c": "c"}
TIMEOUT = 300

# Runs a Python sample compiled under the page's name, its lines where they are in the page.
PYTHON_LAUNCHER = r"""
import sys
path, page, first = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(path) as f:
    source = "\n" * (first - 1) + f.read()
sys.argv = [path]
exec(compile(source, page, "exec"), {"__name__": "__main__", "__file__": path})
"""


def blocks(lines):
    """Yields (language, words, first line of the body, body) for each fenced block of a page."""
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        fence, language, words = match.group(1), match.group(2), match.group(3).split()
        body, j = [], i + 1
        while j < len(lines) and not lines[j].startswith(fence[0] * len(fence)):
            body.append(lines[j])
            j += 1
        yield language, words, i + 2, "".join(body), j
        i = j + 1


def samples(page, lines):
    """The page's samples as dicts, with a problem text for each block marked wrongly."""
    found, problems = [], []
    last_end = None
    for language, words, first, body, end in blocks(lines):
        if language == "text" and "output" in words:
            between = lines[last_end + 1:first - 2] if last_end is not None else None
            if found and between is not None and all(not s.strip() for s in between) \
                    and found[-1]["end"] == last_end:
                found[-1]["output"] = body
            else:
                problems.append(f"{page}:{first - 1}: an output block that follows no sample")
        elif language in LANGUAGES:
            if "run" in words:
                found.append({"language": language, "first": first, "body": body,
                              "end": end, "output": None})
            elif "fragment" not in words:
                problems.append(f"{page}:{first - 1}: a {language} block marked neither 'run' "
                                "nor 'fragment'")
        last_end = end
    return found, problems


LINK = re.compile(r"\]\(([^)\s]+)\)")


def anchor(heading):
    """The anchor GitHub gives a heading: lower case, punctuation dropped, spaces as hyphens."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(lines):
    inside, found = False, set()
    for line in lines:
        if FENCE.match(line):
            inside = not inside
        elif not inside and line.startswith("#"):
            found.add(anchor(line.lstrip("#")))
    return found


def broken_links(root, page, lines):
    """A text for each link of the page to a file of the tree, or a heading, that is not there."""
    problems, inside = [], False
    for number, line in enumerate(lines, 1):
        if FENCE.match(line):
            inside = not inside
            continue
        if inside:
            continue
        for target in LINK.findall(line):
            if re.match(r"[a-z]+:", target):
                continue  # a web address, not the tree's
            path, _, heading = target.partition("#")
            where = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
            full = os.path.join(root, where)
            if not os.path.exists(full):
                problems.append(f"{page}:{number}: the link {target} leads to no file")
            elif heading and where.endswith(".md"):
                with open(full) as f:
                    if heading not in anchors(f.readlines()):
                        problems.append(f"{page}:{number}: the link {target} leads to no heading "
                                        f"of {where}")
    return problems


def compile_sample(sample, page, source, binary, args):
    if sample["language"] == "cpp":
        command = [args.cxx, "-std=c++17"]
    else:
        command = [args.cc, "-std=c99", "-pedantic-errors"]
    command += ["-Wall", "-Wextra", "-Werror"] + [f"-I{d}" for d in args.include]
    command += [source, "-o", binary, args.library, f"-Wl,-rpath,{os.path.dirname(args.library)}"]
    command += args.link
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)


def run_sample(sample, page, work, args):
    """Runs one sample; returns None when it passed, else the text of its failure."""
    where = f"{page}:{sample['first']}"
    stem = os.path.join(work, f"{re.sub(r'[^A-Za-z0-9]+', '_', page)}_{sample['first']}")
    source = stem + "." + LANGUAGES[sample["language"]]
    with open(source, "w") as f:
        if sample["language"] != "python":
            f.write(f'#line {sample["first"]} "{page}"\n')
        f.write(sample["body"])
    if sample["language"] == "python":
        command = [sys.executable, "-c", PYTHON_LAUNCHER, source, page, str(sample["first"])]
    else:
        built = compile_sample(sample, page, source, stem, args)
        if built.returncode != 0:
            return f"{where}: the {sample['language']} sample does not compile:\n" \
                   f"{built.stdout}{built.stderr}"
        command = [stem]
    environment = dict(os.environ)
    environment["PYTHONPATH"] = os.pathsep.join(
        [os.path.join(args.root, "python")] + environment.get("PYTHONPATH", "").split(os.pathsep))
    try:
        ran = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT,
                             cwd=work, env=environment)
    except subprocess.TimeoutExpired:
        return f"{where}: the {sample['language']} sample ran past {TIMEOUT} s"
    if ran.returncode != 0:
        return f"{where}: the {sample['language']} sample exited with {ran.returncode}:\n" \
               f"{ran.stdout}{ran.stderr}"
    if sample["output"] is not None and ran.stdout != sample["output"]:
        return f"{where}: the {sample['language']} sample wrote\n{ran.stdout}" \
               f"where the page shows\n{sample['output']}"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="the source tree")
    parser.add_argument("--work", required=True, help="a folder for the extracted samples")
    parser.add_argument("--library", required=True, help="the built libgpgpu.so")
    parser.add_argument("--cc", default="cc")
    parser.add_argument("--cxx", default="c++")
    parser.add_argument("--include", action="append", default=[], help="an include folder")
    parser.add_argument("--link", action="append", default=[], help="a library to link too")
    parser.add_argument("page", help="the page, relative to the source tree")
    args = parser.parse_args()

    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.root, args.page)) as f:
        lines = f.readlines()
    found, failures = samples(args.page, lines)
    failures += broken_links(args.root, args.page, lines)
    for sample in found:
        failure = run_sample(sample, args.page, args.work, args)
        print(f"{args.page}:{sample['first']}: {sample['language']} sample "
              f"{'FAILED' if failure else 'passed'}", flush=True)
        if failure:
            failures.append(failure)
    for failure in failures:
        print(failure, file=sys.stderr)
    print(f"{args.page}: {len(found)} samples, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
