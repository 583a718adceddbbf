"""zelvo-smf spoken to over the milter protocol: the real filter in the foreground behind
its UNIX socket, zvrefd behind it, the capture mailer for its own mail, and the test
playing the MTA (tests/support/py/milter_client.py). Covers the replies of every stage
and branch that a real libmilter connection can reach, the cured body replaced in the
MTA, a message abandoned by abort, by quit and by a dropped connection, and that the spool
directory is empty after every test.

Two filters run for the whole module (starting and stopping one takes seconds):
`blocking` (DenyOnOne on, EmptyFrom discard, FastNotify on, a different action per
outcome class, ProcessingErrors left at quarantine) and `counting` (DenyOnOne off,
EmptyFrom continue, ProcessingErrors reject).
"""
import os

import pytest

import milter_client
import zvfilter

DENY_LIST = ("[version=2]\n"
             "deny from exact <spam@example.org>\n"
             "deny to exact <nocheck@example.org>\n"
             "deny to exact <nocheck2@example.org>\n")


def eicar():
    """The EICAR antivirus test string, assembled at run time so that no file holds it."""
    return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


class Running:
    """One filter with its directory; `client()` opens a negotiated connection."""

    def __init__(self, daemon, overrides):
        self.dir = zvfilter.FilterDir()
        try:
            deny = os.path.join(self.dir.path, "deny.list")
            with open(deny, "w") as f:
                f.write(DENY_LIST)
            o = {"DaemonCommunication": {"Address": daemon.spec},
                 "Scanning": {"DenyList": deny},
                 "Actions": {"RedirectMail": "quarantine@example.org"},
                 "NotificationOptions": {"FastNotify": "yes", "NotifyHashSalt": "protocol-test"}}
            for section, keys in overrides.items():
                o.setdefault(section, {}).update(keys)
            self.filter = zvfilter.Filter(self.dir.write_config(o), self.dir.milter_socket).start()
        except BaseException:
            self.close()
            raise

    def client(self, relay="relay.example.net [192.0.2.1]"):
        return milter_client.open_session(self.dir.milter_socket, relay=relay)

    def spool(self):
        return zvfilter.spool_files(self.dir.spool)

    def quarantined(self):
        """Names of the quarantine files (not the metadata files beside them), sorted."""
        return sorted(n for n in os.listdir(self.dir.quarantine) if not n.endswith(".meta"))

    def wait_spool_empty(self):
        zvfilter.poll(lambda: not self.spool(), "an empty spool directory")

    def close(self):
        if getattr(self, "filter", None) is not None:
            self.filter.close()
        self.dir.close()


@pytest.fixture(scope="module")
def daemon():
    with zvfilter.RefDaemon() as d:
        yield d


@pytest.fixture(scope="module")
def blocking_filter(daemon):
    f = Running(daemon, {
        "Scanning": {"DenyOnOne": "yes"},
        "Actions": {"EmptyFrom": "discard", "Infected": "cure", "Incureable": "quarantine",
                    "Suspicious": "discard", "RuleFilterAlert": "reject",
                    "ArchiveRestriction": "pass", "SkipObject": "redirect",
                    "ScanningErrors": "tempfail"},
    })
    yield f
    f.close()


@pytest.fixture(scope="module")
def counting_filter(daemon):
    f = Running(daemon, {
        "Scanning": {"DenyOnOne": "no"},
        "Actions": {"EmptyFrom": "continue", "ProcessingErrors": "reject"},
    })
    yield f
    f.close()


@pytest.fixture
def blocking(blocking_filter):
    yield blocking_filter
    blocking_filter.wait_spool_empty()


@pytest.fixture
def counting(counting_filter):
    yield counting_filter
    counting_filter.wait_spool_empty()


def actions(*replies):
    return [r.action if r is not None else None for r in replies]


def wait_mail_to(fdir, address, count=1, containing=b""):
    """The messages (containing the given bytes) that the capture mailer was given for
    address, once count of them are complete."""
    def found():
        hits = [data for args, data in fdir.mails()
                if any(address in a for a in args[1:]) and containing in data]
        return hits if len(hits) >= count else None
    return zvfilter.poll(found, f"{count} mail(s) to {address}")


# ---- envelope, headers, body ------------------------------------------------------------------

