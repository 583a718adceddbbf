"""Pieces shared by the fault and load tests of the real zelvo-smf.

What it provides:
- `Scanner`: zvrefd on a UNIX socket at a path the test chooses, which can be stopped and
  started again at the same path (a daemon that goes down and comes back), with its log.
- `Tmpfs`: a small tmpfs mounted by the test (root only, after `mount_permitted()`, in a
  mount namespace of the test process's own), which can be filled up to its last byte
  or made read-only, and is unmounted in close().
- `FilterState`: what a running filter must come back to after every case: an empty
  spool directory, no child process, and the descriptors it held at its baseline.
- `Rig`: one running filter (zvfilter.Filter in the foreground) with its directory, its
  configuration and the test playing the MTA over the milter protocol: `session()` opens
  a negotiated connection, `send()` sends one message and gives (stage, action). After
  `warm_up()` it knows the filter's descriptors; `assert_settled()` then checks the
  filter's state and that it still answers the next messages.
- `Adopter`: makes this process the subreaper of its descendants, so that the mailer
  programs the filter starts detached (and leaves to themselves) are reparented here,
  can be found, ended by pid and reaped.
- process-table helpers: `children(pid)`, `descriptors(pid)`.

Ownership: every object ends the processes it started (by pid) and removes what it made
in close()/stop(), also when a test fails. Not for use from several threads, except
`Rig.send` and `Rig.session`, which only open connections of their own.
"""
import contextlib
import ctypes
import os
import signal
import subprocess
import tempfile
import time

import milter_client
import zvfilter

HANG_LIMIT = zvfilter.HANG_LIMIT


def eicar():
    """The EICAR antivirus test string, assembled at run time so that no file holds it."""
    return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


# ---- process table ------------------------------------------------------------------------------

def _stat(pid):
    """(state, ppid, command name) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            line = f.read()
    except OSError:
        return None
    # The command name may hold blanks and parentheses: the fields follow the last ")".
    name = line[line.index("(") + 1:line.rindex(")")]
    fields = line[line.rindex(")") + 2:].split()
    return fields[0], int(fields[1]), name


def children(pid):
    """Pids of the processes whose parent is pid, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = _stat(entry)
            if st is not None and st[1] == pid:
                found.append(int(entry))
    return sorted(found)


# {descriptor: what it points at} of a process (shared with zvfilter).
descriptors = zvfilter.descriptors


PR_SET_CHILD_SUBREAPER = 36

# Pids of the processes this test process started itself (filters and daemons): never
# taken for adopted ones.
STARTED = set()


class Adopter:
    """While it lives, this process is the subreaper of its descendants: a mailer program
    that the filter started by double fork (and that outlives the intermediate child) is
    reparented here. `strays(known)` lists such adopted processes (children of this
    process that are not in known), `wait_strays(known)` waits until they have ended by
    themselves, `end_strays(known)` ends them by pid; both reap them."""

    def __init__(self):
        self._libc = ctypes.CDLL(None, use_errno=True)
        if self._libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")

    def strays(self, known=()):
        skip = STARTED | set(known)
        return [p for p in children(os.getpid()) if p not in skip]

    def wait_strays(self, known=()):
        """Waits (bounded) until every adopted process has ended by itself, reaping each."""
        def reaped_all():
            for pid in self.strays(known):
                st = _stat(pid)
                if st is None or st[0] == "Z":
                    with contextlib.suppress(ChildProcessError):
                        os.waitpid(pid, 0)
            return not self.strays(known)
        zvfilter.poll(reaped_all, "the adopted mailer programs to end")

    def end_strays(self, known=()):
        """Ends every adopted process (SIGKILL by pid, then waits for it); repeats until
        none is left, since a killed shell may leave its own children to us."""
        deadline = time.monotonic() + HANG_LIMIT
        while True:
            strays = self.strays(known)
            if not strays or time.monotonic() > deadline:
                return
            for pid in strays:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
                with contextlib.suppress(ChildProcessError):
                    os.waitpid(pid, 0)

    def close(self, known=()):
        self.end_strays(known)
        self._libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)


# ---- the scanning daemon ----------------------------------------------------------------------

