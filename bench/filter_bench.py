#!/usr/bin/env python3
"""The filter benchmark: zelvo-smf against the libmilter floor and a deployed peer, in one run.

Six milter set-ups (seven with floor-nr) run side by side, each on a UNIX socket of its own:

- floor:        bench_null_milter, a libmilter program that accepts everything and does
                nothing (floor-nr, run only when --setups names it: the same, negotiating
                no reply to DATA, headers, end of headers and body chunks as zelvo-smf does);
- instant:      zelvo-smf --foreground with bench_instant_daemon, a daemon that answers
                every scan at once (status 0) without scanning: the filter's own cost;
- zelvo:        zelvo-smf --foreground with zvrefd, which really scans (MIME decoding
                included);
- instant-disk, zelvo-disk: the same with the spool on the disk (--tmp) instead of a
                tmpfs (--tmpfs), to show what a spool file on a disk costs;
- clamav:       clamav-milter with clamd from Debian, configured privately here (own
                sockets and files under the work directory, both in the foreground, a
                database of one signature that detects only the EICAR test string, no
                freshclam, no downloads).

bench_milter_load drives each over the milter protocol, one connection per message, at
each concurrency for four messages (4 KiB clean, 100 KiB and 2 MiB with a base64
attachment, 4 KiB with the EICAR test file attached, which must be rejected). The cells of
one message and concurrency run back to back for the four set-ups, so that ratios compare
figures taken moments apart on a machine that others may be loading. Before that, 200
sessions are held open at the body stage on the floor, zelvo and clamav set-ups to measure
memory per live connection.

Every process is started here, dies with this process (parent-death signal) and is
stopped by its pid at the end; the work directory (spool included) is removed.

Usage: bench/filter_bench.py --build DIR [--seconds S] [--rounds N] [--warmup S]
       [--concurrency 1,8,32] [--messages clean4k,att100k,att2m,eicar4k] [--setups ...]
       [--tmp DIR] [--tmpfs DIR] [--report FILE] [--json FILE] [--charts DIR] [--no-memory] [--perf]

The charts (bench/charts.py, gnuplot) go to --charts, BUILD/bench-charts by default.

--tls runs only the TLS comparison instead: zvrefd on loopback TCP, a private HAProxy in
front of it with a plain TCP frontend and a TLS frontend that requires client
certificates (certificates made at run time), and one zelvo-smf each for: tcp (zvrefd
directly), proxy (through HAProxy without TLS), tls (through HAProxy with TLS and session
reuse) and tls-full (a full handshake per message); a session per message as always;
concurrency 8,32 and clean4k, att100k unless given.

--outbreak runs only the outbreak scenario instead: half the connections send eicar4k,
half clean4k, to zelvo-smf notifying the administrator through a real sendmail, to the
same filter without notifications and to clamav-milter; every notification is counted
at sendmail's end.
"""
import argparse
import base64
import ctypes
import datetime
import json
import os
import platform
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "py"))
import zvfilter  # noqa: E402  (the filter's configuration writer and process owner)
import charts  # noqa: E402  (bench/charts.py: the PNG charts of a run)

HANG_LIMIT = 120
HELD_SESSIONS = 200


def eicar():
    # Assembled here so that no file holds the test string.
    return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS" + "-TEST-FILE!$H+H*"


# ---- messages ----

def _b64_lines(data):
    text = base64.b64encode(data).decode()
    return "\r\n".join(text[i:i + 76] for i in range(0, len(text), 76)) + "\r\n"


def _filler(rng, size):
    words = ["mail", "filter", "report", "quarterly", "figures", "attached", "please", "review",
             "the", "and", "with", "regards", "meeting", "tomorrow", "budget", "draft"]
    out, length = [], 0
    while length < size:
        line = " ".join(rng.choice(words) for _ in range(12)) + "\r\n"
        out.append(line)
        length += len(line)
    text = "".join(out)[:size]
    # cut between CR and LF, the CR would stand alone (SMTP servers refuse a bare CR)
    return text[:-1] + " " if text.endswith("\r") else text


def _headers(n, subject, content_type):
    return (f"Received: from client.example.net (client.example.net [192.0.2.1])\r\n"
            f"\tby mta.example.test with ESMTP id B{n:08d}\r\n"
            f"From: Sender <sender@example.net>\r\n"
            f"To: Recipient <rcpt@example.org>\r\n"
            f"Subject: {subject}\r\n"
            f"Date: Mon, 02 Jun 2025 10:00:00 +0000\r\n"
            f"Message-ID: <bench.{n}@example.net>\r\n"
            f"MIME-Version: 1.0\r\n"
            f"Content-Type: {content_type}\r\n")


def make_message(kind, size, rng, n):
    """A message of about size bytes: clean text, a base64 attachment, or the EICAR file
    attached."""
    if kind == "text":
        head = _headers(n, "plain text", "text/plain; charset=us-ascii")
        return head + "\r\n" + _filler(rng, size - len(head) - 2)
    boundary = "=_bench_boundary_0123456789"
    head = _headers(n, "with attachment", f'multipart/mixed; boundary="{boundary}"')
    text = _filler(rng, 600)
    first = (f"\r\n--{boundary}\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n{text}\r\n"
             f"--{boundary}\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
             f"Content-Transfer-Encoding: base64\r\n"
             f"Content-Disposition: attachment; filename=\"data.bin\"\r\n\r\n")
    last = f"--{boundary}--\r\n"
    if kind == "eicar":
        payload = eicar().encode()
        middle = (_b64_lines(payload) + f"--{boundary}\r\nContent-Type: text/plain\r\n\r\n")
        pad = size - len(head) - len(first) - len(middle) - len(last) - 2
        return head + first + middle + _filler(rng, max(pad, 0)) + "\r\n" + last
    room = size - len(head) - len(first) - len(last)
    raw = rng.randbytes(max(room, 0) * 57 // 78)
    return head + first + _b64_lines(raw) + last


MESSAGES = {  # name -> (kind, size, expected outcome from a scanning milter)
    "clean4k": ("text", 4096, "pass"),
    "att100k": ("attachment", 100 * 1024, "pass"),
    "att2m": ("attachment", 2 * 1024 * 1024, "pass"),
    "eicar4k": ("eicar", 4096, "reject"),
}


# ---- processes ----

def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


def poll(predicate, what, limit=HANG_LIMIT):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what}")
        time.sleep(0.05)