def test_every_stage_of_a_normal_message_continues(blocking):
    with blocking.client() as c:
        replies = [c.mail("<alice@example.org>", "SIZE=20", macros={"i": "P1"}),
                   c.rcpt("<bob@example.org>"),
                   c.rcpt(""),  # an empty recipient is passed over
                   c.header("Subject", "hello"),
                   c.header("X-Empty", ""),
                   c.eoh(),
                   c.body(b"Hello, Bob.\r\n")]
        assert actions(*replies) == ["continue"] * 7
        reply = c.eom()
        assert reply.action == "accept"
        assert reply.modifications == []
        c.quit()


# A message the deny list passes goes on to end of message all the same (unscanned): only
# there can the filter remove the seal-like headers it may carry.
@pytest.mark.parametrize("sender, rcpts, stage, action", [
    ("<>", ["<bob@example.org>"], "mail", "discard"),                         # EmptyFrom discard
    ("<spam@example.org>", ["<bob@example.org>"], "eom", "accept"),           # DenyOnOne
    ("<alice@example.org>", ["<bob@example.org>", "<nocheck@example.org>"], "eom", "accept"),
])
def test_early_replies(blocking, sender, rcpts, stage, action):
    with blocking.client() as c:
        got_stage, reply = c.send_message(sender, rcpts, [("Subject", "x")],
                                          b"X-ZV-Test: virus Test.A\r\nX-ZV-Test: cure fail\r\n",
                                          queue_id="P2")
        assert (got_stage, reply.action) == (stage, action)
        c.quit()


def test_every_counted_address_uncheckable_is_accepted_unscanned_without_seals(counting):
    with counting.client() as c:
        assert actions(c.mail("<spam@example.org>", macros={"i": "P3"}),
                       c.rcpt("<nocheck@example.org>"),
                       c.rcpt("<nocheck2@example.org>"),
                       c.header("Subject", "x"),
                       c.header("X-zelvo-seal", "1 k=notify anything"),
                       c.eoh(),
                       c.body(b"X-ZV-Test: virus Test.A\r\n")) == ["continue"] * 7
        reply = c.eom()
        assert reply.action == "accept"
        assert reply.header_changes == [(1, "X-zelvo-seal", "")]
        c.quit()


def test_counted_but_not_all_uncheckable_is_scanned(counting):
    before = len(counting.quarantined())
    with counting.client() as c:
        stage, reply = c.send_message("<spam@example.org>", ["<nocheck@example.org>", "<bob@example.org>"],
                                      [("Subject", "x")], b"X-ZV-Test: virus Test.A\r\n", queue_id="P4")
        assert (stage, reply.action) == ("eom", "discard")  # quarantined
        c.quit()
    assert len(counting.quarantined()) == before + 1


def test_empty_sender_allowed_is_scanned(counting):
    with counting.client() as c:
        stage, reply = c.send_message("<>", ["<bob@example.org>"], [("Subject", "bounce")], b"clean\r\n",
                                      queue_id="P5")
        assert (stage, reply.action) == ("eom", "accept")
        c.quit()


# ---- the front end's own failures -----------------------------------------------------------------

@pytest.mark.parametrize("which, action", [("blocking", "tempfail"), ("counting", "reject")])
def test_spool_failure_gives_error_reply(request, which, action):
    """ProcessingErrors quarantine (blocking) asks the MTA to retry; reject rejects."""
    f = request.getfixturevalue(which)
    moved = f.dir.spool + ".away"
    os.rename(f.dir.spool, moved)
    try:
        with f.client() as c:
            assert c.mail("<alice@example.org>", macros={"i": "P6"}).action == action
            c.quit()
    finally:
        os.rename(moved, f.dir.spool)
    with f.client() as c:  # the filter goes on
        stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [], b"x\r\n", queue_id="P7")
        assert (stage, reply.action) == ("eom", "accept")
        c.quit()


# ---- end of message ----------------------------------------------------------------------------

