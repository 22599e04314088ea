"""A Python host of the installed package: run from outside the source tree, with nothing but
PYTHONPATH pointing at the prefix's Python folder.

    python_host.py PACKAGE_DIR LIBRARY

Checks that the package came from PACKAGE_DIR, that it loaded LIBRARY by itself (no
GPGPU_LIBRARY, no LD_LIBRARY_PATH), and that an array goes through the input texture exactly.
"""

import os
import sys

import numpy as np

import gpgpu


def main(package_dir, library):
    problems = []
    if os.path.dirname(os.path.abspath(gpgpu.__file__)) != os.path.join(package_dir, "gpgpu"):
        problems.append(f"the package came from {gpgpu.__file__}, not from {package_dir}")
    loaded = gpgpu.load()
    if loaded != library:
        problems.append(f"the package loaded {loaded}, not {library}")
    array = np.arange(6 * 5 * 4, dtype=np.float32).reshape(6, 5, 4) - 50.5
    with gpgpu.init(array):
        if gpgpu.download().tobytes() != array.tobytes():
            problems.append("the input texture does not read back exactly")
    for problem in problems:
        print(f"python_host: {problem}")
    print("FAIL" if problems else "PASS")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