class Proc:
    """A child process of ours with its output in a log file; stopped by pid."""

    def __init__(self, name, argv, workdir):
        self.name = name
        self.log_path = os.path.join(workdir, f"{name}.log")
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")[-2000:]

    def wait_socket(self, path, probe=None):
        def ready():
            if not self.alive():
                raise RuntimeError(f"{self.name} ended with {self.proc.returncode}: {self.log()}")
            if not os.path.exists(path):
                return False
            return probe is None or probe(path)
        poll(ready, f"{self.name} on {path}")

    def stop(self):
        zvfilter.end_process(self.proc)
        self._log.close()


def connects(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(path)
            return True
        except OSError:
            return False


def clamd_answers(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        try:
            s.connect(path)
            s.sendall(b"zPING\0")
            return s.recv(16).startswith(b"PONG")
        except OSError:
            return False


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


# ---- the set-ups ----

class Setup:
    """One milter with its daemon: name, milter socket, {role: pid}, expected outcomes."""

    def __init__(self, name, socket_path, milter_pid, daemon_pid, scans):
        self.name, self.socket = name, socket_path
        self.pids = {"milter": milter_pid}
        if daemon_pid is not None:
            self.pids["daemon"] = daemon_pid
        self.scans = scans  # False: accepts everything (the floor, the instant daemon)

    def expect(self, message):
        return MESSAGES[message][2] if self.scans else "pass"


def zelvo_filter(spool_base, daemon_spec, mailer=None, daemon_keys=None):
    """zelvo-smf in the foreground with its directory (and so its spool) under spool_base,
    notifications off and every virus finding rejected. With a mailer (a submission
    program), the administrator is notified of every virus finding through it."""
    tempfile.tempdir = spool_base
    try:
        d = zvfilter.FilterDir()
    finally:
        tempfile.tempdir = None
    off = {"SenderNotify": "no", "AdminNotify": "no", "RcptsNotify": "no"}
    overrides = {"DaemonCommunication": {"Address": daemon_spec, "Timeout": "120", **(daemon_keys or {})},
                 "Actions": {"Infected": "reject", "Incureable": "reject", "Suspicious": "reject"}}
    for section in ("VirusNotifications", "SkipNotifications", "ArchiveRestrictionNotifications",
                    "ErrorNotifications", "RuleFilterNotifications"):
        overrides[section] = dict(off)
    if mailer:
        overrides["VirusNotifications"]["AdminNotify"] = "yes"
        overrides["Mailer"] = {"Sendmail": mailer}
        if os.environ.get("ZV_BENCH_SUBMITTERS"):
            overrides["Mailer"]["NotifySubmitters"] = os.environ["ZV_BENCH_SUBMITTERS"]
        # The notification queue's counters (length, mailer runs, waits for room), each second.
        overrides["Operations"] = {"StatsInterval": "1", "StatsFile": os.path.join(d.path, "counters.prom")}
    d.write_config(overrides)
    f = zvfilter.Filter(d.conf, d.milter_socket)
    try:
        f.start()
    except BaseException:
        f.close()
        d.close()
        raise
    return d, f


def clamav_config(workdir):
    """clamd and clamav-milter configuration files of our own; returns their paths."""
    db = os.path.join(workdir, "clamdb")
    tmp = os.path.join(workdir, "clamtmp")
    os.makedirs(db)
    os.makedirs(tmp)
    # One body signature (any file type, any offset): the EICAR test string, hex-encoded.
    with open(os.path.join(db, "bench.ndb"), "w") as f:
        f.write(f"Bench.Eicar-Test-Signature:0:*:{eicar().encode().hex()}\n")
    clamd_sock = os.path.join(workdir, "clamd.sock")
    clamd_conf = os.path.join(workdir, "clamd.conf")
    with open(clamd_conf, "w") as f:
        f.write("\n".join([
            f"LocalSocket {clamd_sock}", "FixStaleSocket yes", "Foreground yes",
            f"DatabaseDirectory {db}", f"TemporaryDirectory {tmp}",
            f"PidFile {os.path.join(workdir, 'clamd.pid')}",
            "LogSyslog no", "LogVerbose no", "SelfCheck 0", "ScanMail yes", ""]))
    milter_sock = os.path.join(workdir, "clamav-milter.sock")
    milter_conf = os.path.join(workdir, "clamav-milter.conf")
    with open(milter_conf, "w") as f:
        f.write("\n".join([
            f"MilterSocket unix:{milter_sock}", "FixStaleSocket yes", "Foreground yes",
            f"PidFile {os.path.join(workdir, 'clamav-milter.pid')}",
            f"TemporaryDirectory {tmp}", f"ClamdSocket unix:{clamd_sock}",
            "OnClean Accept", "OnInfected Reject", "OnFail Defer", "AddHeader No",
            "LogSyslog no", "LogInfected Off", "LogClean Off", "ReadTimeout 120",
            "MaxFileSize 25M", ""]))
    return clamd_conf, clamd_sock, milter_conf, milter_sock


# ---- running the load generator ----

def run_load(build, setup, message_path, concurrency, seconds, warmup, expect, latencies=None):
    """One run of the load generator; its JSON figures (with the latencies in ms, sorted,
    when a file for them is given)."""
    argv = [os.path.join(build, "bench", "bench_milter_load"), "--socket", setup.socket,
            "--message", message_path, "--concurrency", str(concurrency),
            "--seconds", str(seconds), "--warmup", str(warmup), "--expect", expect]
    for role, pid in setup.pids.items():
        argv += ["--pid", f"{role}={pid}"]
    if latencies:
        argv += ["--latencies", latencies]
    out = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=HANG_LIMIT * 5,
                         preexec_fn=_die_with_parent)
    if out.returncode != 0:
        raise RuntimeError(f"load generator failed: {out.stderr.decode()}")
    cell = json.loads(out.stdout)
    if latencies:
        with open(latencies) as f:
            cell["latencies"] = [float(line) for line in f]
        os.unlink(latencies)
    return cell


def percentile(values, p):
    if not values:
        return 0.0
    rank = min(max(int(p * len(values) + 0.999999), 1), len(values))
    return values[rank - 1]


def merge(rounds):
    """One cell from its rounds: counts, windows and CPU times added, latencies pooled,
    the highest peak memory."""
    cell = {"messages": 0, "window": 0.0, "errors": 0, "unexpected": 0, "first_error": "", "others_cpu": 0.0,
            "outcomes": {}, "cpu_seconds": {}, "peak_rss_kib": {}, "rounds": len(rounds)}
    latencies = []
    for r in rounds:
        cell["messages"] += r["messages"]
        cell["window"] += r["window"]
        cell["errors"] += r["errors"]
        cell["unexpected"] += r["unexpected"]
        cell["first_error"] = cell["first_error"] or r["first_error"]
        for k, v in r["outcomes"].items():
            cell["outcomes"][k] = cell["outcomes"].get(k, 0) + v
        for k, v in r["cpu_seconds"].items():
            cell["cpu_seconds"][k] = cell["cpu_seconds"].get(k, 0.0) + v
        # Busy CPU time of the machine that none of the measured processes used.
        cell["others_cpu"] += max(r["machine_busy_seconds"] - sum(r["cpu_seconds"].values()), 0.0)
        for k, v in r["peak_rss_kib"].items():
            cell["peak_rss_kib"][k] = max(cell["peak_rss_kib"].get(k, -1), v)
        latencies.extend(r["latencies"])
    latencies.sort()
    cell["mps"] = cell["messages"] / cell["window"] if cell["window"] else 0.0
    cell["others_cores"] = cell["others_cpu"] / cell["window"] if cell["window"] else 0.0
    for name, p in (("p50_ms", 0.5), ("p90_ms", 0.9), ("p99_ms", 0.99)):
        cell[name] = percentile(latencies, p)
    cell["max_ms"] = latencies[-1] if latencies else 0.0
    return cell


def hold_sessions(build, setup, message_path, count):
    """Holds count sessions at the body stage; returns resident KiB before and while held."""
    before = {role: status_kib(pid, "VmRSS") for role, pid in setup.pids.items()}
    argv = [os.path.join(build, "bench", "bench_milter_load"), "--socket", setup.socket,
            "--message", message_path, "--hold", str(count)]
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         preexec_fn=_die_with_parent)
    try:
        line = p.stdout.readline().decode().split()
        held = int(line[1]) if len(line) == 2 and line[0] == "held" else 0
        time.sleep(0.5)
        during = {role: status_kib(pid, "VmRSS") for role, pid in setup.pids.items()}
        threads = status_kib(setup.pids["milter"], "Threads")
        p.stdin.write(b"\n")
        p.stdin.close()
        result = json.loads(p.stdout.readline() or b"{}")
        p.wait(timeout=HANG_LIMIT)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
        p.stdout.close()
        p.stderr.close()
    return {"held": held, "errors": result.get("errors", -1), "milter_threads": threads,
            "rss_before_kib": before, "rss_held_kib": during,
            "per_session_kib": (during["milter"] - before["milter"]) / held if held else None}