class Scanner:
    """zvrefd on the UNIX socket path (its directory must exist). start() returns once it
    is ready; stop() ends it by pid (SIGTERM) and returns its exit status, kill() as a
    crash would; each may be called again, so one address can go down and come back. It runs with --watch-stdin on
    a pipe that only this process holds: it ends with the test process however that ends."""

    def __init__(self, path, extra_args=()):
        self.path = path
        self.spec = f"local:{path}"
        self.extra_args = list(extra_args)
        self.log_path = path + ".log"
        self.proc = None

    def start(self):
        with open(self.log_path, "ab") as log:
            argv = [zvfilter.zvrefd_path(), "--watch-stdin", *zvfilter.serve_args(), *self.extra_args, self.spec]
            self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        STARTED.add(self.proc.pid)
        try:
            zvfilter.wait_refd_ready(self.proc, self.log)
        except BaseException:
            self.stop()
            raise
        return self

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def kill(self):
        """Ends it as a crash would (SIGKILL): its socket file stays behind, refusing
        connections, until the next start() replaces it."""
        self.proc.kill()
        self.proc.wait()
        self.stop()

    def stop(self):
        if self.proc is None:
            return None
        status, self.proc = zvfilter.end_process(self.proc), None
        return status


# ---- small file systems --------------------------------------------------------------------------

CLONE_NEWNS = 0x00020000
_private_mounts = False


