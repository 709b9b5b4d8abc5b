#!/usr/bin/python3
"""Runs every row of the README's performance table, ours beside its reference in the same run,
and prints min / median / max of each side and of their ratio.

    /usr/bin/python3 bench/run_table.py [--build build-release] [--runs 3] [--cpus 0-3] [--only ROW]

Fairness rules: a Release build; each pair's repetitions interleaved in random order in one
process (Google Benchmark's random interleaving), so both sides see the same machine load; every
reference at its best configuration (written next to its row); ratios paired run by run. The
kst rows run kst and a bare C loop side by side in the same seconds.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name, program, filter, ours pattern, reference pattern, metric, reference configuration, env
# metric: "time" (ns per iteration, lower is better; ratio = ours / reference time) or a rate
# counter (higher is better; ratio = ours / reference rate).
PAIRS = [
    ("shortest digits of a double", "vn/vn_shortest_digits_bench", "BM_vnShortestDigits|BM_to_chars",
     "BM_vnShortestDigits", "BM_to_chars", "time", "std::to_chars (also writes the text)", {}),
    ("log throughput, 1 producer", "jvo/jvo_log_bench", "Throughput/1/",
     "BM_Jvo_Throughput/1/", "BM_Spdlog_Throughput/1/131072", "items_per_second",
     "spdlog async, queue 131072 (its better setting)", {}),
    ("log throughput, 4 producers", "jvo/jvo_log_bench", "Throughput/4/",
     "BM_Jvo_Throughput/4/", "BM_Spdlog_Throughput/4/131072", "items_per_second",
     "spdlog async, queue 131072", {}),
    ("producer cost of one entry", "jvo/jvo_log_bench", "ProducerCost",
     "BM_Jvo_ProducerCost", "BM_Spdlog_ProducerCost", "time", "spdlog async", {}),
    ("SHA-256 with SHA instructions, 1 MiB", "url/url_sha256_bench", "ShaInstructions/1048576|OpenSSL/1048576",
     "BM_Sha256_ShaInstructions/1048576", "BM_Sha256_OpenSSL/1048576", "bytes_per_second",
     "OpenSSL EVP_Digest", {}),
] + [
    ("SHA-256 portable, %s" % label, "url/url_sha256_bench", "Portable/%d$|OpenSSL/%d$" % (n, n),
     "BM_Sha256_Portable/%d" % n, "BM_Sha256_OpenSSL/%d" % n, "bytes_per_second",
     "OpenSSL without its SHA instructions (OPENSSL_ia32cap=:~0x20000000; AVX2 code)",
     {"OPENSSL_ia32cap": ":~0x20000000"})
    for n, label in ((1 << 20, "1 MiB"), (16 << 10, "16 KiB"), (64, "64 B"))
] + [
    ("256 MiB loopback download, idle back-off 0", "url/url_download_bench", "Engine/0/|LibcurlEasy",
     "BM_Download_Engine/0/", "BM_Download_LibcurlEasy", "bytes_per_second",
     "libcurl easy transfer in-process, fresh connection, discarding writer", {}),
    ("TLS handshakes/s, TLS 1.2, chain and host checks", "cssl/cssl_tls_bench", "Handshakes",
     "Handshakes/filter", "Handshakes/plain_openssl", "handshakes/s",
     "plain OpenSSL client (SSL_connect, verify peer and host)", {}),
    ("TLS bulk download", "cssl/cssl_tls_bench", "Download/", "Download/filter", "Download/plain_openssl",
     "bytes_per_second", "plain OpenSSL client, SSL_read 64 KiB", {}),
    ("TLS bulk upload", "cssl/cssl_tls_bench", "Upload/", "Upload/filter", "Upload/plain_openssl",
     "bytes_per_second", "plain OpenSSL client, SSL_write 64 KiB", {}),
    ("websocket over TLS, 1 KiB round trips (driver sleeping on the socket)",
     "websocket/websocket_transport_bench", "BM_Ours/1024/|BM_Beast/1024/", "BM_Ours/1024/",
     "BM_Beast/1024/", "items_per_second", "Boost.Beast client, blocking, write_buffer_bytes 64 KiB", {}),
    ("websocket over TLS, 1 MiB echo", "websocket/websocket_transport_bench",
     "BM_Ours/1048576/|BM_Beast/1048576/", "BM_Ours/1048576/", "BM_Beast/1048576/", "bytes_per_second",
     "Boost.Beast client, write_buffer_bytes 64 KiB", {}),
    ("SDK DebugText of an RPC header", "base/hyv_base_base_bench", "DebugText|ShortDebugString",
     "BM_DebugText", "BM_ShortDebugString", "time", "protobuf ShortDebugString", {}),
]


def spread(values):
    if not values:
        return "-"
    return "%s / %s / %s" % tuple(fmt(v) for v in (min(values), statistics.median(values), max(values)))


def fmt(v):
    if v >= 1e9:
        return "%.2fG" % (v / 1e9)
    if v >= 1e6:
        return "%.2fM" % (v / 1e6)
    if v >= 1e4:
        return "%.1fk" % (v / 1e3)
    if v >= 100:
        return "%.0f" % v
    return "%.3g" % v


def run_benchmark(build, program, filt, runs, cpus, env):
    path = os.path.join(build, "bench", program)
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        cmd = [path, "--benchmark_filter=" + filt, "--benchmark_repetitions=%d" % runs,
               "--benchmark_enable_random_interleaving=true", "--benchmark_out=" + out.name,
               "--benchmark_out_format=json"]
        if cpus and shutil.which("taskset"):
            cmd = ["taskset", "-c", cpus] + cmd
        full_env = dict(os.environ)
        full_env.update(env)
        subprocess.run(cmd, env=full_env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out.name) as f:
            return json.load(f)["benchmarks"]


def values(results, prefix, metric):
    out = []
    for r in results:
        if r.get("run_type") != "iteration" or not r["name"].startswith(prefix) or r.get("error_occurred"):
            continue
        if metric == "time":
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[r.get("time_unit", "ns")]
            out.append(r["real_time"] * scale)
        else:
            out.append(float(r[metric]))
    return out


def print_pair(name, ours, ref, metric, reference):
    unit = "ns" if metric == "time" else metric.replace("_per_second", "/s")
    ratios = [a / b for a, b in zip(ours, ref)]
    sense = "ours/ref time, lower is better" if metric == "time" else "ours/ref rate, higher is better"
    print("%s\n  ours      %s %s\n  reference %s %s  [%s]\n  ratio     %s  (%s)" %
          (name, spread(ours), unit, spread(ref), unit, reference, spread(ratios), sense))


def printf_rows(build, runs, cpus):
    """The printf engine's own table (each row alternated with snprintf in five rounds), per run."""
    rows = {}
    for _ in range(runs):
        cmd = [os.path.join(build, "bench", "vn", "vn_printf_bench"), "--benchmark_min_time=0.05"]
        if cpus and shutil.which("taskset"):
            cmd = ["taskset", "-c", cpus] + cmd
        text = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
        table = text[text.rindex("row "):].splitlines()[1:]
        for line in table:
            parts = line.split()
            if len(parts) == 5:
                rows.setdefault(parts[0], []).append((float(parts[3]), int(parts[4])))
    print("printf engine against glibc snprintf (time ratio, lower is better; 'differ' = outputs of 1016"
          " that are not the same text)")
    for row, seen in rows.items():
        print("  %-16s ratio %s  differ %d" % (row, spread([r for r, _ in seen]), seen[0][1]))


