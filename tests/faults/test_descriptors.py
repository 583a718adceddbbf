"""Open-file limits: the filter raises its soft limit to the hard one at start and so holds
2,000 sessions with their messages in progress under the unit's limits although it was
started with a soft limit of 1024 (what systemd gives a service by default); and when
descriptors do run out (a small hard limit), the message that cannot get one is deferred
(4xx) with a clear log line: neither rejected nor accepted, nor left without a reply.

The filter's descriptors are counted in /proc, so that the small-limit case runs out at a
known step: with one descriptor left, the first message takes it for its spool file and
the next message finds none (deferred at MAIL)."""
import os
import resource

import pytest

import milter_client
import zvfilter

SESSIONS = 2000
UNIT_LIMIT = 65536  # LimitNOFILE of etc/systemd/zelvo-smf.service


@pytest.fixture
def sink():
    with zvfilter.DevLogSink() as s:
        yield s


@pytest.fixture(scope="module")
def daemon():
    with zvfilter.RefDaemon() as d:
        yield d


@pytest.fixture
def filter_with(daemon):
    made = []

    def start(nofile):
        d = zvfilter.FilterDir()
        made.append(d)
        d.write_config({"DaemonCommunication": {"Address": daemon.spec, "Timeout": "60"},
                        "Logging": {"Level": "Info", "SyslogFacility": "Mail", "SyslogPriority": "Info"}})
        f = zvfilter.Filter(d.conf, d.milter_socket, nofile=nofile).start()
        made.append(f)
        return d, f

    yield start
    for thing in reversed(made):
        thing.close()


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def begin(c, n):
    """MAIL, RCPT, a header, end of headers and a body chunk: the first reply that is not
    continue, or None."""
    for step in (lambda: c.mail("<alice@example.org>", macros={"i": f"D{n:05d}"}), lambda: c.rcpt("<bob@example.org>"),
                 lambda: c.header("Subject", "descriptors"), c.eoh, lambda: c.body(b"a clean line\r\n")):
        reply = step()
        if reply is not None and reply.action != "continue":
            return reply.action
    return None


def test_thousands_of_sessions_under_the_units_limits(sink, filter_with):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = SESSIONS + 200
    if hard < need:
        pytest.skip(f"this process may open only {hard} files")
    # The unit's hard limit where this process may give it (root), else its own.
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), max(hard, UNIT_LIMIT)))
        filter_hard = max(hard, UNIT_LIMIT)
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        filter_hard = hard
    d, f = filter_with((1024, filter_hard))
    sessions = []
    try:
        for n in range(SESSIONS):
            c = milter_client.open_session(d.milter_socket)
            sessions.append(c)
            assert begin(c, n) is None, n
        # Every message is in progress at once: a milter connection and a spool file each.
        assert descriptors(f.pid) > 2 * SESSIONS
        replies = [c.eom().action for c in sessions]
        assert replies == ["accept"] * SESSIONS
    finally:
        for c in sessions:
            c.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    assert f"open files limit raised from 1024 to {filter_hard} (the hard limit)" in sink.messages(f.ident)


def test_a_message_without_a_descriptor_is_deferred(sink, filter_with):
    limit = 64
    d, f = filter_with((limit, limit))
    held = []
    try:
        # Connections only, until the filter has exactly one descriptor left.
        while descriptors(f.pid) < limit - 1:
            held.append(milter_client.open_session(d.milter_socket))  # answered: accepted
        assert descriptors(f.pid) == limit - 1
        first, second = held[0], held[1]
        assert begin(first, 1) is None  # its spool file takes the last descriptor
        assert begin(second, 2) == "tempfail"  # none left for this one's spool file
        # Its spool file is closed at the end of message: that descriptor serves the scan.
        assert first.eom().action == "accept"
    finally:
        for c in held:
            c.close()
    log = sink.messages(f.ident)
    assert any(f"[D00002]: no file descriptor left for the spool file (process, open files limit {limit}) "
               "- message deferred" in m for m in log), log[-10:]
    # With descriptors back, the next message is scanned and accepted.
    with milter_client.open_session(d.milter_socket) as c:
        zvfilter.poll(lambda: descriptors(f.pid) < limit - 4, "the held connections closed")
        stage, reply = c.send_message("<alice@example.org>", ["<bob@example.org>"], [("Subject", "after")],
                                      b"a clean line\r\n", queue_id="D00003")
        assert (stage, reply.action) == ("eom", "accept")
        c.quit()
