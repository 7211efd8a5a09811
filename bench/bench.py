#!/usr/bin/env python3
"""Feeds the same input into a FIFO drained by one reader, once per command
per round, the commands alternating, from a file and from a pipe that a
fast producer (cat of the cached file) fills, for three readers: dd bs=1M,
a read(4096) loop (dd bs=4096), a real consumer, sha256sum, and readers of
4096-byte reads whose pace changes (slow for their first 0.1 s, or
stalling 50 ms halfway: --pacer).  Reports for
each path the median wall time and throughput, the feeder's own CPU time
(user + system) and its peak RSS, with ratios to cat and to dd, and the
reader's CPU against its own when it takes the source itself, with no
feeder between (what a feeder can at best come close to); rows of vell as
built at other revisions, given with --baseline; then, from the per-round
ratios, the median and spread of vell -r 1048576 against cat and the best
peer, and checks the targets; last, the command form's start against a
pipe into dd."""

import argparse
import hashlib
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROBE_PAUSE = 0.05  # seconds the probing reader waits before it reopens
FAST = "1048576"

# Pipe throughput depends much on where the ends run: the reader gets a CPU
# of its own, the feeder (with the helper threads or processes that buffer
# and mbuffer have) the next ones, the producer another, the same for all.
_cpus = sorted(os.sched_getaffinity(0))
READER_CPU = _cpus[1 % len(_cpus)]
FEEDER_CPUS = set(_cpus[2:4]) or {_cpus[0]}
PRODUCER_CPU = _cpus[4 % len(_cpus)]


def parse_size(text):
    m = re.fullmatch(r"(\d+)([KMG]?)i?B?", text.strip(), re.I)
    if not m:
        raise argparse.ArgumentTypeError("size like 1G, 64M or 4096: " + text)
    return int(m.group(1)) * {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}[m.group(2).upper()]


# The readers, by name: what drains the FIFO.  dd reports the bytes it
# read and sha256sum the hash, so that every run is checked.
READERS = {"dd bs=1M": ["dd", "of=/dev/null", "bs=1M"],
           "read(4096)": ["dd", "of=/dev/null", "bs=4096"],
           "sha256sum": ["sha256sum"]}


def reader_cmd(measure, result, path, probe, reader):
    # measure reports the reader's CPU time, which tells how busy it was.
    drain = 'exec "$@" < "$0"'
    if probe:
        drain = 'head -c 65536 < "$0" > /dev/null; sleep %s; %s' % (PROBE_PAUSE, drain)
    return [measure, result, "--", "sh", "-c", drain, path] + reader


def check_reader(out, err, size, digest, what):
    """Whether the reader had everything: dd's count, or sha256sum's hash."""
    m = re.search(rb"^(\d+) bytes", err, re.M)
    if m and int(m.group(1)) == size:
        return
    if not m and out.split()[:1] == [digest.encode()]:
        return
    sys.exit("bench: %s: the reader did not get the whole input" % what)


def reader_cpu(result):
    with open(result) as f:
        return float(f.read().split()[0])


def pin(cpus):
    return lambda: os.sched_setaffinity(0, cpus)


def open_source(input_path, source):
    """The feeder's standard input: the file, or a pipe that cat fills.
    Returns (the stream, the producer or None)."""
    if source != "pipe":
        return open(input_path, "rb"), None
    producer = subprocess.Popen(["cat", input_path], stdout=subprocess.PIPE,
                                preexec_fn=pin({PRODUCER_CPU}))
    return producer.stdout, producer


def run_direct(measure, input_path, source, reader, digest):
    """The reader on the source itself, no FIFO and no feeder: returns
    (wall seconds, 0, 0, reader's CPU seconds)."""
    result = input_path + ".reader"
    start = time.monotonic()
    src, producer = open_source(input_path, source)
    with src:
        done = subprocess.run([measure, result, "--"] + reader, stdin=src,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=pin({READER_CPU}))
    if producer:
        producer.wait()
    wall = time.monotonic() - start
    check_reader(done.stdout, done.stderr, os.path.getsize(input_path), digest,
                 "the reader alone")
    return wall, 0.0, 0, reader_cpu(result)


