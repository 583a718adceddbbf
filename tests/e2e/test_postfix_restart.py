"""A filter restart under load, through a real Postfix: no mail is lost or delivered twice.

While the filter is stopped and started again, Postfix cannot reach it and applies
milter_default_action (tempfail): SMTP clients get 4xx and send again later, as sending
servers do; mail submitted locally (non_smtpd_milters) waits in Postfix's queue and is
delivered once the filter is back. A filter that does not answer within Postfix's
milter_content_timeout (a scan that stalls) is the same 4xx, and the message comes through
when sent again. A Postfix of an older milter protocol, which waits for a reply to every
stage, gets the same outcomes as the default one.
"""
import os
import subprocess
import threading
import time

import mta
from conftest import addr, finish, message

SENDERS = 3
AFTER_RESTART = 6  # messages accepted after the restart before the senders stop
RETRY_LIMIT = 90  # seconds a message may take to get through; only catches a hang


def send_until_accepted(system, sender, rcpt, text, log):
    """Sends like a sending server: a 4xx is tried again after a moment, a 5xx is final."""
    deadline = time.monotonic() + RETRY_LIMIT
    while True:
        try:
            reply = system.send(sender, [rcpt], text)
        except OSError as e:  # the connection itself failed: also "try again later"
            reply = None
            log.append(("error", str(e)))
        if reply is not None and reply.accepted:
            log.append(("accepted", reply.code))
            return True
        if reply is not None and reply.code // 100 == 5:
            log.append(("refused", reply.code, reply.text))
            return False
        if reply is not None:
            log.append(("deferred", reply.code))
        if time.monotonic() > deadline:
            return False
        time.sleep(0.3)


def test_a_filter_restart_under_load_loses_no_mail(start_system):
    system = start_system(mta="postfix", conf={"Mailer": {"MilterTimeout": "30"}})
    system.__enter__()
    try:
        rcpt, box = addr("restart")
        sender, _ = addr("sender")
        log, results = [], {}
        lock = threading.Lock()
        stop_sending = threading.Event()

        def accepted():
            with lock:
                return sum(1 for ok in results.values() if ok)

        def sender_thread(s):
            # Sends one message after the other until told to stop, so that the filter's
            # stop and restart fall in the middle of the load however fast it runs.
            n = 0
            while not stop_sending.is_set():
                subject = f"load {s}.{n}"
                ok = send_until_accepted(system, sender, rcpt,
                                         message(sender, [rcpt], subject, f"message {s}.{n}\n"), log)
                with lock:
                    results[subject] = ok
                n += 1

        threads = [threading.Thread(target=sender_thread, args=(s,)) for s in range(SENDERS)]
        for t in threads:
            t.start()
        try:
            # Stop the filter while the senders are busy, submit one message locally while
            # it is down, and start it again; the senders go on until some more messages
            # got through after the restart.
            mta.wait_for("some mail accepted", lambda: accepted() >= 3, limit=60)
            assert system.filter.stop() == 0
            local = "submitted while the filter is down"
            submit = subprocess.run([system.mta.submit_program, "-i", "-f", sender, "--", rcpt],
                                    input=message(sender, [rcpt], local, "queued meanwhile\n").encode(),
                                    capture_output=True, timeout=60)
            assert submit.returncode == 0, submit.stderr
            time.sleep(1)
            at_restart = accepted()
            system.filter.start()
            mta.wait_for("mail accepted after the restart",
                         lambda: accepted() >= at_restart + AFTER_RESTART, limit=RETRY_LIMIT)
        finally:
            stop_sending.set()
            for t in threads:
                t.join(RETRY_LIMIT + 30)
        subjects = sorted(results)
        assert all(results.values()), [e for e in log if e[0] == "refused"]
        assert any(e[0] in ("deferred", "error") for e in log), "no message met the stopped filter"

        # Postfix's pickup retries the waiting message on its own schedule: wake it.
        subprocess.run(["env", f"LD_LIBRARY_PATH={system.mta.lib_dir}",
                        mta._postfix_path("usr", "sbin", "postkick"), "-c", system.mta.conf_dir,
                        "public", "pickup", "W"], capture_output=True, timeout=30)
        got = system.mta.wait_matching(box, local, limit=90)
        assert len(got) == 1
        mta.wait_for("empty mail queues", lambda: not system.mta.queued(), limit=60,
                     describe=lambda: f"queued: {system.mta.queued()}")
        delivered = system.mailbox(box)
        for subject in subjects + [local]:
            count = sum(f"Subject: {subject}\n".encode() in m for m in delivered)
            assert count == 1, (subject, count)
        assert len(delivered) == len(subjects) + 1
    finally:
        finish(system)


def test_a_scan_beyond_postfix_time_limit_defers_and_the_message_comes_through_later(start_system):
    # The daemon takes longer than Postfix waits for the end of message: Postfix answers
    # 4xx (milter_default_action) and drops its side; the same message sent again without
    # the delay is delivered once.
    system = start_system(mta="postfix", postfix_settings={"milter_content_timeout": "3s"})
    with system:
        sender, _ = addr("slow")
        rcpt, box = addr("patient")
        slow = message(sender, [rcpt], "slow scan", "X-ZV-Test: delay 6000\n")
        reply = system.send(sender, [rcpt], slow)
        assert reply.code // 100 == 4, reply
        again = message(sender, [rcpt], "slow scan", "sent again\n")
        assert system.send(sender, [rcpt], again).accepted
        got = system.wait_mail(box)
        mta.wait_for("empty mail queues", lambda: not system.mta.queued(), limit=60)
        # The filter finished the slow scan after Postfix gave up: nothing of it arrives.
        time.sleep(7)
        assert len(system.mailbox(box)) == 1 and b"sent again" in got[0]
    assert system.filter_status == 0


def test_a_postfix_that_waits_for_every_reply_gets_the_same_outcomes(start_system):
    # milter_protocol = 4: Postfix offers no SMFIS_SKIP and of the no-reply steps only the
    # headers' (of that protocol revision), so the filter answers every header and body
    # chunk, as it does for any older MTA. A large clean message arrives whole, an infected
    # one does not.
    system = start_system(mta="postfix", postfix_settings={"milter_protocol": "4"})
    with system:
        sender, _ = addr("older")
        rcpt, box = addr("protocol4")
        body = "".join(f"line {i:06d} of a large clean body\n" for i in range(12000))  # 6 chunks
        assert system.send(sender, [rcpt], message(sender, [rcpt], "large", body)).accepted
        reply = system.send(sender, [rcpt], message(sender, [rcpt], "infected", "X-ZV-Test: virus Test.A\n"))
        got = system.wait_mail(box)
        mta.wait_for("empty mail queues", lambda: not system.mta.queued(), limit=60)
        assert len(system.mailbox(box)) == 1, reply
        assert b"Subject: large" in got[0] and got[0].count(b" of a large clean body") == 12000
    assert system.filter_status == 0
