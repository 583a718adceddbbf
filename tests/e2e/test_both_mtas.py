"""The core cases through both MTAs: one table of cases run once through a private
sendmail and once through a private Postfix (tests/support/py/mta.py), each with
zelvo-smf as its milter and zvrefd behind it. Clean mail delivered byte for byte, EICAR
quarantined with the notifications travelling back through the MTA and the milter, a
suspicious message rejected, an infected one cured, a deny-listed address passed
unscanned, the reply when no daemon is left, header tagging with forged headers removed,
a message of 20 MiB, several recipients, and the MTA's queue id in what the filter writes.

Postfix delivers after the SMTP transaction has ended (sendmail here delivers before it
answers): positive checks wait for the mail, negative ones first wait until the MTA's
queues are empty (`settled`).

Three mail systems per MTA: "main" (quarantine, reject, deny list, notifications,
tagging), "cure" (Infected = cure) and "down" (its only daemon stopped before the first
message, DaemonUnavailable = tempfail)."""
import contextlib
import functools
import hashlib
import random
import re
import socket

import pytest

import mta
from conftest import addr, eicar, header, message, scans, split, with_attachment

FILTER_SCANNED = f"Zelvo Sendmail filter 4.29.12f at {socket.gethostname()}"

DENY_LIST = """[version=2]
deny from exact <{sender}>
deny to exact <{rcpt}>
"""


class Systems:
    """The mail systems of one MTA."""

    def __init__(self, mta_name, main, cure, down):
        self.mta = mta_name
        self.main = main
        self.cure = cure
        self.down = down

    def all(self):
        return [self.main, self.cure, self.down]


def settled(system):
    """Waits until the MTA's queues and the filter's spool are empty: everything the MTA
    accepted has been delivered (or dropped), every notification included."""
    mta.wait_for("empty mail queues and spool",
                 lambda: not system.mta.queued() and not system.spool(), limit=60,
                 describe=lambda: f"queued: {system.mta.queued()}, spool: {system.spool()}")


def finish_all(systems):
    """Module teardown: nothing may be left in the queues, then every system stops (the
    filters told together, since each takes seconds to end) and every filter must exit
    cleanly."""
    try:
        for s in systems:
            mta.wait_for("empty mail queues", lambda: not s.mta.queued(), limit=60,
                         describe=lambda: f"queued: {s.mta.queued()}")
    finally:
        for s in systems:
            s.signal_stop()
        for s in systems:
            s.stop()
    for s in systems:
        assert s.filter_status == 0, \
            f"zelvo-smf exited with {s.filter_status}: {s.filter_stderr}"


@pytest.fixture(scope="module", params=mta.MTAS)
def systems(request, start_system, tmp_path_factory):
    mta_name = request.param
    denied, _ = addr("denied")
    denied_sender, _ = addr("trusted")
    deny_list = tmp_path_factory.mktemp("lists") / "deny.list"
    deny_list.write_text(DENY_LIST.format(sender=denied_sender, rcpt=denied))
    main_conf = {
        "Scanning": {"DenyList": str(deny_list), "DenyOnOne": False},
        "Actions": {"Infected": "quarantine", "Suspicious": "reject"},
        "VirusNotifications": {"SenderNotify": True, "AdminNotify": True,
                               "RcptsNotify": True},
        "NotificationOptions": {"FastNotify": True, "NotifyHashSalt": "two mtas"},
        "Operations": {"TagHeaders": True},
    }
    cure_conf = {
        "Actions": {"Infected": "cure", "Incureable": "reject"},
        "Operations": {"TagHeaders": True},
    }
    down_conf = {"Operations": {"DaemonUnavailable": "tempfail"}}
    started = []
    with contextlib.ExitStack() as stack:
        for conf in (main_conf, cure_conf, down_conf):
            system = start_system(conf=conf, mta=mta_name)
            # Stopped by finish_all below, or here should a later start fail.
            stack.callback(system.stop)
            started.append(system.start())
        main, cure, down = started
        main.denied, main.denied_sender = denied, denied_sender
        down.refd.stop()
        stack.pop_all()
    yield Systems(mta_name, main, cure, down)
    finish_all(started)