def run_once(measure, cmd, input_path, fifo, source, reader, digest):
    """One feeder run: returns (wall seconds, cpu seconds, peak RSS KiB,
    reader's CPU seconds)."""
    name, feeder, kind, probe = cmd
    if feeder is None:
        return run_direct(measure, input_path, source, reader, digest)
    result, read_result = fifo + ".result", fifo + ".reader"
    if kind == "command":
        # vell runs the reader on its private FIFO, {}.
        feeder = feeder + reader_cmd(measure, read_result, "{}", probe, reader)
        reader_proc = None
    else:
        reader_proc = subprocess.Popen(reader_cmd(measure, read_result, fifo, probe, reader),
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       preexec_fn=pin({READER_CPU}))
    argv = [measure, result] + (["-o", fifo] if kind == "stdout" else []) + ["--"] + feeder
    start = time.monotonic()
    src, producer = open_source(input_path, source)
    with src:
        out = subprocess.PIPE if kind == "command" else subprocess.DEVNULL
        launched = subprocess.run(argv, stdin=src, stdout=out, stderr=out,
                                  preexec_fn=pin(FEEDER_CPUS))
    if producer:
        producer.wait()
    with open(result) as f:
        cpu, rss, status = f.read().split()
    if launched.returncode != 0 or status != "0":
        if reader_proc:
            reader_proc.kill()
        sys.exit("bench: %s failed with status %s" % (name, status))
    if reader_proc:
        got, err = reader_proc.communicate(timeout=600)
    else:
        got, err = launched.stdout, launched.stderr
    wall = time.monotonic() - start
    check_reader(got, err, os.path.getsize(input_path), digest, name)
    return (wall - (PROBE_PAUSE if probe else 0), float(cpu), int(rss),
            reader_cpu(read_result))


# The reader taking the source itself: not a feeder, never a peer.
DIRECT = "no feeder: the reader on the source"
COMMAND = "vell -- READER {}"
DD = "dd ibs=512 obs=4096"


# The memory mbuffer is given, stated so that its RSS means something: a
# few times what vell holds.
MBUFFER_MEM = "16M"


def commands(vell, fifo, baselines):
    """(name, argv, how it reaches the FIFO, reader probes and reopens):
    through the FIFO's path in argv, through standard output, or as the
    command form, which runs the reader itself."""
    cmds = [(DIRECT, None, None, False)]
    cmds += [
        ("vell", [vell, fifo], "fifo", False),
        ("vell -r 65536", [vell, "-r", "65536", fifo], "fifo", False),
        ("vell -r " + FAST, [vell, "-r", FAST, fifo], "fifo", False),
        ("vell -f", [vell, "-f", fifo], "fifo", True),
        ("vell -r " + FAST + " -f", [vell, "-r", FAST, "-f", fifo], "fifo", True),
        (COMMAND, [vell, "--"], "command", False),
        (COMMAND + ", reopened", [vell, "--"], "command", True),
        (DD, ["dd", "ibs=512", "obs=4096", "of=" + fifo, "status=none"], "fifo", False),
        ("dd bs=1M", ["dd", "bs=1M", "of=" + fifo, "status=none"], "fifo", False),
        ("cat", ["cat"], "stdout", False),
    ]
    for rev, path in baselines:
        cmds.append(("vell@%s -r %s" % (rev, FAST), [path, "-r", FAST, fifo], "fifo", False))
        cmds.append(("vell@%s -r %s -f" % (rev, FAST), [path, "-r", FAST, "-f", fifo],
                     "fifo", True))
    if shutil.which("buffer"):
        cmds.append(("buffer", ["buffer", "-o", fifo], "fifo", False))
        cmds.append(("buffer -s 4096", ["buffer", "-s", "4096", "-o", fifo], "fifo", False))
    else:
        print("bench: buffer is not installed; skipped")
    if shutil.which("mbuffer"):
        # mbuffer will not open an existing file: it writes to its standard output.
        cmds.append(("mbuffer -s 4096 -m " + MBUFFER_MEM,
                     ["mbuffer", "-q", "-s", "4096", "-m", MBUFFER_MEM], "stdout", False))
    else:
        print("bench: mbuffer is not installed; skipped")
    if shutil.which("pv"):
        cmds.append(("pv -q", ["pv", "-q"], "stdout", False))
    else:
        print("bench: pv is not installed; skipped")
    return cmds


