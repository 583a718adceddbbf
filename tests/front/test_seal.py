"""The seal of the filter's own mail through the real zelvo-smf and zvrefd, spoken to over
the milter protocol (tests/support/py/milter_client.py plays the MTA), its log read from a
/dev/log sink at Debug level. One table of cases: a notification that comes back fits and
passes unscanned without its seal (FastNotify on); the same seal on other content, to
another recipient, from another sender, expired, with a changed header value, with blank
runs changed inside a quoted parameter, two seals, a seal inside a MIME part: each is
scanned (its directive quarantines it) and the log says which check refused it. Seals made
here from their definition (seal.py) show that the refusals come from the binding alone.
Then: with FastNotify off a fitting seal is scanned but never notifies; an unsealed
message from FilterMail notifies like any other; and no part of any seal reaches the log."""
import os
import time

import pytest

import milter_client
import seal
import zvfilter

SALT = "seal-table-salt"
FILTER = "zelvo-daemon@localhost"
VIRUS = b"X-ZV-Test: virus Test.Seal\r\n"
OTHER = "the seal was made for other headers or another body, or with another key"


class Running:
    def __init__(self, daemon, sink, fast_notify):
        self.dir = zvfilter.FilterDir()
        self.sink = sink
        self.daemon = daemon
        conf = self.dir.write_config({
            "DaemonCommunication": {"Address": daemon.spec},
            "Logging": {"Level": "Debug"},
            "Actions": {"Infected": "quarantine"},
            # The recipients' and the sender's notifications are off: one notification
            # (the administrator's) per quarantined message.
            "VirusNotifications": {"SenderNotify": "no", "RcptsNotify": "no"},
            "NotificationOptions": {"FastNotify": "yes" if fast_notify else "no", "NotifyHashSalt": SALT}})
        self.filter = zvfilter.Filter(conf, self.dir.milter_socket).start()

    def send(self, sender, rcpts, headers, body, qid):
        with milter_client.open_session(self.dir.milter_socket) as c:
            stage, reply = c.send_message(sender, rcpts, headers, body, queue_id=qid)
            c.quit()
        return stage, reply

    def scans(self):
        return self.daemon.log().count("request=SCAN")

    def log(self):
        return self.sink.messages(self.filter.ident)

    def quarantined(self):
        return sorted(n for n in os.listdir(self.dir.quarantine) if not n.endswith(".meta"))

    def notifications(self, about):
        return [data for args, data in self.dir.mails() if about.encode() in data]

    def close(self):
        self.filter.close()
        self.dir.close()


@pytest.fixture(scope="module")
def sink():
    with zvfilter.DevLogSink() as s:
        yield s


@pytest.fixture(scope="module")
def daemon():
    with zvfilter.RefDaemon() as d:
        yield d


@pytest.fixture(scope="module")
def fast(daemon, sink):
    f = Running(daemon, sink, fast_notify=True)
    yield f
    f.close()


@pytest.fixture(scope="module")
def slow(daemon, sink):
    f = Running(daemon, sink, fast_notify=False)
    yield f
    f.close()


def milter_headers(headers):
    """Headers as seal.split gives them, as an MTA hands them over (value without the
    blank after the colon)."""
    return [(n, v[1:] if v.startswith(" ") else v) for n, v in headers]


def notification(f, qid):
    """Has f quarantine a message and returns the administrator's notification about it:
    (headers, body, seal value)."""
    stage, reply = f.send("<alice@example.org>", ["<bob@example.org>"], [("Subject", "infected")],
                          VIRUS, qid)
    assert (stage, reply.action) == ("eom", "discard")
    raw = zvfilter.poll(lambda: f.notifications(qid) and f.notifications(qid)[0], "the notification")
    headers, body = seal.split(raw)
    values = [v for n, v in headers if n == "X-zelvo-seal"]
    assert len(values) == 1 and headers[0][0] == "X-zelvo-seal", raw
    return milter_headers(headers), body, values[0]


def replace(headers, name, value):
    return [(n, value if n == name else v) for n, v in headers]


def mime(boundary_written):
    """A multipart message whose boundary the headers give as boundary_written."""
    headers = [("From", FILTER), ("To", "postmaster"), ("Subject", "parts"), ("MIME-Version", "1.0"),
               ("Content-Type", f'multipart/mixed; boundary="{boundary_written}"')]
    body = (b"--a  b\r\nContent-Type: text/plain\r\n\r\nfirst\r\n"
            b"--a b\r\nContent-Type: text/plain\r\n\r\n" + VIRUS + b"--a  b--\r\n")
    return headers, body


def made(headers, body, stamp=None, rcpts=("postmaster",)):
    """headers with a seal made here, with the filter's key, in front."""
    value = seal.make(SALT, "notify", int(time.time()) if stamp is None else stamp, FILTER, list(rcpts),
                      headers, body)
    return [("X-zelvo-seal", value)] + headers


