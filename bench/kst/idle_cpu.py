#!/usr/bin/python3
"""kst's CPU while idle against its floor (bench/kst/floor_watch.c), both in the same seconds.

    /usr/bin/python3 bench/kst/idle_cpu.py [--build build-release] [--runs 3] [--seconds 30]
                                           [--only watching|signed-in]

watching   kst watching a running game with no service reachable (its connects are refused),
           measured between two reconnect attempts: from the announcement of the 40 s wait
           until 30 s later. Floor: the watch alone, readlinkat of the game's executable link
           through its process folder held open, then an absolute sleep to 100 ms on.
signed-in  kst signed in to the RPC test service on loopback (as bench/kst/measure) and idle,
           keep-alives going. Floor: the same loop plus a zero-time poll of one connected socket.

Each run starts kst and its floor side by side (the floor watches the same game), waits for the
state, then reads both processes' run time (the sum of /proc/<pid>/task/*/schedstat over every
thread, nanoseconds) over the same seconds. Prints min / median / max of each side's CPU per minute and of their ratio, paired run by
run, and the load average before and after.
"""
import argparse
import glob
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PYTHON = "/usr/bin/python3"


def thread_ns(pid):
    """The run time of each thread of the process, by thread id (kst has a second thread, the log
    writer). A thread that ends between the listing and its read is left out."""
    times = {}
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                times[int(path.split("/")[-2])] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return times


