"""zelvo-smf running as a filter: start-up and orderly stop with their syslog lines (read
from a sink at /dev/log, so CTest runs this file under RESOURCE_LOCK "devlog"), the exit
statuses of failed starts, the account switch, the pid file, a milter socket left over
from a crashed run, and detaching into the background."""
import ctypes
import os
import pwd
import signal
import socket
import stat
import subprocess
import time

import pytest

import zvfilter

NAME = zvfilter.FILTER_NAME
LOG_MAIL_INFO = 16 | 6


@pytest.fixture
def fdir():
    with zvfilter.FilterDir() as d:
        yield d


def config(d, daemon_spec, **sections):
    o = {"DaemonCommunication": {"Address": daemon_spec}, "Logging": {"Level": "Verbose"}}
    for section, keys in sections.items():
        o[section] = {**o.get(section, {}), **keys}
    return d.write_config(o)


def between(messages, first, last):
    return messages[messages.index(first):messages.index(last) + 1]


def test_start_and_orderly_stop(fdir, daemon, sink):
    conf = config(fdir, daemon.spec)
    with zvfilter.Filter(conf, fdir.milter_socket, umask=0o022) as f:
        f.start()
        sink.wait_for(f"{NAME} started ...", f.ident)
        mode = stat.S_IMODE(os.stat(fdir.milter_socket).st_mode)
        status = f.stop()
        assert status == 0, f.stderr()
        assert "zvlib" not in f.stderr()
        assert not os.path.exists(fdir.milter_socket)  # libmilter removes its socket
    messages = sink.wait_for(f"{NAME} shutdown - OK.", f.ident)
    expected = [
        f"set primary daemon address = <{daemon.spec}>",
        "set milter timeout = 60",
        "set milter loglevel = 0",
        f"set milter connection unix:{fdir.milter_socket}",
        f"{NAME} started ...",
        f"{NAME} shutdown in progress...",
        f"{NAME} shutdown - OK.",
    ]
    assert [m for m in messages if m in expected] == expected, messages
    assert not any("backup" in m for m in messages)
    # Every record carries the configured facility and priority.
    assert {p for p, _ in sink.records(f.ident)} == {LOG_MAIL_INFO}
    # The socket follows the umask of the process: 022 leaves only its owner to connect.
    assert mode == 0o755


@pytest.mark.parametrize("umask, mode, warned", [
    (0o007, 0o770, False),  # the account's group may connect too, other accounts may not
    (0o022, 0o755, True),   # only the owner: an MTA under its own account is refused
])
def test_umask_decides_who_may_connect(fdir, daemon, sink, umask, mode, warned):
    with zvfilter.Filter(config(fdir, daemon.spec), fdir.milter_socket, umask=umask) as f:
        f.start()
        assert stat.S_IMODE(os.stat(fdir.milter_socket).st_mode) == mode
        assert f.stop() == 0
        said = [m for m in sink.messages(f.ident) if "only its owner" in m]
    assert said == ([f"milter socket {fdir.milter_socket} has mode {mode:03o}: only its owner (uid {os.getuid()}) "
                     "may connect, an MTA under another account is refused (\"Permission denied\"); start the "
                     "filter with umask 007 and put the MTA's account into the socket's group"] if warned else [])


