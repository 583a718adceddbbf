#!/usr/bin/env python3
"""Resident memory of zelvo-smf under configuration reloads, against the same load without
reloads, measured side by side in one run.

Both filters read one configuration with a deny list of 2,000 regular expressions and a
virus list and an address list of 500 entries each, scan with one zvrefd, and get the
same load from bench_milter_load at the same time; "reloaded" also gets SIGHUP at the
case's rate, "steady" never. The figure of a case is the resident size of "reloaded"
divided by that of "steady" once the load is over (and every message has ended); the
goal is 1.5 at most.

Cases (one table, CASES below):
- held:  64 messages, each held --hold seconds (25) in its scan, 10 reloads a second
         meanwhile: every reload makes a settings record that a message in progress keeps;
- storm: 300 reloads a second for --seconds (20) at concurrency 32, short clean messages.

Usage: bench/reload_memory.py --build DIR [--hold S] [--seconds S] [--cases held,storm]
       [--json FILE]
Every process is started here, dies with this process and is stopped by its pid; the
work directory is removed.
"""
import argparse
import ctypes
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "py"))
import zvfilter  # noqa: E402  (the filter's configuration writer and process owner)

HANG_LIMIT = 300
GOAL = 1.5

# name -> (concurrency, reloads per second, message body line for zvrefd, seconds key)
CASES = {
    "held": (64, 10, "X-ZV-Test: delay {hold_ms}", "hold"),
    "storm": (32, 300, "", "seconds"),
}


def _die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM, 0, 0, 0)  # PR_SET_PDEATHSIG


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def write_lists(workdir):
    """The three rule lists; their paths."""
    deny = os.path.join(workdir, "deny.list")
    with open(deny, "w") as f:
        f.write("[version=2]\n")
        for i in range(2000):
            f.write(f"deny any regex ^sender{i}[.-]*list@host{i % 97}\\.example\\.net$\n")
    viruses = os.path.join(workdir, "viruses.list")
    with open(viruses, "w") as f:
        f.write("[version=2]\n")
        for i in range(500):
            f.write(f"deny deny allow deny ^Bench\\.Worm{i}\\.[a-z]*$\n")
    addresses = os.path.join(workdir, "addresses.list")
    with open(addresses, "w") as f:
        f.write("[version=1]\n")
        for i in range(500):
            f.write(f"any ^nobody{i}[0-9]*@lists{i % 31}\\.example\\.org$\n")
    return deny, viruses, addresses


def start_filter(workdir, name, daemon_spec, lists):
    tempfile.tempdir = workdir
    try:
        d = zvfilter.FilterDir()
    finally:
        tempfile.tempdir = None
    deny, viruses, addresses = lists
    off = {"SenderNotify": "no", "AdminNotify": "no", "RcptsNotify": "no"}
    overrides = {"DaemonCommunication": {"Address": daemon_spec, "Timeout": "120"},
                 "Scanning": {"DenyList": deny},
                 "Actions": {"UnnotificableVirusesList": viruses, "UnnotificableAddressesList": addresses},
                 "Mailer": {"MilterTimeout": "120"}}
    for section in ("VirusNotifications", "SkipNotifications", "ArchiveRestrictionNotifications",
                    "ErrorNotifications", "RuleFilterNotifications"):
        overrides[section] = dict(off)
    d.write_config(overrides)
    f = zvfilter.Filter(d.conf, d.milter_socket)
    f.start()
    return d, f


def message(workdir, body_line):
    path = os.path.join(workdir, "message.eml")
    with open(path, "w", newline="") as f:
        f.write("From: <alice@example.org>\r\nTo: <bob@example.org>\r\nSubject: reload bench\r\n\r\n")
        if body_line:
            f.write(body_line + "\r\n")
        f.write("a short clean body line\r\n" * 40)
    return path


def load(build, socket_path, message_path, concurrency, seconds):
    argv = [os.path.join(build, "bench", "bench_milter_load"), "--socket", socket_path,
            "--message", message_path, "--concurrency", str(concurrency), "--seconds", str(seconds),
            "--warmup", "0", "--expect", "pass"]
    return subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, preexec_fn=_die_with_parent)


