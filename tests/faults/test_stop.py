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
