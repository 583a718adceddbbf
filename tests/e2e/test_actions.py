"""Each action as the SMTP client sees it, through a real sendmail: the outcome class of
the daemon's status word (scripted with X-ZV-Test directives) selects the configured
action, and the action gives the reply at end of data: reject (5xx), tempfail (4xx),
discard (accepted, not delivered), redirect (rejected, a copy delivered to the redirect
mailbox), pass. Also the empty sender refused at the envelope and DenyOnOne."""
import pytest

from conftest import addr, eicar, finish, header, message, scans, split

DENY_LIST = """[version=2]
deny to exact <{rcpt}>
"""


pytestmark = pytest.mark.usefixtures("spool_left_empty")


@pytest.fixture(scope="module")
def system(start_system, tmp_path_factory):
    vip, _ = addr("vip")
    deny_list = tmp_path_factory.mktemp("lists") / "deny.list"
    deny_list.write_text(DENY_LIST.format(rcpt=vip))
    conf = {
        "Scanning": {"RuleFilter": True, "DenyList": str(deny_list), "DenyOnOne": True},
        "Actions": {"Infected": "quarantine", "Suspicious": "reject",
                    "ScanningErrors": "tempfail", "RuleFilterAlert": "discard",
                    "ArchiveRestriction": "redirect", "SkipObject": "pass",
                    "EmptyFrom": "discard", "RedirectMail": "collector@example.test"},
    }
    with start_system(conf=conf) as s:
        s.vip = vip
        yield s
        finish(s)




# status word, class, expected reply class (2, 4, 5), delivered to the recipient,
# copy in the redirect mailbox
ACTIONS = [
    ("0x40", "suspicious: reject", 5, False, False),
    ("0x1", "scanning error: tempfail", 4, False, False),
    ("0x20000", "rule filter: discard", 2, False, False),
    ("0x2000", "archive restriction: redirect", 5, False, True),
    ("0x1000", "skipped object: pass", 2, True, False),
    ("0x0", "clean", 2, True, False),
]


@pytest.mark.parametrize("status, case, reply_class, delivered, redirected", ACTIONS,
                         ids=[a[1] for a in ACTIONS])
def test_action_gives_its_reply(system, status, case, reply_class, delivered, redirected):
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    subject = f"action test, {case}"
    body = f"The daemon answers {status} for this one.\n"
    text = message(sender, [rcpt], subject, body, [f"X-ZV-Test: status {status}"])
    before = scans(system)
    redirected_before = len(system.mailbox("collector"))
    reply = system.send(sender, [rcpt], text)
    assert reply.step == "data" and reply.code // 100 == reply_class, reply
    if not redirected:
        assert scans(system, before + 1) == before + 1
    got = system.mailbox(box)
    if delivered:
        assert len(got) == 1 and split(got[0])[1] == body.encode()
    else:
        assert got == []
    if redirected:
        # The copy comes back through the MTA from FilterMail to RedirectMail, known by
        # its seal alone: with FastNotify off it is scanned again, and, being the
        # redirected copy, delivered to the collector rather than redirected once more.
        (copy,) = system.wait_matching("collector", f"Subject: {subject}")
        assert header(copy, "Return-Path") == ["<zelvo-daemon@example.test>"]
        assert split(copy)[1] == body.encode()
        assert header(copy, "X-ZV-Test") == [f"status {status}"]
        assert header(copy, "X-zelvo-seal") == []
        assert scans(system, before + 2) == before + 2
    else:
        assert len(system.mailbox("collector")) == redirected_before
    assert system.quarantine() == []


def test_empty_sender_is_discarded_unscanned(system):
    # EmptyFrom = discard: the filter drops the mail at the envelope sender already.
    rcpt, box = addr("bob")
    before = scans(system)
    reply = system.send("", [rcpt], message("MAILER-DAEMON@example.test", [rcpt],
                                            "a bounce", "Returned mail.\n"))
    assert reply.accepted, reply
    assert system.mailbox(box) == []
    assert scans(system) == before


def test_one_denied_recipient_passes_the_whole_mail(system):
    # DenyOnOne on: one uncheckable address lets the message through unscanned, to every
    # recipient, whatever it carries.
    sender, _ = addr("alice")
    other, other_box = addr("bob")
    subject = "deny on one"
    text = message(sender, [system.vip, other], subject, f"{eicar()}\n")
    before = scans(system)
    reply = system.send(sender, [system.vip, other], text)
    assert reply.accepted, reply
    for box in (system.vip.split("@")[0], other_box):
        (got,) = system.mailbox(box)
        assert split(got)[1] == f"{eicar()}\n".encode()
    assert scans(system) == before
