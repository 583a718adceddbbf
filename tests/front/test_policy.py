"""Per-recipient policies through the real zelvo-smf (in the foreground, zvrefd behind it,
the test playing the MTA over the milter protocol): a policy chosen by recipient domain
or address, by SMTP AUTH and by the client's network; a second recipient of another
policy deferred at RCPT and decided by its own policy when sent again; an exempt policy;
the deny list beside the policies; "strictest wins"; a configuration with a policy fault
refused at start.

The default action set discards an infected message, so each policy's own action shows
in the reply (quarantine: discard and a quarantine file whose metadata names the policy;
reject: reject; exempt: accept, tagged unscanned)."""
import os
import subprocess

import pytest

import milter_client
import zvfilter

RULES = ("# policy selection, first match wins\n"
         "exempt to regex ^abuse@\n"
         "quarantine domain quarantine.example\n"
         "rejecting domain .reject.example\n"
         "rejecting domain reject.example\n"
         "outbound auth\n"
         "outbound network 198.51.100.0/24\n"
         "outbound network 2001:db8:1::/48\n")

POLICIES = {
    "Actions": {"Infected": "discard"},
    "Policy quarantine": {"Infected": "quarantine"},
    "Policy rejecting": {"Infected": "reject", "VirusNotifications.SenderNotify": "no"},
    "Policy outbound": {"Infected": "quarantine"},
    "Policy exempt": {"Scan": "no", "TagHeaders": "yes"},
}


def eicar():
    """The EICAR antivirus test string, assembled at run time so that no file holds it."""
    return ("X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*").encode() + b"\r\n"


class Running:
    def __init__(self, daemon, mix):
        self.dir = zvfilter.FilterDir()
        try:
            rules = os.path.join(self.dir.path, "policy.list")
            with open(rules, "w") as f:
                f.write(RULES)
            deny = os.path.join(self.dir.path, "deny.list")
            with open(deny, "w") as f:
                f.write("[version=2]\ndeny to exact <nocheck@quarantine.example>\n")
            o = {"DaemonCommunication": {"Address": daemon.spec},
                 "Scanning": {"PolicyList": rules, "PolicyMix": mix, "DenyList": deny, "DenyOnOne": "yes"},
                 **POLICIES}
            self.filter = zvfilter.Filter(self.dir.write_config(o), self.dir.milter_socket).start()
        except BaseException:
            self.dir.close()
            raise
        self.serial = 0

    def metas(self):
        """{quarantine file: its metadata text} of every quarantined message."""
        q = self.dir.quarantine
        return {n: open(os.path.join(q, n + ".meta")).read() for n in os.listdir(q) if not n.endswith(".meta")
                and os.path.exists(os.path.join(q, n + ".meta"))}

    def message(self, rcpts, relay="relay.example.net [192.0.2.1]", mail_macros=None, rcpt_macros=None):
        """One transaction: MAIL, each RCPT, the EICAR body; the RCPT replies, the end of
        message reply and the metadata of the quarantine files it made."""
        before = self.metas()
        self.serial += 1
        with milter_client.open_session(self.dir.milter_socket, relay=relay) as c:
            macros = {"i": f"PL{self.serial:04d}", **(mail_macros or {})}
            assert c.mail("<alice@example.org>", macros=macros).action == "continue"
            rcpt_replies = [c.rcpt(r, macros=rcpt_macros) for r in rcpts]
            c.header("Subject", "policy")
            c.eoh()
            c.body(eicar())
            end = c.eom()
            c.quit()
        new = [m for n, m in self.metas().items() if n not in before]
        return rcpt_replies, end, new

    def close(self):
        self.filter.close()
        self.dir.close()


@pytest.fixture(scope="module")
def daemon():
    with zvfilter.RefDaemon() as d:
        yield d


@pytest.fixture(scope="module")
def deferring(daemon):
    f = Running(daemon, "defer")
    yield f
    f.close()


@pytest.fixture(scope="module")
def strictest(daemon):
    f = Running(daemon, "strictest")
    yield f
    f.close()


def policy_of(meta):
    return [line.split(" ", 1)[1] for line in meta.splitlines() if line.startswith("policy ")]


@pytest.mark.parametrize("rcpt, relay, macros, action, quarantined_as", [
    ("<u@quarantine.example>", None, None, "discard", "quarantine"),
    ("<u@reject.example>", None, None, "reject", None),
    ("<u@mx.reject.example>", None, None, "reject", None),
    ("<u@other.example>", None, None, "discard", None),               # the default policy
    ("<u@other.example>", None, {"{auth_authen}": "alice"}, "discard", "outbound"),
    ("<u@other.example>", "client.example [198.51.100.7]", None, "discard", "outbound"),
    ("<u@other.example>", "client.example [IPv6:2001:db8:1::5]", None, "discard", "outbound"),
    ("<u@other.example>", "client.example [198.51.101.7]", None, "discard", None),
    # First match wins: a quarantine-domain recipient from an authenticated client.
    ("<u@quarantine.example>", None, {"{auth_authen}": "alice"}, "discard", "quarantine"),
    # The deny list passes its recipients unscanned whatever their policy (DenyOnOne).
    ("<nocheck@quarantine.example>", None, None, "accept", None),
])
def test_the_recipients_policy_decides(deferring, rcpt, relay, macros, action, quarantined_as):
    replies, end, new = deferring.message([rcpt], relay=relay or "relay.example.net [192.0.2.1]",
                                          mail_macros=macros)
    assert [r.action for r in replies] == ["continue"]
    assert end.action == action
    assert [policy_of(m) for m in new] == ([[quarantined_as]] if quarantined_as else [])


