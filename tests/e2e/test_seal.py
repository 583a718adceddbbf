"""The seal of the filter's own mail through real MTAs (sendmail, then Postfix), zvrefd and
zelvoq, the filter logging at Debug level into a /dev/log sink. A release is honoured
once: its replay with the very seal the mailer was given is scanned and quarantined again,
and the log says why. Mail from FilterMail to RedirectMail alone carries no proof: with
EICAR it is scanned, quarantined, and the administrator is notified. Through a Postfix
without non_smtpd_milters the filter's notifications never come back through it and reach
their recipient sealed: replaying what one carries, on other content or to another
recipient, is scanned. No part of any seal reaches the filter's log.

The filter's mailer is a wrapper that keeps a copy of everything submitted (what the
mailer got, seal included) before it hands it to the MTA's submission program."""
import os
import json
import shutil
import subprocess
import tempfile

import pytest

import mta
import seal
import zvfilter
from conftest import addr, eicar, header, message, scans, split

SALT = "e2e-seal-salt"
FILTER = "zelvo-daemon@example.test"
COLLECTOR = "collector@example.test"

COPYING_MAILER = """#!/bin/sh
f=$(mktemp "@DIR@/copies/mail.XXXXXX") || exit 75
cat > "$f" || exit 75
exec "$(cat "@DIR@/real")" "$@" < "$f"
"""


