"""The [Operations] features of the real zelvo-smf, spoken to over the milter protocol
(tests/support/py/milter_client.py plays the MTA) with zvrefd behind it:

- DaemonUnavailable: the reply to a scan that fails in the client library (no daemon at
  all, or a daemon that breaks off its answer), and the log line of mail let through
  unscanned;
- TagHeaders: the add-header capability asked for only with tagging, X-Virus-Scanned and
  X-Virus-Status on passed and cured mail only, and the copies of those headers that came
  from outside removed first (highest index first);
- the counters: the Prometheus counters file (replaced whole, never a temporary left),
  the log line, every outcome and event counted once, failovers to a backup daemon, the
  messages in progress, and the last report when the filter stops.

The filters log to syslog, read from a sink at /dev/log: the CTest test carries
RESOURCE_LOCK "devlog".
"""
import os
import re
import socket

import pytest

import milter_client
import zvfilter

SMFIF_ADDHDRS = 0x01
SMFIF_CHGBODY = 0x02
SMFIF_CHGHDRS = 0x10

SCANNED_VALUE = f"{zvfilter.FILTER_NAME} at {socket.gethostname()}"

DENY_LIST = "[version=2]\ndeny from exact <trusted@example.org>\n"


def eicar():
    """The EICAR antivirus test string, assembled at run time so that no file holds it."""
    return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


@pytest.fixture(scope="module")
def sink():
    with zvfilter.DevLogSink() as s:
        yield s


@pytest.fixture(scope="module")
def daemon():
    with zvfilter.RefDaemon() as d:
        yield d


class Running:
    """One filter with its directory; `client()` opens a negotiated connection."""

    def __init__(self, overrides, stats=False):
        """stats: counters every second into stats/zelvo_smf.prom of the filter's directory."""
        self.dir = zvfilter.FilterDir()
        self.filter = None
        try:
            self.stats_dir = os.path.join(self.dir.path, "stats")
            os.mkdir(self.stats_dir)
            self.stats_file = os.path.join(self.stats_dir, "zelvo_smf.prom")
            deny = os.path.join(self.dir.path, "deny.list")
            with open(deny, "w") as f:
                f.write(DENY_LIST)
            o = {"Scanning": {"DenyList": deny}, "Logging": {"Level": "Alerts"}}
            if stats:
                o["Operations"] = {"StatsInterval": "1", "StatsFile": self.stats_file}
            for section, keys in overrides.items():
                if keys is None:
                    o[section] = None
                else:
                    o.setdefault(section, {}).update(keys)
            self.filter = zvfilter.Filter(self.dir.write_config(o), self.dir.milter_socket).start()
        except BaseException:
            self.close()
            raise

    def client(self):
        c = milter_client.open_session(self.dir.milter_socket)
        self.negotiated = c.version, c.actions, c.protocol
        return c

    def send(self, body, headers=(("Subject", "ops"),), sender="<alice@example.org>", queue_id="OPS"):
        with self.client() as c:
            stage, reply = c.send_message(sender, ["<bob@example.org>"], list(headers), body, queue_id=queue_id)
            c.quit()
        return stage, reply

    def counters(self):
        return read_counters(self.stats_file)

    def wait_counters(self, want):
        """Waits until every sample named in want has its value; returns the counters."""
        def matching():
            got = self.counters()
            return got if all(got.get(k) == v for k, v in want.items()) else None
        try:
            return zvfilter.poll(matching, f"counters {want}")
        except TimeoutError:
            raise AssertionError(f"counters never became {want}: {self.counters()}")

    def close(self):
        if self.filter is not None:
            self.filter.close()
        self.dir.close()