def perf_profile(setup, seconds, out_dir, kernel=False):
    """Samples the milter's user-space call stacks with perf for seconds; returns the head of
    the report that charges each function with what it and its callees cost (kernel time
    included, since most of a milter's time is in system calls)."""
    data = os.path.join(out_dir, f"perf-{setup.name}.data")
    rec = subprocess.run(["perf", "record", "-q", "--call-graph", "dwarf,16384", "-F", "1000", "-o", data,
                          "-p", str(setup.pids["milter"]), "--", "sleep", str(seconds)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=HANG_LIMIT)
    if rec.returncode != 0:
        return f"perf record failed: {rec.stderr.decode()[-300:]}"
    rep = subprocess.run(["perf", "report", "-i", data, "--stdio", "--children", "--sort", "sym", "-g", "none",
                          "--percent-limit", "2"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=HANG_LIMIT * 3)
    os.unlink(data)
    lines = [l for l in rep.stdout.decode().splitlines()
             if l.strip() and not l.startswith("#") and (kernel or "[k]" not in l)]
    return "\n".join(lines[:30])


# ---- report ----

def machine():
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1]) // 1024
    # cores: the machine's; cpus_allowed: those this process may run on (taskset)
    return {"cpu": model, "cores": os.cpu_count(), "cpus_allowed": len(os.sched_getaffinity(0)), "memory_mib": mem, "kernel": platform.release(),
            "os": _os_name()}


def _os_name():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return "?"


def fs_type(path):
    out = subprocess.run(["stat", "-f", "-c", "%T", path], stdout=subprocess.PIPE, text=True)
    return out.stdout.strip()


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def ms(x):
    return f"{x:.2f}" if x < 100 else f"{x:.0f}"


def cpu_ms(cell, role):
    sec = cell["cpu_seconds"].get(role)
    if sec is None or sec < 0 or cell["messages"] == 0:
        return "–"
    return f"{sec * 1000 / cell['messages']:.3f}"


def ratio(a, b):
    return a / b if b else float("nan")


# The set-ups, in the order they take turns: instant and zelvo keep their spool on a tmpfs,
# the -disk ones on the disk.
SETUPS = ("floor", "floor-nr", "instant", "instant-disk", "zelvo", "zelvo-disk", "clamav")
# Run unless --setups names them: the floor that also skips the replies zelvo-smf skips.
OPTIONAL_SETUPS = ("floor-nr",)

# What each set-up's messages per second are compared with in the tables.
REFERENCE = {"instant": "floor", "instant-disk": "floor", "zelvo": "clamav", "zelvo-disk": "clamav"}


def spool_place(setup_name):
    return "disk" if setup_name.endswith("-disk") else "tmpfs"


