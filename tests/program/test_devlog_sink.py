"""The /dev/log sink of the program tests survives what a machine may have at /dev/log:
the stale socket of a sink that was killed (the test run stopped from outside), and a
syslog daemon's live socket, which must be back in place, untouched, afterwards."""
import os
import signal
import socket
import subprocess
import sys
import syslog
import textwrap

import pytest

import zvfilter

PATH = zvfilter.DevLogSink.PATH
ASIDE = zvfilter.DevLogSink.ASIDE


def logged_through(sink, ident):
    syslog.openlog(ident)
    try:
        syslog.syslog(syslog.LOG_INFO, "probe")
    finally:
        syslog.closelog()
    sink.wait_for("probe", ident=ident)


@pytest.fixture(autouse=True)
def nothing_left():
    yield
    assert not os.path.lexists(ASIDE)


def test_a_killed_sinks_socket_is_taken_over_and_removed_at_the_end():
    # A sink in a process that is killed outright leaves its socket behind.
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import sys, time, zvfilter
        zvfilter.DevLogSink()
        print("bound", flush=True)
        time.sleep(600)
        """)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "bound"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert os.path.lexists(PATH)
    with zvfilter.DevLogSink() as sink:
        logged_through(sink, "zv-stale-probe")
    assert not os.path.lexists(PATH)


@pytest.mark.parametrize("left_aside", [False, True], ids=["clean", "after-a-killed-sink"])
def test_a_syslog_daemons_socket_is_moved_aside_and_put_back(tmp_path, left_aside):
    # A stand-in for a syslog daemon; when left_aside, a killed sink had moved it away and
    # left its own dead socket at /dev/log.
    assert not os.path.lexists(PATH)
    daemon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    daemon.bind(PATH)
    try:
        inode = os.lstat(PATH).st_ino
        if left_aside:
            os.rename(PATH, ASIDE)
            dead = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            dead.bind(PATH)
            dead.close()
        with zvfilter.DevLogSink() as sink:
            logged_through(sink, "zv-live-probe")
            assert os.lstat(ASIDE).st_ino == inode
        assert os.lstat(PATH).st_ino == inode
        daemon.settimeout(0)
        with pytest.raises(BlockingIOError):
            daemon.recv(100)  # nothing meant for the sink reached the daemon
    finally:
        daemon.close()
        for p in (PATH, ASIDE):
            if os.path.lexists(p):
                os.unlink(p)
