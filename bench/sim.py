#!/usr/bin/env python3
"""The site simulation: two mail hosts and three scanning hosts in network namespaces of
this run's own, under a load of a few thousand messages while scanning daemons fail.

Layout (every address inside the namespaces this run creates; nothing else is touched):

    PREFIX-br  a bridge; every host below has a veth pair into it
    PREFIX-m1, PREFIX-m2   mail hosts 10.231.0.11 and .12: zelvo-smf, driven over the
               milter protocol by bench_milter_load (from the root namespace, through
               the filter's UNIX socket)
    PREFIX-s1..s3          scanning hosts 10.231.0.21 to .23: zvrefd on 127.0.0.1:3001
               behind a relay on port 3000 that delays every byte by --delay-ms each way
               (bench/tcp_delay.py: this kernel has no netem)
    PREFIX-lb  10.231.0.30: HAProxy in front of the three (only for the haproxy set-up)

In the tls set-up each scanning host also runs HAProxy on 127.0.0.1:3002, terminating TLS
(with client-certificate verification) in front of its zvrefd; the relay on port 3000
passes the TLS bytes to it, and the filters list tls:3000@ each scanning host (spread,
FailLimit 3), with certificates made at run time (tests/support/py/tlsproxy.py).

The mail hosts know the scanning hosts' link addresses permanently, so that a scanning
host whose link is down is a true black hole (packets dropped, nothing answers), not an
address that fails fast once the neighbour lookup gave up.

Each set-up runs the same schedule (seconds from the start of the load, P = --phase):
0 before; P: scanning host 1 is killed (daemon and relay: its port refuses); 2P: host 2's
link goes down (black hole); 3P: both come back; the run ends at 3P + --after. Set-ups:
ordered-nohealth (the list from the primary for every message, nothing remembered:
FailLimit = 0), ordered and spread (with FailLimit 3 and the default FailWindow and
SkipTime), haproxy (the filters know only the balancer, which checks the daemons
itself), and tls (spread over TLS to a TLS-terminating HAProxy on each scanning host).

Figures per set-up: messages by outcome (a virus passed or a message without a final
reply must never happen; deferred ones are retried by the MTA), p50/p99 latency per phase,
how long after each fault messages still paid for it, the share of scans per daemon per
phase, when the restored daemons served again, and the filters' per-daemon counters.

    sim.py --build DIR --prefix NAME [--phase S] [--after S] [--delay-ms MS]
           [--interval-ms MS] [--setups a,b,...] [--json FILE] [--report FILE] [--charts DIR]

The load: per mail host 3 connections sending a clean 4 KiB message and 1 sending one
with the EICAR test file, each beginning a message every --interval-ms (150) at most:
about 50 messages a second for the site, a few thousand per set-up.

Run it through scripts/sim, which builds what it needs, checks for root and removes the
namespaces (and the processes in them) whatever happens; this script removes them too.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support", "py"))
sys.path.insert(0, HERE)
import zvfilter  # noqa: E402  (configuration writer of the filter)
import tlsproxy  # noqa: E402  (run-time certificates and the TLS-terminating HAProxy configuration)
import filter_bench  # noqa: E402  (messages of the benchmark)
import charts  # noqa: E402  (gnuplot helpers)

NET = "10.231.0"
MAIL = {"m1": f"{NET}.11", "m2": f"{NET}.12"}
SCAN = {"s1": f"{NET}.21", "s2": f"{NET}.22", "s3": f"{NET}.23"}
LB = {"lb": f"{NET}.30"}
PORT = 3000
SETUPS = ["ordered-nohealth", "ordered", "spread", "haproxy", "tls"]
TLS_PORT = 3002  # the TLS-terminating HAProxy on each scanning host (tls set-up)
CLEAN_CONCURRENCY = 3   # per mail host
EICAR_CONCURRENCY = 1   # per mail host
TIMEOUT = 5             # the filters' Timeout: session budget, seconds
CONNECT_TIMEOUT = 1     # the filters' ConnectTimeout: budget of one connection attempt, seconds


def _die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def sh(*argv, check=True):
    done = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.decode(errors='replace').strip()}")
    return done.stdout.decode()


class Site:
    """The namespaces, links and processes of one run; close() removes all of it."""

    def __init__(self, prefix, work):
        self.prefix = prefix
        self.work = work
        self.namespaces = []
        self.procs = []

    def ns(self, host):
        return f"{self.prefix}-{host}"

    # ---- network ----

    def build(self):
        br = self.ns("br")
        self._add_ns(br)
        sh("ip", "-n", br, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", br, "link", "set", "br0", "up")
        for host, address in {**MAIL, **SCAN, **LB}.items():
            n = self.ns(host)
            self._add_ns(n)
            sh("ip", "-n", br, "link", "add", f"v{host}", "type", "veth", "peer", "name", "eth0", "netns", n)
            sh("ip", "-n", br, "link", "set", f"v{host}", "master", "br0", "up")
            sh("ip", "-n", n, "addr", "add", f"{address}/24", "dev", "eth0")
            sh("ip", "-n", n, "link", "set", "eth0", "up")
            sh("ip", "-n", n, "link", "set", "lo", "up")
        # Permanent neighbour entries for the scanning hosts, so that a link that is down
        # drops packets silently.
        macs = {h: self._mac(h) for h in SCAN}
        for host in list(MAIL) + list(LB):
            for s, address in SCAN.items():
                sh("ip", "-n", self.ns(host), "neigh", "replace", address, "lladdr", macs[s], "dev", "eth0",
                   "nud", "permanent")

    def _add_ns(self, name):
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)

    def _mac(self, host):
        text = sh("ip", "-n", self.ns(host), "-o", "link", "show", "eth0")
        return re.search(r"link/ether ([0-9a-f:]+)", text).group(1)

    def link(self, host, up):
        sh("ip", "-n", self.ns("br"), "link", "set", f"v{host}", "up" if up else "down")

    # ---- processes ----

    def spawn(self, host, argv, **kw):
        """argv run in host's namespace (in this one for host None), dying with this process."""
        full = (["ip", "netns", "exec", self.ns(host)] if host else []) + argv
        p = subprocess.Popen(full, preexec_fn=_die_with_parent, **kw)
        self.procs.append(p)
        return p

    def end(self, p, sig=signal.SIGTERM, limit=20):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(timeout=limit)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for pipe in (p.stdin, p.stdout, p.stderr):
            if pipe is not None:
                pipe.close()

    def close(self):
        for p in reversed(self.procs):
            self.end(p, limit=10)
        self.procs = []
        for n in reversed(self.namespaces):
            pids = sh("ip", "netns", "pids", n, check=False).split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            sh("ip", "netns", "del", n, check=False)
        self.namespaces = []