def reloader(pid, rate, stop, count):
    period = 1.0 / rate
    next_at = time.monotonic()
    while not stop.is_set():
        try:
            os.kill(pid, signal.SIGHUP)
        except ProcessLookupError:
            return
        count[0] += 1
        next_at += period
        delay = next_at - time.monotonic()
        if delay > 0:
            stop.wait(delay)


def run_case(build, workdir, daemon, lists, name, args):
    concurrency, rate, body_line, seconds_key = CASES[name]
    seconds = getattr(args, seconds_key)
    # held: every worker sends one message that takes `hold` seconds; storm: back to back.
    window = 1 if name == "held" else seconds
    msg = message(workdir, body_line.format(hold_ms=int(args.hold * 1000)))
    filters = {role: start_filter(workdir, f"{name}-{role}", daemon.spec, lists) for role in ("steady", "reloaded")}
    try:
        start_rss = {role: rss_kib(f.pid) for role, (_, f) in filters.items()}
        procs = {role: load(build, d.milter_socket, msg, concurrency, window) for role, (d, _) in filters.items()}
        stop, count = threading.Event(), [0]
        t = threading.Thread(target=reloader, args=(filters["reloaded"][1].pid, rate, stop, count))
        t.start()
        try:
            results = {}
            for role, p in procs.items():
                out, err = p.communicate(timeout=HANG_LIMIT + seconds)
                if p.returncode != 0:
                    raise RuntimeError(f"load generator for {role} failed: {err.decode()}")
                results[role] = json.loads(out)
        finally:
            stop.set()
            t.join()
        time.sleep(1.0)  # the last reload and the last message's release are done
        end_rss = {role: rss_kib(f.pid) for role, (_, f) in filters.items()}
        return {
            "case": name, "concurrency": concurrency, "reload_rate": rate, "seconds": seconds,
            "reloads_sent": count[0],
            "messages": {role: r.get("total_messages", r.get("messages")) for role, r in results.items()},
            "errors": {role: r.get("errors", 0) + r.get("unexpected", 0) for role, r in results.items()},
            "rss_start_kib": start_rss, "rss_end_kib": end_rss,
            "ratio": end_rss["reloaded"] / end_rss["steady"] if end_rss["steady"] > 0 else float("inf"),
        }
    finally:
        for d, f in filters.values():
            f.close()
            d.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--hold", type=float, default=25.0)
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--cases", default=",".join(CASES))
    ap.add_argument("--json")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    os.environ.setdefault("ZELVO_SMF", os.path.join(build, "filter", "zelvo-smf"))
    os.environ.setdefault("ZVREFD", os.path.join(build, "tools", "zvrefd"))
    workdir = tempfile.mkdtemp(prefix="zvbench-reload-")
    rows = []
    try:
        lists = write_lists(workdir)
        with zvfilter.RefDaemon() as daemon:
            for name in args.cases.split(","):
                rows.append(run_case(build, workdir, daemon, lists, name, args))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"cores {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}")
    print(f"{'case':8} {'reloads':>8} {'messages':>17} {'errors':>7} {'steady KiB':>11} {'reloaded KiB':>13} "
          f"{'ratio':>6}  goal")
    ok = True
    for r in rows:
        m = r["messages"]
        errors = sum(r["errors"].values())
        ok = ok and r["ratio"] <= GOAL and errors == 0
        print(f"{r['case']:8} {r['reloads_sent']:8d} {str(m['steady']) + '/' + str(m['reloaded']):>17} {errors:7d} "
              f"{r['rss_end_kib']['steady']:11d} {r['rss_end_kib']['reloaded']:13d} {r['ratio']:6.2f}  "
              f"{'met' if r['ratio'] <= GOAL else 'MISSED'} (<= {GOAL})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cores": os.cpu_count(), "loadavg": os.getloadavg(), "rows": rows}, f, indent=1)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