def spread(values, fmt="%.1f"):
    return " / ".join(fmt % v for v in (min(values), statistics.median(values), max(values)))


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def wait_for_log(folder, text, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for path in glob.glob(os.path.join(folder, "Quenlar", "Logs", "kst-*.log")):
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        time.sleep(0.05)
    return False


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def measure_pair(ours, floor, seconds):
    before = thread_ns(ours), thread_ns(floor)
    time.sleep(seconds)
    after = thread_ns(ours), thread_ns(floor)
    per_minute = 60.0 / seconds / 1e6
    cpu = []
    for pid, t0, t1 in zip((ours, floor), before, after):
        # A thread that ended in the window took its run time with it: say so rather than
        # report a sum that lacks it. A thread that started in it counts from zero.
        gone = sorted(set(t0) - set(t1))
        if gone:
            print("  note: thread(s) %s of process %d ended during the window; their time is missing"
                  % (gone, pid))
        cpu.append(sum(t1.values()) - sum(ns for tid, ns in t0.items() if tid in t1))
    return cpu[0] * per_minute, cpu[1] * per_minute


def stop(*processes):
    for p in processes:
        if p is not None and p.poll() is None:
            p.kill()
        if p is not None:
            p.wait()


def run_watching(build, floor, work, seconds):
    kst = os.path.join(build, "src", "kst", "kst")
    game = ours = ref = None
    data = tempfile.mkdtemp(dir=work)
    try:
        game = subprocess.Popen(["sleep", str(seconds + 120)])
        ours = subprocess.Popen([kst, "--pid", str(game.pid), "--process_path",
                                 os.path.realpath("/proc/%d/exe" % game.pid), "--program_id", "BENCH",
                                 "--program_version", "1", "--login_address", "127.0.0.1",
                                 "--login_port", str(closed_port())],
                                env=dict(os.environ, XDG_DATA_HOME=data))
        ref = subprocess.Popen([floor, str(game.pid)])
        # Attempts at 0, 5, 15 and 35 s; the one at 35 s announces 40 s of quiet.
        if not wait_for_log(data, "Reconnecting in 40", 60):
            sys.exit("kst did not reach its 40 s reconnect wait")
        time.sleep(0.5)
        return measure_pair(ours.pid, ref.pid, seconds)
    finally:
        stop(ours, ref, game)


class SignedIn:
    """The RPC test service's set-up of bench/kst/measure: registry values, a PKI, the service."""

    def __init__(self, build, work):
        self.build, self.work = build, work
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(work, "config"),
                        XDG_CACHE_HOME=os.path.join(work, "cache"))
        hyvreg = os.path.join(build, "src", "kst", "hyvreg")
        key = r"Software\Orvelle\Quenlar\Launch Options\BENCH"
        subprocess.run([hyvreg, "set-string", key, "LOCALE", "enUS"], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run([hyvreg, "set-protected", key, "WEB_TOKEN"], input=b"bench-web-token", env=self.env,
                       check=True, stdout=subprocess.DEVNULL)
        self.pki = os.path.join(work, "pki")
        subprocess.run([PYTHON, os.path.join(ROOT, "tests", "peers", "pki.py"), self.pki], check=True,
                       stdout=subprocess.DEVNULL)
        os.mkdir(os.path.join(self.pki, "empty-certdir"))
        self.env.update(SSL_CERT_FILE=os.path.join(self.pki, "root.pem"),
                        SSL_CERT_DIR=os.path.join(self.pki, "empty-certdir"))

    def run(self, floor, seconds):
        kst = os.path.join(self.build, "src", "kst", "kst")
        data = tempfile.mkdtemp(dir=self.work)
        service = game = ours = ref = None
        try:
            service = subprocess.Popen(
                [PYTHON, os.path.join(ROOT, "tests", "peers", "rpc_service.py"), "--python-dir",
                 os.path.join(self.build, "python"), "--pki", self.pki, "--scenario",
                 json.dumps({"metering": "default"}), "--lifetime", str(seconds + 60), "--record",
                 os.path.join(data, "record.jsonl")], stdout=subprocess.PIPE, text=True)
            port = service.stdout.readline().strip()
            game = subprocess.Popen([os.path.join(self.build, "tests", "kst", "kst_stand_in_game")],
                                    stdin=subprocess.PIPE)
            ours = subprocess.Popen([kst, "--pid", str(game.pid), "--process_path",
                                     os.path.realpath("/proc/%d/exe" % game.pid), "--program_id", "BENCH",
                                     "--program_version", "1", "--login_address", "localhost",
                                     "--login_port", port], env=dict(self.env, XDG_DATA_HOME=data))
            ref = subprocess.Popen([floor, str(game.pid), "poll"])
            if not wait_for_log(data, "UpdatePresence complete", 30):
                sys.exit("kst did not sign in")
            time.sleep(1)  # the last replies and log lines of the sign-on
            return measure_pair(ours.pid, ref.pid, seconds)
        finally:
            stop(ours, ref)
            if game is not None:
                game.stdin.close()
            stop(game, service)


def report(name, floor_name, pairs):
    ours = [a for a, _ in pairs]
    floor = [b for _, b in pairs]
    ratio = [a / b for a, b in pairs]
    print("%s (CPU ms per minute, %d runs, side by side)" % (name, len(pairs)))
    print("  kst    %s ms\n  floor  %s ms  [%s]\n  ratio  %s" %
          (spread(ours), spread(floor), floor_name, spread(ratio, "%.2f")))
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--only", choices=("watching", "signed-in"), default=None)
    args = ap.parse_args()
    if args.runs < 3:
        sys.exit("at least three runs")
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp()
    try:
        floor = os.path.join(work, "floor_watch")
        subprocess.run(["cc", "-O2", "-o", floor, os.path.join(ROOT, "bench", "kst", "floor_watch.c")],
                       check=True)
        print("load average before: %s on %d cores" % (load(), os.cpu_count()))
        if args.only in (None, "watching"):
            pairs = [run_watching(build, floor, work, args.seconds) for _ in range(args.runs)]
            report("kst watching a running game, no service reachable, between reconnect attempts",
                   "readlinkat + absolute sleep", pairs)
        if args.only in (None, "signed-in"):
            signed_in = SignedIn(build, work)
            pairs = [signed_in.run(floor, args.seconds) for _ in range(args.runs)]
            report("kst signed in and idle (keep-alives going)",
                   "readlinkat + zero-time poll of a connected socket + absolute sleep", pairs)
        print("load average after: %s" % load())
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