def _private_mount_namespace():
    """Moves this process (once) into a mount namespace of its own whose mounts do not
    propagate to the system's: what the tests mount is seen by this process and its
    children (filter, daemon) only, and goes away with them however the run ends."""
    global _private_mounts
    if _private_mounts:
        return None
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        return "no mount namespace of its own: " + os.strerror(ctypes.get_errno())
    r = subprocess.run(["mount", "--make-rprivate", "/"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        return "mounts cannot be made private: " + r.stdout.decode(errors="replace").strip()
    _private_mounts = True
    return None


def mount_permitted():
    """Why a tmpfs cannot be mounted here, or None when it can (then this process has a
    mount namespace of its own)."""
    if os.geteuid() != 0:
        return "mounting a tmpfs needs root"
    reason = _private_mount_namespace()
    if reason:
        return reason
    probe = tempfile.mkdtemp(prefix="zvfault-probe-")
    try:
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            return "mount is not permitted here: " + r.stdout.decode(errors="replace").strip()
        subprocess.run(["umount", probe], check=True)
        return None
    finally:
        os.rmdir(probe)


class Tmpfs:
    """A tmpfs of size bytes mounted on the directory path (made when missing), with the
    directory `dir` in it for the filter. `fill()` takes its last free byte with a filler
    file beside `dir`, `empty()` gives it back; `read_only(flag)` remounts it. close()
    unmounts it (and leaves the empty mount point to its owner)."""

    def __init__(self, path, size):
        self.path = path
        os.makedirs(path, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", path], check=True)
        self.mounted = True
        self.dir = os.path.join(path, "files")
        self.filler = os.path.join(path, "filler")
        try:
            os.mkdir(self.dir, 0o700)
        except BaseException:
            self.close()
            raise

    def fill(self):
        """Writes the filler until the file system refuses the next byte."""
        with open(self.filler, "ab", buffering=0) as f:
            block = b"\0" * 65536
            while block:
                try:
                    f.write(block)
                except OSError:
                    block = block[:len(block) // 2]
        assert os.statvfs(self.path).f_bavail == 0

    def empty(self):
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.filler)

    def read_only(self, flag):
        subprocess.run(["mount", "-o", "remount," + ("ro" if flag else "rw"), self.path], check=True)

    def close(self):
        if self.mounted:
            subprocess.run(["umount", self.path], check=True)
            self.mounted = False


# ---- what a filter holds ---------------------------------------------------------------------------

class FilterState:
    """What a running filter must come back to after every case: its spool directory
    empty, no child process, and the descriptors it held at the baseline (taken once it
    has handled a message or two and settled)."""

    def __init__(self, pid, spool_dir):
        self.pid = pid
        self.spool_dir = spool_dir
        self.fds = None

    def spool(self):
        return zvfilter.spool_files(self.spool_dir)

    def baseline(self):
        zvfilter.poll(lambda: not self.spool() and not children(self.pid), "a settled filter")
        # Connections end on libmilter's threads after their last reply: the baseline is
        # taken once the descriptors stop changing.
        last = None
        deadline = time.monotonic() + HANG_LIMIT
        while True:
            now = descriptors(self.pid)
            if last is not None and now == last:
                self.fds = now
                return self
            if time.monotonic() > deadline:
                raise TimeoutError("the filter's descriptors never settled")
            last = now
            time.sleep(0.2)

    def leaks(self):
        """What the filter holds beyond its baseline descriptors (empty when nothing)."""
        return {fd: target for fd, target in descriptors(self.pid).items()
                if fd not in self.fds or self.fds[fd] != target}

    def assert_clean(self):
        """Waits (bounded) until the spool directory is empty, the filter has no child and
        holds as many descriptors as at the baseline, none of them a spool file."""
        zvfilter.poll(lambda: not self.spool(), f"an empty spool directory (left: {self.spool()})")
        zvfilter.poll(lambda: not children(self.pid),
                      f"no child process of the filter (left: {children(self.pid)})")
        zvfilter.poll(lambda: len(descriptors(self.pid)) == len(self.fds),
                      f"the baseline descriptors of the filter (extra: {self.leaks()})")
        assert not [t for t in descriptors(self.pid).values() if t.startswith(self.spool_dir)]


# ---- one filter and the MTA side ------------------------------------------------------------------

CLEAN_BODY = b"Hello, this message is clean.\r\n"


def virus_body(name="Test.Fault"):
    return f"X-ZV-Test: virus {name}\r\nX-ZV-Test: cure fail\r\n".encode()


class Rig:
    """A filter in the foreground on its own FilterDir with a configuration of
    zvfilter's base changed by overrides ({section: {key: value}}); the daemon addresses
    come with the overrides, and so may other spool and quarantine directories."""

    def __init__(self, overrides):
        self.dir = zvfilter.FilterDir()
        self.filter = None
        self.state = None
        self._serial = 0
        self.spool_dir = overrides.get("Scanning", {}).get("Spool", self.dir.spool)
        self.quarantine_dir = overrides.get("Actions", {}).get("Quarantine", self.dir.quarantine)
        try:
            self.filter = zvfilter.Filter(self.dir.write_config(overrides), self.dir.milter_socket).start()
            STARTED.add(self.filter.pid)
        except BaseException:
            self.close()
            raise

    @property
    def pid(self):
        return self.filter.pid

    def queue_id(self, prefix="F"):
        self._serial += 1
        return f"{prefix}{self._serial:06d}"

    def session(self, protocol=milter_client.MTA_PROTOCOL_REPLIED):
        """A negotiated connection that has passed connect and HELO."""
        return milter_client.open_session(self.dir.milter_socket, protocol=protocol)

    def send(self, body, headers=(("Subject", "fault test"),), rcpts=("<bob@example.org>",),
             sender="<alice@example.org>", queue_id=None):
        """One message on a connection of its own: (stage, action) of the decisive reply."""
        with self.session() as c:
            stage, reply = c.send_message(sender, list(rcpts), list(headers), body,
                                          queue_id=queue_id or self.queue_id())
            c.quit()
        return stage, reply.action

    def spool(self):
        return zvfilter.spool_files(self.spool_dir)

    def quarantined(self):
        """Names of the quarantine files (not the metadata files beside them), sorted."""
        return sorted(n for n in os.listdir(self.quarantine_dir) if not n.endswith(".meta"))

    def warm_up(self):
        """A clean and an infected message, then the descriptors of the settled filter are
        the baseline of every later check."""
        assert self.send(CLEAN_BODY) == ("eom", "accept")
        before = len(self.quarantined())
        self.warm_up_infected = self.queue_id()
        assert self.send(virus_body(), queue_id=self.warm_up_infected) == ("eom", "discard")
        assert len(self.quarantined()) == before + 1
        self.state = FilterState(self.pid, self.spool_dir).baseline()
        return self

    def leaks(self):
        return self.state.leaks()

    def assert_settled(self, answers=True):
        """Nothing left behind by the case just run, and the filter answers the next clean
        message (accepted) and the next infected one (quarantined)."""
        assert self.filter.proc.poll() is None, "the filter ended: " + self.filter.stderr()
        self.state.assert_clean()
        if answers:
            assert self.send(CLEAN_BODY) == ("eom", "accept")
            before = len(self.quarantined())
            assert self.send(virus_body("Test.Next")) == ("eom", "discard")
            assert len(self.quarantined()) == before + 1
            zvfilter.poll(lambda: not self.spool(), "an empty spool directory after the next message")

    def stop(self):
        """Stops the filter; its exit status (0 for an orderly stop)."""
        return self.filter.stop() if self.filter is not None else None

    def close(self):
        if self.filter is not None:
            self.filter.close()
            self.filter = None
        self.dir.close()
