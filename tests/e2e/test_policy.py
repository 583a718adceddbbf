"""Per-recipient policies through a private sendmail and a private Postfix, each with
zelvo-smf as its milter and zvrefd behind it: one message to two recipients of different
policies. The filter defers the second recipient at RCPT (452 4.3.0), the test sends it
again in a transaction of its own as a sending MTA does, and each recipient's copy is
decided by its own policy: delivered once to each, tagged by its own policy; an infected
one quarantined for one recipient (the quarantine metadata naming the policy) and
rejected for the other."""
import os

import pytest

import mta
from conftest import addr, eicar, header, message

RULES = ("exempt to regex ^abuse\\.\n"
         "quarantine to regex ^quar\\.\n"
         "rejecting to regex ^rej\\.\n")


@pytest.fixture(scope="module", params=mta.MTAS)
def system(request, start_system, tmp_path_factory):
    rules = tmp_path_factory.mktemp("lists") / "policy.list"
    rules.write_text(RULES)
    conf = {
        "Scanning": {"PolicyList": str(rules)},
        "Actions": {"Infected": "discard"},
        "Operations": {"TagHeaders": True},
        "Policy exempt": {"Scan": False},
        "Policy quarantine": {"Infected": "quarantine"},
        "Policy rejecting": {"Infected": "reject"},
    }
    s = start_system(conf=conf, mta=request.param)
    try:
        s.start()
        yield s
        mta.wait_for("empty mail queues", lambda: not s.mta.queued(), limit=60,
                     describe=lambda: f"queued: {s.mta.queued()}")
    finally:
        s.stop()
    assert s.filter_status == 0, f"zelvo-smf exited with {s.filter_status}: {s.filter_stderr}"


def settled(s):
    mta.wait_for("empty mail queues and spool", lambda: not s.mta.queued() and not s.spool(), limit=60,
                 describe=lambda: f"queued: {s.mta.queued()}, spool: {s.spool()}")


def send_as_a_client_does(s, sender, rcpts, text):
    """One transaction, then one more for the recipients the first deferred (4xx at RCPT):
    the replies of both."""
    first = s.send(sender, rcpts, text)
    deferred = [r for r, (code, _) in first.refused.items() if 400 <= code < 500]
    return first, (s.send(sender, deferred, text) if deferred else None)


def test_two_policies_in_one_message_each_recipient_gets_one_copy_by_its_own_policy(system):
    sender, _ = addr("alice")
    exempt, exempt_box = addr("abuse")
    plain, plain_box = addr("bob")
    first, retry = send_as_a_client_does(system, sender, [exempt, plain],
                                         message(sender, [exempt, plain], "two policies", "Hello.\n"))
    (code, text), = first.refused.values()
    assert (list(first.refused), code) == ([plain], 452) and "4.3.0" in text, first
    assert first.accepted and retry.accepted, (first, retry)
    (to_exempt,) = system.wait_mail(exempt_box)
    (to_plain,) = system.wait_mail(plain_box)
    assert header(to_exempt, "X-Virus-Status") == ["unscanned"]
    assert header(to_plain, "X-Virus-Status") == ["clean"]
    settled(system)
    assert len(system.mailbox(exempt_box)) == 1 and len(system.mailbox(plain_box)) == 1


def test_an_infected_message_is_quarantined_for_one_policy_and_rejected_for_the_other(system):
    sender, _ = addr("alice")
    quar, quar_box = addr("quar")
    rej, rej_box = addr("rej")
    before = set(system.quarantine())
    first, retry = send_as_a_client_does(system, sender, [quar, rej],
                                         message(sender, [quar, rej], "infected", eicar() + "\n"))
    assert list(first.refused) == [rej] and first.accepted, first  # quarantine: discarded
    assert 500 <= retry.code < 600 and retry.step == "data", retry  # 550 sendmail, 554 Postfix
    (path,) = sorted(set(system.quarantine()) - before)
    with open(path + ".meta") as f:
        meta = f.read().splitlines()
    assert "policy quarantine" in meta and f"recipient {quar}" in meta and f"recipient {rej}" not in meta
    settled(system)
    assert system.mailbox(quar_box) == [] and system.mailbox(rej_box) == []
