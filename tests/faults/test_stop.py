"""A stop (SIGTERM) while messages are in progress, against the real zelvo-smf and zvrefd.

libmilter's smfi_main returns as soon as its listener stops, while the connections it
accepted go on on their own threads. The filter must neither answer a message in
progress with a verdict the stop made up (a scan cut off by the shutdown of the client
library used to come back as a reject, a final 5xx for a clean message) nor leave its
spool file behind: a message in progress finishes with its real verdict, a new message on
an open connection is deferred (or the connection closed), and a message that does not finish within the stop's
waiting time is left unanswered (the MTA tries it again) with its spool file removed.
Notifications that the submitter threads have not yet submitted when the stop comes are
still submitted before the filter ends.
"""
import os
import shutil
import signal
import tempfile
import threading
import time

import pytest

import faultlib
import milter_client
import zvfilter
from faultlib import CLEAN_BODY

# The longest wait of the stop for messages in progress, in seconds (the filter's own).
DRAIN_SECONDS = 20


def running_rig(overrides=None):
    d = tempfile.mkdtemp(prefix="zvstop-")
    scanner = faultlib.Scanner(os.path.join(d, "zvrefd.sock")).start()
    r = None
    try:
        conf = {"DaemonCommunication": {"Address": scanner.spec, "Timeout": "120"}}
        conf.update(overrides or {})
        r = faultlib.Rig(conf)
        yield r
    finally:
        if r is not None:
            r.close()
        scanner.stop()
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def rig():
    yield from running_rig()


@pytest.fixture
def rig_notifying():
    yield from running_rig({"VirusNotifications": {"AdminNotify": "yes", "RcptsNotify": "yes",
                                                    "SenderNotify": "yes"}})


def send_in_background(rig, body):
    """Sends one message on a thread of its own; the result list gets (stage, action), or
    the exception that ended the session."""
    result = []

    def run():
        try:
            result.append(rig.send(body))
        except (milter_client.ProtocolError, OSError) as e:
            result.append(e)

    t = threading.Thread(target=run)
    t.start()
    return t, result


def scanning(rig):
    """Waits until the message sent is inside its scan (its spool file exists and the end
    of message has been sent)."""
    zvfilter.poll(lambda: rig.spool(), "a message in progress")
    time.sleep(0.5)


def test_a_stop_lets_messages_in_progress_finish_and_defers_new_ones(rig):
    idle = rig.session()  # an open connection that begins its message after the stop
    try:
        t, result = send_in_background(rig, b"X-ZV-Test: delay 3000\r\n" + CLEAN_BODY)
        scanning(rig)
        os.kill(rig.pid, signal.SIGTERM)
        time.sleep(0.5)
        # libmilter closes a connection that waits between commands once it is told to
        # stop; a message that still begins is deferred by the filter. Both make the MTA
        # try again later.
        try:
            assert idle.mail("<late@example.org>").action == "tempfail"
        except (milter_client.ProtocolError, OSError):
            pass
        t.join(zvfilter.HANG_LIMIT)
        assert result == [("eom", "accept")]
        assert rig.filter.proc.wait(zvfilter.HANG_LIMIT) == 0
        assert zvfilter.spool_files(rig.spool_dir, kept=True) == []  # the kept files too
    finally:
        idle.close()


def test_a_message_that_outlasts_the_stop_is_left_to_the_mta(rig):
    t, result = send_in_background(rig, f"X-ZV-Test: delay {(DRAIN_SECONDS + 30) * 1000}\r\n".encode())
    scanning(rig)
    os.kill(rig.pid, signal.SIGTERM)
    t.join(zvfilter.HANG_LIMIT)
    # No reply at all: the connection closes, which the MTA answers with its default
    # action (temporary failure), never with a verdict.
    assert len(result) == 1 and isinstance(result[0], milter_client.ProtocolError), result
    assert rig.filter.proc.wait(zvfilter.HANG_LIMIT) == 0
    assert zvfilter.spool_files(rig.spool_dir, kept=True) == []  # the kept files too


def test_notifications_queued_at_the_stop_are_still_submitted(rig_notifying):
    """The end of message answers before its notifications are submitted; a stop right
    after it still submits them (the mailer here takes 2 s to start reading)."""
    rig = rig_notifying
    with open(os.path.join(rig.dir.mailer_dir, "hang"), "w") as f:
        f.write("2")
    stage, action = rig.send(faultlib.virus_body())
    assert (stage, action) == ("eom", "discard")
    os.kill(rig.pid, signal.SIGTERM)
    assert rig.filter.proc.wait(zvfilter.HANG_LIMIT) == 0
    # Administrator, recipients and sender: three notifications, each recorded whole.
    mails = rig.dir.mails()
    assert len(mails) == 3, mails
    assert all(b"Test.Fault" in text for _, text in mails)