@pytest.mark.parametrize("body, action, quarantined, redirected", [
    (b"clean\r\n", "accept", 0, False),
    (b"X-ZV-Test: virus Test.A\r\nX-ZV-Test: cure fail\r\n", "discard", 1, False),  # Incureable quarantine
    (b"X-ZV-Test: status 0x40\r\n", "discard", 0, False),       # Suspicious discard
    (b"X-ZV-Test: status 0x20000\r\n", "reject", 0, False),     # RuleFilterAlert reject
    (b"X-ZV-Test: status 0x2000\r\n", "accept", 0, False),      # ArchiveRestriction pass
    (b"X-ZV-Test: status 0x1000\r\n", "reject", 0, True),       # SkipObject redirect
    (b"X-ZV-Test: status 0x1\r\n", "tempfail", 0, False),       # ScanningErrors tempfail
])
def test_verdict_replies(blocking, body, action, quarantined, redirected):
    before = len(blocking.quarantined())
    redirects = len([1 for args, _ in blocking.dir.mails() if "quarantine@example.org" in " ".join(args[1:])])
    with blocking.client() as c:
        stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [("Subject", "verdict")], body,
                                      queue_id="PV")
        assert (stage, reply.action) == ("eom", action)
        assert reply.body is None and reply.header_changes == []
        c.quit()
    assert len(blocking.quarantined()) == before + quarantined
    if redirected:
        copies = wait_mail_to(blocking.dir, "quarantine@example.org", redirects + 1)
        assert any(body in copy and copy.startswith(b"X-zelvo-seal: 1 k=redirect ")
                   and b"\nReceived: from relay.example.net [192.0.2.1]\r\n" in copy
                   for copy in copies)


def test_cured_body_replaced(blocking):
    """A body of several chunks cured by the daemon in the spool file comes back whole, in
    chunks, without the virus; the MTA keeps its headers."""
    part = "".join(f"line {i:06d} of the cured message\r\n" for i in range(4000))
    with blocking.client() as c:
        stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"],
                                      [("Subject", "cure me"), ("X-Other", "kept")],
                                      (part + eicar() + "\r\n" + part).encode(), queue_id="PC")
        assert (stage, reply.action) == ("eom", "accept")
        assert reply.body == (part + "\r\n" + part).encode()
        assert len([1 for code, _ in reply.modifications if code == b"b"]) > 1
        assert reply.header_changes == []
        c.quit()


# ---- an MTA that lets the filter skip replies --------------------------------------------------

NR = milter_client
NO_REPLY_STEPS = NR.SMFIP_NR_DATA | NR.SMFIP_NR_HDR | NR.SMFIP_NR_EOH | NR.SMFIP_NR_BODY


@pytest.mark.parametrize("offered, expected", [
    (NR.MTA_PROTOCOL, NO_REPLY_STEPS),                                  # sendmail 8.14, Postfix 2.6 on
    (NR.MTA_PROTOCOL_REPLIED, 0),                                       # no no-reply steps offered
    (NR.MTA_PROTOCOL_REPLIED | NR.SMFIP_SKIP | NR.SMFIP_NR_BODY | NR.SMFIP_NR_RCPT, NR.SMFIP_NR_BODY),
])
def test_no_reply_steps_are_taken_only_where_offered(blocking, offered, expected):
    """The filter goes without reply only to DATA, headers, end of headers and body
    chunks, never to MAIL or RCPT (each can answer at once), and the stages it sees are
    those it saw before (connect, HELO and unknown commands skipped). Of an MTA that
    offers only some, libmilter answers the others (not announced to the MTA)."""
    c = milter_client.MilterClient(blocking.dir.milter_socket)
    try:
        _, _, protocol = c.negotiate(protocol=offered)
    finally:
        c.close()
    assert protocol & NR.NO_REPLY_FLAGS == expected
    skipped = NR.SMFIP_NOCONNECT | NR.SMFIP_NOHELO | NR.SMFIP_NOMAIL | NR.SMFIP_NORCPT | NR.SMFIP_NOHDRS \
        | NR.SMFIP_NOEOH | NR.SMFIP_NOBODY | NR.SMFIP_NODATA
    assert protocol & skipped == NR.SMFIP_NOCONNECT | NR.SMFIP_NOHELO