@pytest.fixture(autouse=True)
def spools_left_empty(systems):
    """After each case every spool directory must become empty: a notification still on
    its way has a spool file for a moment; one left behind stays."""
    yield
    for s in systems.all():
        mta.wait_for("an empty spool directory", lambda: not s.spool(), limit=60,
                     describe=lambda: f"left behind: {s.spool()}")


def queue_id(reply):
    """The queue id the MTA named in its reply to the end of data: sendmail's
    "2.0.0 <id> Message accepted for delivery", Postfix's "2.0.0 Ok: queued as <id>"."""
    m = (re.search(r"queued as ([0-9A-Za-z]+)", reply.text)
         or re.match(r"2\.0\.0 ([0-9A-Za-z]+) Message accepted", reply.text))
    assert m, f"no queue id in the reply {reply}"
    return m.group(1)


def new_quarantine_file(system, before):
    (path,) = sorted(set(system.quarantine()) - set(before))
    with open(path, "rb") as f:
        return path, f.read()


# The cases. Each takes the systems of one MTA.

def clean_mail_is_delivered_byte_for_byte(sy):
    s = sy.main
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    body = ("Dear Bob,\n\n"
            ".a line that begins with a dot\n"
            ".\n"
            "From the start of a line\n"
            "trailing blanks   \n"
            "\ttab at the start\n"
            + "x" * 900 + "\n"
            "8 bit: gr\u00fc\u00dfe, \u00e9t\u00e9 \u2013 \u20ac\n"
            "\n\n"
            "last line without a line end")
    before = scans(s)
    reply = s.send(sender, [rcpt], message(sender, [rcpt], "quarterly figures", body),
                   mail_options=["BODY=8BITMIME"])
    assert reply.accepted, reply
    (got,) = s.wait_mail(box)
    # Byte for byte; the last line gets the line end that SMTP requires.
    assert split(got)[1] == body.encode() + b"\n"
    assert header(got, "Subject") == ["quarterly figures"]
    assert header(got, "X-Virus-Status") == ["clean"]
    assert header(got, "X-zelvo-seal") == []
    assert scans(s, before + 1) == before + 1
    settled(s)
    assert len(s.mailbox(box)) == 1


def eicar_attached_is_quarantined_and_everybody_notified(sy):
    s = sy.main
    sender, sender_box = addr("alice")
    rcpts = [addr("bob"), addr("carol")]
    subject = "virus attached"
    text = with_attachment(sender, [a for a, _ in rcpts], subject, "The file you asked for.",
                           "eicar.com", eicar().encode())
    before = scans(s)
    quarantined = s.quarantine()
    reply = s.send(sender, [a for a, _ in rcpts], text)
    # Quarantine answers the MTA with discard: the client sees its mail accepted.
    assert reply.accepted, reply
    path, stored = new_quarantine_file(s, quarantined)
    assert f"Subject: {subject}".encode() in stored
    assert b'filename="eicar.com"' in stored

    (to_sender,) = s.wait_mail(sender_box)
    (to_admin,) = s.wait_matching("postmaster", f'"{subject}"')
    to_rcpts = [s.wait_mail(box) for _, box in rcpts]
    assert header(to_sender, "Subject") == [f'Virus found in your message "{subject}"']
    assert header(to_sender, "To") == [sender]
    assert b"EICAR-Test-File" in split(to_sender)[1]
    admin_body = split(to_admin)[1].decode()
    assert f"Quarantine file: {path.rsplit('/', 1)[1]}" in admin_body
    assert f"Subject: {subject}" in admin_body
    for (rcpt, _), (to_rcpt,) in zip(rcpts, to_rcpts):
        assert rcpt in header(to_rcpt, "To")[0]
    # The notifications came back through the MTA and the milter: it recognised each by
    # its seal, took the seal away and let it pass unscanned and untagged.
    for m in [to_sender, to_admin] + [m for (m,) in to_rcpts]:
        assert header(m, "Return-Path") == ["<zelvo-daemon@example.test>"]
        assert header(m, "X-zelvo-seal") == []
        assert header(m, "X-Virus-Status") == []
    assert scans(s, before + 1) == before + 1
    settled(s)
    assert scans(s) == before + 1, "a notification was scanned"
    for _, box in rcpts:
        (only,) = s.mailbox(box)  # the notification, not the message
        assert header(only, "Subject") != [subject]


