"""200 concurrent sessions against the real zelvo-smf for a minute (ZV_SOAK_SECONDS), with
clean, infected and failing messages mixed: viruses by directive and the EICAR string
(quarantined, the administrator notified), a daemon that reports an error (tempfail),
breaks off its reply (reject) or answers slowly (accept), a rule-filter rejection, and
messages the MTA abandons by abort or by dropping the connection.

Every message must get the reply of its kind, and nothing may be lost: the quarantine
holds exactly one file per infected message, and the mailer got exactly one notification
for each (alone, or as a part of a digest when they back up), accounted by identity: each
notification names the queue id of the message it reports, and the ledger names every id
missing or doubled and the mailer run it should have been in. The capture mailer records
each run under a name of its own and journals it, so a record that went missing fails the
test as such. Afterwards the spool directory is empty, the filter holds the descriptors of
its warm-up, has no child process, and still answers the next messages.

Each session is a thread of this process that plays the MTA on one connection of its
own and sends message after message on it (a dropped connection is opened again). The
messages start once the filter holds all 200 connections at the same time.
"""
import os
import shutil
import tempfile
import threading
import time

import pytest

import faultlib
import ledger
import zvfilter
from faultlib import CLEAN_BODY, eicar, virus_body

SESSIONS = 200
SECONDS = float(os.environ.get("ZV_SOAK_SECONDS", "60"))
# ZV_SOAK_REPORT: a file that each run appends its ledger's summary line to.

# kind -> (body, the decisive (stage, action), quarantined); None: the MTA abandons it.
KINDS = {
    "clean": (CLEAN_BODY, ("eom", "accept"), False),
    "virus": (virus_body("Test.Soak"), ("eom", "discard"), True),
    "eicar": (f"attachment: {eicar()}\r\n".encode(), ("eom", "discard"), True),
    "daemon-error": (b"X-ZV-Test: status 0x1\r\n", ("eom", "tempfail"), False),
    "daemon-breaks": (virus_body("Test.Broken") + b"X-ZV-Test: fault close viruses\r\n", ("eom", "reject"), False),
    "daemon-slow": (b"X-ZV-Test: delay 300\r\n", ("eom", "accept"), False),
    "rule-filter": (b"X-ZV-Test: status 0x20000\r\n", ("eom", "reject"), False),
    "aborted": (b"first part\r\n", None, False),
    "dropped": (b"first part\r\n", None, False),
}
ORDER = list(KINDS)


class Worker(threading.Thread):
    """One session: messages of every kind in turn (starting at its own place in the
    order) until the deadline."""

    def __init__(self, rig, index, deadline, all_open):
        super().__init__(daemon=True)
        self.rig = rig
        self.index = index
        self.deadline = deadline
        self.all_open = all_open
        self.sent = {kind: 0 for kind in KINDS}
        self.infected = []  # (time of the reply, queue id) of each infected message
        self.wrong = []
        self.error = None

    def run(self):
        c = None
        n = self.index
        try:
            # Every session is open at once before the first message goes.
            c = self.rig.session()
            self.all_open.wait()
            while time.monotonic() < self.deadline:
                if c is None:
                    c = self.rig.session()
                kind = ORDER[n % len(ORDER)]
                n += 1
                body, expected, _ = KINDS[kind]
                queue_id = f"S{self.index:03d}.{n:06d}"
                if expected is None:
                    for reply in (c.mail("<alice@example.org>", macros={"i": queue_id}), c.rcpt("<bob@example.org>"),
                                  c.header("Subject", kind), c.eoh(), c.body(body)):
                        if reply is not None and reply.action != "continue":
                            self.wrong.append((kind, queue_id, reply.action))
                    if kind == "aborted":
                        c.abort()
                    else:
                        c.close()
                        c = None
                else:
                    stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"],
                                                  [("Subject", kind)], body, queue_id=queue_id)
                    if (stage, reply.action) != expected:
                        self.wrong.append((kind, queue_id, (stage, reply.action)))
                    if KINDS[kind][2]:
                        self.infected.append((time.monotonic(), queue_id))
                self.sent[kind] += 1
        except BaseException as e:  # reported by the test
            self.error = f"session {self.index}: {e!r}"
        finally:
            if c is not None:
                try:
                    c.quit()
                except OSError:
                    c.close()


