#!/usr/bin/env python3
"""Mail through a real MTA: the project's private Postfix (tests/support/py/mta.py) with no
milter, with zelvo-smf and zvrefd, and with clamav-milter and clamd, in one run.

Postfix's own load tool smtp-source (from the unpacked package) sends each message over
SMTP at each concurrency; Postfix delivers into its discard transport, so that delivery
does not dominate. Throughput: the messages smtp-source sent, divided by the time it
took. Latency: a probe client beside the load sends one message at a time and times each
SMTP transaction from MAIL to the final reply after the message's end (p50, p99). The
set-ups take turns for each message and concurrency, so that ratios compare figures
taken moments apart on a machine that others may be loading.

Usage: bench/mta_bench.py --build DIR [--concurrency 8,64] [--messages clean4k,att100k,eicar4k]
       [--count N] [--setups none,zelvo,clamav] [--report FILE] [--json FILE] [--charts DIR]

Needs root (the private Postfix). Everything it starts is stopped by its pid at the end;
its directories are removed.
"""
import argparse
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "py"))
sys.path.insert(0, HERE)
import mta  # noqa: E402  (the private Postfix)
import filter_bench  # noqa: E402  (messages, clamav configuration, processes)
import charts  # noqa: E402  (gnuplot charts)

MESSAGES = ["clean4k", "att100k", "eicar4k"]
SETUPS = ["none", "zelvo", "clamav"]
SENDER = "load@example.org"
RCPT = f"bob@{mta.LOCAL_DOMAINS[0]}"
DISCARD = {"local_transport": "discard:benchmark", "default_process_limit": "300",
           "smtpd_client_connection_count_limit": "0", "smtpd_client_connection_rate_limit": "0",
           "smtpd_client_message_rate_limit": "0", "smtpd_client_recipient_rate_limit": "0",
           "milter_content_timeout": "120s", "milter_command_timeout": "60s",
           # no pause before the reply to a rejected message: it would be all the figure shows
           "smtpd_error_sleep_time": "0s",
           # rejected mail is never delivered, so it would soon wait for the flow tokens
           # that deliveries give back
           "in_flow_delay": "0s"}


def smtp_source():
    return mta._postfix_path("usr", "sbin", "smtp-source")


def lib_dir():
    return mta._postfix_path("usr", "lib", "postfix")