def is_peer(name):
    return not name.startswith("vell") and name != DIRECT


# Targets of vell -r 1048576, by source and reader: wall to cat's, wall to
# the best peer's, CPU to cat's, wall to the reader's alone ("no feeder"),
# which no feeder can beat.  sha256sum is the limit of its own path: there
# a feeder should cost little and slow nothing.  From a file, the reader of
# 4 KiB reads takes 0.34 to 0.48 of cat's wall by itself: its target is
# that reader's own, with what a FIFO between costs.
TARGETS = {("file", "dd bs=1M"): (0.40, 1.00, 0.50, None),
           ("file", "read(4096)"): (0.60, 1.00, 0.25, 1.20),
           ("file", "sha256sum"): (1.00, 1.00, 0.50, 1.03),
           ("pipe", "dd bs=1M"): (0.60, 0.90, 0.90, None),
           ("pipe", "read(4096)"): (0.60, 0.90, 0.90, None),
           ("pipe", "sha256sum"): (1.00, 1.00, 0.80, 1.03),
           # A reader that changes its pace is never held to an old one.
           # From the cached file the pipe's copy is the limit: the
           # steady reader's wall behind vell is the measure (pace_loss).
           ("file", "slow start"): (1.00, 1.00, 1.00, None),
           ("file", "stall 50 ms"): (1.00, 1.00, 1.00, None),
           ("pipe", "slow start"): (1.00, 1.00, 1.00, None),
           ("pipe", "stall 50 ms"): (1.00, 1.00, 1.00, None),
           ("file", "steady"): (0.60, 1.00, 0.25, None),
           ("pipe", "steady"): (0.60, 0.90, 0.90, None)}


def spread(values):
    return "%.2f (%.2f–%.2f)" % (statistics.median(values), min(values), max(values))


def per_round(rounds, a, b, field):
    return [rounds[a][r][field] / rounds[b][r][field] for r in range(len(rounds[a]))]


