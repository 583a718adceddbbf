#!/usr/bin/env python3
"""Mail through a real MTA: the project's private Postfix and sendmail
(tests/support/py/mta.py), each with no milter, with the libmilter floor, with zelvo-smf
and zvrefd, and with clamav-milter and clamd, in one run.

The load: bench_smtp_load (bench/smtp_load.cpp) sends each message over SMTP at each
concurrency, one transaction per connection (--reuse: one connection per client), and goes
on after a rejection; it times every transaction from MAIL to the final reply (p50, p99)
and counts the final replies by code. Throughput: the messages sent, divided by the time
from the first connection to the last reply. With --load smtp-source, Postfix's own tool
sends the mail that is accepted instead (it stops at the first rejection, so rejected
mail is still sent by bench_smtp_load), and a probe client beside it gives the latencies.

Delivery must not dominate: Postfix delivers into its discard transport; sendmail queues
the mail and never delivers it (queue-only delivery mode, no queue runner; the queue is
emptied after each cell). Both MTAs write and sync their queue files as they do for any
mail they accept; with --queues tmpfs (the default) those files live on a tmpfs of the
benchmark's own (in a mount namespace of its own), where a sync costs nothing: otherwise
the disk's sync latency, shared with whatever else runs on the machine, decides the
figures of accepted mail and hides the milters. The filter's spool stays on the disk, as
in the default install.

Set-ups: none (no milter); floor (bench_null_milter, a libmilter program with zelvo-smf's
callbacks that accepts everything: what the milter protocol alone costs through this MTA);
zelvo; clamav; and on request floor-nr (the floor negotiating what zelvo-smf negotiates:
no reply to DATA, headers, end of headers and body). The set-ups take turns for each
message, concurrency and round (--rounds N: the figures are the medians), so that ratios
compare figures taken moments apart on a machine that others may be loading.

Usage: bench/mta_bench.py --build DIR [--mta postfix,sendmail] [--concurrency 8,64]
       [--messages clean4k,att100k,eicar4k] [--count N] [--rounds N]
       [--setups none,floor,zelvo,clamav] [--load smtp_load|smtp-source]
       [--queues tmpfs|disk] [--reuse] [--report FILE] [--json FILE] [--charts DIR]

Needs root (the private MTAs). Everything it starts is stopped by its pid at the end;
its directories are removed.
"""
import argparse
import contextlib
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
SETUPS = ["none", "floor", "zelvo", "clamav"]
# more set-ups that --setups may name
EXTRA_SETUPS = ["floor-nr"]
MTAS = ["postfix", "sendmail"]
LOADS = ["smtp_load", "smtp-source"]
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
# sendmail has no delivery that costs nothing (its discard mailer serves only the check
# rulesets; every mailer of ruleset 0 starts a program or, for files, a process of its
# own): accepted mail is left in the queue (queue-only delivery, no queue runner) and the
# queue is emptied after each cell. The listen queue holds every connection of the
# highest concurrency (sendmail's default of 10 would drop SYNs at 64 and make clients
# wait a second to retry).
SENDMAIL_DISCARD = {"listen": 1024, "delivery_mode": "queueonly"}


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


def load_cell(build, port, message_path, concurrency, count, reuse=False):
    """count messages at concurrency by bench_smtp_load (reuse: all of a client's messages
    on one connection); its JSON figures."""
    argv = [os.path.join(build, "bench", "bench_smtp_load"), "--port", str(port), "--message", message_path,
            "--from", SENDER, "--rcpt", RCPT, "--concurrency", str(concurrency), "--count", str(count)]
    if reuse:
        argv.append("--reuse")
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=filter_bench.HANG_LIMIT * 5)
    if done.returncode != 0:
        raise RuntimeError(f"bench_smtp_load failed: {done.stderr.decode(errors='replace')}")
    r = json.loads(done.stdout)
    return {"mps": r["mps"], "seconds": r["seconds"], "status": 0, "load": "smtp_load",
            "errors": r["first_error"] if r["errors"] else "", "error_count": r["errors"],
            "p50_ms": r["p50_ms"], "p99_ms": r["p99_ms"], "replies": r["replies"],
            "connections": r["connections"], "first_refusal": r["first_refusal"]}


def source_cell(port, message_path, message, concurrency, count):
    """count messages at concurrency by smtp-source, with the probe beside it."""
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
            "probes": len(probe.latencies), "replies": probe.replies, "probe_error": probe.error}