class Probe:
    """One SMTP transaction after another on fresh connections, timed from MAIL to the
    final reply after the message's end, until stopped."""

    def __init__(self, port, message):
        self.port = port
        self.data = message.replace(b"\r\n.", b"\r\n..")
        if not self.data.endswith(b"\r\n"):
            self.data += b"\r\n"
        self.latencies = []
        self.replies = {}
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def transaction(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            f = s.makefile("rb")

            def reply():
                while True:
                    line = f.readline()
                    if not line:
                        raise OSError("connection closed")
                    if line[3:4] != b"-":
                        return line[:3].decode()

            reply()
            s.sendall(b"EHLO probe.example.org\r\n")
            reply()
            start = time.monotonic()
            s.sendall(f"MAIL FROM:<{SENDER}>\r\n".encode())
            reply()
            s.sendall(f"RCPT TO:<{RCPT}>\r\n".encode())
            if reply() != "250":
                return None
            s.sendall(b"DATA\r\n")
            reply()
            s.sendall(self.data + b".\r\n")
            code = reply()
            elapsed = (time.monotonic() - start) * 1000
            s.sendall(b"QUIT\r\n")
            return code, elapsed

    def run(self):
        while not self.stopping.is_set():
            try:
                got = self.transaction()
            except OSError as e:
                self.error = self.error or repr(e)
                got = ("error", None)
            if got is None:
                continue
            code, elapsed = got
            self.replies[code] = self.replies.get(code, 0) + 1
            if elapsed is not None:
                self.latencies.append(elapsed)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(180)


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def run_cell(port, message_path, message, concurrency, count, rejected):
    """count messages at concurrency: by smtp-source with the probe beside it or, for a
    message the milters reject (smtp-source ends at the first rejection), by concurrency
    probes of our own, each timing all its transactions."""
    if rejected:
        probes = [Probe(port, message) for _ in range(concurrency)]
        start = time.monotonic()
        for p in probes:
            p.thread.start()
        while sum(len(p.latencies) for p in probes) < count and time.monotonic() - start < filter_bench.HANG_LIMIT:
            time.sleep(0.02)
        done = sum(len(p.latencies) for p in probes)
        elapsed = time.monotonic() - start
        for p in probes:
            p.__exit__()
        latencies = [x for p in probes for x in p.latencies]
        replies = {}
        for p in probes:
            for code, n in p.replies.items():
                replies[code] = replies.get(code, 0) + n
        return {"mps": done / elapsed, "seconds": elapsed, "status": 0, "errors": "", "load": "probes",
                "p50_ms": percentile(latencies, 0.50), "p99_ms": percentile(latencies, 0.99),
                "probes": len(latencies), "probe_replies": replies,
                "probe_error": next((p.error for p in probes if p.error), None)}
    argv = [smtp_source(), "-s", str(concurrency), "-m", str(count), "-F", message_path, "-f", SENDER,
            "-t", RCPT, "-M", "load.example.org", f"127.0.0.1:{port}"]
    env = dict(os.environ, LD_LIBRARY_PATH=lib_dir())
    with Probe(port, message) as probe:
        start = time.monotonic()
        done = subprocess.run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=filter_bench.HANG_LIMIT * 5)
        elapsed = time.monotonic() - start
    return {"mps": count / elapsed, "seconds": elapsed, "status": done.returncode, "load": "smtp-source",
            "errors": done.stderr.decode(errors="replace")[-300:],
            "p50_ms": percentile(probe.latencies, 0.50), "p99_ms": percentile(probe.latencies, 0.99),
            "probes": len(probe.latencies), "probe_replies": probe.replies, "probe_error": probe.error}


class Systems:
    """The three set-ups, each its own Postfix on a port of its own."""

    def __init__(self, build, setups, workdir):
        self.items = {}
        self.stack = []
        if "none" in setups:
            d = tempfile.mkdtemp(prefix="zvmta-none-", dir=workdir)
            os.chmod(d, 0o755)
            p = mta.Postfix(d, None, settings=DISCARD).start()
            self.stack.append(p.stop)
            self.items["none"] = p.port
        if "zelvo" in setups:
            os.environ["ZELVO_SMF"] = os.path.join(build, "filter", "zelvo-smf")
            os.environ["ZVREFD"] = os.path.join(build, "tools", "zvrefd")
            s = mta.MailSystem(mta="postfix", postfix_settings=DISCARD, base=workdir,
                               conf={"DaemonCommunication": {"Timeout": "60"},
                                     # every virus finding rejected, as clamav-milter's OnInfected Reject
                                     "Actions": {"Infected": "reject", "Incureable": "reject",
                                                 "Suspicious": "reject"}})
            s.start()
            self.stack.append(s.stop)
            self.items["zelvo"] = s.mta.port
        if "clamav" in setups:
            d = tempfile.mkdtemp(prefix="zvmta-clamav-", dir=workdir)
            os.chmod(d, 0o755)
            clamd_conf, clamd_sock, milter_conf, milter_sock = filter_bench.clamav_config(d)
            with open(milter_conf, "a") as f:
                f.write("MilterSocketMode 0666\n")
            clamd = filter_bench.Proc("clamd", ["/usr/sbin/clamd", "-c", clamd_conf], d)
            self.stack.append(clamd.stop)
            clamd.wait_socket(clamd_sock, filter_bench.clamd_answers)
            milter = filter_bench.Proc("clamav-milter", ["/usr/sbin/clamav-milter", "-c", milter_conf], d)
            self.stack.append(milter.stop)
            milter.wait_socket(milter_sock)
            pd = os.path.join(d, "postfix")
            os.mkdir(pd, 0o755)
            p = mta.Postfix(pd, milter_sock, settings=DISCARD).start()
            self.stack.append(p.stop)
            self.items["clamav"] = p.port

    def close(self):
        for stop in reversed(self.stack):
            try:
                stop()
            except Exception as e:  # stop the rest whatever one of them did
                print(f"stop: {e}", file=sys.stderr)