def queue_id_in_the_quarantined_file_and_notification(sy):
    # The filter's Received line in the spool file, and with it the quarantined copy and
    # the notifications ($MSGID$), name the MTA's queue id of the message.
    s = sy.main
    sender, _ = addr("alice")
    rcpt, _ = addr("bob")
    subject = "whose queue id"
    quarantined = s.quarantine()
    reply = s.send(sender, [rcpt], message(sender, [rcpt], subject, f"{eicar()}\n"))
    assert reply.accepted, reply
    qid = queue_id(reply)
    _, stored = new_quarantine_file(s, quarantined)
    lines = stored.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
    assert lines[1].startswith(b"Received: from "), lines[:4]
    named = re.match(rb"\tid ([^;\s]*)", lines[3])
    assert named and named.group(1).decode() == qid, \
        f"queue id {qid} not in the filter's Received line: {lines[1:4]}"
    (to_admin,) = s.wait_matching("postmaster", f'"{subject}"')
    assert f"Message-ID: {qid}\n" in split(to_admin)[1].decode()
    settled(s)


def suspicious_mail_is_rejected_at_end_of_data(sy):
    s = sy.main
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    before = scans(s)
    quarantined = len(s.quarantine())
    text = message(sender, [rcpt], "suspicious", "Looks odd.\n", ["X-ZV-Test: status 0x40"])
    reply = s.send(sender, [rcpt], text)
    assert reply.step == "data" and reply.code // 100 == 5, reply
    assert scans(s, before + 1) == before + 1
    settled(s)
    # The recipient may be told about it (a notification), but never gets the message.
    assert [m for m in s.mailbox(box) if header(m, "Subject") == ["suspicious"]] == []
    assert len(s.quarantine()) == quarantined


def infected_mail_is_cured(sy):
    # The daemon cures the spool file in place; the filter hands the cured body to the
    # MTA. The body is long enough to go back in several pieces.
    s = sy.cure
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    filler = "".join(f"line {n:05d} of the text before and after the test string\n"
                     for n in range(2000))
    body = f"{filler}Before it.\n{eicar()}\nAfter it.\n{filler}"
    cured = f"{filler}Before it.\n\nAfter it.\n{filler}"
    text = message(sender, [rcpt], "cure me", body, ["X-Custom: kept as it was"])
    cured_before = s.refd.log().count("result=ok cured")
    reply = s.send(sender, [rcpt], text)
    assert reply.accepted, reply
    assert s.refd.wait_log("result=ok cured", cured_before + 1) == cured_before + 1
    (got,) = s.wait_mail(box)
    assert split(got)[1] == cured.encode()
    assert header(got, "Subject") == ["cure me"]
    assert header(got, "X-Custom") == ["kept as it was"]
    assert header(got, "X-Virus-Status") == ["cured"]
    assert header(got, "X-Virus-Scanned") == [FILTER_SCANNED]
    assert s.quarantine() == []