@pytest.fixture
def soak_rig():
    scanner_dir = tempfile.mkdtemp(prefix="zvfault-soak-")
    scanner = faultlib.Scanner(os.path.join(scanner_dir, "zvrefd.sock"))
    rig = None
    try:
        scanner.start()
        notify = {"SenderNotify": "no", "RcptsNotify": "no", "AdminNotify": "no"}
        rig = faultlib.Rig({
            "DaemonCommunication": {"Address": scanner.spec, "Timeout": "60"},
            "Actions": {"ScanningErrors": "tempfail", "RuleFilterAlert": "reject"},
            "VirusNotifications": {"SenderNotify": "no", "RcptsNotify": "no", "AdminNotify": "yes"},
            "SkipNotifications": notify, "ArchiveRestrictionNotifications": notify,
            "ErrorNotifications": notify, "RuleFilterNotifications": notify,
            "Mailer": {"MilterTimeout": "120"},
            "Operations": {"StatsInterval": "1", "StatsFile": os.path.join(scanner_dir, "stats.prom")},
        })
        rig.stats_file = os.path.join(scanner_dir, "stats.prom")
        rig.warm_up()
        yield rig
        assert rig.stop() == 0, rig.filter.stderr()
    finally:
        if rig is not None:
            rig.close()
        scanner.stop()
        shutil.rmtree(scanner_dir, ignore_errors=True)


def test_concurrent_sessions_with_mixed_messages(soak_rig):
    rig = soak_rig
    quarantined_before = len(rig.quarantined())
    all_open = threading.Barrier(SESSIONS + 1, timeout=faultlib.HANG_LIMIT)
    deadline = time.monotonic() + SECONDS
    workers = [Worker(rig, i, deadline, all_open) for i in range(SESSIONS)]
    for w in workers:
        w.start()
    try:
        # The filter serves all the sessions at once: one descriptor each.
        zvfilter.poll(lambda: len(faultlib.descriptors(rig.pid)) >= len(rig.state.fds) + SESSIONS,
                      f"{SESSIONS} sessions open in the filter at once")
        all_open.wait()
    except BaseException:
        all_open.abort()  # the sessions give up instead of waiting
        raise
    for w in workers:
        # A session ends at the deadline after its current message: the hang limit only
        # catches a filter that stopped answering.
        w.join(SECONDS + faultlib.HANG_LIMIT)
    assert not [w.index for w in workers if w.is_alive()], "sessions still waiting for the filter"
    assert [w.error for w in workers if w.error] == []
    wrong = [entry for w in workers for entry in w.wrong]
    assert wrong[:10] == [], f"{len(wrong)} messages got a reply other than their kind's"

    sent = {kind: sum(w.sent[kind] for w in workers) for kind in KINDS}
    assert all(sent.values()), sent
    infected = sum(count for kind, count in sent.items() if KINDS[kind][2])
    # Nothing lost: one quarantine file and one administrator notification per infected
    # message, the warm-up's one included (the mailer runs detached, so its records may
    # trail the replies).
    assert len(rig.quarantined()) - quarantined_before == infected, sent

    answered = sorted(entry for w in workers for entry in w.infected)
    expected = [rig.warm_up_infected] + [qid for _, qid in answered]
    assert len(expected) == 1 + infected

    def ledger_now():
        book = ledger.Ledger(expected)
        for run, _, text in rig.dir.records():
            book.add(run, text)
        return book

    try:
        zvfilter.poll(lambda: ledger_now().complete(), f"a notification about each of {len(expected)} messages",
                      interval=0.5)
    except TimeoutError:
        pass  # the ledger below names what is missing
    book = ledger_now()
    try:
        # A run that recorded its message journals it a moment later.
        zvfilter.poll(lambda: not rig.dir.lost_records(), "every mailer run journaled", limit=10, interval=0.2)
    except TimeoutError:
        pass
    names = os.listdir(rig.dir.mailer_dir)
    runs = sum(n.startswith("mail.") and n.endswith(".args") for n in names)
    begun = sum(n.startswith(".capture.") for n in names)
    summary = (f"{len(book.reported())} of {len(expected)} messages reported in {runs} mailer runs, "
               f"{begun} runs begun and not finished; filter counters: {notification_counters(rig)}; sent {sent}")
    if os.environ.get("ZV_SOAK_REPORT"):  # a line per run, for counting repeated runs
        with open(os.environ["ZV_SOAK_REPORT"], "a") as f:
            f.write(summary + "\n")
    assert rig.dir.lost_records() == [], summary
    assert book.problems() == [], summary
    rig.assert_settled()


def notification_counters(rig):
    """The filter's notification counters from its counters file (sent, failed, withheld)."""
    try:
        with open(rig.stats_file) as f:
            return " ".join(line.split("{", 1)[1].strip() for line in f
                            if line.startswith("zelvo_smf_notifications_total"))
    except OSError as e:
        return f"unreadable ({e})"
