"""Faults around the real zelvo-smf, one case per row of a table: the scanning daemons
going down, stalling or breaking their replies; the spool and quarantine directories on
a full or read-only file system; the mailer missing, not reading or failing; and an MTA
that aborts, drops the connection, sends headers without values, a header line of
1 MiB, 10,000 recipients or a body of 100 MiB.

The test plays the MTA over the milter protocol (tests/support/py/milter_client.py)
against the filter in the foreground, with zvrefd behind it and the capture mailer for
its own mail. Every case gets the reply its configuration asks for and loses nothing: a
message is accepted (delivered), rejected, temp-failed, or stored in the quarantine, and
discarded only when quarantined. After every case the filter holds the descriptors it
held after its warm-up, has no child process, has an empty spool directory, and still
accepts the next clean message and quarantines the next infected one.

Four filters run for the whole module (starting and stopping one takes seconds):
`daemons` (a primary and a backup daemon, a time budget of 5 s, ScanningErrors
tempfail), `store` (spool and quarantine each on a small tmpfs of their own; needs
root, skipped when mount is not permitted) and `mta` (plain directories, Infected cure
with Incureable quarantine, a redirect address, SkipObject redirect, MilterTimeout 10 s,
notifications submitted in line), and `passing_store` (as `store`, with
ProcessingErrors pass and TagHeaders on).
Elsewhere ProcessingErrors stays at its default, quarantine: the front end's own failures
answer tempfail.
"""
import contextlib
import os
import shutil
import tempfile

import pytest

import faultlib
import milter_client
import zvfilter
from faultlib import CLEAN_BODY, eicar, virus_body

# ---- module fixtures -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def adopter():
    """Mailer programs the filters start detached are reparented to this process, so
    that a hanging one can be ended and every finished one reaped."""
    a = faultlib.Adopter()
    yield a
    a.close()


# The daemons' time budget in seconds (Timeout of [DaemonCommunication]).
BUDGET = 5