def stop_signals_blocked(pid):
    """Whether the process blocks SIGTERM: the filter's first step in main (before it,
    the runtime loader runs, where SIGTERM ends any program)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("SigBlk:"):
                return int(line.split()[1], 16) & (1 << (signal.SIGTERM - 1)) != 0
    return False


def test_a_stop_at_any_moment_of_start_up_is_an_orderly_stop(daemon, sink):
    # SIGTERM at several moments of the start-up, from the filter's first step on to just
    # after the milter socket appeared (before or as it starts to listen) and just after it
    # listens (when libmilter's listener is starting): every filter ends with 0, and
    # leaves no socket file.
    delays = [0, 0.001, 0.003, 0.01, 0.03, 0.1, "socket", "listening"]
    dirs = [zvfilter.FilterDir() for _ in delays]
    filters = []
    try:
        for d, delay in zip(dirs, delays):
            f = zvfilter.Filter(config(d, daemon.spec), d.milter_socket)
            filters.append(f)
            if delay == "socket":
                f.spawn().wait_socket()
            elif delay == "listening":
                f.start()
            else:
                f.spawn()
                zvfilter.poll(lambda: stop_signals_blocked(f.pid), "the filter's first step", interval=0.0005)
                time.sleep(delay)
            os.kill(f.pid, signal.SIGTERM)
        for f, d, delay in zip(filters, dirs, delays):
            assert f.exited() == 0, (delay, f.stderr(), sink.messages(f.ident))
            assert not os.path.exists(d.milter_socket), delay
    finally:
        for f in filters:
            f.close()
        for d in dirs:
            d.close()


def test_backups_are_added_in_order(fdir, daemon, sink):
    spec = f"{daemon.spec}, local:/nonexistent/b1.sock, local:/nonexistent/b2.sock"
    with zvfilter.Filter(config(fdir, spec), fdir.milter_socket) as f:
        f.start()
        sink.wait_for(f"{NAME} started ...", f.ident)
        assert f.stop() == 0
    messages = between(sink.messages(f.ident), f"set primary daemon address = <{daemon.spec}>",
                       f"{NAME} started ...")
    assert [m for m in messages if m.startswith("set backup")] == [
        "set backup daemon address = <local:/nonexistent/b1.sock>",
        "set backup daemon address = <local:/nonexistent/b2.sock>"]


def test_refused_backup_address_ends_with_70_after_the_shutdown(fdir, daemon, sink):
    conf = config(fdir, f"{daemon.spec}, bogus")
    f = zvfilter.Filter(conf, fdir.milter_socket).spawn()
    try:
        assert f.exited() == 70
    finally:
        f.close()
    messages = sink.wait_for(f"{NAME} shutdown - OK.", f.ident)
    mine = [m for m in messages if not m.startswith("zvlib: ")]
    assert between(mine, "set backup daemon address = <bogus>", f"{NAME} shutdown - OK.") == [
        "set backup daemon address = <bogus>",
        "cannot add address to library - timeout",
        f"{NAME} shutdown in progress...",
        f"{NAME} shutdown - OK.",
    ]
    assert not os.path.exists(fdir.milter_socket)


def test_refused_primary_address_ends_with_70_without_shutdown(fdir, sink):
    f = zvfilter.Filter(config(fdir, "bogus"), fdir.milter_socket).spawn()
    try:
        assert f.exited() == 70
    finally:
        f.close()
    messages = sink.wait_for("cannot initialize zvclient library - internal transport subsystem",
                             f.ident)
    assert not any("shutdown" in m for m in messages)


def test_daemon_down_at_start_still_starts(fdir, sink):
    conf = config(fdir, "local:/nonexistent/zvrefd.sock")
    with zvfilter.Filter(conf, fdir.milter_socket) as f:
        f.start()
        assert f.stop() == 0
    sink.wait_for(f"{NAME} shutdown - OK.", f.ident)


def test_configuration_error_is_only_in_syslog(fdir, sink):
    conf = config(fdir, "local:/nonexistent/zvrefd.sock", Logging={"Level": "Loud"})
    ident = zvfilter.unique_ident()
    r = zvfilter.run(["--foreground", f"--conf={conf}"], argv0=ident)
    assert r.code == 64, r
    assert r.out == "" and r.err == ""
    messages = sink.wait_for("zvlib: conf: configuration loading has been failed", ident)
    assert "zvlib: read section Logging: unsupported log level Loud specified" in messages


def test_filter_account(daemon, sink):
    nobody = pwd.getpwnam("nobody")
    with zvfilter.FilterDir(mode=0o777) as d:
        conf = config(d, daemon.spec, Scanning={"FilterAccount": "nobody"})
        with zvfilter.Filter(conf, d.milter_socket) as f:
            f.start()
            with open(f"/proc/{f.pid}/status") as s:
                ids = {line.split(":")[0]: line.split()[1:] for line in s}
            assert ids["Uid"] == [str(nobody.pw_uid)] * 4
            assert ids["Gid"] == [str(nobody.pw_gid)] * 4
            assert os.stat(d.milter_socket).st_uid == nobody.pw_uid
            assert f.stop() == 0


def test_unknown_filter_account_is_71(fdir, daemon, sink):
    conf = config(fdir, daemon.spec, Scanning={"FilterAccount": "zv-no-such-account"})
    ident = zvfilter.unique_ident()
    r = zvfilter.run(["--foreground", f"--conf={conf}"], argv0=ident)
    assert r.code == 71, r
    sink.wait_for("zvlib: conf: non-existing user account zv-no-such-account specified", ident)
    assert not os.path.exists(fdir.milter_socket)


def test_pidfile_written_refused_when_live_and_removed(fdir, daemon, sink):
    pidfile = os.path.join(fdir.path, "zelvo-smf.pid")
    conf = config(fdir, daemon.spec)
    with zvfilter.Filter(conf, fdir.milter_socket, [f"--pidfile={pidfile}"]) as f:
        f.start()
        with open(pidfile) as p:
            assert p.read() == f"{f.pid}\n"
        # A second filter with the same pid file does not start.
        other_socket = os.path.join(fdir.path, "other.sock")
        other_conf = os.path.join(fdir.path, "other.conf")
        fdir.write_config({"DaemonCommunication": {"Address": daemon.spec},
                           "Logging": {"Level": "Verbose"},
                           "Mailer": {"MilterAddress": f"unix:{other_socket}"}}, other_conf)
        ident = zvfilter.unique_ident()
        r = zvfilter.run(["--foreground", f"--conf={other_conf}", f"--pidfile={pidfile}"],
                         argv0=ident)
        assert r.code == 71, r
        sink.wait_for(f"pid file {pidfile} names the running filter {f.pid} - not started", ident)
        assert not os.path.exists(other_socket)
        with open(pidfile) as p:
            assert p.read() == f"{f.pid}\n"
        assert f.stop() == 0
    assert not os.path.exists(pidfile)


@pytest.mark.parametrize("content", ["", "garbage\n", "999999999\n", "self"])
def test_stale_pidfile_is_replaced(fdir, daemon, sink, content):
    # A pid file naming no process, or a process that is not a filter (this test), or
    # holding no pid, does not stop the start.
    pidfile = os.path.join(fdir.path, "zelvo-smf.pid")
    with open(pidfile, "w") as p:
        p.write(f"{os.getpid()}\n" if content == "self" else content)
    conf = config(fdir, daemon.spec)
    with zvfilter.Filter(conf, fdir.milter_socket, [f"--pidfile={pidfile}"]) as f:
        f.start()
        with open(pidfile) as p:
            assert p.read() == f"{f.pid}\n"
        assert f.stop() == 0
    assert not os.path.exists(pidfile)


def leave_stale_socket(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.close()  # the file stays, nothing listens: what a crashed filter leaves


def test_stale_socket_file_does_not_stop_the_start(fdir, daemon, sink):
    leave_stale_socket(fdir.milter_socket)
    with zvfilter.Filter(config(fdir, daemon.spec), fdir.milter_socket) as f:
        f.start()
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            probe.connect(fdir.milter_socket)  # the new socket listens
        finally:
            probe.close()
        assert f.stop() == 0


def test_socket_in_use_is_not_taken_over(fdir, daemon, sink):
    holder = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        holder.bind(fdir.milter_socket)
        holder.listen(4)
        before = os.stat(fdir.milter_socket).st_ino
        f = zvfilter.Filter(config(fdir, daemon.spec), fdir.milter_socket).spawn()
        try:
            assert f.exited() == 70
        finally:
            f.close()
        messages = sink.wait_for(f"{NAME} shutdown - OK.", f.ident)
        assert f"milter socket {fdir.milter_socket} is in use by another process" in messages
        assert os.stat(fdir.milter_socket).st_ino == before
    finally:
        holder.close()


def test_file_that_is_not_a_socket_stops_the_start(fdir, daemon, sink):
    with open(fdir.milter_socket, "w") as p:
        p.write("not a socket")
    f = zvfilter.Filter(config(fdir, daemon.spec), fdir.milter_socket).spawn()
    try:
        assert f.exited() == 70
    finally:
        f.close()
    sink.wait_for("cannot open socket for milter", f.ident)
    with open(fdir.milter_socket) as p:
        assert p.read() == "not a socket"


PR_SET_CHILD_SUBREAPER = 36


def adopted_filters():
    """Pids of this process's children that run zelvo-smf (live or exited, not reaped)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat_line = f.read()
        except OSError:
            continue
        comm = stat_line[stat_line.index("(") + 1:stat_line.rindex(")")]
        ppid = int(stat_line[stat_line.rindex(")") + 2:].split()[1])
        if ppid == os.getpid() and comm == "zelvo-smf":
            found.append(int(entry))
    return found


