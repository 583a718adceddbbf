"""Mail through a real sendmail with zelvo-smf and zvrefd: clean mail delivered unchanged,
EICAR quarantined with notifications that travel back through the MTA (FastNotify on:
they pass the filter unscanned and lose their seal), the deny list, the empty
sender, several recipients and a large message."""
import hashlib
import os
import random

import pytest

from conftest import addr, eicar, finish, header, message, scans, split, with_attachment

DENY_LIST = """[version=2]
deny from exact <{sender}>
deny to exact <{rcpt}>
"""


pytestmark = pytest.mark.usefixtures("spool_left_empty")


@pytest.fixture(scope="module")
def system(start_system, tmp_path_factory):
    denied, _ = addr("denied")
    denied_sender, _ = addr("trusted")
    deny_list = tmp_path_factory.mktemp("lists") / "deny.list"
    deny_list.write_text(DENY_LIST.format(sender=denied_sender, rcpt=denied))
    conf = {
        "Scanning": {"DenyList": str(deny_list), "DenyOnOne": False},
        "Actions": {"Infected": "quarantine", "EmptyFrom": "continue"},
        "VirusNotifications": {"SenderNotify": True, "AdminNotify": True,
                               "RcptsNotify": True},
        "NotificationOptions": {"FastNotify": True, "NotifyHashSalt": "end to end salt"},
    }
    with start_system(conf=conf) as s:
        s.denied = denied
        s.denied_sender = denied_sender
        yield s
        finish(s)




def test_clean_mail_is_delivered_unchanged(system):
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
    before = scans(system)
    reply = system.send(sender, [rcpt], message(sender, [rcpt], "quarterly figures", body),
                        mail_options=["BODY=8BITMIME"])
    assert reply.accepted, reply
    (delivered,) = system.mailbox(box)
    head, got = split(delivered)
    # The body arrives byte for byte (the last line gets the line end SMTP requires).
    assert got == body.encode() + b"\n"
    assert header(delivered, "Subject") == ["quarterly figures"]
    assert "X-zelvo-seal" not in head
    assert scans(system, before + 1) == before + 1
    assert system.quarantine() == []


def test_several_recipients_each_get_the_clean_mail(system):
    sender, _ = addr("alice")
    rcpts = [addr(n) for n in ("bob", "carol", "dave")]
    text = message(sender, [a for a, _ in rcpts], "for all of you", "One mail, three readers.\n")
    before = scans(system)
    reply = system.send(sender, [a for a, _ in rcpts], text)
    assert reply.accepted, reply
    for _, box in rcpts:
        (delivered,) = system.mailbox(box)
        assert split(delivered)[1] == b"One mail, three readers.\n"
    assert scans(system, before + 1) == before + 1, "one message is scanned once, whatever its recipients"


def test_a_mail_of_20_mib_is_scanned_and_delivered_whole(system):
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    rng = random.Random(20)
    line = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/"
    lines = []
    size = 0
    while size < 20 * 1024 * 1024:
        lines.append("".join(rng.choice(line) for _ in range(8)) * 9 + "\n")
        size += len(lines[-1])
    body = "".join(lines)
    before = scans(system)
    reply = system.send(sender, [rcpt], message(sender, [rcpt], "the big one", body))
    assert reply.accepted, reply
    assert scans(system, before + 1) == before + 1
    (delivered,) = system.mailbox(box)
    got = split(delivered)[1]
    assert len(got) == len(body)
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(body.encode()).hexdigest()


def eicar_in_body(sender, rcpts, subject):
    return message(sender, rcpts, subject, f"Careful with this one:\n{eicar()}\nbye\n")


def eicar_attached(sender, rcpts, subject):
    return with_attachment(sender, rcpts, subject, "The file you asked for.",
                           "eicar.com", eicar().encode())