class Daemons:
    """A filter whose primary and backup daemons the cases stop and start."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zvfault-d-")
        self.scanners = {}
        self.rig = None
        try:
            for name in ("primary", "backup"):
                self.scanners[name] = faultlib.Scanner(os.path.join(self.dir, f"{name}.sock")).start()
            addresses = ",".join(s.spec for s in self.scanners.values())
            self.rig = faultlib.Rig({"DaemonCommunication": {"Address": addresses, "Timeout": str(BUDGET)},
                                     "Actions": {"ScanningErrors": "tempfail"}})
        except BaseException:
            self.close()
            raise

    @contextlib.contextmanager
    def down(self, names):
        """The named daemons stopped inside the block, started again after it. A name
        ending in "!" is killed instead, as a crash would end it."""
        for name in names:
            if name.endswith("!"):
                self.scanners[name[:-1]].kill()
            else:
                assert self.scanners[name].stop() == 0
        try:
            yield
        finally:
            for name in names:
                self.scanners[name.rstrip("!")].start()

    def close(self):
        if self.rig is not None:
            self.rig.close()
        for s in self.scanners.values():
            s.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


def serving(setup):
    """Yields a set-up whose filter (setup.rig) is warmed up; at the end the filter must
    stop cleanly, and the set-up is closed whatever happened."""
    try:
        setup.rig.warm_up()
        yield setup
        assert setup.rig.stop() == 0, setup.rig.filter.stderr()
    finally:
        setup.close()


@pytest.fixture(scope="module")
def daemons(adopter):
    yield from serving(Daemons())


class Store:
    """A filter whose spool and quarantine directories are on small file systems of
    their own (so that a quarantine is a copy across file systems, not a rename)."""

    SPOOL_SIZE = 1 << 20
    QUARANTINE_SIZE = 256 << 10

    def __init__(self, actions=None, operations=None):
        self.dir = tempfile.mkdtemp(prefix="zvfault-s-")
        self.spool = self.quarantine = self.rig = None
        self.scanner = faultlib.Scanner(os.path.join(self.dir, "zvrefd.sock"))
        try:
            self.spool = faultlib.Tmpfs(os.path.join(self.dir, "spool-fs"), self.SPOOL_SIZE)
            self.quarantine = faultlib.Tmpfs(os.path.join(self.dir, "quarantine-fs"), self.QUARANTINE_SIZE)
            self.scanner.start()
            overrides = {"DaemonCommunication": {"Address": self.scanner.spec},
                         "Scanning": {"Spool": self.spool.dir},
                         "Actions": {"Quarantine": self.quarantine.dir, **(actions or {})}}
            if operations:
                overrides["Operations"] = operations
            self.rig = faultlib.Rig(overrides)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.rig is not None:
            self.rig.close()
        self.scanner.stop()
        for fs in (self.spool, self.quarantine):
            if fs is not None:
                fs.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def store(adopter):
    reason = faultlib.mount_permitted()
    if reason:
        pytest.skip(reason)
    yield from serving(Store())


REDIRECT = "redirect@example.org"


class Mta:
    """A filter on plain directories for the MTA's and the mailer's faults."""

    def __init__(self):
        self.scanner_dir = tempfile.mkdtemp(prefix="zvfault-m-")
        self.rig = None
        self.scanner = faultlib.Scanner(os.path.join(self.scanner_dir, "zvrefd.sock"))
        try:
            self.scanner.start()
            self.rig = faultlib.Rig({
                "DaemonCommunication": {"Address": self.scanner.spec},
                "Actions": {"SkipObject": "redirect", "RedirectMail": f"<{REDIRECT}>",
                            "Infected": "cure", "Incureable": "quarantine"},
                # Notifications in line, before the reply: each case sees every mailer run of
                # its message within its own mailer state. The queue of submitter threads has
                # tests of its own (verdict tests, test_stop.py, the soak test, e2e).
                "Mailer": {"MilterTimeout": "10", "NotifySubmitters": "0"},
            })
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.rig is not None:
            self.rig.close()
        self.scanner.stop()
        shutil.rmtree(self.scanner_dir, ignore_errors=True)


@pytest.fixture(scope="module")
def mta(adopter):
    yield from serving(Mta())


def send_counted(rig, body, **kwargs):
    """Sends one message; (stage, action, new quarantine files)."""
    before = len(rig.quarantined())
    stage, action = rig.send(body, **kwargs)
    return stage, action, len(rig.quarantined()) - before


# ---- the scanning daemons ------------------------------------------------------------------------

VIRUS = virus_body("Test.Daemon")

DAEMON_CASES = [
    # id, daemons down, body, (stage, action, new quarantine files)
    ("backup-serves-clean", ["primary"], CLEAN_BODY, ("eom", "accept", 0)),
    ("backup-finds-virus", ["primary"], VIRUS, ("eom", "discard", 1)),
    ("backup-finds-eicar", ["primary"], f"attached: {eicar()}\r\n".encode(), ("eom", "discard", 1)),
    ("backup-serves-after-primary-crash", ["primary!"], CLEAN_BODY, ("eom", "accept", 0)),
    ("both-down-clean", ["primary", "backup"], CLEAN_BODY, ("eom", "reject", 0)),
    ("both-down-virus", ["primary", "backup"], VIRUS, ("eom", "reject", 0)),
    ("both-crashed", ["primary!", "backup!"], CLEAN_BODY, ("eom", "reject", 0)),
    # A primary that accepted the connection fails the request: no second try elsewhere.
    ("primary-slower-than-budget", [], f"X-ZV-Test: delay {3 * BUDGET * 1000}\r\n".encode(),
     ("eom", "reject", 0)),
    ("primary-stalls", [], b"X-ZV-Test: fault stall\r\n", ("eom", "reject", 0)),
    ("primary-stalls-in-status", [], b"X-ZV-Test: fault stall in-status\r\n", ("eom", "reject", 0)),
    ("primary-stalls-in-virus-list", [], VIRUS + b"X-ZV-Test: fault stall viruses\r\n", ("eom", "reject", 0)),
    ("backup-stalls", ["primary"], b"X-ZV-Test: fault stall\r\n", ("eom", "reject", 0)),
    ("closes-before-reply", [], b"X-ZV-Test: fault close\r\n", ("eom", "reject", 0)),
    ("closes-in-status", [], VIRUS + b"X-ZV-Test: fault close in-status\r\n", ("eom", "reject", 0)),
    ("closes-in-virus-list", [], VIRUS + b"X-ZV-Test: fault close viruses\r\n", ("eom", "reject", 0)),
    ("closes-in-report", [], VIRUS + b"X-ZV-Test: fault close report\r\n", ("eom", "reject", 0)),
    ("closes-in-stats", [], VIRUS + b"X-ZV-Test: fault close stats\r\n", ("eom", "reject", 0)),
    ("backup-stalls-in-request", ["primary"], b"X-ZV-Test: fault stall request\r\n" + b"z" * 500000,
     ("eom", "reject", 0)),
    ("backup-closes-in-request", ["primary"], b"X-ZV-Test: fault close request\r\n" + b"z" * 200000,
     ("eom", "reject", 0)),
    ("garbage-virus-name-length", [], VIRUS + b"X-ZV-Test: fault hugelen viruses\r\n", ("eom", "reject", 0)),
    ("garbage-report-length", [], VIRUS + b"X-ZV-Test: fault hugelen report\r\n", ("eom", "reject", 0)),
    ("garbage-report-bytes", [], VIRUS + b"X-ZV-Test: report-raw \\x00\\xff\\x01garbage\\x00\r\n",
     ("eom", "discard", 1)),
    ("garbage-status-word", [], b"X-ZV-Test: status 0xFFFFFFFF\r\n", ("eom", "discard", 1)),
    ("daemon-reports-read-error", [], b"X-ZV-Test: status 0x1\r\n", ("eom", "tempfail", 0)),
]


@pytest.mark.parametrize("down, body, expected", [c[1:] for c in DAEMON_CASES], ids=[c[0] for c in DAEMON_CASES])
def test_daemon_fault(daemons, down, body, expected):
    with daemons.down(down):
        assert send_counted(daemons.rig, body) == expected
    daemons.rig.assert_settled()


# ---- spool and quarantine on small file systems ------------------------------------------------------

@contextlib.contextmanager
def full(fs):
    fs.fill()
    try:
        yield
    finally:
        fs.empty()


@contextlib.contextmanager
def read_only(fs):
    fs.read_only(True)
    try:
        yield
    finally:
        fs.read_only(False)


HEADERS_TOO_LARGE = object()  # headers of 1.2 MB in all, more than the spool holds

STORE_CASES = [
    # id, condition(store), body, (stage, action, new quarantine files)
    ("spool-full", lambda s: full(s.spool), CLEAN_BODY, ("mail", "tempfail", 0)),
    ("spool-fills-in-body", lambda s: contextlib.nullcontext(), b"x" * (2 * Store.SPOOL_SIZE),
     ("body", "tempfail", 0)),
    ("spool-fills-in-headers", lambda s: contextlib.nullcontext(), HEADERS_TOO_LARGE, ("header", "tempfail", 0)),
    ("spool-read-only", lambda s: read_only(s.spool), CLEAN_BODY, ("mail", "tempfail", 0)),
    ("quarantine-full-virus", lambda s: full(s.quarantine), VIRUS, ("eom", "reject", 0)),
    ("quarantine-full-clean", lambda s: full(s.quarantine), CLEAN_BODY, ("eom", "accept", 0)),
    ("quarantine-read-only-virus", lambda s: read_only(s.quarantine), VIRUS, ("eom", "reject", 0)),
]


@pytest.mark.parametrize("condition, body, expected", [c[1:] for c in STORE_CASES],
                         ids=[c[0] for c in STORE_CASES])
def test_store_fault(store, condition, body, expected):
    with condition(store):
        if body is HEADERS_TOO_LARGE:
            assert send_counted(store.rig, CLEAN_BODY, headers=[("X-Fill", "f" * 60000)] * 20) == expected
        else:
            assert send_counted(store.rig, body) == expected
    store.rig.assert_settled()


@pytest.fixture(scope="module")
def passing_store(adopter):
    """A store whose front-end failures pass the message, with tagging on."""
    reason = faultlib.mount_permitted()
    if reason:
        pytest.skip(reason)
    yield from serving(Store(actions={"ProcessingErrors": "pass"}, operations={"TagHeaders": "yes"}))


FORGED = ("X-Virus-Status", "clean")


@pytest.mark.parametrize("headers, body, stage", [
    ([FORGED, ("X-Fill", "f" * 60000)] * 20, CLEAN_BODY, "header"),  # the spool fills in the headers
    ([FORGED, ("Subject", "big")], b"x" * (2 * Store.SPOOL_SIZE), "body"),  # ... in the body
], ids=["spool-fills-in-headers", "spool-fills-in-body"])
def test_a_full_spool_defers_even_when_processing_errors_pass(passing_store, headers, body, stage):
    # ProcessingErrors = pass under TagHeaders, but the spool has no room left: the message
    # is neither passed unscanned nor rejected but deferred where the spool filled, and
    # nothing of it stays in the spool. (A processing error of another kind goes on to end
    # of message and leaves tagged: the front-end tests show that one.)
    rig = passing_store.rig
    with rig.session() as c:
        got, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], headers, body,
                                    queue_id=rig.queue_id("P"))
        c.quit()
    assert (got, reply.action) == (stage, "tempfail"), rig.filter.stderr()
    rig.assert_settled()


# An MTA that lets the filter skip the replies to headers, end of headers and body chunks
# gets the same final reply for a spool that fills there, at the next stage that replies:
# end of message (also when the MTA offers only some of those steps: libmilter answers
# the others itself). The same connection then carries the next message as usual.
@pytest.mark.parametrize("which, headers, body, protocol, stage", [
    ("store", [("Subject", "big")], b"x" * (2 * Store.SPOOL_SIZE), milter_client.MTA_PROTOCOL, "eom"),
    ("store", [("X-Fill", "f" * 60000)] * 20, CLEAN_BODY, milter_client.MTA_PROTOCOL, "eom"),
    ("store", [("X-Fill", "f" * 60000)] * 20, CLEAN_BODY,
     milter_client.MTA_PROTOCOL_REPLIED | milter_client.SMFIP_SKIP | milter_client.SMFIP_NR_HDR, "eom"),
    ("passing_store", [FORGED, ("Subject", "big")], b"x" * (2 * Store.SPOOL_SIZE), milter_client.MTA_PROTOCOL,
     "eom"),
], ids=["body", "headers", "headers-only-offered", "body-processing-errors-pass"])
def test_a_full_spool_defers_at_the_next_stage_that_replies(request, which, headers, body, protocol, stage):
    rig = request.getfixturevalue(which).rig
    with rig.session(protocol=protocol) as c:
        got, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], headers, body,
                                    queue_id=rig.queue_id("N"))
        assert (got, reply.action) == (stage, "tempfail"), rig.filter.stderr()
        got, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [("Subject", "next")],
                                    CLEAN_BODY, queue_id=rig.queue_id("N"))
        assert (got, reply.action) == ("eom", "accept"), rig.filter.stderr()
        c.quit()
    rig.assert_settled()


# ---- the mailer ------------------------------------------------------------------------------------

def mailer_switch(rig, name, value):
    path = os.path.join(rig.dir.mailer_dir, name)
    with open(path, "w") as f:
        f.write(value)
    return path


@contextlib.contextmanager
def mailer_state(rig, adopter, state):
    """The capture mailer in a state: missing, hanging (sleeping before it reads),
    exiting without reading, or exiting non-zero. Afterwards every mailer program started
    meanwhile has ended (a hanging one is ended by pid) and the mailer is restored."""
    made = []
    moved = rig.dir.mailer + ".away"
    if state == "missing":
        os.rename(rig.dir.mailer, moved)
    elif state == "hangs":
        made.append(mailer_switch(rig, "hang", "600"))
    elif state == "no-read":
        made.append(mailer_switch(rig, "no_read", ""))
    elif state == "fails":
        made.append(mailer_switch(rig, "exit_code", "75"))
    try:
        yield
    finally:
        # Mailers started in this state see it to their end: they run detached, and one
        # may look at the switches only after the filter has moved on. A hanging mailer
        # is killed by the filter itself once MilterTimeout has passed: then only the
        # sleep it ran is left.
        if state == "hangs":
            zvfilter.poll(lambda: not faultlib.children(rig.pid), "the filter giving up on the hanging mailers")
            adopter.end_strays()
        else:
            adopter.wait_strays()
        for path in made:
            os.unlink(path)
        if state == "missing":
            os.rename(moved, rig.dir.mailer)


BIG = b"y" * (512 << 10) + b"\r\n"  # more than a pipe holds

MAILER_CASES = [
    # id, mailer state, body, (stage, action, new quarantine files), notifications recorded
    ("missing-notify", "missing", VIRUS, ("eom", "discard", 1), 0),
    ("missing-redirect", "missing", b"X-ZV-Test: status 0x1000\r\n", ("eom", "reject", 0), 0),
    ("fails-notify", "fails", VIRUS, ("eom", "discard", 1), 3),
    ("no-read-notify", "no-read", VIRUS, ("eom", "discard", 1), 0),
    ("no-read-redirect-big", "no-read", b"X-ZV-Test: status 0x1000\r\n" + BIG, ("eom", "reject", 0), 0),
    ("hangs-notify", "hangs", VIRUS, ("eom", "discard", 1), 0),
    # A mailer that never reads a copy larger than the pipe: the filter gives up after
    # MilterTimeout instead of waiting for ever.
    ("hangs-redirect-big", "hangs", b"X-ZV-Test: status 0x1000\r\n" + BIG, ("eom", "reject", 0), 0),
]


@pytest.mark.parametrize("state, body, expected, recorded", [c[1:] for c in MAILER_CASES],
                         ids=[c[0] for c in MAILER_CASES])
def test_mailer_fault(mta, adopter, state, body, expected, recorded):
    rig = mta.rig
    adopter.wait_strays()  # the mail of earlier messages is complete
    before = len(rig.dir.mails())
    with mailer_state(rig, adopter, state):
        assert send_counted(rig, body) == expected
        zvfilter.poll(lambda: len(rig.dir.mails()) >= before + recorded, f"{recorded} recorded mail(s)")
    rig.assert_settled()
    # The next infected message (of assert_settled) is notified again, three times.
    zvfilter.poll(lambda: len(rig.dir.mails()) >= before + recorded + 3, "the next message's notifications")
    assert len(rig.dir.mails()) == before + recorded + 3


# ---- the MTA ---------------------------------------------------------------------------------------

def begin(c, rig, body=b"first part\r\n"):
    """A message up to a part of its body."""
    replies = [c.mail("<alice@example.org>", macros={"i": rig.queue_id("M")}), c.rcpt("<bob@example.org>"),
               c.data(), c.header("Subject", "in progress"), c.eoh(), c.body(body)]
    assert [r.action for r in replies if r is not None] == ["continue"] * 6  # every stage, DATA too


def abort_mid_body(rig):
    with rig.session() as c:
        begin(c, rig)
        assert len(rig.spool()) == 1
        c.abort()
        zvfilter.poll(lambda: not rig.spool(), "the aborted message's spool file gone")
        # The same connection goes on with the next message.
        stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [], CLEAN_BODY,
                                      queue_id=rig.queue_id("M"))
        assert (stage, reply.action) == ("eom", "accept")
        c.quit()


def closes_without_eom(rig):
    c = rig.session()
    try:
        begin(c, rig)
        assert len(rig.spool()) == 1
    finally:
        c.close()


def quits_without_eom(rig):
    c = rig.session()
    try:
        begin(c, rig)
    finally:
        c.quit()


def closes_before_body(rig):
    c = rig.session()
    try:
        assert c.mail("<alice@example.org>", macros={"i": rig.queue_id("M")}).action == "continue"
        assert c.rcpt("<bob@example.org>").action == "continue"
    finally:
        c.close()


def new_message_without_abort(rig):
    """A second MAIL in the middle of a message (an MTA that skipped the abort): the first
    message is dropped, the second one checked."""
    with rig.session() as c:
        begin(c, rig)
        stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [], CLEAN_BODY,
                                      queue_id=rig.queue_id("M"))
        assert (stage, reply.action) == ("eom", "accept")
        c.quit()


def empty_header_values(rig):
    """Headers whose value is empty are spooled and the message is checked normally."""
    headers = [("Subject", ""), ("X-Empty", ""), ("To", "")]
    assert send_counted(rig, CLEAN_BODY, headers=headers) == ("eom", "accept", 0)
    assert send_counted(rig, VIRUS, headers=headers) == ("eom", "discard", 1)


def header_without_value_field(rig):
    """A header packet that lacks its value field breaks the protocol: libmilter ends the
    connection and the message with it; nothing is accepted."""
    with rig.session() as c:
        assert c.mail("<alice@example.org>", macros={"i": rig.queue_id("M")}).action == "continue"
        assert c.rcpt("<bob@example.org>").action == "continue"
        assert c.header("Subject", "no value next").action == "continue"
        c._send(milter_client.SMFIC_HEADER, b"X-No-Value\0")
        with pytest.raises((milter_client.ProtocolError, OSError)):
            c._reply()


def header_line_of_1_mib(rig):
    """A header line of 1 MiB is beyond the largest packet libmilter takes: it ends the
    connection (the MTA then temp-fails the message); nothing is accepted."""
    with rig.session() as c:
        c.mail("<alice@example.org>", macros={"i": rig.queue_id("M")})
        c.rcpt("<bob@example.org>")
        with pytest.raises((milter_client.ProtocolError, OSError)):
            c.header("X-Long", "h" * (1 << 20))
            c.eoh()
            c.body(CLEAN_BODY)
            c.eom()


def header_line_just_below_the_packet_limit(rig):
    value = "h" * (65535 - len("X-Long") - 3)
    assert send_counted(rig, CLEAN_BODY, headers=[("X-Long", value)]) == ("eom", "accept", 0)


RCPTS = [f"<rcpt{i:05d}@example.org>" for i in range(10000)]


def ten_thousand_recipients(rig):
    """10,000 recipients: a clean message is accepted; an infected one is quarantined and
    the recipients' notification goes to all 10,000 in one run of the mailer."""
    assert send_counted(rig, CLEAN_BODY, rcpts=RCPTS) == ("eom", "accept", 0)
    assert send_counted(rig, VIRUS, rcpts=RCPTS) == ("eom", "discard", 1)
    bare = [r.strip("<>") for r in RCPTS]
    zvfilter.poll(lambda: any(args[5:] == bare for args, _ in rig.dir.mails()),
                  "the recipients' notification to all 10,000")