def median_cell(rounds):
    """One cell from its rounds: the median of msg/s, p50 and p99 each (the round with
    the median msg/s gives the rest), and every round's figures under "rounds"."""
    def median(key):
        values = sorted(r[key] for r in rounds)
        return values[len(values) // 2]
    cell = dict(sorted(rounds, key=lambda r: r["mps"])[len(rounds) // 2])
    cell.update(mps=median("mps"), p50_ms=median("p50_ms"), p99_ms=median("p99_ms"),
                rounds=[{k: r[k] for k in ("mps", "p50_ms", "p99_ms")} for r in rounds])
    return cell


class Systems:
    """The three set-ups behind one MTA, each its own MTA on a port of its own."""

    def __init__(self, build, mta_name, setups, workdir):
        self.items = {}
        self.queues = []  # sendmail's: emptied by clear_queues()
        self.stack = []
        try:
            self._start(build, mta_name, setups, workdir)
        except BaseException:
            self.close()
            raise

    def _mta(self, mta_name, d, milter_sock):
        if mta_name == "postfix":
            return mta.Postfix(d, milter_sock, settings=DISCARD).start()
        m = mta.Sendmail(d, milter_sock, **SENDMAIL_DISCARD).start()
        self.queues.append(m.queue)
        return m

    def _behind(self, setup, mta_name, d, milter_sock):
        """The MTA of a set-up whose milter listens on milter_sock, in d/mta."""
        md = os.path.join(d, "mta")
        os.mkdir(md, 0o755)
        p = self._mta(mta_name, md, milter_sock)
        self.stack.append(p.stop)
        self.items[setup] = p.port

    def _start(self, build, mta_name, setups, workdir):
        if "none" in setups:
            d = tempfile.mkdtemp(prefix=f"zvmta-{mta_name}-none-", dir=workdir)
            os.chmod(d, 0o755)
            p = self._mta(mta_name, d, None)
            self.stack.append(p.stop)
            self.items["none"] = p.port
        for name, options in (("floor", ""), ("floor-nr", "--no-reply")):
            # libmilter's floor: a milter with zelvo-smf's callbacks that accepts everything
            # (floor-nr: with the no-reply steps zelvo-smf negotiates)
            if name not in setups:
                continue
            d = tempfile.mkdtemp(prefix=f"zvmta-{mta_name}-{name}-", dir=workdir)
            os.chmod(d, 0o755)
            sock = os.path.join(d, "floor.sock")
            # umask 0: the socket must let Postfix's smtpd (the postfix account) connect
            floor = filter_bench.Proc(name, ["sh", "-c", f'umask 000 && exec "$0" {options} "$1"',
                                             os.path.join(build, "bench", "bench_null_milter"), f"unix:{sock}"], d)
            self.stack.append(floor.stop)
            floor.wait_socket(sock)
            self._behind(name, mta_name, d, sock)
        if "zelvo" in setups:
            os.environ["ZELVO_SMF"] = os.path.join(build, "filter", "zelvo-smf")
            os.environ["ZVREFD"] = os.path.join(build, "tools", "zvrefd")
            s = mta.MailSystem(mta=mta_name, postfix_settings=DISCARD, sendmail_options=SENDMAIL_DISCARD,
                               base=workdir,
                               conf={"DaemonCommunication": {"Timeout": "60"},
                                     # every virus finding rejected, as clamav-milter's OnInfected Reject
                                     "Actions": {"Infected": "reject", "Incureable": "reject",
                                                 "Suspicious": "reject"}})
            self.stack.append(s.stop)
            s.start()
            self.items["zelvo"] = s.mta.port
            if mta_name == "sendmail":
                self.queues.append(s.mta.queue)
        if "clamav" in setups:
            d = tempfile.mkdtemp(prefix=f"zvmta-{mta_name}-clamav-", dir=workdir)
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
            self._behind("clamav", mta_name, d, milter_sock)

    def clear_queues(self):
        """Removes the mail sendmail left in its queues (queue-only: never delivered)."""
        for q in self.queues:
            for name in os.listdir(q):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(q, name))

    def close(self):
        for stop in reversed(self.stack):
            try:
                stop()
            except Exception as e:  # stop the rest whatever one of them did
                print(f"stop: {e}", file=sys.stderr)
        self.stack = []


def report(results):
    m = results["machine"]
    lines = [f"MTA benchmark: private Postfix 3.7 and sendmail 8.17, delivery to discard, MTA queues on "
             f"{results.get('queues', 'disk')}, load by {results['load']}"
             f"{' (one connection per client)' if results.get('reuse') else ' (one connection per message)'}; "
             f"{m['cpus_allowed']} of the machine's {m['cores']} cores; load average at the start {results['load_start']}, "
             f"at the end {results['load_end']}; {results['count']} messages per cell and round, "
             f"median of {results.get('rounds', 1)} round(s).", "",
             "| MTA | message | conc | set-up | msg/s | ratio | p50 ms | p99 ms | final replies | errors |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for name in results["mtas"]:
        for msg in results["messages"]:
            for c in map(str, results["concurrency"]):
                row = results["cells"][name][msg][c]
                for s, cell in row.items():
                    ratio = ""
                    if s != "none" and "none" in row:
                        ratio = f"{cell['mps'] / row['none']['mps']:.2f}× none"
                    if s == "zelvo" and "floor" in row:
                        ratio += f", {cell['mps'] / row['floor']['mps']:.2f}× floor"
                    if s == "zelvo" and "clamav" in row:
                        ratio += f", {cell['mps'] / row['clamav']['mps']:.2f}× clamav"
                    errors = cell.get("error_count", cell["status"])
                    lines.append(f"| {name} | {msg} | {c} | {s} | {cell['mps']:.0f} | {ratio} | {cell['p50_ms']:.1f} | "
                                 f"{cell['p99_ms']:.1f} | {cell['replies']} | {errors} |")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--mta", default=",".join(MTAS))
    ap.add_argument("--concurrency", default="8,64")
    ap.add_argument("--messages", default=",".join(MESSAGES))
    ap.add_argument("--setups", default=",".join(SETUPS))
    ap.add_argument("--load", default=LOADS[0], choices=LOADS)
    ap.add_argument("--queues", default="tmpfs", choices=["tmpfs", "disk"],
                    help="where the MTAs keep their queues (the filter's spool stays on the disk)")
    ap.add_argument("--reuse", action="store_true",
                    help="each client sends all its messages over one connection (RSET after a refusal)")
    ap.add_argument("--rounds", type=int, default=1,
                    help="rounds per cell, the set-ups taking turns; the figures are the rounds' medians")
    ap.add_argument("--count", type=int, default=2000, help="messages per cell and set-up")
    ap.add_argument("--report")
    ap.add_argument("--json")
    ap.add_argument("--charts", help="directory for the PNG charts (a subdirectory per MTA)")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    setups = [s for s in args.setups.split(",") if s]
    messages = [m for m in args.messages.split(",") if m]
    mtas = [m for m in args.mta.split(",") if m]
    concurrency = [int(c) for c in args.concurrency.split(",")]
    if set(mtas) - set(MTAS):
        ap.error(f"--mta: one or more of {', '.join(MTAS)}")
    if set(setups) - set(SETUPS + EXTRA_SETUPS):
        ap.error(f"--setups: one or more of {', '.join(SETUPS + EXTRA_SETUPS)}")
    # A stop by signal (timeout, Ctrl-C) still stops every process and removes the files.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if "postfix" in mtas or args.load == "smtp-source":
        mta.ensure_postfix()
    if "sendmail" in mtas:
        mta.ensure_sendmail()
    if args.queues == "tmpfs" and not os.environ.get("ZV_MTA_BENCH_MOUNTS"):
        # a mount namespace of our own, so that the tmpfs is nobody else's and goes with us
        os.execvp("unshare", ["unshare", "--mount", "--propagation", "private", "env", "ZV_MTA_BENCH_MOUNTS=1",
                              sys.executable, *sys.argv])
    workdir = tempfile.mkdtemp(prefix="zvmta-")
    if args.queues == "tmpfs":
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=4g", "zvmta", workdir], check=True)
    os.chmod(workdir, 0o755)
    results = {"machine": filter_bench.machine(), "load_start": filter_bench.loadavg(), "count": args.count,
               "load": args.load, "reuse": args.reuse, "rounds": args.rounds, "queues": args.queues, "mtas": mtas, "messages": messages, "concurrency": concurrency,
               "setups": setups, "cells": {}}
    try:
        rng = random.Random(37)
        paths, bodies = {}, {}
        for msg in messages:
            kind, size, _ = filter_bench.MESSAGES[msg]
            data = filter_bench.make_message(kind, size, rng, 0).encode()
            paths[msg] = os.path.join(workdir, f"{msg}.eml")
            with open(paths[msg], "wb") as f:
                f.write(data)
            os.chmod(paths[msg], 0o644)
            bodies[msg] = data
        for name in mtas:
            systems = Systems(build, name, setups, workdir)
            try:
                cells = results["cells"][name] = {}
                for msg in messages:
                    cells[msg] = {}
                    rejected = filter_bench.MESSAGES[msg][2] == "reject"
                    for c in concurrency:
                        rounds = {st: [] for st in setups}
                        for r in range(args.rounds):
                            for st in setups:
                                port = systems.items[st]
                                if args.load == "smtp-source" and not (rejected and st != "none"):
                                    cell = source_cell(port, paths[msg], bodies[msg], c, args.count)
                                else:
                                    cell = load_cell(build, port, paths[msg], c, args.count, args.reuse)
                                systems.clear_queues()
                                rounds[st].append(cell)
                                print(f"{name} {msg} c={c} {st} round {r + 1}: {cell['mps']:.0f} msg/s p50 "
                                      f"{cell['p50_ms']:.1f} p99 {cell['p99_ms']:.1f} ms replies {cell['replies']} "
                                      f"{cell.get('first_refusal', '')} {cell['errors']}", flush=True)
                        cells[msg][str(c)] = {st: median_cell(rounds[st]) for st in setups}
            finally:
                systems.close()
    finally:
        if args.queues == "tmpfs":
            subprocess.run(["umount", workdir])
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
        for name in mtas:
            for path in charts.render(dict(results, cells=results["cells"][name], label=name),
                                      os.path.join(args.charts, name)):
                print(f"chart: {path}")


if __name__ == "__main__":
    main()