def report(results):
    lines = [f"MTA benchmark: private Postfix 3.7, smtp-source, delivery to discard; "
             f"{results['machine']['cores']} cores; load average at the start {results['load_start']}, "
             f"at the end {results['load_end']}; {results['count']} messages per cell.", "",
             "| message | conc | set-up | load | msg/s | ratio | p50 ms | p99 ms | replies seen (probes) | smtp-source status |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for m in results["messages"]:
        for c in map(str, results["concurrency"]):
            row = results["cells"][m][c]
            for s, cell in row.items():
                ratio = ""
                if s == "zelvo" and "none" in row:
                    ratio = f"{cell['mps'] / row['none']['mps']:.2f}× none"
                    if "clamav" in row:
                        ratio += f", {cell['mps'] / row['clamav']['mps']:.2f}× clamav"
                elif s == "clamav" and "none" in row:
                    ratio = f"{cell['mps'] / row['none']['mps']:.2f}× none"
                lines.append(f"| {m} | {c} | {s} | {cell['load']} | {cell['mps']:.0f} | {ratio} | {cell['p50_ms']:.1f} | "
                             f"{cell['p99_ms']:.1f} | {cell['probe_replies']} | {cell['status']} |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--concurrency", default="8,64")
    ap.add_argument("--messages", default=",".join(MESSAGES))
    ap.add_argument("--setups", default=",".join(SETUPS))
    ap.add_argument("--count", type=int, default=2000, help="messages per cell and set-up")
    ap.add_argument("--report")
    ap.add_argument("--json")
    ap.add_argument("--charts", help="directory for the PNG charts (throughput per message, latency at 8)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    setups = [s for s in args.setups.split(",") if s]
    messages = [m for m in args.messages.split(",") if m]
    concurrency = [int(c) for c in args.concurrency.split(",")]
    # A stop by signal (timeout, Ctrl-C) still stops every process and removes the files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    mta.ensure_postfix()
    workdir = tempfile.mkdtemp(prefix="zvmta-")
    os.chmod(workdir, 0o755)
    results = {"machine": filter_bench.machine(), "load_start": filter_bench.loadavg(), "count": args.count,
               "messages": messages, "concurrency": concurrency, "setups": setups, "cells": {}}
    systems = None
    try:
        rng = random.Random(37)
        paths, bodies = {}, {}
        for m in messages:
            kind, size, _ = filter_bench.MESSAGES[m]
            data = filter_bench.make_message(kind, size, rng, 0).encode()
            paths[m] = os.path.join(workdir, f"{m}.eml")
            with open(paths[m], "wb") as f:
                f.write(data)
            os.chmod(paths[m], 0o644)
            bodies[m] = data
        systems = Systems(build, setups, workdir)
        for m in messages:
            results["cells"][m] = {}
            for c in concurrency:
                row = results["cells"][m][str(c)] = {}
                for s in setups:
                    rejected = filter_bench.MESSAGES[m][2] == "reject"
                    row[s] = run_cell(systems.items[s], paths[m], bodies[m], c, args.count, rejected)
                    print(f"{m} c={c} {s}: {row[s]['mps']:.0f} msg/s p99 {row[s]['p99_ms']:.1f} ms "
                          f"probe {row[s]['probe_replies']} {row[s]['probe_error']} status {row[s]['status']} "
                          f"{row[s]['errors'] if row[s]['status'] else ''}", flush=True)
    finally:
        if systems is not None:
            systems.close()
        shutil.rmtree(workdir, ignore_errors=True)
    results["load_end"] = filter_bench.loadavg()
    text = report(results)
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if args.charts:
        for path in charts.render(results, args.charts):
            print(f"chart: {path}")


if __name__ == "__main__":
    main()