def report(rounds, mib, title, target, judge):
    """rounds: {name: [(wall, cpu, rss, reader's cpu) per round]}"""
    med = {n: [statistics.median(x[i] for x in rs) for i in range(4)]
           for n, rs in rounds.items()}
    cat, dd, alone = med["cat"], med[DD], med[DIRECT]
    lines = [title + ":", "",
             "| command | wall s | MiB/s | feeder CPU s | peak RSS KiB | wall / cat"
             " | CPU / cat | CPU / dd | RSS / dd | reader busy | reader CPU / alone |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for name, (wall, cpu, rss, rcpu) in med.items():
        if name == DIRECT:
            lines.append("| %s | %.3f | %.0f | – | – | %.2f | – | – | – | %.2f | 1.00 |"
                         % (name, wall, mib / wall, wall / cat[0], rcpu / wall))
            continue
        lines.append("| %s | %.3f | %.0f | %.3f | %d | %.2f | %.2f | %.2f | %.2f | %.2f"
                     " | %.2f |"
                     % (name, wall, mib / wall, cpu, rss, wall / cat[0], cpu / cat[1],
                        cpu / dd[1], rss / dd[2], rcpu / wall, rcpu / alone[3]))
    fast = "vell -r " + FAST
    n = len(rounds["cat"])
    # Ratios within each round, so that what the machine did then cancels.
    to_cat = per_round(rounds, fast, "cat", 0)
    best = [min(rs[r][0] for name, rs in rounds.items() if is_peer(name))
            for r in range(n)]
    to_best = [rounds[fast][r][0] / best[r] for r in range(n)]
    cpu_cat = per_round(rounds, fast, "cat", 1)
    peer = min((name for name in med if is_peer(name)), key=lambda k: med[k][0])
    wall_max, peer_max, cpu_max, alone_max = TARGETS[target]
    reader_alone = per_round(rounds, fast, DIRECT, 3)
    checks = [
        ("%s wall / cat wall" % fast, to_cat, wall_max),
        ("%s wall / best peer's wall (median: %s)" % (fast, peer), to_best, peer_max),
        ("%s CPU / cat CPU" % fast, cpu_cat, cpu_max),
        ("%s RSS / dd RSS" % fast, per_round(rounds, fast, DD, 2), 1.20),
        ("%s -f wall / %s wall" % (fast, fast), per_round(rounds, fast + " -f", fast, 0),
         1.10),
        ("vell CPU / dd CPU", per_round(rounds, "vell", DD, 1), 1.00),
        ("the reader's CPU behind %s / alone" % fast, reader_alone, 1.15),
    ]
    if "pv -q" in rounds and target == ("file", "read(4096)"):
        checks.append(("%s wall / pv wall" % fast, per_round(rounds, fast, "pv -q", 0),
                       0.80))
    if alone_max is not None:
        checks.append(("%s wall / no feeder's wall" % fast,
                       per_round(rounds, fast, DIRECT, 0), alone_max))
    if target[1] in ("slow start", "stall 50 ms"):
        # A split into fast and slow runs: no round far from the median.
        walls = [rs[0] for rs in rounds[fast]]
        checks.append(("%s wall, each round / the median" % fast,
                       [w / statistics.median(walls) for w in walls], 1.20))
    if target[1] == "sha256sum":
        # The command form beside a consumer: what the consumer alone takes.
        checks.append(("%s wall / no feeder's wall" % COMMAND,
                       per_round(rounds, COMMAND, DIRECT, 0), 1.03))
    checks.append(("%s RSS / dd RSS" % COMMAND, per_round(rounds, COMMAND, DD, 2), 1.20))
    busy = [rounds[fast][r][3] / rounds[fast][r][0] for r in range(n)]
    info = [("%s wall / no feeder's wall" % fast, per_round(rounds, fast, DIRECT, 0)),
            ("reader's CPU / wall with %s" % fast, busy),
            ("%s wall / %s wall" % (COMMAND, fast), per_round(rounds, COMMAND, fast, 0)),
            ("%s CPU / cat CPU" % COMMAND, per_round(rounds, COMMAND, "cat", 1))]
    lines += ["", "| target | median (spread over rounds) | at most | |",
              "|---|---:|---:|---|"]
    for name, values, limit in checks:
        value = statistics.median(values)
        verdict = ("met" if value <= limit else "MISSED") if judge else "not judged"
        lines.append("| %s | %s | %.2f | %s |" % (name, spread(values), limit, verdict))
    for name, values in info:
        lines.append("| %s | %s | | for reference |" % (name, spread(values)))
    return lines, (spread(to_cat), spread(to_best), spread(cpu_cat), peer,
                   spread(info[0][1]), spread(reader_alone)), med


def pace_loss(medians):
    """What a reader whose pace changes loses behind vell: its wall against
    the same reader's at one pace behind vell (where the pipe copy may be
    the limit), with its pauses added (its wall alone, less the steady
    one's alone)."""
    fast = "vell -r " + FAST
    lines = ["", "a reader whose pace changes, behind %s: its wall / (the steady"
             " reader's wall behind it + its own pauses), medians:" % fast, "",
             "| source / reader | wall ms | steady ms | pauses ms | ratio | at most | |",
             "|---|---:|---:|---:|---:|---:|---|"]
    for (source, reader), med in medians.items():
        base = medians.get((source, "steady"))
        if reader not in ("slow start", "stall 50 ms") or base is None:
            continue
        pauses = max(0.0, med[DIRECT][0] - base[DIRECT][0])
        ideal = base[fast][0] + pauses
        ratio = med[fast][0] / ideal
        lines.append("| %s / %s | %.1f | %.1f | %.1f | %.2f | 1.05 | %s |"
                     % (source, reader, med[fast][0] * 1000, base[fast][0] * 1000,
                        pauses * 1000, ratio, "met" if ratio <= 1.05 else "MISSED"))
    return lines


def cell(name):
    """A name for a table's cell, a bar inside it escaped."""
    return "`%s`" % name.replace("|", "\\|")


def timed_table(intro, columns, times, target, values, limit):
    """The table of medians of times (ms, by name) under intro, its two
    columns' heads, and the one target that values (per round) must meet:
    at most limit."""
    return ["", intro, "", "| %s | %s |" % columns, "|---|---:|"] + [
        "| %s | %.2f |" % (cell(name), statistics.median(t)) for name, t in times.items()] + [
        "", "| target | median (spread over rounds) | at most | |", "|---|---:|---:|---|",
        "| %s | %s | %.2f | %s |" % (target, spread(values), limit,
                                     "met" if statistics.median(values) <= limit else "MISSED")]


def startup(vell, rounds):
    """The command form's start and end with nothing to feed, against a
    pipe into dd, each run by sh as a user's line is: medians of the wall
    times in ms and of the per-round ratio."""
    # Two wrappers for reference: env(1) adds an exec, timeout(1) a fork
    # and an exec; vell adds an exec and two forks (its keeper, and the
    # consumer from the keeper).
    lines = {"true | dd": "true | dd of=/dev/null status=none",
             "true | env dd": "true | env dd of=/dev/null status=none",
             "true | timeout 60 dd": "true | timeout 60 dd of=/dev/null status=none",
             "true | vell -- dd": "true | '%s' -- dd if={} of=/dev/null status=none" % vell}
    times = {name: [] for name in lines}
    for _ in range(rounds):
        for name, line in lines.items():
            start = time.perf_counter()
            subprocess.run(["sh", "-c", line], check=True, stdout=subprocess.DEVNULL)
            times[name].append((time.perf_counter() - start) * 1000)
    ratio = [v / d for v, d in zip(times["true | vell -- dd"], times["true | dd"])]
    return timed_table("start-up, %d rounds alternating, each line run by sh:" % rounds,
                       ("line", "wall ms"), times, "%s wall / %s wall"
                       % (cell("true | vell -- dd"), cell("true | dd")), ratio, 1.30)


def late_reader(vell, fifo, rounds):
    """The FIFO form started before its reader, with nothing to feed,
    against cat doing the same: how long the reader, a cat started 20 ms
    later, takes from its start to its end of file, in ms."""
    feeders = {"cat > FIFO": ["sh", "-c", 'exec cat > "$1"', "sh", fifo],
               "vell FIFO": [vell, fifo]}
    times = {name: [] for name in feeders}
    for _ in range(rounds):
        for name, argv in feeders.items():
            feeder = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            time.sleep(0.02)
            start = time.perf_counter()
            subprocess.run(["cat", fifo], check=True, stdout=subprocess.DEVNULL)
            times[name].append((time.perf_counter() - start) * 1000)
            feeder.wait(timeout=10)
    late = [v - c for v, c in zip(times["vell FIFO"], times["cat > FIFO"])]
    return timed_table("a late reader, %d rounds alternating: the feeder started first, the"
                       " reader (cat) 20 ms later, from its start to its end of file:"
                       % rounds, ("feeder", "reader's wall ms"), times, "%s later than %s, ms"
                       % (cell("vell FIFO"), cell("cat > FIFO")), late, 0.50)


def reader_first(vell, fifo, rounds):
    """The FIFO form started after its reader, with nothing to feed,
    against cat doing the same: how long the reader, a cat that waits in
    its opening, takes from the feeder's start to its end of file, in ms."""
    lines = {"true | cat > FIFO": 'true | cat > "$1"', "true | vell FIFO": 'true | "$2" "$1"'}
    times = {name: [] for name in lines}
    for _ in range(rounds):
        for name, line in lines.items():
            reader = subprocess.Popen(["cat", fifo], stdout=subprocess.DEVNULL)
            time.sleep(0.02)
            start = time.perf_counter()
            feeder = subprocess.Popen(["sh", "-c", line, "sh", fifo, vell],
                                      stderr=subprocess.DEVNULL)
            reader.wait(timeout=10)
            times[name].append((time.perf_counter() - start) * 1000)
            feeder.wait(timeout=10)
    later = [v - c for v, c in zip(times["true | vell FIFO"], times["true | cat > FIFO"])]
    return timed_table("the reader first, %d rounds alternating: the reader (cat) waiting"
                       " in its opening, then the feeder started, from its start to the"
                       " reader's end of file:" % rounds, ("feeder", "reader's wall ms"),
                       times, "%s later than %s, ms" % (cell("true | vell FIFO"),
                                                        cell("true | cat > FIFO")),
                       later, 0.30)


def counted(counter, argv, data, fifo):
    """Runs argv under counter(out), the command that counts its calls into
    the file out, from the file data to a FIFO drained by sha256sum: the
    exit status and what the counter wrote."""
    with tempfile.NamedTemporaryFile(mode="r") as out, open(data, "rb") as src:
        reader = subprocess.Popen(["sh", "-c", 'exec sha256sum < "$1"', "sh", fifo],
                                  stdout=subprocess.DEVNULL)
        run = subprocess.run(counter(out.name) + argv, stdin=src, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        if run.returncode != 0:
            # A feeder that never opened the FIFO: its reader still waits.
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass
        reader.wait(timeout=60)
        return run.returncode, out.read()


def calls(vell, data, fifo, mib):
    """System calls per MiB of each feeder, counted by strace -c (the
    feeder alone, its helpers too), from the file to a FIFO drained by
    sha256sum: what a feeder asks of the kernel beside what it moves."""
    if not shutil.which("strace"):
        return ["", "system calls: strace is not installed; skipped"]
    feeders = {"dd ibs=512 obs=4096": ["dd", "ibs=512", "obs=4096", "of=" + fifo,
                                       "status=none"],
               "cat": ["sh", "-c", 'exec cat > "$1"', "sh", fifo],
               "vell": [vell, fifo],
               "vell -r " + FAST: [vell, "-r", FAST, fifo]}
    names = ("read", "write", "splice", "ppoll", "ioctl", "rt_sigprocmask")
    rows = []
    for name, argv in feeders.items():
        code, text = counted(lambda out: ["strace", "-f", "-c", "-o", out, "--"], argv, data,
                             fifo)
        if code != 0:
            raise subprocess.CalledProcessError(code, ["strace"] + argv)
        counts, errors, total = {}, {}, 0
        for line in text.splitlines():
            f = line.split()
            if len(f) >= 5 and f[-1] != "total" and f[3].isdigit():
                counts[f[-1]] = int(f[3])
                errors[f[-1]] = int(f[4]) if len(f) == 6 else 0
                total += int(f[3])
        rows.append("| %s | %.1f | %s | %.1f |" % (
            cell(name), total / mib,
            " | ".join("%.1f" % (counts.get(n, 0) / mib) for n in names),
            sum(errors.values()) / mib))
    return ["", "system calls per MiB, from the file to sha256sum (strace -c):", "",
            "| feeder | all | %s | failed |" % " | ".join(names),
            "|---|" + "---:|" * (len(names) + 2)] + rows + untraced_calls(feeders, data, fifo,
                                                                            mib)


def untraced_calls(feeders, data, fifo, mib):
    """The same feeders counted by perf's tracepoints, which do not slow the
    feeder down as strace does: a write that meets a full FIFO, and the
    wait after it, show only at full speed."""
    if not shutil.which("perf"):
        return ["", "untraced calls: perf is not installed; skipped"]
    events = ("raw_syscalls:sys_enter", "syscalls:sys_enter_write",
              "syscalls:sys_enter_ppoll", "syscalls:sys_enter_ioctl")
    rows = []
    for name, argv in feeders.items():
        code, text = counted(lambda out: ["perf", "stat", "-x,", "-o", out, "-e",
                                          ",".join(events), "--"], argv, data, fifo)
        counts = {}
        for line in text.splitlines():
            f = line.split(",")
            if len(f) >= 3 and f[0].isdigit():
                counts[f[2]] = int(f[0])
        if code != 0 or len(counts) != len(events):
            return ["", "untraced calls: perf cannot count the tracepoints here; skipped"]
        rows.append("| %s | %s |" % (cell(name), " | ".join(
            "%.1f" % (counts[e] / mib) for e in events)))
    return ["", "the same per MiB untraced (perf stat, tracepoints):", "",
            "| feeder | all | write | ppoll | ioctl |", "|---|---:|---:|---:|---:|"] + rows


def spill(vell, data, work, rounds):
    """-s against cat > file on the same disk: the whole input written to a
    file of TMPDIR (the consumer, true, starts once it is there), and the
    file removed, as vell removes its own at the end, in ms."""
    copy = os.path.join(work, "copy")
    lines = {"cat > file": ["sh", "-c", 'cat < "$1" > "$2" && rm "$2"', "sh", data, copy],
             "vell -s": ["sh", "-c", 'TMPDIR="$2" exec "$3" -s -- true {} < "$1"', "sh", data,
                         work, vell]}
    times = {name: [] for name in lines}
    for _ in range(rounds):
        for name, argv in lines.items():
            start = time.perf_counter()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            times[name].append((time.perf_counter() - start) * 1000)
            if os.path.exists(copy):
                os.unlink(copy)
    ratio = [v / c for v, c in zip(times["vell -s"], times["cat > file"])]
    return timed_table("-s, %d rounds alternating: the input spilled to a file of TMPDIR, the"
                       " consumer started on it, beside cat writing the same file; each"
                       " removes its file:" % rounds,
                       ("line", "wall ms"), times, "%s wall / %s wall"
                       % (cell("vell -s"), cell("cat > file")), ratio, 1.10)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--vell", required=True, help="the vell binary to measure")
    ap.add_argument("--measure", required=True, help="the measure launcher")
    ap.add_argument("--pacer", help="the reader whose pace changes (rows of its own)")
    ap.add_argument("--size", type=parse_size, default=parse_size("1G"), help="input size (1G)")
    ap.add_argument("--rounds", type=int, default=5, help="rounds, at least 1 (5)")
    ap.add_argument("--out", help="also write the tables to this file")
    ap.add_argument("--baseline", action="append", default=[], metavar="REV=PATH",
                    help="also measure the vell binary PATH, named REV")
    args = ap.parse_args()
    if args.pacer:
        # Slow for its first 100 reads (0.1 s), then as fast as it can;
        # and one that stalls for 50 ms halfway.
        READERS["slow start"] = [args.pacer, "100", "0"]
        READERS["stall 50 ms"] = [args.pacer, "0", str(args.size // 2)]
        # The same reader at one pace: what the two above would take
        # without their pauses.
        READERS["steady"] = [args.pacer, "0", "0"]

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

        baselines = [b.split("=", 1) for b in args.baseline]
        cmds = commands(os.path.abspath(args.vell), fifo, baselines)
        digest = hashlib.sha256()
        with open(data, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                digest.update(block)
        digest = digest.hexdigest()
        mib = args.size / (1 << 20)
        out = ["input %s bytes (%.0f MiB), %d rounds, medians; feeder CPU is user + system;"
               " reader on CPU %d, feeder on CPUs %s, producer on CPU %d; the reopened rows'"
               " reader closes after 64 KiB and reopens %.0f ms later (left out of wall)"
               % (args.size, mib, args.rounds, READER_CPU,
                  ",".join(map(str, sorted(FEEDER_CPUS))), PRODUCER_CPU, PROBE_PAUSE * 1000)]
        summary = ["", "summary of vell -r %s, medians of per-round ratios (spread):" % FAST,
                   "", "| source / reader | wall ÷ cat | wall ÷ best peer | CPU ÷ cat"
                   " | best peer | wall ÷ no feeder | reader CPU ÷ alone |",
                   "|---|---:|---:|---:|---|---:|---:|"]
        medians = {}
        for source in ("file", "pipe"):
            for reader, drain in READERS.items():
                results = {name: [] for name, *_ in cmds}
                for r in range(args.rounds):
                    for cmd in cmds:
                        results[cmd[0]].append(run_once(args.measure, cmd, data, fifo,
                                                        source, drain, digest))
                    print("bench: %s, %s, round %d of %d done"
                          % (source, reader, r + 1, args.rounds), file=sys.stderr)
                # Fixed costs swamp a small input: the targets are for 256 MiB up.
                title = "from a %s, reader %s" % (source, reader)
                lines, row, medians[(source, reader)] = report(
                    results, mib, title, (source, reader), args.size >= 256 << 20)
                out += [""] + lines
                summary.append("| %s / %s | %s | %s | %s | %s | %s | %s |"
                               % ((source, reader) + row))
        out += summary
        out += pace_loss(medians)
        out += startup(os.path.abspath(args.vell), max(20, 20 * args.rounds))
        out += late_reader(os.path.abspath(args.vell), fifo, max(20, 20 * args.rounds))
        out += reader_first(os.path.abspath(args.vell), fifo, max(20, 20 * args.rounds))
        out += spill(os.path.abspath(args.vell), data, work, args.rounds)
        out += calls(os.path.abspath(args.vell), data, fifo, mib)
        text = "\n".join(out)
        print(text)
        if args.out:
            with open(args.out, "w") as o:
                o.write(text + "\n")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