# The same messages as above, from an MTA that offers every no-reply step: the stages
# the filter does not answer return None, and each message ends with the reply it gets
# from an MTA that waits for every stage.
@pytest.mark.parametrize("sender, rcpts, body, action", [
    ("<alice@example.org>", ["<bob@example.org>"], b"clean\r\n", "accept"),
    ("<alice@example.org>", ["<bob@example.org>"], b"X-ZV-Test: status 0x20000\r\n", "reject"),
    ("<spam@example.org>", ["<bob@example.org>"], b"X-ZV-Test: virus Test.A\r\n", "accept"),  # DenyOnOne
    ("<alice@example.org>", ["<bob@example.org>"], b"X-ZV-Test: virus Test.A\r\nX-ZV-Test: cure fail\r\n",
     "discard"),  # Incureable quarantine
])
def test_messages_without_replies_to_headers_and_body(blocking, sender, rcpts, body, action):
    with milter_client.open_session(blocking.dir.milter_socket, protocol=NR.MTA_PROTOCOL) as c:
        for queue_id in ("PN1", "PN2"):  # two messages on one connection
            assert actions(c.mail(sender, macros={"i": queue_id}), *[c.rcpt(r) for r in rcpts], c.data(),
                           c.header("Subject", "no replies"), c.header("X-Empty", ""), c.eoh(),
                           c.body(body + b"z" * (3 * NR.CHUNK))) == ["continue"] * (1 + len(rcpts)) + [None] * 5
            assert c.eom().action == action
        c.quit()


# ---- interrupted messages ----------------------------------------------------------------------

def start_message(c, queue_id):
    assert actions(c.mail("<alice@example.org>", macros={"i": queue_id}), c.rcpt("<bob@example.org>"),
                   c.header("Subject", "interrupted"), c.eoh(),
                   c.body(b"first part\r\n")) == ["continue"] * 5


def test_abort_mid_message_then_next_message(blocking):
    with blocking.client() as c:
        start_message(c, "PA1")
        assert len(blocking.spool()) == 1
        c.abort()
        blocking.wait_spool_empty()
        stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [], b"x\r\n", queue_id="PA2")
        assert (stage, reply.action) == ("eom", "accept")
        c.quit()


@pytest.mark.parametrize("how", ["quit", "drop"])
def test_connection_ends_mid_message(blocking, how):
    c = blocking.client()
    try:
        start_message(c, "PQ")
        assert len(blocking.spool()) == 1
    finally:
        c.quit() if how == "quit" else c.close()
    blocking.wait_spool_empty()


# ---- MaxScanSize ---------------------------------------------------------------------------

LIMIT = 8192


@pytest.mark.parametrize("action, tag, expected", [
    ("pass", "no", "accept"),
    ("pass", "yes", "accept"),   # tagged unscanned
    ("reject", "no", "reject"),
    ("tempfail", "no", "tempfail"),
])
def test_a_message_over_max_scan_size_is_answered_without_a_scan(daemon, action, tag, expected):
    """Past MaxScanSize the spool file goes and end of message answers as
    MaxScanSizeAction says: no scan request reaches the daemon (the EICAR string at the
    end of the body would be caught), nothing is left in the spool directory. A message
    within the limit is scanned as usual."""
    r = Running(daemon, {"Scanning": {"MaxScanSize": str(LIMIT), "MaxScanSizeAction": action},
                         "Actions": {"Infected": "reject", "Incureable": "reject"},
                         "Operations": {"TagHeaders": tag}})
    try:
        infected = f"{eicar()}\r\n".encode()
        scans = daemon.log().count("request=SCAN")
        with r.client() as c:
            stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [("Subject", "small")],
                                          b"x" * 100 + b"\r\n" + infected)
            assert (stage, reply.action) == ("eom", "reject")
            stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [("Subject", "large")],
                                          b"y" * (2 * LIMIT) + b"\r\n" + infected)
            c.quit()
        assert (stage, reply.action) == ("eom", expected)
        added = [d.split(b"\0")[:2] for code, d in reply.modifications if code == b"h"]
        if tag == "yes":
            assert [b"X-Virus-Status", b"unscanned"] in added, added
        else:
            assert added == []
        zvfilter.poll(lambda: daemon.log().count("request=SCAN") >= scans + 1, "the small message's scan")
        assert daemon.log().count("request=SCAN") == scans + 1
        r.wait_spool_empty()
        # The spool file goes as soon as the limit is passed, not at the end of the message.
        with r.client() as c:
            start_message(c, "PO")
            assert len(r.spool()) == 1
            assert c.body(b"z" * (2 * LIMIT)).action == "continue"
            assert r.spool() == []
            assert c.eom().action == expected
            c.quit()
    finally:
        r.close()