def test_the_seal_table(fast):
    headers, body, value = notification(fast, "ST0")
    quarantined = fast.quarantined()
    eight_days = int(time.time()) - 8 * 86400
    parts_headers, parts_body = mime("a  b")
    # name, sender, recipients, headers, body, passes, the check logged when refused
    cases = [
        ("a notification that comes back fits", FILTER, ["postmaster"], headers, body, True, None),
        ("a seal made here from its definition fits", FILTER, ["postmaster"], made(parts_headers, parts_body),
         parts_body, True, None),
        ("other content", FILTER, ["postmaster"], headers, body + b"\r\n" + VIRUS, False,
         OTHER),
        ("another recipient", FILTER, ["mallory@example.org"], headers, body + VIRUS, False,
         "envelope recipient mallory@example.org is not one the seal was made for"),
        ("one more recipient", FILTER, ["postmaster", "mallory@example.org"], headers, body + VIRUS, False,
         "envelope recipient mallory@example.org is not one the seal was made for"),
        ("another sender", "mallory@example.org", ["postmaster"], headers, body + VIRUS, False,
         "the envelope sender is not FilterMail"),
        ("expired", FILTER, ["postmaster"], made(parts_headers, parts_body, eight_days), parts_body, False,
         "the seal has expired"),
        ("a changed header value", FILTER, ["postmaster"],
         replace(headers, "Subject", "Invoice " + dict(headers)["Subject"]), body + VIRUS, False,
         OTHER),
        ("blank runs changed inside a quoted parameter", FILTER, ["postmaster"],
         made(parts_headers, parts_body)[:1] + mime("a b")[0], parts_body, False,
         OTHER),
        ("two seals", FILTER, ["postmaster"], [headers[0]] + headers, body + VIRUS, False, "more than one seal"),
        ("a seal in a MIME part", FILTER, ["postmaster"], parts_headers,
         parts_body.replace(b"--a  b\r\n", b"--a  b\r\n" + f"X-zelvo-seal: {value}\r\n".encode(), 1), False,
         None),
    ]
    for n, (name, sender, rcpts, hs, b, passes, why) in enumerate(cases, 1):
        qid = f"ST{n}"
        before = len(fast.quarantined())
        scans = fast.scans()
        stage, reply = fast.send(f"<{sender}>", [f"<{r}>" for r in rcpts], hs, b, qid)
        assert stage == "eom", name
        # The daemon logs a request just after answering it.
        zvfilter.poll(lambda: fast.scans() >= scans + (0 if passes else 1), f"the scans of {name}")
        assert fast.scans() == scans + (0 if passes else 1), name
        if passes:
            assert reply.action == "accept", name
            assert reply.header_changes == [(1, "X-zelvo-seal", "")], name
            assert len(fast.quarantined()) == before, name
            fast.sink.wait_for(f"[{qid}]: the filter's own mail (notify) - pass without check", fast.filter.ident)
        else:
            assert reply.action == "discard", name  # scanned: its directive quarantined it
            assert len(fast.quarantined()) == before + 1, name
            if why:
                line = f"[{qid}]: ALERT: seal refused ({why}) - message is checked as usual"
                zvfilter.poll(lambda: line in fast.log() or [m for m in fast.log() if f"[{qid}]: ALERT" in m],
                              f"the refusal of {name}", limit=30)
                assert line in fast.log(), "\n".join(m for m in fast.log() if f"[{qid}]" in m)
            # An unsealed message from FilterMail notifies like any other.
            zvfilter.poll(lambda: fast.notifications(qid), f"the notification about {qid}")
    assert len(fast.quarantined()) == len(quarantined) + sum(not c[5] for c in cases)
    # No part of a seal reaches the filter's log, at Debug level.
    log = "\n".join(fast.log())
    for v in [value] + [v for c in cases for n, v in c[3] if n == "X-zelvo-seal"]:
        for field in v.split():
            if len(field) > 12:
                assert field.split("=", 1)[1] not in log, field
    assert "header - X-zelvo-seal:***" in log


def test_with_fast_notify_off_the_filters_own_mail_is_scanned_and_never_notifies(slow):
    headers, body, _ = notification(slow, "SS0")
    scans = slow.scans()
    stage, reply = slow.send(f"<{FILTER}>", ["<postmaster>"], headers, body, "SS1")
    assert stage == "eom"
    if reply.action == "accept":
        assert reply.header_changes == [(1, "X-zelvo-seal", "")]
    zvfilter.poll(lambda: slow.scans() > scans, "the scan of the notification")
    slow.sink.wait_for("[SS1]: the filter's own mail (notify) from zelvo-daemon@localhost, its seal fits - "
                       "checked as FastNotify is off", slow.filter.ident)
    assert slow.notifications("SS1") == []