# ---- The stop as a whole, with libmilter running until the drain is over -------------------

# The unit's TimeoutStopSec: systemd kills a filter whose stop takes longer.
TIMEOUT_STOP_SEC = 45

# What libmilter logs when its worker threads use a task manager that was torn down.
LIBMILTER_ERRORS = ("TASKMGR_LOCK error", "TASKMGR_UNLOCK error", "pthread_cond_timedwait error")


@pytest.fixture
def sink():
    with zvfilter.DevLogSink() as s:
        yield s


def send_and_hold(rig, body, release):
    """Like send_in_background, but the connection stays open after the reply (as an MTA's
    does for the SMTP session's next message) until release is set."""
    result = []

    def run():
        try:
            with rig.session() as c:
                stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"],
                                              [("Subject", "stop test")], body, queue_id=rig.queue_id())
                result.append((stage, reply.action))
                release.wait(zvfilter.HANG_LIMIT)
        except (milter_client.ProtocolError, OSError) as e:
            if not result:
                result.append(e)

    t = threading.Thread(target=run)
    t.start()
    return t, result


def hold_messages(rig, count, body, release):
    """count messages on connections of their own, each inside its scan once this returns;
    the threads and their result lists."""
    sent = [send_and_hold(rig, body, release) for _ in range(count)]
    # On a slow machine the first may be over before the last begins.
    zvfilter.poll(lambda: len(rig.spool()) + sum(1 for _, r in sent if r) >= count, f"{count} messages in progress")
    time.sleep(0.5)  # the last end of message has reached the daemon
    return sent


@pytest.mark.parametrize("case", ["200 messages in progress", "messages and a mailer that outlast the stop"])
def test_the_stop_drains_while_libmilter_runs_and_ends_in_time(sink, case):
    """On SIGTERM the filter defers new messages, waits for those in progress and submits
    the queued notifications, and only then lets libmilter stop: no libmilter error line,
    every message in progress answered (or, past the drain, left unanswered for the MTA),
    and the whole stop inside the unit's TimeoutStopSec with a margin."""
    notify = {"VirusNotifications": {"AdminNotify": "yes", "RcptsNotify": "no", "SenderNotify": "no"},
              "Mailer": {"MilterTimeout": "600"},
              "Logging": {"Level": "Info", "SyslogFacility": "Mail", "SyslogPriority": "Info"}}
    rigs = running_rig(notify)
    rig = next(rigs)
    release = threading.Event()
    try:
        if case == "200 messages in progress":
            sent = hold_messages(rig, 200, b"X-ZV-Test: delay 4000\r\n" + CLEAN_BODY, release)
            expected = ("eom", "accept")
        else:
            # A notification whose mailer hangs, and a message that outlasts the drain.
            with open(os.path.join(rig.dir.mailer_dir, "hang"), "w") as f:
                f.write("600")
            assert rig.send(faultlib.virus_body()) == ("eom", "discard")
            sent = hold_messages(rig, 1, f"X-ZV-Test: delay {(DRAIN_SECONDS + 60) * 1000}\r\n".encode(), release)
            expected = None
        began = time.monotonic()
        os.kill(rig.pid, signal.SIGTERM)
        status = rig.filter.proc.wait(TIMEOUT_STOP_SEC + 30)
        took = time.monotonic() - began
        release.set()
        for t, _ in sent:
            t.join(zvfilter.HANG_LIMIT)
        results = [r for _, r in sent]
        log = sink.messages(rig.filter.ident)
        assert status == 0
        print(f"the stop took {took:.1f} s")
        assert took < TIMEOUT_STOP_SEC - 8, f"the stop took {took:.1f} s"
        errors = [m for m in log if any(e in m for e in LIBMILTER_ERRORS)]
        assert errors == [], errors[:5]
        if expected is not None:
            assert results == [[expected]] * len(sent)
        else:
            assert len(results[0]) == 1 and isinstance(results[0][0], milter_client.ProtocolError), results
            assert any("messages still in progress after" in m for m in log), log[-20:]
            assert any("not sent - the filter stopped" in m for m in log), log[-20:]
        assert rig.spool() == []
    finally:
        release.set()
        rigs.close()