@pytest.mark.parametrize("make", [eicar_in_body, eicar_attached], ids=["body", "attachment"])
def test_eicar_is_quarantined_and_everybody_is_notified(system, make):
    sender, sender_box = addr("alice")
    rcpts = [addr("bob"), addr("carol")]
    subject = f"virus test {make.__name__}"
    text = make(sender, [a for a, _ in rcpts], subject)
    before = scans(system)
    quarantined = set(system.quarantine())
    reply = system.send(sender, [a for a, _ in rcpts], text)
    # Quarantine answers the MTA with discard: the client sees its mail accepted.
    assert reply.accepted, reply
    new = sorted(set(system.quarantine()) - quarantined)
    assert len(new) == 1
    with open(new[0], "rb") as f:
        stored = f.read()
    assert f"Subject: {subject}".encode() in stored
    assert (eicar().encode() in stored) == (make is eicar_in_body)
    if make is eicar_attached:
        assert b'filename="eicar.com"' in stored

    # Sender, administrator and each recipient get a notification made from their
    # template; none of the recipients gets the message itself.
    (to_sender,) = system.wait_mail(sender_box)
    (to_admin,) = system.wait_matching("postmaster", f'"{subject}"')
    to_rcpts = [system.wait_mail(box) for _, box in rcpts]
    assert header(to_sender, "Subject") == [f'Virus found in your message "{subject}"']
    assert header(to_sender, "To") == [sender]
    assert b"EICAR-Test-File" in split(to_sender)[1]
    for (rcpt, _), (to_rcpt,) in zip(rcpts, to_rcpts):
        assert header(to_rcpt, "Subject") != [subject], "the quarantined message was delivered"
        assert rcpt in header(to_rcpt, "To")[0]
    admin_body = split(to_admin)[1].decode()
    assert f"Quarantine file: {os.path.basename(new[0])}" in admin_body
    assert "EICAR-Test-File" in admin_body
    assert f"Subject: {subject}" in admin_body  # the headers of the original

    # FastNotify: the notifications passed the filter without a scan and lost the seal.
    for m in [to_sender, to_admin] + [m for (m,) in to_rcpts]:
        assert header(m, "X-zelvo-seal") == []
        assert header(m, "Return-Path") == ["<zelvo-daemon@example.test>"]
    assert scans(system, before + 1) == before + 1


@pytest.mark.parametrize("denied_sender, rcpts, scanned", [
    (True, ["denied"], False),
    (True, ["denied", "bob"], True),
    (False, ["denied"], True),
], ids=["all denied", "one recipient checked", "sender checked"])
def test_deny_list(system, denied_sender, rcpts, scanned):
    # DenyOnOne off: a message passes unscanned only when its sender and every recipient
    # are denied; else it is scanned (and this one, carrying EICAR, quarantined).
    sender = system.denied_sender if denied_sender else addr("alice")[0]
    rcpts = [system.denied if r == "denied" else addr(r)[0] for r in rcpts]
    subject = f"deny list: {sender} to {', '.join(rcpts)}"
    before = scans(system)
    quarantined = len(system.quarantine())
    reply = system.send(sender, rcpts, eicar_in_body(sender, rcpts, subject))
    assert reply.accepted, reply
    delivered = [m for m in system.mailbox(system.denied.split("@")[0])
                 if header(m, "Subject") == [subject]]
    if scanned:
        assert delivered == []
        assert scans(system, before + 1) == before + 1
        assert len(system.quarantine()) == quarantined + 1
    else:
        assert len(delivered) == 1 and eicar().encode() in split(delivered[0])[1]
        assert scans(system) == before
        assert len(system.quarantine()) == quarantined


def test_empty_sender_is_checked_like_any_other(system):
    # EmptyFrom = continue: a bounce (MAIL FROM:<>) is scanned; clean ones are delivered,
    # infected ones quarantined, and nobody tries to notify the empty sender.
    rcpt, box = addr("bob")
    before = scans(system)
    clean = message("MAILER-DAEMON@example.test", [rcpt], "bounce, clean", "Returned mail.\n")
    reply = system.send("", [rcpt], clean)
    assert reply.accepted, reply
    (delivered,) = system.mailbox(box)
    assert split(delivered)[1] == b"Returned mail.\n"

    infected = eicar_in_body("MAILER-DAEMON@example.test", [rcpt], "bounce, infected")
    reply = system.send("", [rcpt], infected)
    assert reply.accepted, reply
    assert scans(system, before + 2) == before + 2
    system.wait_matching("postmaster", '"bounce, infected"')
    notes = system.wait_mail(box, count=2)
    assert header(notes[1], "Subject") == ['Virus found in a message for you: "bounce, infected"']
    assert [b for b in system.all_mail() if b.startswith(("mailer", "<>", "_"))] == []