class CopyingMailer:
    """The wrapper: path for [Mailer] Sendmail; aim() names the real program once the MTA
    exists; copies() what went through it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zvcopy-")
        os.chmod(self.dir, 0o755)
        os.mkdir(os.path.join(self.dir, "copies"))
        os.chmod(os.path.join(self.dir, "copies"), 0o1777)
        self.path = os.path.join(self.dir, "sendmail")
        with open(self.path, "w") as f:
            f.write(COPYING_MAILER.replace("@DIR@", self.dir))
        os.chmod(self.path, 0o755)

    def aim(self, program):
        with open(os.path.join(self.dir, "real"), "w") as f:
            f.write(program)
        os.chmod(os.path.join(self.dir, "real"), 0o644)

    def copies(self):
        d = os.path.join(self.dir, "copies")
        out = []
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                out.append(f.read())
        return out

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def sink(syslog):
    if syslog is not None:
        yield syslog
        return
    with zvfilter.DevLogSink() as s:
        yield s


def start(request, sink, mta_name, postfix_settings=None):
    """A mail system of mta_name whose filter seals with SALT, passes its own mail with
    FastNotify, notifies the administrator of viruses and logs at Debug."""
    copying = CopyingMailer()
    request.addfinalizer(copying.close)
    conf = {
        "Actions": {"Infected": "quarantine", "RedirectMail": COLLECTOR},
        "VirusNotifications": {"AdminNotify": True, "SenderNotify": True},
        "NotificationOptions": {"FastNotify": True, "NotifyHashSalt": SALT},
        "Operations": {"TagHeaders": True},
        "Mailer": {"Sendmail": copying.path},
    }
    system = mta.MailSystem(base=os.environ.get("ZV_E2E_DIR") or None, conf=conf, mta=mta_name,
                            log_level="Debug", postfix_settings=postfix_settings)
    request.addfinalizer(system.stop)
    system.start()
    copying.aim(system.mta.submit_program)
    system.copying = copying
    system.sink = sink
    return system


@pytest.fixture(scope="module", params=mta.MTAS)
def system(request, sink):
    s = start(request, sink, request.param)
    yield s
    mta.wait_for("empty mail queues", lambda: not s.mta.queued(), limit=60)


def log(system):
    return system.sink.messages(system.filter.ident)


def zelvoq(system, *args):
    proc = subprocess.run([os.environ["ZELVOQ"], "-c", system.conf_path, *args],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc
    return proc.stdout


def no_seal_in_log(system, values):
    text = "\n".join(log(system))
    for value in values:
        for field in value.split():
            # The nonce, the recipients' tags and the mac (kind, time and the quarantine id
            # are no secret: the log names the quarantine file anyway).
            if field.startswith(("n=", "r=", "mac=")):
                assert field.split("=", 1)[1] not in text, field


def sealed_copies(system, kind):
    """The copies the mailer got with a seal of kind: [(headers, body, value)]."""
    out = []
    for data in system.copying.copies():
        headers, body = seal.split(data)
        if headers and headers[0][0] == "X-zelvo-seal" and f"k={kind}" in headers[0][1].split():
            out.append((headers, body, headers[0][1]))
    return out


def test_a_release_is_honoured_once_and_its_replay_is_scanned(system):
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    body = "A false positive, released once.\n"
    text = message(sender, [rcpt], "release once", body, ["X-ZV-Test: virus Test.Released"])
    assert system.send(sender, [rcpt], text).accepted
    (entry,) = [e for e in json.loads(zelvoq(system, "list", "--json"))
                if e["recipients"] == [rcpt]]
    before = scans(system)
    zelvoq(system, "release", entry["id"])
    (got,) = system.wait_mail(box)
    assert header(got, "X-Virus-Status") == ["released"]
    assert header(got, "X-zelvo-seal") == []
    assert scans(system) == before
    system.sink.wait_for(f"released from quarantine ({entry['id']}) - passed without check", system.filter.ident)
    # The seal as the mailer got it, replayed: same sender, recipient and content.
    (release,) = [c for c in sealed_copies(system, "release") if f"id={entry['id']}" in c[2].split()]
    raw = next(d for d in system.copying.copies() if f"id={entry['id']}".encode() in d)
    assert system.send(FILTER, [rcpt], raw).accepted
    assert scans(system, before + 1) == before + 1
    system.sink.wait_for("ALERT: release refused (its release ticket is used up", system.filter.ident)
    mta.wait_for("empty mail queues", lambda: not system.mta.queued())
    assert len(system.mailbox(box)) == 1
    (again,) = [e for e in json.loads(zelvoq(system, "list", "--json"))
                if e["recipients"] == [rcpt]]
    assert again["viruses"] == ["Test.Released"]
    zelvoq(system, "delete", again["id"])
    no_seal_in_log(system, [release[2]])


def test_filter_mail_to_redirect_mail_is_scanned_and_notifies(system):
    before = scans(system)
    quarantined = system.quarantine()
    text = message(FILTER, [COLLECTOR], "looks redirected", eicar() + "\n")
    assert system.send(FILTER, [COLLECTOR], text).accepted  # quarantine answers with discard
    assert scans(system, before + 1) >= before + 1
    assert len(system.quarantine()) == len(quarantined) + 1
    (notice,) = system.wait_matching("postmaster", '"looks redirected"')
    assert header(notice, "X-zelvo-seal") == []
    # The notification came back through the filter, known by its seal.
    system.sink.wait_for("the filter's own mail (notify) - pass without check", system.filter.ident)
    mta.wait_for("empty mail queues", lambda: not system.mta.queued())
    assert system.mailbox(COLLECTOR.split("@")[0]) == []
    no_seal_in_log(system, [c[2] for c in sealed_copies(system, "notify")])


@pytest.fixture(scope="module")
def postfix_without(request, sink):
    s = start(request, sink, "postfix", postfix_settings={"non_smtpd_milters": ""})
    yield s
    mta.wait_for("empty mail queues", lambda: not s.mta.queued(), limit=60)


def test_a_seal_that_leaves_the_host_gives_nothing(postfix_without):
    s = postfix_without
    sender, sender_box = addr("mallory")
    rcpt, _ = addr("victim")
    text = message(sender, [rcpt], "first try", eicar() + "\n")
    assert s.send(sender, [rcpt], text).accepted
    # The sender's notification goes out through Postfix's pickup, past no milter: it
    # reaches its (outside) recipient sealed.
    (notice,) = s.wait_matching(sender_box, '"first try"')
    headers, body = seal.split(notice)
    values = [v for n, v in headers if n == "X-zelvo-seal"]
    assert len(values) == 1
    # It fits (less what delivery into the mailbox added).
    sent = [(n, v) for n, v in headers if n.lower() not in ("delivered-to", "x-original-to")]
    assert seal.fits(SALT, values[0].replace("\n", " "), FILTER, [sender], sent, body)
    # What it carries, replayed on other content or to another recipient, is scanned.
    other, other_box = addr("other")
    seal_line = f"X-zelvo-seal: {values[0]}\n"
    cases = [
        ("to another recipient", [other], notice),
        ("on other content", [sender], seal_line.encode() + message(FILTER, [sender], "first try",
                                                                       eicar() + "\n").encode()),
    ]
    for name, rcpts, data in cases:
        before = scans(s)
        quarantined = len(s.quarantine())
        assert s.send(FILTER, rcpts, data).accepted, name
        assert scans(s, before + 1) == before + 1, name
        s.sink.wait_for("ALERT: seal refused (", s.filter.ident, count=cases.index((name, rcpts, data)) + 1)
        if name == "on other content":
            assert len(s.quarantine()) == quarantined + 1, name
    mta.wait_for("empty mail queues", lambda: not s.mta.queued())
    # The replay to another recipient was scanned (the notification is clean) and went
    # there without the seal.
    (replayed,) = s.mailbox(other_box)
    assert header(replayed, "X-zelvo-seal") == []
    no_seal_in_log(s, values)