@pytest.fixture
def subreaper():
    """Makes this process the subreaper of its descendants, so that a filter that detached
    is reparented to it and can be reaped here with its exit status. Afterwards every such
    filter still there is killed and reaped."""
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    yield
    for pid in adopted_filters():
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


def start_detached(conf, ident, extra_args=(), pass_fds=()):
    """Runs zelvo-smf without --foreground; returns the status of the process started,
    which ends once the filter has detached."""
    parent = subprocess.run([ident, f"--conf={conf}", *extra_args],
                            executable=zvfilter.filter_path(), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            pass_fds=pass_fds, timeout=zvfilter.HANG_LIMIT)
    assert parent.stdout == b"" and parent.stderr == b""
    return parent.returncode


def test_detaches_into_the_background(fdir, daemon, sink, subreaper):
    pidfile = os.path.join(fdir.path, "zelvo-smf.pid")
    conf = config(fdir, daemon.spec)
    ident = zvfilter.unique_ident()
    inherited_r, inherited_w = os.pipe()  # a descriptor the detached filter must not keep
    try:
        assert start_detached(conf, ident, [f"--pidfile={pidfile}"], (inherited_w,)) == 0
        child = int(zvfilter.poll(lambda: os.path.exists(pidfile) and open(pidfile).read(),
                                  "the pid file"))
        assert adopted_filters() == [child]
        assert os.getsid(child) == child
        sink.wait_for(f"{NAME} started ...", ident)
        assert os.readlink(f"/proc/{child}/cwd") == "/"
        fds = {int(n): os.readlink(f"/proc/{child}/fd/{n}") for n in os.listdir(f"/proc/{child}/fd")}
        assert fds[0] == fds[1] == fds[2] == "/dev/null"
        # Besides its sockets it has libmilter's own pipe, but not the inherited one.
        assert f"pipe:[{os.fstat(inherited_w).st_ino}]" not in fds.values()
        assert [t for t in fds.values() if not t.startswith(("socket:", "pipe:"))
                and t != "/dev/null"] == []
        os.close(inherited_w)
        inherited_w = None
        assert os.read(inherited_r, 1) == b""  # no process holds the write end any more
        os.kill(child, signal.SIGTERM)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert not os.path.exists(pidfile)
        sink.wait_for(f"{NAME} shutdown - OK.", ident)
    finally:
        if inherited_w is not None:
            os.close(inherited_w)
        os.close(inherited_r)


def test_parent_ends_with_0_when_the_detached_filter_fails(fdir, sink, subreaper):
    ident = zvfilter.unique_ident()
    assert start_detached(config(fdir, "bogus"), ident) == 0
    sink.wait_for("cannot initialize zvclient library - internal transport subsystem", ident)
    [child] = zvfilter.poll(adopted_filters, "the detached filter")
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 70
