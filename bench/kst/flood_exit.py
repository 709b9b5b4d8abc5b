#!/usr/bin/python3
"""How long kst takes to end after the game ends in the middle of a burst of notifications: the
load case of tests/kst/faults_test.cpp (signed in through the fault proxy, the service pushing
1 KiB notifications as fast as the connection takes them; the game ends once 1000 have been
handled), repeated, in one build. Prints each run's time from the game's exit to kst's, then the
median and the worst.

    /usr/bin/python3 bench/kst/flood_exit.py [--build build] [--runs 5]

The test program runs its whole-load case once first (about a minute), then the burst case --runs
times (KST_BURST_RUNS).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    program = os.path.join(os.path.abspath(args.build), "tests", "kst", "kst_faults")
    with open("/proc/loadavg") as f:
        print("load average before: %s on %d cores" % (" ".join(f.read().split()[:3]), os.cpu_count()))
    done = subprocess.run([program, "--gtest_filter=Faults.LoadOfPushesAndRequests"],
                          env=dict(os.environ, KST_BURST_RUNS=str(args.runs)), capture_output=True, text=True)
    times = [float(t) for t in re.findall(r"^burst: exit ([0-9.]+) s after the game$", done.stderr, re.M)]
    for line in done.stderr.splitlines():
        if line.startswith("load:"):
            print(line)
    if done.returncode != 0 or len(times) != args.runs:
        sys.stdout.write(done.stdout[-4000:])
        sys.exit("the load test failed")
    print("exit after the game in the middle of a burst (s): %s" % " ".join("%.2f" % t for t in times))
    print("median %.2f s, worst %.2f s" % (statistics.median(times), max(times)))
    with open("/proc/loadavg") as f:
        print("load average after: %s" % " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