def render(results):
    out = []
    m = results["machine"]
    out.append(f"Date: {results['date']}  ")
    out.append(f"Machine: {m['cpu']}, {m['cores']} cores, {m['memory_mib']} MiB, {m['os']}, "
               f"Linux {m['kernel']}  ")
    out.append(f"Command: `{results['command']}`  ")
    out.append(f"Cells: {results['seconds']} s measured per set-up, in {results['rounds']} rounds each after "
               f"{results['warmup']} s of warm-up, the set-ups taking turns; load average before the run "
               f"{results['load_start']}  ")
    for place, (where, fs) in results["spools"].items():
        names = " and ".join(n for n in results["setups"] if n.startswith(("instant", "zelvo"))
                             and spool_place(n) == place)
        out.append(f"Spool directory of zelvo-smf ({names}): {where} ({fs})  ")
    if "clamav_tmp" in results:
        out.append(f"clamd's temporary files: {results['clamav_tmp']} ({results['clamav_tmp_fs']})")
    out.append("")
    out.append("Latency: MAIL sent to final reply received. CPU: milliseconds of CPU time per "
               "message (user + system, all threads) of the milter, its daemon, and the load "
               "generator. Peak RSS: the milter's peak resident memory during the cell. Others' cores: "
               "CPU time that other programs on the machine used meanwhile, in cores (of "
               f"{results['machine']['cores']}).")
    out.append("")
    for name in results["messages"]:
        out.append(f"### {name}")
        out.append("")
        out.append("| conc | set-up | msg/s | p50 ms | p90 ms | p99 ms | CPU ms milter | CPU ms daemon "
                   "| CPU ms load | peak RSS MiB | ratio | others' cores | outcomes |")
        out.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for c in results["concurrency"]:
            cells = results["cells"][name][str(c)]
            for s in results["setups"]:
                cell = cells.get(s)
                if cell is None:
                    continue
                r = ""
                ref = REFERENCE.get(s)
                if ref in cells:
                    r = f"{ratio(cell['mps'], cells[ref]['mps']):.2f}× {ref}"
                if ref == "floor" and "floor-nr" in cells:
                    r += f", {ratio(cell['mps'], cells['floor-nr']['mps']):.2f}× floor-nr"
                oc = ", ".join(f"{k} {v}" for k, v in sorted(cell["outcomes"].items()))
                if cell["errors"] or cell["unexpected"]:
                    oc += f"; {cell['errors']} errors, {cell['unexpected']} unexpected"
                rss = cell["peak_rss_kib"].get("milter", -1) / 1024
                out.append(f"| {c} | {s} | {cell['mps']:.0f} | {ms(cell['p50_ms'])} | {ms(cell['p90_ms'])} | "
                           f"{ms(cell['p99_ms'])} | {cpu_ms(cell, 'milter')} | {cpu_ms(cell, 'daemon')} | "
                           f"{cpu_ms(cell, 'load')} | {rss:.1f} | {r} | {cell['others_cores']:.2f} | {oc} |")
        out.append("")
    mem = results.get("memory")
    if mem:
        out.append(f"### Memory per live connection ({HELD_SESSIONS} sessions held at the body stage, "
                   f"message {results['memory_message']})")
        out.append("")
        out.append("| set-up | held | milter threads | RSS before KiB | RSS held KiB | KiB per session |")
        out.append("|---|---|---|---|---|---|")
        for s, h in mem.items():
            per = h["per_session_kib"]
            out.append(f"| {s} | {h['held']} | {h['milter_threads']} | {h['rss_before_kib']['milter']} | "
                       f"{h['rss_held_kib']['milter']} | {per:.1f} |" if per is not None else f"| {s} | 0 | | | | |")
        out.append("")
    out.append("### Targets")
    out.append("")
    for line in results["targets"]:
        out.append(f"- {line}")
    out.append("")
    if results.get("perf"):
        out.append("")
        out.append("### perf profiles (milter process, clean4k, concurrency 8)")
        for s, text in results["perf"].items():
            out.append("")
            out.append(f"{s}:")
            out.append("")
            out.append("```")
            out.append(text)
            out.append("```")
    return "\n".join(out) + "\n"


def targets(results):
    lines = []
    cells = results["cells"]
    for s in results["setups"]:
        if not s.startswith("instant"):
            continue
        # A tmpfs spool costs nothing to sync or to name; a disk spool pays for its file's
        # creation and removal.
        want = 0.70 if spool_place(s) == "disk" else 0.80
        for name in ("clean4k", "att100k"):
            c8 = cells.get(name, {}).get("8", {})
            if s in c8 and "floor" in c8:
                r = ratio(c8[s]["mps"], c8["floor"]["mps"])
                lines.append(f"{'met' if r >= want else 'MISSED'}: {s} (spool on {spool_place(s)}), {name}, "
                             f"concurrency 8: {r:.3f} of the floor (target ≥ {want:.2f})")
    for s in results["setups"]:
        if not s.startswith("zelvo"):
            continue
        for name in results["messages"]:
            c8 = cells.get(name, {}).get("8", {})
            if s in c8 and "clamav" in c8:
                r = ratio(c8[s]["mps"], c8["clamav"]["mps"])
                p_ok = c8[s]["p99_ms"] <= c8["clamav"]["p99_ms"]
                lines.append(f"{'met' if r >= 1.5 and p_ok else 'MISSED'}: {s} (spool on {spool_place(s)}) vs "
                             f"clamav, {name}, concurrency 8: {r:.3f}× the messages per second (target ≥ 1.5), "
                             f"p99 {ms(c8[s]['p99_ms'])} ms vs {ms(c8['clamav']['p99_ms'])} ms (target: no worse)")
    mem = results.get("memory", {})
    floor = mem.get("floor", {}).get("per_session_kib")
    for s, h in mem.items():
        if s.startswith("zelvo") and h["per_session_kib"] is not None and floor is not None:
            extra = h["per_session_kib"] - floor
            lines.append(f"{'met' if extra < 16 else 'MISSED'}: memory per live connection beyond libmilter's, "
                         f"{s}: {extra:.1f} KiB ({h['per_session_kib']:.1f} against the floor's {floor:.1f}; "
                         f"target < 16)")
    return lines


# ---- the outbreak scenario ----

OUTBREAK_SETUPS = ("zelvo-notify", "zelvo-quiet", "clamav")
QUEUE_SAMPLES = {"zelvo_smf_notification_queue_length": "queued",
                 "zelvo_smf_notification_mailer_runs_total": "runs",
                 'zelvo_smf_notifications_total{result="sent"}': "sent",
                 "zelvo_smf_notification_queue_wait_seconds_total": "wait_s"}