def deny_listed_addresses_pass_unscanned(sy):
    # Sender and recipient denied (DenyOnOne off needs both): EICAR goes through unscanned.
    s = sy.main
    sender, rcpt = s.denied_sender, s.denied
    subject = "deny list"
    before = scans(s)
    quarantined = len(s.quarantine())
    body = f"Careful with this one:\n{eicar()}\nbye\n"
    reply = s.send(sender, [rcpt], message(sender, [rcpt], subject, body))
    assert reply.accepted, reply
    (got,) = s.wait_matching(rcpt.split("@")[0], f"Subject: {subject}")
    assert split(got)[1] == body.encode()
    assert header(got, "X-Virus-Status") == ["unscanned"]
    settled(s)
    assert scans(s) == before
    assert len(s.quarantine()) == quarantined


def no_daemon_gives_the_configured_reply(sy):
    # DaemonUnavailable = tempfail: the sending side keeps the message (4xx).
    s = sy.down
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    reply = s.send(sender, [rcpt], message(sender, [rcpt], "no daemon", "text\n"))
    assert reply.step == "data" and reply.code // 100 == 4, reply
    settled(s)
    assert s.mailbox(box) == []


def forged_status_headers_are_replaced(sy):
    s = sy.main
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    extra = ["X-Virus-Status: clean",
             "X-Virus-Scanned: amavisd-new at relay.example.net",
             "X-Virus-Scanned: Zelvo Sendmail filter 4.29.12f at forged.example.net",
             "X-Virus-Status: Infected",
             "X-Kept: yes"]
    reply = s.send(sender, [rcpt], message(sender, [rcpt], "tagged", "clean text\n", extra))
    assert reply.accepted, reply
    (got,) = s.wait_mail(box)
    assert header(got, "X-Virus-Status") == ["clean"]
    # An MTA may put an added header where a removed one of that name stood.
    assert sorted(header(got, "X-Virus-Scanned")) == \
        sorted(["amavisd-new at relay.example.net", FILTER_SCANNED])
    assert header(got, "X-Kept") == ["yes"]
    assert header(got, "Subject") == ["tagged"]
    assert split(got)[1] == b"clean text\n"


@functools.lru_cache(maxsize=1)
def body_of_20_mib():
    rng = random.Random(20)
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"
    lines = []
    size = 0
    while size < 20 * 1024 * 1024:
        lines.append("".join(rng.choice(alphabet) for _ in range(8)) * 9 + "\n")
        size += len(lines[-1])
    return "".join(lines)


def mail_of_20_mib_is_delivered_whole(sy):
    s = sy.main
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    body = body_of_20_mib()
    before = scans(s)
    reply = s.send(sender, [rcpt], message(sender, [rcpt], "the big one", body))
    assert reply.accepted, reply
    assert scans(s, before + 1) == before + 1
    (got,) = s.wait_mail(box)
    got = split(got)[1]
    assert len(got) == len(body)
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(body.encode()).hexdigest()


def several_recipients_each_get_one_copy(sy):
    s = sy.main
    sender, _ = addr("alice")
    rcpts = [addr(n) for n in ("bob", "carol", "dave")]
    text = message(sender, [a for a, _ in rcpts], "for all of you", "One mail, three readers.\n")
    before = scans(s)
    reply = s.send(sender, [a for a, _ in rcpts], text)
    assert reply.accepted, reply
    for _, box in rcpts:
        (got,) = s.wait_mail(box)
        assert split(got)[1] == b"One mail, three readers.\n"
    assert scans(s, before + 1) == before + 1, "one message is scanned once"
    settled(s)
    assert all(len(s.mailbox(box)) == 1 for _, box in rcpts)


CASES = [
    clean_mail_is_delivered_byte_for_byte,
    eicar_attached_is_quarantined_and_everybody_notified,
    queue_id_in_the_quarantined_file_and_notification,
    suspicious_mail_is_rejected_at_end_of_data,
    infected_mail_is_cured,
    deny_listed_addresses_pass_unscanned,
    no_daemon_gives_the_configured_reply,
    forged_status_headers_are_replaced,
    mail_of_20_mib_is_delivered_whole,
    several_recipients_each_get_one_copy,
]


@pytest.mark.parametrize("case", CASES, ids=[c.__name__ for c in CASES])
def test_core_case(systems, case):
    case(systems)