class Scanner:
    """zvrefd and its delaying relay on one scanning host; kill() ends both (the port then
    refuses), start() brings them back. Its log (appended across restarts) counts scans."""

    def __init__(self, site, build, host, delay_ms, tls=False):
        self.site, self.build, self.host, self.delay_ms = site, build, host, delay_ms
        self.target = f"127.0.0.1:{TLS_PORT}" if tls else "127.0.0.1:3001"  # what the relay passes on to
        self.log_path = os.path.join(site.work, f"zvrefd-{host}.log")
        self.daemon = self.relay = None
        self._offset = 0
        self.scans = 0

    def start(self):
        log = open(self.log_path, "ab")
        self.daemon = self.site.spawn(self.host, [os.path.join(self.build, "tools", "zvrefd"), "--watch-stdin",
                                                  "--idle-timeout", "30", "inet:3001@127.0.0.1"],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        log.close()
        zvfilter.wait_refd_ready(self.daemon, lambda: open(self.log_path, errors="replace").read()[-2000:])
        self.relay = self.site.spawn(self.host, [sys.executable, os.path.join(HERE, "tcp_delay.py"),
                                                 "--listen", f"{SCAN[self.host]}:{PORT}", "--to", self.target,
                                                 "--delay-ms", str(self.delay_ms)],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        if self.relay.stdout.readline().strip() != b"ready":
            raise RuntimeError(f"relay on {self.host} did not start")

    def kill(self):
        for p in (self.relay, self.daemon):
            if p is not None:
                self.site.end(p, signal.SIGKILL)
        self.relay = self.daemon = None

    def count(self):
        """Scans answered so far (the daemon's log lines of SCAN requests)."""
        with open(self.log_path, "rb") as f:
            f.seek(self._offset)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.scans += data[:end].count(b"request=SCAN")
        self._offset += end
        return self.scans


HAPROXY_CFG = """global
    maxconn 2000
defaults
    mode tcp
    timeout connect 2s
    timeout client 60s
    timeout server 60s
    retries 2
    option redispatch
frontend scanning
    bind {lb}:{port}
    default_backend daemons
backend daemons
    balance roundrobin
    default-server inter 1s fall 2 rise 2
{servers}
"""


def filter_config(d, setup, stats_file, pki=None):
    if setup == "haproxy":
        addresses = f"inet:{PORT}@{LB['lb']}"
    elif setup == "tls":
        addresses = ", ".join(f"tls:{PORT}@{a}" for a in SCAN.values())
    else:
        addresses = ", ".join(f"inet:{PORT}@{a}" for a in SCAN.values())
    # Health as the sample configuration sets it (FailLimit 3; FailWindow 10 s and
    # SkipTime 30 s are the defaults), except for the set-up that shows the list walk alone.
    daemon = {"Address": addresses, "Timeout": str(TIMEOUT), "ConnectTimeout": str(CONNECT_TIMEOUT), "Cache": "yes",
              "FailLimit": "0" if setup == "ordered-nohealth" else "3"}
    if setup in ("spread", "tls"):
        daemon["Selection"] = "spread"
    if setup == "tls":
        daemon.update({"TlsCAFile": pki.path("ca.pem"), "TlsCertificate": pki.path("client.crt"),
                       "TlsKey": pki.path("client.key")})
    off = {"SenderNotify": "no", "AdminNotify": "no", "RcptsNotify": "no"}
    overrides = {"DaemonCommunication": daemon,
                 "Scanning": {"LocalScan": "no"},
                 "Actions": {"Infected": "reject", "Incureable": "reject", "Suspicious": "reject"},
                 "Operations": {"DaemonUnavailable": "tempfail", "StatsInterval": "1", "StatsFile": stats_file}}
    for section in ("VirusNotifications", "SkipNotifications", "ArchiveRestrictionNotifications",
                    "ErrorNotifications", "RuleFilterNotifications"):
        overrides[section] = dict(off)
    return d.write_config(overrides)


def wait_for(predicate, what, limit=60):
    deadline = time.monotonic() + limit
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.05)


def percentile(values, p):
    if not values:
        return 0.0
    values = sorted(values)
    rank = min(max(int(p * len(values) + 0.999999), 1), len(values))
    return values[rank - 1]


def read_timeline(path, offset):
    """(end time, latency ms, outcome) of every transaction; times shifted by offset."""
    out = []
    with open(path) as f:
        for line in f:
            t, latency, outcome = line.split()
            out.append((float(t) + offset, float(latency), outcome))
    return out


def prom_daemons(path):
    """The per-daemon samples of a counters file: {daemon: {metric: value}}."""
    found = {}
    if not os.path.exists(path):
        return found
    with open(path) as f:
        for line in f:
            m = re.match(r'(zelvo_smf_daemon_\w+)\{daemon="([^"]*)"\} (\S+)', line)
            if m:
                found.setdefault(m.group(2), {})[m.group(1)] = float(m.group(3))
    return found


def run_setup(args, setup, paths):
    work = tempfile.mkdtemp(prefix=f"zvsim-{setup}-")
    site = Site(f"{args.prefix}{SETUPS.index(setup)}", work)
    P, total = args.phase, 3 * args.phase + args.after
    events = {"kill": P, "blackhole": 2 * P, "restore": 3 * P}
    try:
        site.build()
        pki = None
        if setup == "tls":
            pki = tlsproxy.Pki(work, server_san=",".join(f"IP:{a}" for a in SCAN.values()))
            for h in SCAN:
                cfg = os.path.join(work, f"haproxy-{h}.cfg")
                with open(cfg, "w") as f:
                    f.write(tlsproxy.haproxy_config([(TLS_PORT, pki.path("server.pem"))], "127.0.0.1:3001",
                                                    pki.path("ca.pem")))
                hp = site.spawn(h, ["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(work, f"haproxy-{h}.log"), "wb"))
                wait_for(lambda: hp.poll() is not None or f":{TLS_PORT}" in sh("ip", "netns", "exec", site.ns(h),
                                                                               "ss", "-ltn"), f"haproxy on {h}")
                if hp.poll() is not None:
                    raise RuntimeError("haproxy ended: " + open(os.path.join(work, f"haproxy-{h}.log")).read())
        scanners = {h: Scanner(site, args.build, h, args.delay_ms, tls=setup == "tls") for h in SCAN}
        for s in scanners.values():
            s.start()
        if setup == "haproxy":
            cfg = os.path.join(work, "haproxy.cfg")
            servers = "\n".join(f"    server {h} {a}:{PORT} check" for h, a in SCAN.items())
            with open(cfg, "w") as f:
                f.write(HAPROXY_CFG.format(lb=LB["lb"], port=PORT, servers=servers))
            hap = site.spawn("lb", ["haproxy", "-db", "-f", cfg], stdout=subprocess.DEVNULL,
                             stderr=open(os.path.join(work, "haproxy.log"), "wb"))
            wait_for(lambda: hap.poll() is not None or f":{PORT}" in sh("ip", "netns", "exec", site.ns("lb"),
                                                                        "ss", "-ltn"), "haproxy")
            if hap.poll() is not None:
                raise RuntimeError("haproxy ended: " + open(os.path.join(work, "haproxy.log")).read())
        filters = {}
        for host in MAIL:
            tempfile.tempdir = work
            try:
                d = zvfilter.FilterDir()
            finally:
                tempfile.tempdir = None
            stats = os.path.join(d.path, "counters.prom")
            conf = filter_config(d, setup, stats, pki)
            p = site.spawn(host, [os.path.join(args.build, "filter", "zelvo-smf"), "--foreground", f"--conf={conf}"],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=open(os.path.join(work, f"filter-{host}.err"), "wb"))
            wait_for(lambda: p.poll() is not None or os.path.exists(d.milter_socket), f"filter on {host}")
            if p.poll() is not None:
                raise RuntimeError(f"filter on {host} ended: " + open(os.path.join(work, f"filter-{host}.err")).read())
            filters[host] = (d, p, stats)

        loads = []
        started = time.monotonic()
        for host, (d, _, _) in filters.items():
            for name, conc in (("clean4k", CLEAN_CONCURRENCY), ("eicar4k", EICAR_CONCURRENCY)):
                timeline = os.path.join(work, f"timeline-{host}-{name}.txt")
                argv = [os.path.join(args.build, "bench", "bench_milter_load"), "--socket", d.milter_socket,
                        "--message", paths[name], "--concurrency", str(conc), "--warmup", "0",
                        "--seconds", str(total), "--timeline", timeline, "--interval-ms", str(args.interval_ms)]
                loads.append((host, name, timeline, time.monotonic() - started,
                              site.spawn(None, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)))

        done = set()
        per_second = []  # [t, {daemon: scans so far}]
        next_sample = 0.0
        while True:
            now = time.monotonic() - started
            for name, at in events.items():
                if name not in done and now >= at:
                    done.add(name)
                    if name == "kill":
                        scanners["s1"].kill()
                    elif name == "blackhole":
                        site.link("s2", False)
                    else:
                        scanners["s1"].start()
                        site.link("s2", True)
            if now >= next_sample:
                per_second.append([round(now, 2), {h: s.count() for h, s in scanners.items()}])
                next_sample += 1.0
            if all(l[4].poll() is not None for l in loads):
                break
            if now > total + 120:
                raise RuntimeError("the load generators did not end")
            time.sleep(0.05)
        for _, _, _, _, p in loads:
            out, err = p.communicate()
            if p.returncode != 0:
                raise RuntimeError(f"load generator failed: {err.decode(errors='replace')}")
        time.sleep(1.5)  # one more counters file
        counters = {host: prom_daemons(stats) for host, (_, _, stats) in filters.items()}
        per_second.append([round(time.monotonic() - started, 2), {h: s.count() for h, s in scanners.items()}])
        # Each transaction by the time it began (its end less its latency), so that a
        # message held up by a fault counts in the phase whose fault held it up.
        transactions = []
        for host, name, timeline, offset, _ in loads:
            transactions += [(t - l / 1000.0, l, o, name) for t, l, o in read_timeline(timeline, offset)]
        return summarise(setup, transactions, per_second, counters, events, args)
    finally:
        site.close()
        shutil.rmtree(work, ignore_errors=True)


def summarise(setup, transactions, per_second, counters, events, args):
    P, end = args.phase, 3 * args.phase + args.after
    phases = [("before", 2.0, P), ("one killed", P, 2 * P), ("killed + black hole", 2 * P, 3 * P),
              ("after", 3 * P, end)]
    outcome = {"passed": 0, "rejected": 0, "deferred": 0, "virus passed": 0, "clean rejected": 0,
               "no reply": 0, "other": 0}
    for t, l, o, name in transactions:
        if o == "error":
            outcome["no reply"] += 1
        elif o == "tempfail":
            outcome["deferred"] += 1
        elif name == "eicar4k":
            outcome["rejected" if o == "reject" else "virus passed" if o == "pass" else "other"] += 1
        else:
            outcome["passed" if o == "pass" else "clean rejected" if o == "reject" else "other"] += 1
    result = {"setup": setup, "messages": len(transactions), "outcomes": outcome, "phases": [],
              "per_second": per_second, "counters": counters}
    base = [l for t, l, o, _ in transactions if phases[0][1] <= t < phases[0][2] and o != "error"]
    base_p99 = percentile(base, 0.99)
    # Slow: beyond any healthy latency of the run and far below what a fault costs (a
    # black hole holds a message for the connect budget, ConnectTimeout).
    threshold = max(1000.0, 3 * base_p99)
    result["slow_threshold_ms"] = threshold
    for name, a, b in phases:
        lat = [l for t, l, o, _ in transactions if a <= t < b and o != "error"]
        scans = share(per_second, a, b)
        result["phases"].append({"phase": name, "messages": len(lat), "p50_ms": percentile(lat, 0.5),
                                 "p99_ms": percentile(lat, 0.99), "max_ms": max(lat) if lat else 0.0,
                                 "scans": scans})
    # How long after each fault messages still paid for it: of the messages that began in
    # the fault's phase, those slower than the threshold, and when the last of them began.
    result["cost"] = {}
    for fault, a, b in (("kill", events["kill"], events["blackhole"]), ("blackhole", events["blackhole"],
                                                                         events["restore"])):
        slow = [t for t, l, o, _ in transactions if a <= t < b and (l > threshold or o == "error")]
        result["cost"][fault] = {"slow_messages": len(slow),
                                 "last_slow_s": round(max(slow) - a, 2) if slow else 0.0}
    # When the restored daemons served again.
    back = {}
    for host in ("s1", "s2"):
        prev = None
        for t, counts in per_second:
            if t < events["restore"]:
                prev = counts[host]
                continue
            if prev is not None and counts[host] > prev:
                back[host] = round(t - events["restore"], 1)
                break
            prev = counts[host]
    result["back_after_s"] = back
    # Timeline of 1-s buckets: p99 latency and messages.
    buckets = {}
    for t, l, o, _ in transactions:
        if o != "error":
            buckets.setdefault(int(t), []).append(l)
    result["p99_per_second"] = [[s, percentile(buckets[s], 0.99), len(buckets[s])] for s in sorted(buckets)]
    return result


def share(per_second, a, b):
    """Scans per daemon between a and b (from the samples nearest inside)."""
    inside = [(t, c) for t, c in per_second if a <= t <= b]
    if len(inside) < 2:
        return {}
    first, last = inside[0][1], inside[-1][1]
    return {h: last[h] - first[h] for h in last}


def report(results, args):
    lines = [f"Simulation: 2 mail hosts, 3 scanning hosts, relay delay {args.delay_ms} ms each way, "
             f"phases of {args.phase} s, after {args.after} s; filters: Timeout {TIMEOUT} s, "
             f"ConnectTimeout {CONNECT_TIMEOUT} s, "
             f"{CLEAN_CONCURRENCY}+{EICAR_CONCURRENCY} connections per mail host (clean + virus), each "
             f"beginning a message every {args.interval_ms:.0f} ms at most.", ""]
    lines.append("| set-up | messages | virus passed | no reply | deferred | clean rejected |")
    lines.append("|---|---|---|---|---|---|")
    for r in results:
        o = r["outcomes"]
        lines.append(f"| {r['setup']} | {r['messages']} | {o['virus passed']} | {o['no reply']} | {o['deferred']} | "
                     f"{o['clean rejected']} |")
    lines += ["", "| set-up | phase | messages | p50 ms | p99 ms | max ms | scans s1 / s2 / s3 |", "|---|---|---|---|---|---|---|"]
    for r in results:
        for p in r["phases"]:
            sc = p["scans"]
            total = sum(sc.values()) or 1
            shares = " / ".join(f"{sc.get(h, 0)} ({100 * sc.get(h, 0) / total:.0f}%)" for h in SCAN)
            lines.append(f"| {r['setup']} | {p['phase']} | {p['messages']} | {p['p50_ms']:.1f} | {p['p99_ms']:.1f} | "
                         f"{p['max_ms']:.0f} | {shares} |")
    lines += ["", f"Slow: a message that began in the fault's phase and took more than the threshold "
              f"(1 s, or 3 x the p99 before the faults when that is more); 'last' is when the last of them "
              f"began, in seconds after the fault. Phases and latencies count messages by the time they began.", "",
              "| set-up | threshold ms | slow after kill (count, last s) | slow after black hole (count, last s) | "
              "restored s1 / s2 serve again after s |", "|---|---|---|---|---|"]
    for r in results:
        k, b = r["cost"]["kill"], r["cost"]["blackhole"]
        back = r["back_after_s"]
        lines.append(f"| {r['setup']} | {r['slow_threshold_ms']:.0f} | {k['slow_messages']}, {k['last_slow_s']} | "
                     f"{b['slow_messages']}, {b['last_slow_s']} | {back.get('s1', '-')} / {back.get('s2', '-')} |")
    lines += ["", "Filters' per-daemon counters at the end (mail host m1):", "",
              "| set-up | daemon | sessions | failures | skipped s | up |", "|---|---|---|---|---|---|"]
    for r in results:
        for daemon, m in r["counters"].get("m1", {}).items():
            lines.append(f"| {r['setup']} | {daemon} | {m.get('zelvo_smf_daemon_sessions_total', 0):.0f} | "
                         f"{m.get('zelvo_smf_daemon_failures_total', 0):.0f} | "
                         f"{m.get('zelvo_smf_daemon_skipped_seconds_total', 0):.1f} | "
                         f"{m.get('zelvo_smf_daemon_up', 0):.0f} |")
    return "\n".join(lines) + "\n"


def render_charts(results, args, outdir):
    os.makedirs(outdir, exist_ok=True)
    colours = {"ordered-nohealth": "#d62728", "ordered": "#ff7f0e", "spread": "#2ca02c", "haproxy": "#1f77b4",
               "tls": "#9467bd"}
    P = args.phase
    marks = [(P, "kill s1"), (2 * P, "black hole s2"), (3 * P, "both back")]
    written = []
    with tempfile.TemporaryDirectory(prefix="zvsimcharts-") as tmp:
        png = os.path.join(outdir, "sim-latency.png")
        data_path = os.path.join(tmp, "lat.dat")
        lines = [f"set terminal pngcairo size 900,520 font 'DejaVu Sans,11'", f"set output {charts._quote(png)}",
                 "set title 'p99 latency of the messages begun in each second, MAIL to final reply (log scale)'",
                 "set xlabel 'seconds from the start of the load'", "set ylabel 'ms'", "set logscale y",
                 "set grid", "set key center right"]
        for x, label in marks:
            lines.append(f"set arrow from {x}, graph 0 to {x}, graph 1 nohead dt 2 lc rgb '#777777'")
            lines.append(f"set label {charts._quote(label)} at {x + 0.5}, graph 0.95 font ',9'")
        plots, data = [], []
        for i, r in enumerate(results):
            data.append("\n".join(f"{s} {max(p99, 0.1):.3f}" for s, p99, _ in r["p99_per_second"]))
            plots.append(f"{charts._quote(data_path)} index {i} using 1:2 with lines lw 2 "
                         f"lc rgb '{colours.get(r['setup'], '#000000')}' title {charts._quote(r['setup'])}")
        lines.append("plot " + ", ".join(plots))
        charts._gnuplot("\n".join(lines) + "\n", "\n\n\n".join(data) + "\n", data_path)
        written.append(png)

        png = os.path.join(outdir, "sim-scans.png")
        data_path = os.path.join(tmp, "scans.dat")
        rows = (len(results) + 1) // 2
        lines = [f"set terminal pngcairo size 900,{300 * rows} font 'DejaVu Sans,10'", f"set output {charts._quote(png)}",
                 "set grid", "set key top right", "set ylabel 'scans/s'", "set yrange [0:*]",
                 f"set multiplot layout {rows},2 title 'Scans per second per scanning daemon'"]
        data, index = [], 0
        daemon_colours = {"s1": "#d62728", "s2": "#1f77b4", "s3": "#2ca02c"}
        for r in results:
            lines.append(f"set title {charts._quote(r['setup'])}")
            plots = []
            for h in SCAN:
                ps = r["per_second"]
                block = [f"{ps[i][0]:.1f} {(ps[i][1][h] - ps[i - 1][1][h]) / max(ps[i][0] - ps[i - 1][0], 0.1):.1f}"
                         for i in range(1, len(ps))]
                data.append("\n".join(block))
                plots.append(f"{charts._quote(data_path)} index {index} using 1:2 with lines lw 1.5 "
                             f"lc rgb '{daemon_colours[h]}' title '{h}'")
                index += 1
            lines.append("plot " + ", ".join(plots))
        lines.append("unset multiplot")
        charts._gnuplot("\n".join(lines) + "\n", "\n\n\n".join(data) + "\n", data_path)
        written.append(png)
    return written


def main():
    ap = argparse.ArgumentParser(description="the site simulation (see the module text)")
    ap.add_argument("--build", required=True)
    ap.add_argument("--prefix", required=True, help="name prefix of this run's namespaces")
    ap.add_argument("--phase", type=float, default=15.0)
    ap.add_argument("--after", type=float, default=35.0)
    ap.add_argument("--delay-ms", type=float, default=5.0)
    ap.add_argument("--interval-ms", type=float, default=150.0,
                    help="each load connection begins a message at most this often")
    ap.add_argument("--setups", default=",".join(SETUPS))
    ap.add_argument("--json")
    ap.add_argument("--report")
    ap.add_argument("--charts")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("sim: needs root (network namespaces)")
    setups = [s for s in args.setups.split(",") if s]
    for s in setups:
        if s not in SETUPS:
            sys.exit(f"sim: unknown set-up {s} ({', '.join(SETUPS)})")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    msgdir = tempfile.mkdtemp(prefix="zvsim-msg-")
    try:
        import random
        rng = random.Random(27)
        paths = {}
        for name in ("clean4k", "eicar4k"):
            kind, size, _ = filter_bench.MESSAGES[name]
            paths[name] = os.path.join(msgdir, name + ".eml")
            with open(paths[name], "w", newline="") as f:
                f.write(filter_bench.make_message(kind, size, rng, 1))
        results = []
        for s in setups:
            print(f"sim: {s} ...", flush=True)
            r = run_setup(args, s, paths)
            o = r["outcomes"]
            print(f"sim: {s}: {r['messages']} messages, virus passed {o['virus passed']}, no reply {o['no reply']}, "
                  f"deferred {o['deferred']}", flush=True)
            results.append(r)
    finally:
        shutil.rmtree(msgdir, ignore_errors=True)
    text = report(results, args)
    print(text)
    if args.report:
        with open(args.report, "w") as f:
            f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "results": results}, f, indent=1)
    if args.charts:
        for path in render_charts(results, args, args.charts):
            print(path)
    bad = sum(r["outcomes"]["virus passed"] + r["outcomes"]["no reply"] for r in results)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