BARE_LOOP = r"""
#include <time.h>
int main(void) {
    struct timespec t = {0, 100000000};
    for (;;) nanosleep(&t, 0);
}
"""


def cpu_ns(pid):
    # The scheduler's run time in nanoseconds: far finer than the clock ticks of /proc/<pid>/stat.
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def memory(pid):
    got = {}
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Rss", "Pss", "Anonymous", "Private_Clean", "Private_Dirty"):
                got[key] = int(rest.split()[0]) / 1024.0
    return got


def kst_rows(build, runs, seconds):
    kst = os.path.join(build, "src", "kst", "kst")
    work = tempfile.mkdtemp()
    try:
        bare = os.path.join(work, "bare")
        with open(bare + ".c", "w") as f:
            f.write(BARE_LOOP)
        subprocess.run(["cc", "-O2", "-o", bare, bare + ".c"], check=True)
        idle, loop, ratio, mem = [], [], [], []
        for _ in range(runs):
            game = subprocess.Popen(["sleep", str(seconds + 5)])
            env = dict(os.environ, XDG_DATA_HOME=work)
            ours = subprocess.Popen([kst, "--pid", str(game.pid), "--process_path",
                                     os.path.realpath("/proc/%d/exe" % game.pid), "--program_id", "BENCH",
                                     "--program_version", "1", "--login_address", "127.0.0.1"], env=env)
            ref = subprocess.Popen([bare])
            time.sleep(1)  # past start-up
            a0, b0 = cpu_ns(ours.pid), cpu_ns(ref.pid)
            time.sleep(seconds)
            a1, b1 = cpu_ns(ours.pid), cpu_ns(ref.pid)
            mem.append(memory(ours.pid))
            for p in (ours, ref, game):
                p.kill()
                p.wait()
            per_minute = 60.0 / seconds / 1e6
            idle.append((a1 - a0) * per_minute)
            loop.append((b1 - b0) * per_minute)
            ratio.append((a1 - a0) / max(b1 - b0, 1))
        print("kst idle while watching the game (CPU ms per minute, %d s each, side by side)" % seconds)
        print("  kst       %s ms\n  bare loop %s ms  [C loop, nanosleep 100 ms]\n  ratio     %s" %
              (spread(idle), spread(loop), spread(ratio)))
        for key in ("Rss", "Anonymous", "Pss", "Private_Clean", "Private_Dirty"):
            print("  %-13s %s MiB" % (key, spread([m.get(key, 0.0) for m in mem])))

        # Start-up: spawn to the first poll (the game's process folder held open), and --help.
        first, helps = [], []
        for _ in range(max(runs, 5)):
            game = subprocess.Popen(["sleep", "30"])
            target = "/proc/%d" % game.pid
            start = time.perf_counter()
            ours = subprocess.Popen([kst, "--pid", str(game.pid), "--process_path",
                                     os.path.realpath(target + "/exe"), "--program_id", "BENCH",
                                     "--program_version", "1", "--login_address", "127.0.0.1"],
                                    env=dict(os.environ, XDG_DATA_HOME=work))
            seen = None
            while seen is None and time.perf_counter() - start < 5:
                try:
                    for fd in os.listdir("/proc/%d/fd" % ours.pid):
                        if os.readlink("/proc/%d/fd/%s" % (ours.pid, fd)) == target:
                            seen = time.perf_counter() - start
                            break
                except OSError:
                    pass
            for p in (ours, game):
                p.kill()
                p.wait()
            if seen is not None:
                first.append(seen * 1000.0)
            pid = os.fork()
            if pid == 0:
                os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
                os.execv(kst, [kst, "--help"])
            _, _, usage = os.wait4(pid, 0)
            helps.append((usage.ru_utime + usage.ru_stime) * 1000.0)
        print("kst start-up\n  spawn to first poll %s ms\n  kst --help CPU      %s ms" %
              (spread(first), spread(helps)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-release"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cpus", default="0-3", help="taskset CPU list ('' for none)")
    ap.add_argument("--idle-seconds", type=int, default=20)
    ap.add_argument("--only", default="", help="run only rows whose name contains this text")
    args = ap.parse_args()
    if args.runs < 3:
        sys.exit("at least three runs")
    cache = {}
    for name, program, filt, ours, ref, metric, reference, env in PAIRS:
        if args.only and args.only not in name:
            continue
        key = (program, filt, tuple(sorted(env.items())))
        if key not in cache:
            cache[key] = run_benchmark(args.build, program, filt, args.runs, args.cpus, env)
        print_pair(name, values(cache[key], ours, metric), values(cache[key], ref, metric), metric, reference)
        sys.stdout.flush()
    if not args.only or "printf" in args.only:
        printf_rows(args.build, args.runs, args.cpus)
    if not args.only or "kst" in args.only:
        kst_rows(args.build, args.runs, args.idle_seconds)


if __name__ == "__main__":
    main()
