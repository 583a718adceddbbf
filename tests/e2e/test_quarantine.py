"""The quarantine through a real MTA (sendmail, then Postfix), the filter and zvrefd, with zelvoq: a
quarantined message is listed with its envelope and verdict, released to its original
recipients through the configured mailer, and passes the filter as released without a
second scan or quarantine. A release seal that does not fit the message it comes with
(made up, made for other content, expired) or has no ticket is refused and the message is
checked as usual."""
import json
import os
import subprocess
import time

import pytest

import mta
import seal
from conftest import addr, finish, header, message, scans, split

SALT = "e2e release salt, not a real one"

pytestmark = pytest.mark.usefixtures("spool_left_empty")


@pytest.fixture(scope="module", params=mta.MTAS)
def system(request, start_system):
    conf = {"NotificationOptions": {"NotifyHashSalt": SALT},
            "Operations": {"TagHeaders": True}}
    with start_system(conf=conf, mta=request.param) as s:
        yield s
        finish(s)


def zelvoq(system, *args, check=True):
    proc = subprocess.run([os.environ["ZELVOQ"], "-c", system.conf_path, *args],
                          capture_output=True, text=True, timeout=120)
    if check:
        assert proc.returncode == 0, proc
    return proc


FILTER = "zelvo-daemon@example.test"
QID = "zelvo.tmp.AbCdEf"


def release_seal(rcpt, stamp, text, sealed_body=None):
    """A release seal with the module's salt, computed independently (seal.py), for the
    message text from FilterMail to rcpt (or for another body)."""
    headers, body = seal.split(text.encode())
    return seal.make(SALT, "release", stamp, FILTER, [rcpt], headers, sealed_body or body, qid=QID)


def quarantined_for(system, rcpt):
    listed = json.loads(zelvoq(system, "list", "--recipient", rcpt, "--json").stdout)
    return listed


def test_quarantine_list_release_delivers_once_without_a_new_quarantine(system):
    sender, _ = addr("alice")
    rcpt1, box1 = addr("bob")
    rcpt2, box2 = addr("carol")
    body = "A false positive, released by the administrator.\n"
    subject = "release me"
    text = message(sender, [rcpt1, rcpt2], subject, body,
                   ["X-ZV-Test: virus Test.False-Positive"])
    reply = system.send(sender, [rcpt1, rcpt2], text)
    assert reply.accepted, reply
    (entry,) = quarantined_for(system, rcpt1)
    assert entry["sender"] == sender
    assert entry["recipients"] == [rcpt1, rcpt2]
    assert entry["class"] == "virus" and entry["viruses"] == ["Test.False-Positive"]
    assert entry["metadata"] == "yes" and entry["queue_id"]
    shown = zelvoq(system, "show", entry["id"]).stdout
    assert f"Subject: {subject}" in shown and f"Recipients: {rcpt1}, {rcpt2}" in shown
    assert body not in shown  # headers only without --all
    assert body in zelvoq(system, "show", "--all", entry["id"]).stdout
    assert system.mailbox(box1) == [] and system.mailbox(box2) == []

    before = scans(system)
    out = zelvoq(system, "release", entry["id"]).stdout
    assert f"released {entry['id']}" in out
    for box in (box1, box2):
        (got,) = system.wait_mail(box)
        assert split(got)[1] == body.encode()
        assert header(got, "Subject") == [subject]
        # Passed as released, not silently, and the seal does not travel on.
        assert header(got, "X-Virus-Status") == ["released"]
        assert header(got, "X-zelvo-seal") == []
        assert header(got, "X-ZV-Test") == ["virus Test.False-Positive"]
    assert scans(system) == before
    assert quarantined_for(system, rcpt1) == []
    assert not any(entry["id"] in path for path in system.quarantine())


def test_release_to_another_address_keeps_a_copy_aside(system):
    sender, _ = addr("alice")
    rcpt, box = addr("dave")
    other, other_box = addr("helpdesk")
    text = message(sender, [rcpt], "kept aside", "Body.\n", ["X-ZV-Test: virus Test.Kept"])
    assert system.send(sender, [rcpt], text).accepted
    (entry,) = quarantined_for(system, rcpt)
    zelvoq(system, "release", entry["id"], "--to", other, "--keep")
    (got,) = system.wait_mail(other_box)
    assert header(got, "X-Virus-Status") == ["released"]
    assert system.mailbox(box) == []
    kept = os.path.join(system.dir.quarantine, "released", entry["id"])
    assert os.path.isfile(kept) and os.path.isfile(kept + ".meta")
    assert quarantined_for(system, rcpt) == []


# The seal each message carries: made up, or made with the right key for another body, too
# long ago, or fitting but without its ticket; the last, for this very message with a
# ticket, shows that the refusals come from the binding alone.
SEALS = [
    ("made-up mac", lambda rcpt, text: f"1 k=release t={int(time.time())} n={'0' * 32} id={QID} "
                                       f"r={'1' * 16} mac={'ab' * 32}", False, False),
    ("made for another body", lambda rcpt, text: release_seal(rcpt, int(time.time()), text, b"Another body."),
     False, False),
    ("expired", lambda rcpt, text: release_seal(rcpt, int(time.time()) - 8 * 86400, text), True, False),
    ("fits, but no ticket", lambda rcpt, text: release_seal(rcpt, int(time.time()), text), False, False),
    ("fits this message and has its ticket", lambda rcpt, text: release_seal(rcpt, int(time.time()), text), True,
     True),
]


@pytest.mark.parametrize("case, make, ticket, passes", SEALS, ids=[m[0] for m in SEALS])
def test_a_release_seal_from_outside_is_checked_as_usual(system, case, make, ticket, passes):
    rcpt, box = addr("erin")
    body = f"Seal case: {case}.\n"
    text = message(FILTER, [rcpt], f"seal {case}", body, ["X-ZV-Test: virus Test.Forged"])
    value = make(rcpt, text)
    nonce = [f[2:] for f in value.split() if f.startswith("n=")][0]
    ticket_path = os.path.join(system.dir.quarantine, f"{QID}.{nonce}.ticket")
    if ticket:
        open(ticket_path, "w").close()
    before = scans(system)
    reply = system.send(FILTER, [rcpt], f"X-zelvo-seal: {value}\n" + text)
    assert reply.accepted, reply
    if passes:
        (got,) = system.wait_mail(box)
        assert header(got, "X-Virus-Status") == ["released"]
        assert scans(system) == before
        assert quarantined_for(system, rcpt) == []
        assert not os.path.exists(ticket_path)  # used up
    else:
        assert scans(system, before + 1) == before + 1
        mta.wait_for("empty mail queues", lambda: not system.mta.queued())
        assert system.mailbox(box) == []
        (entry,) = quarantined_for(system, rcpt)
        assert entry["viruses"] == ["Test.Forged"]
        zelvoq(system, "delete", entry["id"])
        if ticket:
            os.unlink(ticket_path)
