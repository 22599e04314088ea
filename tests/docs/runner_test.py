"""The samples' runner itself: a page whose samples hold passes, and each way a sample (or a link)
can drift from the tree fails the page, naming the page and the line (a runner that let a broken
sample through, or pointed at the wrong line, would make the pages' tests worthless).

Runs run_samples.py on pages written into a scratch tree whose python/ is the source tree's, with
the same arguments CTest gives it; takes those arguments after the scratch folder.
"""

import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "run_samples.py")

C_OK = """#include <gpgpu/gpgpu.h>
#include <stdio.h>
int main(void) {
  if (!gpgpuInit(NULL, 4, 4)) return 1;
  printf("up\\n");
  return gpgpuDeInit() ? 0 : 1;
}
"""

# (name, page, status, texts the output must hold)
CASES = [
    ("every kind passes",
     "# Page\n\n```python run\nimport gpgpu\nprint(gpgpu.__version__ != '')\n```\n\n"
     "```text output\nTrue\n```\n\n```c run\n" + C_OK + "```\n\n"
     "```cpp run\n#include <gpgpu/kernel.hpp>\nint main() { gpgpu::Context c(2, 2); }\n```\n\n"
     "```python fragment\nx = undefined\n```\n\n```sh\nfalse\n```\n",
     0, ["page.md: 3 samples, 0 failed"]),
    ("a Python sample that raises names its line in the page",
     "# Page\n\nText.\n\n```python run\nx = 1\nassert x == 2\n```\n",
     1, ["page.md:6: the python sample exited with 1", 'File "page.md", line 7']),
    ("a C++ sample that no longer compiles names the page's line",
     "# Page\n\n```cpp run\n#include <gpgpu/kernel.hpp>\nint main() {\n"
     "  gpgpu::Kernel k(\"\"); k.sett(\"x\", 1.0f);\n}\n```\n",
     1, ["page.md:4: the cpp sample does not compile", "page.md:6:"]),
    ("a C sample that fails at run time",
     "# Page\n\n```c run\n#include <gpgpu/kernel.h>\n"
     "int main(void) { return gpgpuCreateTexture(1, 1, 0) ? 0 : 3; }\n```\n",
     1, ["page.md:4: the c sample exited with 3"]),
    ("a sample that writes other than its output block",
     "# Page\n\n```python run\nprint('two')\n```\n\n```text output\none\n```\n",
     1, ["page.md:4: the python sample wrote", "where the page shows"]),
    ("a block of a sample's language marked neither run nor fragment",
     "# Page\n\n```cpp\nint main() {}\n```\n",
     1, ["page.md:3: a cpp block marked neither 'run' nor 'fragment'"]),
    ("links to a file or a heading that is not there",
     "# Page\n\nSee [there](gone.md), [here](#a-heading), [not here](#nowhere) and "
     "[the web](https://example.org/x).\n\n## A heading\n",
     1, ["page.md:3: the link gone.md leads to no file",
         "page.md:3: the link #nowhere leads to no heading of page.md"]),
    ("an output block that follows no sample",
     "# Page\n\n```sh\necho one\n```\n\n```text output\none\n```\n",
     1, ["page.md:7: an output block that follows no sample"]),
]


def main():
    arguments = sys.argv[1:]
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        os.symlink(os.path.join(os.path.dirname(os.path.dirname(HERE)), "python"),
                   os.path.join(root, "python"))
        for name, page, status, texts in CASES:
            with open(os.path.join(root, "page.md"), "w") as f:
                f.write(page)
            ran = subprocess.run([sys.executable, RUNNER, "--root", root,
                                  "--work", os.path.join(root, "work")] + arguments + ["page.md"],
                                 capture_output=True, text=True, timeout=300)
            output = ran.stdout + ran.stderr
            missing = [text for text in texts if text not in output]
            if ran.returncode != status or missing:
                failures += 1
                print(f"FAIL {name}: status {ran.returncode} (expected {status}); missing "
                      f"{missing}\n{output}")
            else:
                print(f"ok   {name}")
    print(f"{len(CASES)} cases, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