def test_the_macros_of_the_recipient_stage_are_read(deferring):
    # What the filter asks the MTA for (smfi_setsymlist) at RCPT: {client_addr} before the
    # address in {_}, and {auth_authen}.
    for macros in ({"{client_addr}": "198.51.100.9"}, {"{auth_authen}": "carol"}):
        replies, end, new = deferring.message(["<u@other.example>"], rcpt_macros=macros)
        assert end.action == "discard" and [policy_of(m) for m in new] == [["outbound"]], macros
    replies, end, new = deferring.message(["<u@other.example>"], relay="client.example [198.51.100.7]",
                                          rcpt_macros={"{client_addr}": "192.0.2.9"})
    assert end.action == "discard" and new == []


def test_an_exempt_recipient_gets_the_message_unscanned_and_tagged(deferring):
    replies, end, new = deferring.message(["<abuse@other.example>"])
    assert end.action == "accept" and new == []
    assert any(b"unscanned" in data for _, data in end.modifications), end.modifications


def test_a_second_policy_in_one_transaction_is_deferred_and_decided_alone(deferring):
    replies, end, new = deferring.message(["<q@quarantine.example>", "<r@reject.example>",
                                           "<q2@quarantine.example>"])
    assert [r.action for r in replies] == ["continue", "replycode", "continue"]
    assert replies[1].text.startswith("452 4.3.0 ") and "separately" in replies[1].text
    # The message of the first policy went to its recipients alone.
    assert end.action == "discard" and len(new) == 1
    assert "recipient q@quarantine.example" in new[0] and "r@reject.example" not in new[0]
    assert policy_of(new[0]) == ["quarantine"]
    # The client's retry of the deferred recipient has that recipient's policy.
    replies, end, new = deferring.message(["<r@reject.example>"])
    assert [r.action for r in replies] == ["continue"] and end.action == "reject" and new == []


def test_strictest_wins_takes_every_recipient(strictest):
    replies, end, new = strictest.message(["<q@quarantine.example>", "<r@reject.example>",
                                           "<u@other.example>"])
    assert [r.action for r in replies] == ["continue"] * 3
    assert end.action == "reject" and new == []
    # Quarantine is stricter than the default's discard: both recipients' copy is kept.
    replies, end, new = strictest.message(["<u@other.example>", "<q@quarantine.example>"])
    assert end.action == "discard" and [policy_of(m) for m in new] == [["default+quarantine"]]
    # An exempt recipient beside a scanned one is scanned with it.
    replies, end, new = strictest.message(["<abuse@other.example>", "<r@reject.example>"])
    assert end.action == "reject"


@pytest.mark.parametrize("rules, sections, message", [
    ("nosuch domain example.org\n", {}, "names policy nosuch, which no [Policy nosuch] section defines"),
    ("quarantine domain example.org\n", {"Policy quarantine": {"Quarantine": "/tmp"}},
     "read_section(Policy quarantine): key Quarantine cannot be set in this section"),
    ("quarantine network 300.1.2.3/8\n", {}, "is no network"),
    ("quarantine domain example.org\n", {"Policy quarantine": {"Infected": "pass"}},
     "invalid action pass on virus"),
    ("quarantine domain example.org\n", {"Policy quarantine": {"RuleFilterNotifications.AdminNotify": "yes"}},
     "RuleFilterNotifications.AdminNotify is on without its template"),
])
def test_a_policy_fault_keeps_the_filter_from_starting(daemon, rules, sections, message):
    with zvfilter.FilterDir() as d:
        path = os.path.join(d.path, "policy.list")
        with open(path, "w") as f:
            f.write(rules)
        o = {"DaemonCommunication": {"Address": daemon.spec}, "Scanning": {"PolicyList": path},
             "Policy quarantine": {"Infected": "quarantine"}, "RuleFilterNotifications": None}
        for section, keys in sections.items():
            o[section] = {**o.get(section, {}), **keys}
        conf = d.write_config(o)
        run = subprocess.run([zvfilter.filter_path(), "--foreground", f"--conf={conf}"], capture_output=True,
                             timeout=zvfilter.HANG_LIMIT)
        assert run.returncode == 64, run
        # The check mode tells why, on the console.
        check = zvfilter.run(["--check_only", f"--conf={conf}"])
        assert check.code == 64 and message in check.err, check
