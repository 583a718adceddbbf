"""A small virus outbreak through a real sendmail: half the mail infected, sent side by side
on several connections, with the administrator notified of every infected message.

The filter answers each infected message at once and its one submitter thread works
through the notifications behind it, so that they back up and leave as digests. Every
clean message is delivered, every infected one quarantined, and the administrator gets
exactly one notification per infected message (alone or as a part of a digest), through
sendmail and back through the filter (FastNotify: unscanned, its seal removed).
The notifications are accounted by identity: each names the queue id of the message it
reports, which sendmail gave in its reply, and the ledger names every id missing or
doubled and the mailbox file it should have been in.
"""
import re
import threading
import time

import pytest

import ledger
import mta
from conftest import addr, eicar, finish, header, message, split

SENDERS = 6
PER_SENDER = 6  # half of them infected


@pytest.fixture(scope="module")
def system(start_system):
    conf = {
        "Actions": {"Infected": "quarantine"},
        "VirusNotifications": {"AdminNotify": True},
        "NotificationOptions": {"FastNotify": True, "NotifyHashSalt": "outbreak salt"},
        "Mailer": {"NotifySubmitters": 1},
    }
    with start_system(conf=conf) as s:
        yield s
        finish(s)


def queue_id(reply):
    """The queue id that sendmail's reply to the end of data names."""
    found = re.match(r"\d\.\d\.\d (\S+) ", reply.text)
    assert found, reply
    return found.group(1)


def ledger_of(expected, mails):
    book = ledger.Ledger(expected)
    for n, m in enumerate(mails, 1):
        book.add(f"postmaster/{n}", m)
    return book


def test_every_infected_message_is_notified_once_and_clean_mail_flows(system):
    sender, _ = addr("outbreak")
    clean, infected, replies, errors, answered = [], [], {}, [], []
    lock = threading.Lock()

    def sender_thread(s):
        try:
            for n in range(PER_SENDER):
                subject = f"outbreak {s}.{n}"
                rcpt, box = addr("victim")
                body = f"attached: {eicar()}\n" if n % 2 else "nothing to see\n"
                reply = system.send(sender, [rcpt], message(sender, [rcpt], subject, body))
                with lock:
                    replies[subject] = reply
                    (infected if n % 2 else clean).append((subject, box))
                    if n % 2:
                        answered.append((time.monotonic(), queue_id(reply)))
        except Exception as e:  # reported below, with the replies so far
            errors.append(e)

    threads = [threading.Thread(target=sender_thread, args=(s,)) for s in range(SENDERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    assert errors == [] and len(replies) == SENDERS * PER_SENDER, (errors, replies)
    # Quarantined mail is accepted too (and discarded): every reply is 250.
    assert all(r.accepted for r in replies.values()), replies
    for subject, box in clean:
        (got,) = system.wait_mail(box)
        assert header(got, "Subject") == [subject]
    assert len(system.quarantine()) == len(infected)

    expected = [qid for _, qid in sorted(answered)]
    try:
        mta.wait_for("a notification about every infected message",
                     lambda: ledger_of(expected, system.mailbox("postmaster")).complete())
    except RuntimeError:
        pass  # the ledger names what is missing
    mails = system.mailbox("postmaster")
    assert ledger_of(expected, mails).problems() == [], f"{len(mails)} mails to the postmaster"
    for m in mails:
        head, _ = split(m)
        assert "X-zelvo-seal" not in head and b"outbreak salt" not in m
    for _, box in infected:
        assert system.mailbox(box) == []
