"""sidebyside.py: what the Python benchmarks share to time contenders side by side in one process.

A contender is a callable that does its work and waits for it (ctx.finish(), or a result on the
host). pairing() times two in turns, changing which goes first each round, so that a machine whose
load changes during the run slows both alike; the ratio is taken within each round, then the
median over the rounds. load() says how busy the machine was, for the figures' reader.
"""

import os
import statistics
import time


def timed(work):
    """Seconds one call of work takes."""
    start = time.perf_counter()
    work()
    return time.perf_counter() - start


def pairing(rounds, first, second):
    """Median times of both and the median ratio second / first over rounds taken in turns."""
    a, b, ratios = [], [], []
    for i in range(rounds):
        if i % 2:
            tb, ta = timed(second), timed(first)
        else:
            ta, tb = timed(first), timed(second)
        a.append(ta)
        b.append(tb)
        ratios.append(tb / ta)
    return statistics.median(a), statistics.median(b), statistics.median(ratios)


def verdict(ratio, target):
    """'met' or 'MISSED' for a ratio that is to be at most target."""
    return "met" if ratio <= target else "MISSED"


def load():
    """The machine's load averages and processors, as a line of the report."""
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f}, {five:.2f}, {fifteen:.2f} on {os.cpu_count()} processors"