def read_counters(path):
    """The samples of a counters file: {"name" or "name{label=\"v\"}": int, or float for a
    value with a fraction}; {} when absent. Every line must be a comment or a sample."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    samples = {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            continue
        m = re.fullmatch(r'([a-z_]+(?:\{[a-z_]+="(?:[^"\\\n]|\\.)+"\})?) (-?\d+(\.\d+)?)', line)
        assert m, f"not a line of the exposition format: {line!r}"
        samples[m.group(1)] = float(m.group(2)) if m.group(3) else int(m.group(2))
    return samples


def outcome(name):
    return f'zelvo_smf_messages_total{{outcome="{name}"}}'


OUTCOMES = ["pass", "cure", "reject", "quarantine", "discard", "redirect", "tempfail", "unscanned", "skip",
            "error", "abort"]


def added_headers(reply):
    """The headers added at end of message, in order: [(name, value)]."""
    out = []
    for code, data in reply.modifications:
        if code == b"h":
            name, value = data.split(b"\0")[:2]
            out.append((name.decode(), value.decode()))
    return out


def tagged(status):
    return [("X-Virus-Scanned", SCANNED_VALUE), ("X-Virus-Status", status)]


# ---- header tagging, and the daemon that breaks off ------------------------------------------

@pytest.fixture(scope="module")
def tagging(daemon, sink):
    f = Running({
        "DaemonCommunication": {"Address": daemon.spec},
        "Actions": {"Infected": "cure", "Incureable": "quarantine", "Suspicious": "pass", "SkipObject": "pass",
                    "RuleFilterAlert": "reject"},
        "Operations": {"TagHeaders": "yes", "DaemonUnavailable": "accept"},
    })
    yield f
    f.close()


def test_tagging_asks_for_the_add_header_capability(tagging):
    with tagging.client() as c:
        c.quit()
    _, actions, _ = tagging.negotiated
    assert actions & SMFIF_ADDHDRS
    assert actions & SMFIF_CHGHDRS and actions & SMFIF_CHGBODY


@pytest.mark.parametrize("body, action, status", [
    (b"clean\r\n", "accept", "clean"),
    (b"X-ZV-Test: status 0x40\r\n", "accept", "suspicious"),            # Suspicious = pass
    (b"X-ZV-Test: status 0x1000\r\n", "accept", "unscanned"),           # SkipObject = pass
    (b"X-ZV-Test: virus Test.Tag\r\nX-ZV-Test: cure fail\r\n", "discard", None),  # quarantined
    (b"X-ZV-Test: status 0x20000\r\n", "reject", None),                 # RuleFilterAlert = reject
])
def test_passed_mail_is_tagged_with_its_status(tagging, body, action, status):
    stage, reply = tagging.send(body)
    assert (stage, reply.action) == ("eom", action)
    assert added_headers(reply) == (tagged(status) if status else [])
    assert reply.header_changes == []


def test_cured_mail_is_tagged_cured(tagging):
    stage, reply = tagging.send(("before\r\n" + eicar() + "\r\nafter\r\n").encode())
    assert (stage, reply.action) == ("eom", "accept")
    assert reply.body == b"before\r\n\r\nafter\r\n"
    assert added_headers(reply) == tagged("cured")


def test_copies_from_outside_are_removed_before_ours_are_added(tagging):
    headers = [("X-Virus-Status", "clean"),
               ("X-Virus-Scanned", "amavisd-new at relay.example.net"),  # another scanner's: kept
               ("Subject", "forged"),
               ("x-virus-status", "Clean"),
               ("X-Virus-Scanned", " zelvo, trust me"),
               ("X-VIRUS-SCANNED", zvfilter.FILTER_NAME + " at mx.example.org")]
    stage, reply = tagging.send(b"X-ZV-Test: status 0x40\r\n", headers=headers, queue_id="OPSF")
    assert (stage, reply.action) == ("eom", "accept")
    assert reply.header_changes == [(2, "X-Virus-Status", ""), (1, "X-Virus-Status", ""),
                                    (3, "X-Virus-Scanned", ""), (2, "X-Virus-Scanned", "")]
    # Every removal comes before the first addition.
    codes = [code for code, _ in reply.modifications]
    assert codes == [b"m"] * 4 + [b"h"] * 2
    assert added_headers(reply) == tagged("suspicious")


def test_rejected_mail_with_forged_status_is_left_alone(tagging):
    stage, reply = tagging.send(b"X-ZV-Test: status 0x20000\r\n", headers=[("X-Virus-Status", "clean")])
    assert (stage, reply.action) == ("eom", "reject")
    assert reply.modifications == []


def test_daemon_breaking_off_passes_mail_unscanned(tagging, sink):
    stage, reply = tagging.send(b"X-ZV-Test: fault close\r\n", headers=[("X-Virus-Status", "clean")],
                                queue_id="OPSU")
    assert (stage, reply.action) == ("eom", "accept")
    assert reply.header_changes == [(1, "X-Virus-Status", "")]
    assert added_headers(reply) == tagged("unscanned")
    messages = sink.wait_for("[OPSU]: message from alice@example.org is passed unscanned - scan failed (",
                             tagging.filter.ident)
    assert any(m.startswith("zvlib: scan[") and "failed (" in m and "possible problem with client or daemon" in m
               for m in messages)


# ---- no daemon at all ------------------------------------------------------------------------

@pytest.mark.parametrize("setting, action, log", [
    (None, "reject", None),
    ("reject", "reject", None),
    ("tempfail", "tempfail", "[OPSN]: message from alice@example.org is deferred - scan failed ("),
    ("accept", "accept", "[OPSN]: message from alice@example.org is passed unscanned - scan failed ("),
])
def test_no_daemon_reachable(sink, setting, action, log):
    operations = {"TagHeaders": "yes"}
    if setting is not None:
        operations["DaemonUnavailable"] = setting
    # The base configuration names a daemon that is not there. Level Info: the line that
    # ends the message is the last one of it.
    f = Running({"Operations": operations, "Logging": {"Level": "Info"}})
    try:
        stage, reply = f.send(b"X-ZV-Test: virus Test.Unseen\r\n", queue_id="OPSN")
        assert (stage, reply.action) == ("eom", action)
        assert added_headers(reply) == (tagged("unscanned") if action == "accept" else [])
        assert os.listdir(f.dir.quarantine) == []
        sink.wait_for("[OPSN]: processing message from alice@example.org is over", f.filter.ident)
        own = sink.messages(f.filter.ident)
        assert any("scanfile(" in m and "possible problem with client or daemon" in m for m in own)
        if log:
            assert any(m.startswith(log) for m in own), own
        else:
            assert not any("unscanned" in m or "deferred" in m for m in own), own
    finally:
        f.close()
    assert f.filter.proc.returncode == 0


# ---- counters --------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def counting(daemon, sink):
    # The primary daemon is not there: every session goes to the backup (the reference
    # daemon), which gets the contents, as local scans are for the primary only.
    f = Running({
        "DaemonCommunication": {"Address": f"local:/nonexistent/zvrefd.sock, {daemon.spec}"},
        "Scanning": {"DenyOnOne": "yes"},
        "Actions": {"Infected": "quarantine", "Suspicious": "discard", "RuleFilterAlert": "reject",
                    "SkipObject": "redirect", "ScanningErrors": "tempfail",
                    "RedirectMail": "collector@example.org"},
        # Virus and suspicious mail: one notification each; a skipped object: one
        # notification that cannot be built; an error (deferred): one withheld; nobody
        # hears of anything else.
        "VirusNotifications": {"SenderNotify": "no", "RcptsNotify": "no", "AdminNotify": "yes"},
        "ErrorNotifications": {"SenderNotify": "no", "RcptsNotify": "no", "AdminNotify": "yes"},
        "SkipNotifications": {"SenderNotify": "no", "RcptsNotify": "no", "AdminNotify": "yes",
                              "AdminTemplate": "/nonexistent/skip_admin.tmpl"},
        "RuleFilterNotifications": None,
    }, stats=True)
    yield f
    f.close()


def test_without_tagging_no_add_header_capability_and_no_header_changes(counting):
    with counting.client() as c:
        c.quit()
    _, actions, _ = counting.negotiated
    assert not actions & SMFIF_ADDHDRS
    assert actions & SMFIF_CHGHDRS and actions & SMFIF_CHGBODY


def test_counters_file_and_log_line(counting, sink, daemon):
    f = counting
    zero = f.wait_counters({outcome("pass"): 0})
    daemons = {"primary": "local:/nonexistent/zvrefd.sock", "backup": daemon.spec}
    per_daemon = {f'zelvo_smf_daemon_{m}{{daemon="{spec}"}}' for m in ("sessions_total", "failures_total",
                                                                        "skipped_seconds_total", "up")
                  for spec in daemons.values()}
    assert set(zero) == {outcome(n) for n in OUTCOMES} | {
        "zelvo_smf_messages_in_progress", "zelvo_smf_scans_total", "zelvo_smf_scan_failures_total",
        "zelvo_smf_daemon_failovers_total", 'zelvo_smf_notifications_total{result="sent"}',
        'zelvo_smf_notifications_total{result="failed"}', 'zelvo_smf_notifications_total{result="withheld"}',
        "zelvo_smf_quarantined_total", "zelvo_smf_oversized_total", "zelvo_smf_notification_queue_length",
        "zelvo_smf_notification_mailer_runs_total", "zelvo_smf_notification_queue_wait_seconds_total"} | per_daemon
    assert {v for k, v in zero.items() if not k.startswith("zelvo_smf_daemon_up")} == {0}
    assert {v for k, v in zero.items() if k.startswith("zelvo_smf_daemon_up")} == {1}

    # A message between its envelope and its end is in progress; an abort ends it.
    with f.client() as c:
        assert [r.action for r in (c.mail("<alice@example.org>", macros={"i": "OPSA"}), c.rcpt("<bob@example.org>"),
                                   c.header("Subject", "half"))] == ["continue"] * 3
        f.wait_counters({"zelvo_smf_messages_in_progress": 1})
        c.abort()
        f.wait_counters({"zelvo_smf_messages_in_progress": 0, outcome("abort"): 1})
        c.quit()

    sent = [
        (b"clean\r\n", "<alice@example.org>", "accept"),
        (b"X-ZV-Test: virus Test.Counted\r\n", "<alice@example.org>", "discard"),  # quarantined
        (b"X-ZV-Test: status 0x40\r\n", "<alice@example.org>", "discard"),         # Suspicious
        (b"X-ZV-Test: status 0x20000\r\n", "<alice@example.org>", "reject"),       # RuleFilterAlert
        (b"X-ZV-Test: status 0x1000\r\n", "<alice@example.org>", "reject"),        # SkipObject redirect
        (b"X-ZV-Test: status 0x1\r\n", "<alice@example.org>", "tempfail"),         # ScanningErrors
        (b"X-ZV-Test: fault close\r\n", "<alice@example.org>", "reject"),          # failed scan
        (b"X-ZV-Test: virus Test.Trusted\r\n", "<trusted@example.org>", "accept"), # deny list
    ]
    for body, sender, action in sent:
        _, reply = f.send(body, sender=sender, queue_id="OPSC")
        assert reply.action == action, body

    want = {outcome(n): 0 for n in OUTCOMES}
    want.update({outcome("pass"): 1, outcome("quarantine"): 1, outcome("discard"): 1, outcome("reject"): 2,
                 outcome("redirect"): 1, outcome("tempfail"): 1, outcome("skip"): 1, outcome("abort"): 1,
                 "zelvo_smf_messages_in_progress": 0, "zelvo_smf_scans_total": 7,
                 "zelvo_smf_scan_failures_total": 1, "zelvo_smf_daemon_failovers_total": 7,
                 'zelvo_smf_notifications_total{result="sent"}': 2,
                 'zelvo_smf_notifications_total{result="failed"}': 1,
                 'zelvo_smf_notifications_total{result="withheld"}': 1, "zelvo_smf_quarantined_total": 1,
                 "zelvo_smf_oversized_total": 0, "zelvo_smf_notification_queue_length": 0,
                 "zelvo_smf_notification_queue_wait_seconds_total": 0})
    # Per daemon: every scan first tried the missing primary (no health settings: tried
    # again each time), then had a session with the backup; "fault close" failed there.
    for name, sessions, failures in (("primary", 0, 7), ("backup", 7, 1)):
        label = f'{{daemon="{daemons[name]}"}}'
        want.update({"zelvo_smf_daemon_sessions_total" + label: sessions,
                     "zelvo_smf_daemon_failures_total" + label: failures,
                     "zelvo_smf_daemon_skipped_seconds_total" + label: 0, "zelvo_smf_daemon_up" + label: 1})
    got = f.wait_counters(want)
    # The two notifications went in two mailer runs, or in one digest when the second was
    # queued while the first was still waiting.
    runs = got.get("zelvo_smf_notification_mailer_runs_total")
    assert runs in (1, 2), got
    want["zelvo_smf_notification_mailer_runs_total"] = runs
    assert got == want
    assert len([n for n in os.listdir(f.dir.quarantine) if not n.endswith(".meta")]) == 1
    line = ("zvlib: stats: pass=1 cure=0 reject=2 quarantine=1 discard=1 redirect=1 tempfail=1 unscanned=0 "
            "skip=1 error=0 abort=1 in_progress=0 scans=7 scan_failures=1 failovers=7 notifications_sent=2 "
            f"notifications_failed=1 quarantined=1 notifications_withheld=1 oversized=0 notify_runs={runs} "
            "notify_queued=0 notify_wait_ms=0")
    sink.wait_for(line, f.filter.ident)
    assert os.listdir(f.stats_dir) == ["zelvo_smf.prom"]  # never a temporary left

    # The filter stops in order with its writer running, and reports a last time.
    before = len([m for m in sink.messages(f.filter.ident) if m == line])
    os.unlink(f.stats_file)
    assert f.filter.stop() == 0, f.filter.stderr()
    assert read_counters(f.stats_file) == want
    assert len([m for m in sink.messages(f.filter.ident) if m == line]) > before
    assert os.listdir(f.stats_dir) == ["zelvo_smf.prom"]
