"""Curing through a real sendmail: with LocalScan on and Infected = cure, zvrefd cures the
spool file in place and the filter hands the cured body back to the MTA, which keeps its
own headers. A message the daemon cannot cure follows Incureable (here reject) and its
notifications travel back through the MTA; without FastNotify they are scanned like any
other mail on the way."""
import base64

import pytest

from conftest import addr, eicar, finish, header, message, scans, split, with_attachment


pytestmark = pytest.mark.usefixtures("spool_left_empty")


@pytest.fixture(scope="module")
def system(start_system):
    conf = {
        "Scanning": {"LocalScan": True},
        "Actions": {"Infected": "cure", "Incureable": "reject"},
        "VirusNotifications": {"SenderNotify": True, "AdminNotify": True},
        "NotificationOptions": {"FastNotify": False},
    }
    with start_system(conf=conf) as s:
        yield s
        finish(s)




CURES = [
    ("eicar in the body",
     "Before the test string.\n{eicar}\nAfter it.\n",
     "Before the test string.\n\nAfter it.\n"),
    ("scripted virus line",
     "First line.\nX-ZV-Test: virus Test.Scripted.A\nLast line.\n",
     "First line.\nLast line.\n"),
]


@pytest.mark.parametrize("case, body, cured", CURES, ids=[c[0] for c in CURES])
def test_cured_body_is_delivered_with_the_headers_kept(system, case, body, cured):
    sender, sender_box = addr("alice")
    rcpt, box = addr("bob")
    body = body.format(eicar=eicar())
    text = message(sender, [rcpt], f"cure: {case}", body, ["X-Custom: kept as it was"])
    cured_before = system.refd.log().count("result=ok cured")
    reply = system.send(sender, [rcpt], text)
    assert reply.accepted, reply
    assert system.refd.wait_log("result=ok cured", cured_before + 1) == cured_before + 1
    (got,) = system.mailbox(box)
    assert split(got)[1] == cured.encode()
    assert header(got, "Subject") == [f"cure: {case}"]
    assert header(got, "X-Custom") == ["kept as it was"]
    assert header(got, "From") == [sender]
    assert system.quarantine() == []
    # A cured message is no virus message: nobody is notified. (Notifications would have
    # been sent before the reply; the sender's mailbox stays empty.)
    assert system.mailbox(sender_box) == []


def test_cured_attachment_keeps_the_message_structure(system):
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    text = with_attachment(sender, [rcpt], "cure: attachment", "Text part stays.",
                           "eicar.com", eicar().encode())
    cured_before = system.refd.log().count("result=ok cured")
    reply = system.send(sender, [rcpt], text)
    assert reply.accepted, reply
    assert system.refd.wait_log("result=ok cured", cured_before + 1) == cured_before + 1
    (got,) = system.mailbox(box)
    body = split(got)[1].decode()
    assert base64.encodebytes(eicar().encode()).decode().strip() not in body
    assert "Text part stays." in body
    assert 'filename="eicar.com"' in body  # the part's headers stay
    assert body.count("--b1") == 3
    assert header(got, "Content-Type") == ['multipart/mixed; boundary="b1"']


def test_incurable_message_is_rejected_and_notified(system):
    sender, sender_box = addr("alice")
    rcpt, box = addr("bob")
    subject = "cure: refused by the daemon"
    text = message(sender, [rcpt], subject, f"{eicar()}\n", ["X-ZV-Test: cure fail"])
    before = scans(system)
    reply = system.send(sender, [rcpt], text)
    assert reply.step == "data" and reply.code // 100 == 5, reply
    assert system.mailbox(box) == []

    (to_sender,) = system.wait_mail(sender_box)
    (to_admin,) = system.wait_matching("postmaster", f'"{subject}"')
    assert header(to_sender, "Subject") == [f'Virus found in your message "{subject}"']
    assert "EICAR-Test-File" in split(to_admin)[1].decode()
    # FastNotify off: the seal removed, and both notifications were scanned on their way.
    for m in (to_sender, to_admin):
        assert header(m, "X-zelvo-seal") == []
    assert scans(system, before + 3) == before + 3