def queue_counters(path):
    """The notification queue's samples of a counters file ({} while there is none)."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return {}
    out = {}
    for line in lines:
        name, _, value = line.rpartition(" ")
        if name in QUEUE_SAMPLES:
            out[QUEUE_SAMPLES[name]] = float(value)
    return out


class QueueSampler:
    """Reads the notifying filter's counters file (rewritten each second) while a cell
    runs: a list of (seconds since the start, queued, mailer runs, sent, wait seconds)."""

    def __init__(self, path):
        self.path, self.samples, self._stop = path, [], False
        self._thread = None

    def __enter__(self):
        import threading
        start = time.monotonic()

        def run():
            last = None
            while not self._stop:
                c = queue_counters(self.path)
                if c and c != last:
                    self.samples.append((round(time.monotonic() - start, 2), c.get("queued", 0), c.get("runs", 0),
                                         c.get("sent", 0), c.get("wait_s", 0)))
                    last = c
                time.sleep(0.1)
        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()


def parts(mail):
    """The notifications in one delivered mail (a digest holds one per part)."""
    return mail.count(b"\nViruses found:\n")


def outbreak_cell(build, setup, paths, concurrency, seconds, warmup, workdir):
    """Half the connections send eicar4k, half clean4k, side by side (two load generators
    at half the concurrency each): each half's figures, and the messages per second of a
    mix of equal halves (twice the slower half's)."""
    procs = {}
    for name in ("clean4k", "eicar4k"):
        argv = [os.path.join(build, "bench", "bench_milter_load"), "--socket", setup.socket,
                "--message", paths[name], "--concurrency", str(max(concurrency // 2, 1)),
                "--seconds", str(seconds), "--warmup", str(warmup), "--expect", setup.expect(name),
                "--latencies", os.path.join(workdir, f"outbreak-{name}.txt")]
        if name == "clean4k":
            for role, pid in setup.pids.items():
                argv += ["--pid", f"{role}={pid}"]
        procs[name] = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       preexec_fn=_die_with_parent)
    cell = {}
    for name, p in procs.items():
        out, err = p.communicate(timeout=HANG_LIMIT * 5)
        if p.returncode != 0:
            raise RuntimeError(f"load generator failed: {err.decode()}")
        half = json.loads(out)
        path = os.path.join(workdir, f"outbreak-{name}.txt")
        with open(path) as f:
            half["latencies"] = sorted(float(line) for line in f)
        os.unlink(path)
        half["p99_ms"] = percentile(half["latencies"], 0.99)
        cell[name] = half
    # A stream of equal halves goes only as fast as its slower half allows.
    cell["mps"] = 2 * min(cell["clean4k"]["mps"], cell["eicar4k"]["mps"])
    return cell


def run_outbreak(args, build, messages_dir, paths, disk, procs, filters, dirs, start):
    """The outbreak scenario: a virus outbreak where half the mail is infected. zelvo-smf
    (spool on disk) notifies the administrator of every infected message through a real
    sendmail (a private one on loopback, its queue on the same disk, as the end-to-end
    tests run it), against the same filter with notifications off and against
    clamav-milter, which sends none. Returns the results."""
    import mta  # the end-to-end harness: a private sendmail
    mta.ensure_sendmail()
    root = tempfile.mkdtemp(prefix="zvoutbreak-", dir=disk)
    os.chmod(root, 0o755)
    dirs_to_remove = [root]
    sendmail = mta.Sendmail(root)
    results = {"concurrency": [int(c) for c in args.concurrency.split(",")], "cells": {}, "notifications": {}}
    try:
        sendmail.start()
        sock = os.path.join(messages_dir, "outbreak-zvrefd.sock")
        daemon = start("zvrefd", [os.path.join(build, "tools", "zvrefd"), "--quiet", "--serve-dir", disk,
                                  f"local:{sock}"], sock, connects)
        setups = {}
        for name, mailer in (("zelvo-notify", sendmail.submit_program), ("zelvo-quiet", None)):
            d, f = zelvo_filter(disk, f"local:{sock}", mailer)
            dirs.append(d)
            filters.append(f)
            setups[name] = Setup(name, d.milter_socket, f.pid, daemon.pid, True)
            if mailer:
                counters_file = os.path.join(d.path, "counters.prom")
        clamd_conf, clamd_sock, milter_conf, milter_sock = clamav_config(messages_dir)
        c = start("clamd", ["/usr/sbin/clamd", "-c", clamd_conf], clamd_sock, clamd_answers)
        m = start("clamav-milter", ["/usr/sbin/clamav-milter", "-c", milter_conf], milter_sock)
        setups["clamav"] = Setup("clamav", milter_sock, m.pid, c.pid, True)
        infected_sent = 0

        def delivered():
            return sum(parts(m) for m in sendmail.mailbox("postmaster"))

        for conc in results["concurrency"]:
            row = results["cells"][str(conc)] = {}
            for name in OUTBREAK_SETUPS:
                if name == "zelvo-notify":
                    mails_before = len(sendmail.mailbox("postmaster"))
                    with QueueSampler(counters_file) as sampler:
                        cell = outbreak_cell(build, setups[name], paths, conc, args.seconds, args.warmup,
                                             messages_dir)
                        # Until the cell's notifications are delivered (the next cell starts
                        # with an empty queue); bounded, the final count says what is missing.
                        infected_sent += cell["eicar4k"]["total_messages"]
                        deadline = time.monotonic() + HANG_LIMIT
                        while delivered() < infected_sent and time.monotonic() < deadline:
                            time.sleep(0.2)
                    cell["queue"] = sampler.samples
                    cell["digests"] = [parts(m) for m in sendmail.mailbox("postmaster")[mails_before:]]
                else:
                    cell = outbreak_cell(build, setups[name], paths, conc, args.seconds, args.warmup, messages_dir)
                row[name] = {k: v for k, v in cell.items()}
                for half in ("clean4k", "eicar4k"):
                    row[name][half].pop("latencies", None)
                print(f"outbreak c={conc} {name}: {cell['mps']:.0f} msg/s, clean p99 "
                      f"{cell['clean4k']['p99_ms']:.2f} ms, unexpected "
                      f"{cell['clean4k']['unexpected'] + cell['eicar4k']['unexpected']}", flush=True)
        # Every infected message of the notifying filter must have given one notification:
        # wait until sendmail has delivered what it queued.
        # A notification delivered alone is one message; a backlog goes out as a digest
        # with one part per notification: every notification carries one list of viruses.
        deadline = time.monotonic() + HANG_LIMIT
        while (delivered() < infected_sent or sendmail.queued()) and time.monotonic() < deadline:
            time.sleep(0.5)
        results["notifications"] = {"infected_messages": infected_sent, "delivered": delivered(),
                                    "mails": len(sendmail.mailbox("postmaster")),
                                    "still_queued": len(sendmail.queued())}
    finally:
        sendmail.stop()
        for d in dirs_to_remove:
            shutil.rmtree(d, ignore_errors=True)
    return results


def queue_summary(cell):
    """Digest sizes, mailer runs per second, queue length and waits for room of one
    zelvo-notify cell; None without samples."""
    samples, digests = cell.get("queue") or [], sorted(cell.get("digests") or [])
    if len(samples) < 2 or not digests:
        return None
    (t0, _, runs0, _, wait0), (t1, _, runs1, _, wait1) = samples[0], samples[-1]
    queued = [s[1] for s in samples]
    infected = cell["eicar4k"].get("total_messages") or 1
    return {"runs": len(digests), "runs_per_s": (runs1 - runs0) / max(t1 - t0, 1e-9),
            "mean": sum(digests) / len(digests), "median": digests[len(digests) // 2], "max": digests[-1],
            "peak": max(queued), "queued_mean": sum(queued) / len(queued), "wait_s": wait1 - wait0,
            "wait_ms_per_msg": 1000 * (wait1 - wait0) / infected}


def render_outbreak(results):
    out = ["### Outbreak: half the messages infected (eicar4k), half clean (clean4k)", "",
           "The two halves run side by side, each on half the connections; mix msg/s is what a "
           "stream of equal halves gets (twice the slower half's msg/s).", "",
           "| conc | set-up | mix msg/s | clean msg/s | clean p99 ms | infected msg/s | infected p99 ms | "
           "unexpected |", "|---|---|---|---|---|---|---|---|"]
    lines = []
    for conc, row in results["cells"].items():
        for name in OUTBREAK_SETUPS:
            c = row[name]
            out.append(f"| {conc} | {name} | {c['mps']:.0f} | {c['clean4k']['mps']:.0f} | "
                       f"{ms(c['clean4k']['p99_ms'])} | {c['eicar4k']['mps']:.0f} | {ms(c['eicar4k']['p99_ms'])} | "
                       f"{c['clean4k']['unexpected'] + c['eicar4k']['unexpected']} |")
        notify, quiet = row["zelvo-notify"], row["zelvo-quiet"]
        r = ratio(notify["mps"], quiet["mps"])
        p = ratio(notify["clean4k"]["p99_ms"], quiet["clean4k"]["p99_ms"])
        lines.append(f"{'met' if r >= 0.6 else 'MISSED'}: concurrency {conc}: the mix with administrator "
                     f"notifications at {r:.2f} of its throughput without (target ≥ 0.60)")
        lines.append(f"{'met' if p <= 2.0 else 'MISSED'}: concurrency {conc}: clean p99 with notifications "
                     f"{p:.2f}× the p99 without (target ≤ 2)")
    out += ["", "The notification queue of zelvo-notify in each cell (its counters, read each second; "
                "digests counted in the mail sendmail delivered):", "",
            "| conc | mailer runs | runs/s | digest size mean | median | max | queue peak | queue mean | "
            "waits for room s | per infected msg ms |", "|---|---|---|---|---|---|---|---|---|---|"]
    for conc, row in results["cells"].items():
        q = queue_summary(row["zelvo-notify"])
        if q:
            out.append(f"| {conc} | {q['runs']} | {q['runs_per_s']:.1f} | {q['mean']:.1f} | {q['median']} | "
                       f"{q['max']} | {q['peak']:.0f} | {q['queued_mean']:.0f} | {q['wait_s']:.2f} | "
                       f"{q['wait_ms_per_msg']:.2f} |")
    n = results["notifications"]
    out += ["", f"Notifications: {n['infected_messages']} infected messages through zelvo-notify, "
                f"{n['delivered']} administrator notifications delivered by sendmail in {n.get('mails', '?')} "
                f"mails (a backlog goes out as digests), {n['still_queued']} still queued.", ""]
    lines.append(f"{'met' if n['delivered'] == n['infected_messages'] and not n['still_queued'] else 'MISSED'}: "
                 "one notification per infected message, none lost, none doubled")
    out += [f"- {line}" for line in lines]
    return "\n".join(out) + "\n"


# ---- main ----

TLS_SETUPS = ("tcp", "proxy", "tls", "tls-full")


def run_tls(args, build, paths, disk, procs, filters, dirs, start, workdir):
    """The TLS comparison (see --tls): the figures of every set-up per message and concurrency."""
    import tlsproxy
    pki = tlsproxy.Pki(workdir)
    refd_port = tlsproxy.free_port()
    refd = Proc("zvrefd", [os.path.join(build, "tools", "zvrefd"), "--quiet", f"inet:{refd_port}@127.0.0.1"],
                workdir)
    procs.append(refd)
    tlsproxy.wait_listening(refd_port)
    plain, tls = tlsproxy.free_port(), tlsproxy.free_port()
    cfg = os.path.join(workdir, "haproxy.cfg")
    text = tlsproxy.haproxy_config([(tls, pki.path("server.pem"))], f"127.0.0.1:{refd_port}", pki.path("ca.pem"),
                                   plain_ports=[plain])
    with open(cfg, "w") as f:
        f.write(text)
    hap = Proc("haproxy", ["haproxy", "-db", "-f", cfg], workdir)
    procs.append(hap)
    tlsproxy.wait_listening(plain)
    tlsproxy.wait_listening(tls)
    keys = {"TlsCAFile": pki.path("ca.pem"), "TlsCertificate": pki.path("client.crt"),
            "TlsKey": pki.path("client.key")}
    specs = {"tcp": (f"inet:{refd_port}@127.0.0.1", {}), "proxy": (f"inet:{plain}@127.0.0.1", {}),
             "tls": (f"tls:{tls}@localhost", {**keys, "TlsSessionReuse": "yes"}),
             "tls-full": (f"tls:{tls}@localhost", {**keys, "TlsSessionReuse": "no"})}
    setups = {}
    for name, (spec, extra) in specs.items():
        d, f = zelvo_filter(disk, spec, daemon_keys=extra)
        dirs.append(d)
        filters.append(f)
        # HAProxy is one more process that works for the proxied set-ups.
        daemon_pid = refd.pid
        setups[name] = Setup(name, d.milter_socket, f.pid, daemon_pid, True)
        if name != "tcp":
            setups[name].pids["proxy"] = hap.pid
    cells = {}
    for message in args.messages.split(","):
        cells[message] = {}
        for c in [int(x) for x in args.concurrency.split(",")]:
            rounds = {s: [] for s in TLS_SETUPS}
            for _ in range(args.rounds):
                for s in TLS_SETUPS:
                    rounds[s].append(run_load(build, setups[s], paths[message], c, args.seconds / args.rounds,
                                              args.warmup, setups[s].expect(message),
                                              os.path.join(workdir, "latencies.txt")))
            row = cells[message][str(c)] = {s: merge(rounds[s]) for s in TLS_SETUPS}
            for s in TLS_SETUPS:
                cell = row[s]
                print(f"{message} c={c} {s}: {cell['mps']:.0f} msg/s p99 {ms(cell['p99_ms'])} ms errors "
                      f"{cell['errors']} unexpected {cell['unexpected']} {cell['first_error']}", flush=True)
    return {"cells": cells}


def render_tls(results):
    m = results["machine"]
    lines = [f"# Filter over TLS: {results['date']}", "",
             f"{m.get('cores', '?')} cores; load average {results['load_start']} at the start, "
             f"{results['load_end']} at the end. Command: `{results['command']}`.", "",
             "Messages per second with a session per message; ratios to tcp (zvrefd directly) and to "
             "proxy (the same HAProxy without TLS), taken in interleaved rounds.", "",
             "| message | conc. | tcp msg/s | proxy msg/s | tls msg/s | tls-full msg/s | tls/tcp | tls/proxy | "
             "tls-full/tcp | tls/tls-full | tls p99 ms |",
             "|---|---|---|---|---|---|---|---|---|---|---|"]
    cpu = ["", "CPU milliseconds per message (filter / HAProxy):", "",
           "| message | conc. | tcp | proxy | tls | tls-full |", "|---|---|---|---|---|---|"]
    for message, row in results["cells"].items():
        for c, cell in row.items():
            f = {s: cell[s]["mps"] for s in TLS_SETUPS}
            errors = sum(cell[s]["errors"] + cell[s]["unexpected"] for s in TLS_SETUPS)
            lines.append(f"| {message} | {c} | {f['tcp']:.0f} | {f['proxy']:.0f} | {f['tls']:.0f} | "
                         f"{f['tls-full']:.0f} | {ratio(f['tls'], f['tcp']):.2f} | {ratio(f['tls'], f['proxy']):.2f} | "
                         f"{ratio(f['tls-full'], f['tcp']):.2f} | {ratio(f['tls'], f['tls-full']):.2f} | "
                         f"{ms(cell['tls']['p99_ms'])} |" + (f" errors {errors}" if errors else ""))
            cpu.append(f"| {message} | {c} | " + " | ".join(
                f"{cpu_ms(cell[s], 'milter')} / {cpu_ms(cell[s], 'proxy')}" for s in TLS_SETUPS) + " |")
    return "\n".join(lines + cpu) + "\n"


def write_outputs(args, text, results):
    """Prints the report, and writes it and the raw figures where --report and --json say."""
    print()
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="build directory with zelvo-smf, zvrefd and bench/")
    ap.add_argument("--seconds", type=float, default=3.0, help="measured seconds per cell and set-up")
    ap.add_argument("--rounds", type=int, default=3, help="rounds the measured seconds are split into")
    ap.add_argument("--warmup", type=float, default=0.3, help="warm-up seconds before every round")
    ap.add_argument("--concurrency", default=None, help="default 1,8,32 (the outbreak scenario: 8,32)")
    ap.add_argument("--messages", default=",".join(MESSAGES))
    ap.add_argument("--setups", default=",".join(s for s in SETUPS if s not in OPTIONAL_SETUPS),
                    help=f"some of {','.join(SETUPS)}")
    ap.add_argument("--tmp", default=tempfile.gettempdir(),
                    help="a directory on disk: the work directory, clamd's temporary files and the "
                         "spool of the -disk set-ups go there")
    ap.add_argument("--tmpfs", default="/dev/shm", help="a tmpfs for the spool of the other zelvo-smf set-ups")
    ap.add_argument("--report", help="write the Markdown report here too")
    ap.add_argument("--json", help="write the raw figures here")
    ap.add_argument("--charts", help="directory for the PNG charts (default: BUILD/bench-charts)")
    ap.add_argument("--no-memory", action="store_true", help="skip the held-sessions memory test")
    ap.add_argument("--perf", action="store_true", help="profile the milters with perf (clean4k, concurrency 8)")
    ap.add_argument("--tls", action="store_true",
                    help="run only the TLS comparison (tcp, proxy, tls, tls-full; concurrency 8,32 and "
                         "clean4k,att100k unless given)")
    ap.add_argument("--perf-concurrency", type=int, default=8, help="the concurrency of the --perf profile")
    ap.add_argument("--perf-message", default="clean4k", help="the message of the --perf profile")
    ap.add_argument("--perf-kernel", action="store_true", help="keep kernel functions in the --perf profile")
    ap.add_argument("--outbreak", action="store_true",
                    help="run only the outbreak scenario (half the mail infected; administrator notifications "
                         "through a real sendmail against none and against clamav-milter; concurrency 8,32 "
                         "unless --concurrency is given)")
    args = ap.parse_args()

    if args.concurrency is None:
        args.concurrency = "8,32" if args.outbreak or args.tls else "1,8,32"
    if args.tls and args.messages == ",".join(MESSAGES):
        args.messages = "clean4k,att100k"
    build = os.path.abspath(args.build)
    os.environ["ZELVO_SMF"] = os.path.join(build, "filter", "zelvo-smf")
    setup_names = [s for s in args.setups.split(",") if s]
    concurrency = [int(c) for c in args.concurrency.split(",")]
    messages = args.messages.split(",")
    for m in messages:
        if m not in MESSAGES:
            sys.exit(f"unknown message {m}")
    for s in setup_names:
        if s not in SETUPS:
            sys.exit(f"unknown set-up {s}")
    disk = os.path.abspath(args.tmp)
    tmpfs = os.path.abspath(args.tmpfs)
    if any(spool_place(s) == "tmpfs" for s in setup_names if s.startswith(("instant", "zelvo"))) \
            and fs_type(tmpfs) != "tmpfs":
        sys.exit(f"{tmpfs} is not a tmpfs (give another with --tmpfs, or leave out the set-ups without -disk)")

    workdir = tempfile.mkdtemp(prefix="zvbench-", dir=disk)
    procs, filters, dirs = [], [], []
    results = {"date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
               "machine": machine(), "command": " ".join(["scripts/bench filter"] + sys.argv[3:]),
               "seconds": args.seconds, "rounds": args.rounds, "warmup": args.warmup, "concurrency": concurrency,
               "messages": messages, "setups": setup_names, "load_start": loadavg(), "cells": {},
               "spools": {}}
    try:
        rng = random.Random(16)
        paths = {}
        for i, (name, (kind, size, _)) in enumerate(MESSAGES.items()):
            paths[name] = os.path.join(workdir, f"{name}.eml")
            with open(paths[name], "wb") as f:
                f.write(make_message(kind, size, rng, i).encode())

        def start(name, argv, sock, probe=None):
            p = Proc(name, argv, workdir)
            procs.append(p)
            p.wait_socket(sock, probe)
            return p

        if args.tls:
            tls = run_tls(args, build, paths, disk, procs, filters, dirs, start, workdir)
            tls.update({k: results[k] for k in ("date", "machine", "command", "load_start")})
            tls["load_end"] = loadavg()
            write_outputs(args, render_tls(tls), tls)
            return

        if args.outbreak:
            outbreak = run_outbreak(args, build, workdir, paths, disk, procs, filters, dirs, start)
            outbreak.update({"date": results["date"], "machine": results["machine"], "command": results["command"],
                             "seconds": args.seconds, "warmup": args.warmup})
            write_outputs(args, render_outbreak(outbreak), outbreak)
            print(f"chart: {charts.render_outbreak(outbreak, args.charts or os.path.join(build, 'bench-charts'))}")
            return

        def filter_for(daemon_sock, place):
            d, f = zelvo_filter(tmpfs if place == "tmpfs" else disk, f"local:{daemon_sock}")
            dirs.append(d)
            filters.append(f)
            results["spools"][place] = (os.path.join(os.path.dirname(d.path), "zvsmf-XXXXXXXX", "spool"),
                                        fs_type(d.spool))
            return d, f

        setups = {}
        for name, extra in (("floor", []), ("floor-nr", ["--no-reply"])):
            if name in setup_names:
                sock = os.path.join(workdir, f"{name}.sock")
                p = start(name, [os.path.join(build, "bench", "bench_null_milter"), *extra, f"unix:{sock}"], sock)
                setups[name] = Setup(name, sock, p.pid, None, False)
        # One daemon of each kind serves both spool placements (only one set-up runs at a time).
        for base, scans in (("instant", False), ("zelvo", True)):
            wanted = [s for s in setup_names if s.startswith(base)]
            if not wanted:
                continue
            sock = os.path.join(workdir, f"{base}-daemon.sock")
            if base == "instant":
                daemon = start("instant-daemon", [os.path.join(build, "bench", "bench_instant_daemon"), sock], sock,
                               connects)
            else:
                # It reads the spool files of the placements its set-ups use by name.
                serve = [a for place in sorted({spool_place(s) for s in wanted})
                         for a in ("--serve-dir", tmpfs if place == "tmpfs" else disk)]
                daemon = start("zvrefd", [os.path.join(build, "tools", "zvrefd"), "--quiet", *serve,
                                          f"local:{sock}"], sock, connects)
            for s in wanted:
                d, f = filter_for(sock, spool_place(s))
                setups[s] = Setup(s, d.milter_socket, f.pid, daemon.pid, scans)
        if "clamav" in setup_names:
            clamd_conf, clamd_sock, milter_conf, milter_sock = clamav_config(workdir)
            d = start("clamd", ["/usr/sbin/clamd", "-c", clamd_conf], clamd_sock, clamd_answers)
            m = start("clamav-milter", ["/usr/sbin/clamav-milter", "-c", milter_conf], milter_sock)
            setups["clamav"] = Setup("clamav", milter_sock, m.pid, d.pid, True)
            results["clamav_tmp"] = os.path.join(disk, "zvbench-XXXXXXXX", "clamtmp")
            results["clamav_tmp_fs"] = fs_type(workdir)

        if not args.no_memory:
            message = "att100k"
            results["memory_message"] = message
            results["memory"] = {}
            zelvo = next((s for s in ("zelvo", "zelvo-disk") if s in setups), None)
            for name in ("floor", zelvo, "clamav"):
                if name in setups:
                    s = setups[name]
                    run_load(build, s, paths[message], 1, 0.5, 0.2, s.expect(message))
                    results["memory"][name] = hold_sessions(build, s, paths[message], HELD_SESSIONS)
                    print(f"memory {name}: {results['memory'][name]['per_session_kib']:.1f} KiB per session",
                          flush=True)

        # Each cell is measured in rounds, the set-ups taking turns within every round, so
        # that a burst of load from elsewhere on the machine hits all of them alike.
        active = [s for s in setup_names if s in setups]
        for name in messages:
            results["cells"][name] = {}
            for c in concurrency:
                rounds = {s: [] for s in active}
                for _ in range(args.rounds):
                    for s in active:
                        rounds[s].append(run_load(build, setups[s], paths[name], c, args.seconds / args.rounds,
                                                  args.warmup, setups[s].expect(name),
                                                  os.path.join(workdir, "latencies.txt")))
                row = results["cells"][name][str(c)] = {}
                for s in active:
                    cell = row[s] = merge(rounds[s])
                    print(f"{name} c={c} {s}: {cell['mps']:.0f} msg/s p99 {ms(cell['p99_ms'])} ms "
                          f"errors {cell['errors']} unexpected {cell['unexpected']} {cell['first_error']}",
                          flush=True)

        if args.perf:
            results["perf"] = {}
            for s in active:
                loader = subprocess.Popen(
                    [os.path.join(build, "bench", "bench_milter_load"), "--socket", setups[s].socket,
                     "--message", paths[args.perf_message], "--concurrency", str(args.perf_concurrency),
                     "--seconds", "4", "--warmup", "0.5"],
                    stdout=subprocess.DEVNULL, preexec_fn=_die_with_parent)
                try:
                    time.sleep(0.5)
                    results["perf"][s] = perf_profile(setups[s], 3, workdir, args.perf_kernel)
                finally:
                    loader.wait(timeout=HANG_LIMIT)
    finally:
        for f in filters:
            f.close()
        for p in reversed(procs):
            p.stop()
        for d in dirs:
            d.close()
        shutil.rmtree(workdir, ignore_errors=True)

    results["targets"] = targets(results)
    write_outputs(args, render(results), results)
    for path in charts.render(results, args.charts or os.path.join(build, "bench-charts")):
        print(f"chart: {path}")


if __name__ == "__main__":
    main()
