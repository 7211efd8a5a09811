#!/usr/bin/env python3
"""Feeds the same input into a FIFO drained by one reader, once per command
per round, the commands alternating, and reports for each the median wall
time and throughput, the feeder's own CPU time (user + system) and its peak
RSS, with the ratios of vell's figures to dd's.  Then times vell -f with a
reader that closes after 64 KiB and reopens, against plain vell."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROBE_PAUSE = 0.05  # seconds the probing reader waits before it reopens

# Pipe throughput depends much on where the two ends run: the reader gets a
# CPU of its own, the feeder (with its helper threads or processes, which
# buffer and mbuffer have) the next ones, the same for every command.
_cpus = sorted(os.sched_getaffinity(0))
READER_CPU = _cpus[1 % len(_cpus)]
FEEDER_CPUS = set(_cpus[2:4]) or {_cpus[0]}


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)i?B?", text.strip(), re.I)
    if not m:
        raise argparse.ArgumentTypeError("size like 1G, 64M or 4096: " + text)
    return int(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2).upper()]


def reader_cmd(fifo, probe):
    # dd reports the bytes it read, so every run is checked for completeness.
    drain = 'exec dd if="$0" of=/dev/null bs=1M'
    if probe:
        drain = 'head -c 65536 < "$0" > /dev/null; sleep %s; %s' % (PROBE_PAUSE, drain)
    return ["sh", "-c", drain, fifo]


def run_once(measure, feeder, stdout_fifo, input_path, fifo, probe):
    """One feeder run: returns (wall seconds, cpu seconds, peak RSS KiB)."""
    result = fifo + ".result"
    reader = subprocess.Popen(reader_cmd(fifo, probe), stderr=subprocess.PIPE,
                              preexec_fn=lambda: os.sched_setaffinity(0, {READER_CPU}))
    cmd = [measure, result] + (["-o", fifo] if stdout_fifo else []) + ["--"] + feeder
    start = time.monotonic()
    with open(input_path, "rb") as src:
        launched = subprocess.run(cmd, stdin=src, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL,
                                  preexec_fn=lambda: os.sched_setaffinity(0, FEEDER_CPUS))
    with open(result) as f:
        cpu, rss, status = f.read().split()
    if launched.returncode != 0 or status != "0":
        reader.kill()
        sys.exit("bench: %s failed with status %s" % (" ".join(feeder), status))
    _, err = reader.communicate(timeout=600)
    wall = time.monotonic() - start
    m = re.search(rb"^(\d+) bytes", err, re.M)
    got = int(m.group(1)) if m else -1
    size = os.path.getsize(input_path)
    if got != size:
        sys.exit("bench: %s delivered %d of %d bytes" % (" ".join(feeder), got, size))
    return wall - (PROBE_PAUSE if probe else 0), float(cpu), int(rss)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--vell", required=True, help="the vell binary to measure")
    ap.add_argument("--measure", required=True, help="the measure launcher")
    ap.add_argument("--size", type=parse_size, default=parse_size("1G"), help="input size (1G)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds, at least 1 (5)")
    ap.add_argument("--out", help="also write the table to this file")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="vell-bench-")
    try:
        fifo = os.path.join(work, "fifo")
        os.mkfifo(fifo)
        data = os.path.join(work, "input")
        with open(data, "wb") as f:  # incompressible, the same for everyone
            left = args.size
            while left:
                n = min(left, 1 << 20)
                f.write(os.urandom(n))
                left -= n
        with open(data, "rb") as f:  # into the page cache
            while f.read(1 << 20):
                pass

        vell = os.path.abspath(args.vell)
        commands = [
            ("vell", [vell, fifo], False, False),
            ("dd ibs=512 obs=4096", ["dd", "ibs=512", "obs=4096", "of=" + fifo, "status=none"], False, False),
            ("cat", ["cat"], True, False),
        ]
        if shutil.which("buffer"):
            commands.append(("buffer -s 4096", ["buffer", "-s", "4096", "-o", fifo], False, False))
        else:
            print("bench: buffer is not installed; skipped")
        if shutil.which("mbuffer"):
            # mbuffer will not open an existing file: it writes to its standard output.
            commands.append(("mbuffer -s 4096", ["mbuffer", "-q", "-s", "4096"], True, False))
        else:
            print("bench: mbuffer is not installed; skipped")
        commands.append(("vell -f, reader reopens after 64 KiB", [vell, "-f", fifo], False, True))

        results = {name: [] for name, *_ in commands}
        for r in range(args.rounds):
            for name, feeder, stdout_fifo, probe in commands:
                results[name].append(run_once(args.measure, feeder, stdout_fifo, data, fifo, probe))
            print("bench: round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)

        med = {n: [statistics.median(x[i] for x in rs) for i in range(3)] for n, rs in results.items()}
        mib = args.size / (1 << 20)
        lines = ["input %s bytes (%.0f MiB), %d rounds, medians; feeder CPU is user + system;"
                 " reader on CPU %d, feeder on CPUs %s"
                 % (args.size, mib, args.rounds, READER_CPU,
                    ",".join(map(str, sorted(FEEDER_CPUS)))), "",
                 "| command | wall s | MiB/s | feeder CPU s | peak RSS KiB |",
                 "|---|---:|---:|---:|---:|"]
        for name, (wall, cpu, rss) in med.items():
            lines.append("| %s | %.3f | %.0f | %.3f | %d |" % (name, wall, mib / wall, cpu, rss))
        v, d, f = med["vell"], med["dd ibs=512 obs=4096"], med["vell -f, reader reopens after 64 KiB"]
        lines += ["", "| ratio | value | target |", "|---|---:|---:|",
                  "| vell CPU / dd CPU | %.3f | <= 1.03 |" % (v[1] / d[1]),
                  "| vell wall / dd wall | %.3f | <= 1.05 |" % (v[0] / d[0]),
                  "| vell RSS / dd RSS | %.3f | <= 1.10 |" % (v[2] / d[2]),
                  "| vell -f wall / vell wall | %.3f | <= 1.15 |" % (f[0] / v[0]),
                  "", "(vell -f wall leaves out the %.0f ms the reader pauses before it reopens)"
                  % (PROBE_PAUSE * 1000)]
        text = "\n".join(lines)
        print(text)
        if args.out:
            with open(args.out, "w") as o:
                o.write(text + "\n")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