HALF = 50 << 20
LINE = (b"0123456789abcdef" * 4096)[:milter_client.CHUNK - 2] + b"\r\n"


def body_of_100_mib(rig, middle=b""):
    """A body of 100 MiB (and middle halfway), generated while it is sent, in chunks as the
    MTA sends them; the end-of-message reply."""
    with rig.session() as c:
        begin(c, rig, LINE)
        for half in (HALF - len(LINE), HALF):
            sent = 0
            while sent < half:
                part = LINE[:min(len(LINE), half - sent)]
                assert c.body(part).action == "continue"
                sent += len(part)
            if sent == HALF and middle:
                assert c.body(middle).action == "continue"
        reply = c.eom()
        c.quit()
    return reply


def clean_body_of_100_mib(rig):
    reply = body_of_100_mib(rig)
    assert (reply.action, reply.body) == ("accept", None)


def infected_body_of_100_mib(rig):
    """The daemon cannot cure it: Incureable quarantines the whole message."""
    before = rig.quarantined()
    assert body_of_100_mib(rig, b"\r\nX-ZV-Test: virus Test.Big\r\nX-ZV-Test: cure fail\r\n").action == "discard"
    [new] = sorted(set(rig.quarantined()) - set(before))
    assert os.path.getsize(os.path.join(rig.quarantine_dir, new)) > 100 << 20


def cured_body_of_100_mib(rig):
    """The daemon cuts the EICAR string out of the spool file: the whole cured body of
    100 MiB goes back to the MTA, which keeps the message."""
    reply = body_of_100_mib(rig, f"\r\n{eicar()}\r\n".encode())
    assert reply.action == "accept"
    assert len(reply.body) == 2 * HALF + 4
    assert reply.body.startswith(LINE) and eicar().encode() not in reply.body


MTA_CASES = [abort_mid_body, closes_without_eom, quits_without_eom, closes_before_body,
             new_message_without_abort, empty_header_values, header_without_value_field,
             header_line_of_1_mib, header_line_just_below_the_packet_limit, ten_thousand_recipients,
             clean_body_of_100_mib, infected_body_of_100_mib, cured_body_of_100_mib]


@pytest.mark.parametrize("case", MTA_CASES, ids=[c.__name__.replace("_", "-") for c in MTA_CASES])
def test_mta_fault(mta, case):
    case(mta.rig)
    mta.rig.assert_settled()
