"""Faults where the MTA matters, through a private sendmail on loopback with zelvo-smf as
its milter (F=T: a filter that fails makes sendmail answer 4xx) and zvrefd behind it:

- the SMTP client drops the connection in the middle of DATA: sendmail aborts the
  message in the filter;
- the scan outlasts the time sendmail waits for a reply of the filter: sendmail answers
  4xx and drops the milter connection while the filter is still scanning;
- headers without values pass through sendmail and the filter and are delivered.

Nothing is lost (a message is delivered or refused, with 4xx or 5xx), and after every
case the filter holds the descriptors of its warm-up, has no child process and an empty
spool directory, and delivers the next message.
"""
import os
import shutil
import smtplib
import tempfile

import pytest

import faultlib
import mta
import zvfilter

# sendmail waits this long for each reply of the filter (the end-of-message one included).
REPLY_TIMEOUT = 5


@pytest.fixture(scope="module")
def system():
    why = mta.usable()
    if why:
        pytest.skip(f"the loopback mail system {why}")
    mta.ensure_sendmail()
    s = System()
    try:
        s.start()
        yield s
        assert s.stop() == 0
    finally:
        s.close()


class System:
    """sendmail + zelvo-smf + zvrefd, with the filter's state kept for the checks."""

    def __init__(self):
        self.dir = zvfilter.FilterDir()
        self.root = None
        self.daemon = self.filter = self.mta = None

    def start(self):
        self.root = tempfile.mkdtemp(prefix="zvfault-mta-", dir=os.environ.get("ZV_E2E_DIR") or None)
        os.chmod(self.root, 0o755)
        self.mta = mta.Sendmail(self.root, self.dir.milter_socket,
                                milter_timeouts=f"C:10s;S:30s;R:{REPLY_TIMEOUT}s;E:{REPLY_TIMEOUT}s")
        self.daemon = zvfilter.RefDaemon()
        conf = mta.filter_overrides([self.daemon.spec], self.mta.submit_program,
                                    {"DaemonCommunication": {"Timeout": 60}})
        self.filter = zvfilter.Filter(self.dir.write_config(conf), self.dir.milter_socket).start()
        self.mta.start()
        self.state = faultlib.FilterState(self.filter.pid, self.dir.spool)
        assert self.deliver("warm-up")
        self.state.baseline()

    def send(self, rcpt, text):
        return mta.send_to(self.mta, "alice@example.test", [f"{rcpt}@example.test"], text)

    def deliver(self, box, body="clean\n", headers=""):
        """Sends a message to box; True once it is in the mailbox."""
        before = len(self.mta.mailbox(box))
        reply = self.send(box, f"Subject: {box}\n{headers}\n{body}")
        assert reply.accepted, reply
        self.mta.wait_mail(box, before + 1)
        return True

    def assert_settled(self, box):
        self.state.assert_clean()
        assert self.deliver(box)
        self.state.assert_clean()

    def stop(self):
        self.mta.stop()
        return self.filter.stop()

    def close(self):
        if self.mta is not None:
            self.mta.stop()
        if self.filter is not None:
            self.filter.close()
        if self.daemon is not None:
            self.daemon.stop()
        self.dir.close()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)


def test_client_drops_the_connection_in_the_middle_of_data(system):
    with smtplib.SMTP("127.0.0.1", system.mta.port, local_hostname="client.example.test",
                      timeout=mta.HANG_LIMIT) as smtp:
        smtp.ehlo()
        assert smtp.mail("alice@example.test")[0] == 250
        assert smtp.rcpt("dropped@example.test")[0] == 250
        smtp.putcmd("data")
        assert smtp.getreply()[0] == 354
        smtp.send(b"Subject: cut off\r\n\r\n" + b"a body line that never ends\r\n" * 5000)
        # The filter has the message in its spool by now; then the client goes away.
        zvfilter.poll(lambda: system.state.spool(), "the message in the spool")
        smtp.sock.close()
        smtp.sock = smtp.file = None
    system.assert_settled("after-drop")
    assert system.mta.mailbox("dropped") == []


def test_scan_outlasts_the_mta_time_out(system):
    reply = system.send("slow", f"Subject: slow\n\nX-ZV-Test: delay {3 * REPLY_TIMEOUT * 1000}\n")
    assert reply.step == "data" and reply.code // 100 == 4, reply
    # The filter finishes its scan after sendmail has gone; its reply goes nowhere.
    system.assert_settled("after-slow")
    assert system.mta.mailbox("slow") == []


def test_headers_without_values_are_delivered(system):
    system.deliver("empty-headers", headers="X-Empty:\nX-Blank: \nKeywords:\n")
    [got] = system.mta.mailbox("empty-headers")
    head = got.split(b"\n\n")[0]
    assert b"\nX-Empty:" in head and b"\nKeywords:" in head
    system.assert_settled("after-empty-headers")
