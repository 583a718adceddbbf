"""Running the real zelvo-smf in tests.

What it provides:
- `FilterDir`: a private directory with spool/, quarantine/, templates/ (a copy of
  etc/templates), a capture mailer (tests/support/capture_mailer.cpp) under mailer/, and
  `write_config(overrides)`, which writes zelvo_smf.conf there from a complete base
  configuration changed by {section: {key: value}} (None removes a key, a None section
  removes the section). `mails()` gives the messages the capture mailer recorded.
- `RefDaemon`: the reference scanning daemon zvrefd on a UNIX socket ("local:" spec).
- `DevLogSink`: binds the datagram socket /dev/log and collects what is logged to
  syslog. Only one can exist at a time on the machine: a CTest test that uses it carries
  RESOURCE_LOCK "devlog". A stale /dev/log (a killed sink's) is replaced; a syslog
  daemon's live one is moved aside meanwhile. `close()` removes the sink's /dev/log and
  puts a moved one back. Filters of other tests may log into
  it too: pick records by the ident of your own filter (`Filter.ident`).
- `Filter`: zelvo-smf --foreground with a configuration; `start()` waits until the
  filter listens on its milter socket (a new socket file, when a stale one was left at the
  path, and the filter's own socket at that path in the listening state), so that a
  connection made next is accepted; `stop()` sends SIGTERM by pid and returns the exit
  status (libmilter takes 4-5 s to stop).
- `unix_listening(path, pid)`: whether process pid listens on the UNIX-domain socket
  bound at path, read from /proc without connecting (libmilter would take a probe
  connection for an MTA session: it calls the close callback, which logs);
  `descriptors(pid)` what a process's descriptors point at.
- `run(args, argv0)`: zelvo-smf run to its end (command line, check mode), giving a `Run`;
  `unique_ident()` gives an argv0 whose syslog records a sink can pick out.

Binaries come from the environment that CTest sets: ZELVO_SMF (the filter) and ZVREFD.
Every object owns what it started and made and releases it in close()/stop(), also
through `with`; a test that fails still leaves no process, file or socket behind. The
filter in the foreground dies with the test process (parent-death signal), so even a
killed test run leaves no filter running. Nothing here is meant for threads.
"""
import ctypes
import os
import re
import resource
import select
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time

# Generous bound that only catches a hang; never a speed assertion.
HANG_LIMIT = 120


def end_process(proc):
    """Stops a child: SIGTERM, SIGKILL after HANG_LIMIT seconds; reaps it, closes the pipes
    it was started with and returns its exit status (negative for a signal)."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=HANG_LIMIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    for pipe in (proc.stdin, proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()
    return proc.returncode

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TEMPLATES = os.path.join(SOURCE_DIR, "etc", "templates")

FILTER_NAME = "Zelvo Sendmail filter 4.29.12f"


def _binary(variable):
    path = os.environ.get(variable)
    if not path:
        raise RuntimeError(f"{variable} is not set (run the tests through CTest)")
    return path


def filter_path():
    return _binary("ZELVO_SMF")


def capture_mailer_path():
    """The capture mailer (tests/support/capture_mailer.cpp): ZV_CAPTURE_MAILER, else the
    one built beside ZELVO_SMF (the benchmarks name only the filter)."""
    path = os.environ.get("ZV_CAPTURE_MAILER")
    if path:
        return path
    return os.path.join(os.path.dirname(os.path.dirname(filter_path())), "tests", "capture_mailer")


def zvrefd_path():
    return _binary("ZVREFD")


def serve_args():
    """zvrefd's options that let it read by name the files below the temporary root and
    pytest's --basetemp (ZV_TEST_BASETEMP, set by CTest), where every directory of these
    tests is made (the spool files it scans included)."""
    dirs = [tempfile.gettempdir()]
    basetemp = os.environ.get("ZV_TEST_BASETEMP")
    if basetemp:
        os.makedirs(basetemp, exist_ok=True)
        dirs.append(basetemp)
    return [a for d in dirs for a in ("--serve-dir", d)]


def spool_files(spool_dir, kept=False):
    """The spool files of messages anywhere under the spool directory (they sit in its
    subdirectories), as paths relative to it, sorted. A running filter keeps the emptied
    files of finished messages for reuse: those are listed only with kept (after the filter
    stopped, when none may be left)."""
    found = []
    for root, _, files in os.walk(spool_dir):
        for f in files:
            path = os.path.join(root, f)
            try:
                if kept or os.lstat(path).st_size > 0:
                    found.append(os.path.relpath(path, spool_dir))
            except FileNotFoundError:
                pass
    return sorted(found)


def poll(predicate, what, limit=HANG_LIMIT, interval=0.02):
    """Waits until predicate() is true; raises TimeoutError naming what after limit s."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what}")
        time.sleep(interval)


def base_config(d):
    """The complete configuration of a FilterDir d as {section: {key: value}}: every
    notification on with its template, quarantine in d, the capture mailer, logging quiet
    (a test that reads the log raises Level), the milter socket in d."""
    sections = {
        "DaemonCommunication": {"Address": "local:/nonexistent/zvrefd.sock", "Cache": "no",
                                "Timeout": "30"},
        "Scanning": {"LocalScan": "yes", "Spool": d.spool, "SpoolFilesMode": "0600"},
        "Logging": {"Level": "Quiet", "SyslogFacility": "Mail", "SyslogPriority": "Info"},
        "Actions": {"FilterMail": "zelvo-daemon@localhost", "AdminMail": "postmaster",
                    "Quarantine": d.quarantine},
    }
    notify = {"VirusNotifications": "virus", "SkipNotifications": "skip",
              "ArchiveRestrictionNotifications": "archive", "ErrorNotifications": "error",
              "RuleFilterNotifications": "rulefilter"}
    for section, stem in notify.items():
        sections[section] = {
            "SenderNotify": "yes", "AdminNotify": "yes", "RcptsNotify": "yes",
            "SenderTemplate": os.path.join(d.templates, f"{stem}_sender.tmpl"),
            "AdminTemplate": os.path.join(d.templates, f"{stem}_admin.tmpl"),
            "RcptsTemplate": os.path.join(d.templates, f"{stem}_rcpts.tmpl"),
        }
    sections["Mailer"] = {"MailSystem": "Sendmail", "Sendmail": d.mailer,
                          "MilterAddress": f"unix:{d.milter_socket}", "MilterTimeout": "60"}
    sections["NotificationOptions"] = {"FastNotify": "no"}
    return sections


class FilterDir:
    """A private directory for one filter: configuration, spool, quarantine, templates,
    capture mailer and milter socket. mode: the permission bits of the directory and its
    spool/quarantine/mailer subdirectories (0o777 lets an unprivileged account use them)."""

    def __init__(self, mode=0o700):
        self.path = tempfile.mkdtemp(prefix="zvsmf-")
        self.spool = os.path.join(self.path, "spool")
        self.quarantine = os.path.join(self.path, "quarantine")
        self.templates = os.path.join(self.path, "templates")
        self.mailer_dir = os.path.join(self.path, "mailer")
        self.mailer = os.path.join(self.mailer_dir, "sendmail")
        self.milter_socket = os.path.join(self.path, "milter.sock")
        self.conf = os.path.join(self.path, "zelvo_smf.conf")
        shutil.copytree(TEMPLATES, self.templates)
        for sub in (self.spool, self.quarantine, self.mailer_dir):
            os.mkdir(sub)
            os.chmod(sub, mode)
        os.chmod(self.path, mode)
        shutil.copy(capture_mailer_path(), self.mailer)
        os.chmod(self.mailer, 0o755)

    def write_config(self, overrides=None, path=None):
        """Writes the base configuration changed by overrides; returns its path."""
        sections = base_config(self)
        for section, keys in (overrides or {}).items():
            if keys is None:
                sections.pop(section, None)
                continue
            target = sections.setdefault(section, {})
            for key, value in keys.items():
                if value is None:
                    target.pop(key, None)
                else:
                    target[key] = value
        lines = []
        for section, keys in sections.items():
            lines.append(f"[{section}]")
            lines.extend(f"{key} = {value}" for key, value in keys.items())
            lines.append("")
        path = path or self.conf
        with open(path, "w") as f:
            f.write("\n".join(lines))
        os.chmod(path, 0o644)
        return path

    def records(self):
        """The complete runs of the capture mailer: a list of (run name, argv, input bytes)."""
        found = []
        for name in sorted(os.listdir(self.mailer_dir)):
            if name.startswith("mail.") and name.endswith(".args"):
                stem = name[:-len(".args")]
                with open(os.path.join(self.mailer_dir, stem + ".args")) as f:
                    args = f.read().splitlines()
                with open(os.path.join(self.mailer_dir, stem + ".in"), "rb") as f:
                    found.append((stem, args, f.read()))
        return found

    def mails(self):
        """The complete runs of the capture mailer: a list of (argv, input bytes)."""
        return [(args, text) for _, args, text in self.records()]

    def lost_records(self):
        """What the capture mailer's journal says went missing: each run it names whose
        record is gone or holds another size than the run read, and each complete record
        that no journal line names (a record from a run that did not journal)."""
        try:
            with open(os.path.join(self.mailer_dir, "journal")) as f:
                journal = dict(line.split() for line in f.read().splitlines())
        except FileNotFoundError:
            journal = {}
        records = {stem: len(text) for stem, _, text in self.records()}
        lost = [f"{stem}: journaled with {size} bytes, record {records.get(stem, 'gone')}"
                for stem, size in sorted(journal.items()) if records.get(stem) != int(size)]
        lost += [f"{stem}: recorded, not journaled" for stem in sorted(set(records) - set(journal))]
        return lost

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait_refd_ready(proc, log):
    """Reads zvrefd's standard output until it says "ready" (after naming each address it
    listens on) and returns what it said; log() gives its log for the error."""
    deadline = time.monotonic() + HANG_LIMIT
    text = b""
    fd = proc.stdout.fileno()
    while b"ready\n" not in text:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise RuntimeError("zvrefd did not get ready: " + log())
        chunk = os.read(fd, 4096)
        if not chunk:
            raise RuntimeError("zvrefd ended before it was ready: " + log())
        text += chunk
    return text.decode()


class RefDaemon:
    """zvrefd on a UNIX socket in a directory of its own; `spec` is its "local:" address.
    It runs on a pipe that only this process holds (--watch-stdin), so it ends with the
    test process however that ends. open_to_all: the socket and its directory are made
    usable by every account (for a filter that switches to an unprivileged one). serve:
    the directories it reads files by name from (default: serve_args())."""

    def __init__(self, open_to_all=False, serve=None):
        self.dir = tempfile.mkdtemp(prefix="zvsmf-refd-")
        self.socket = os.path.join(self.dir, "zvrefd.sock")
        self.spec = f"local:{self.socket}"
        self._log_path = os.path.join(self.dir, "zvrefd.log")
        self._log = open(self._log_path, "wb")
        self.proc = None
        try:
            served = serve_args() if serve is None else [a for d in serve for a in ("--serve-dir", d)]
            self.proc = subprocess.Popen([zvrefd_path(), "--watch-stdin", *served, self.spec],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=self._log)
            self._wait_ready()
            if open_to_all:
                os.chmod(self.dir, 0o755)
                os.chmod(self.socket, 0o777)
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self):
        wait_refd_ready(self.proc, self.log)

    def log(self):
        with open(self._log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc is not None:
            end_process(self.proc)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class DevLogSink:
    """Collects syslog records sent to /dev/log. A record's ident is the first word of the
    sender's command line (without its directory): `Filter` gives every filter an ident of
    its own, so that a test can tell its filter's records from those of filters that other
    tests run at the same time. `messages(ident)` gives the text of each record without
    its "<priority>date ident: " head, `records(ident)` (priority, text) pairs; without an
    ident, the records of every sender."""

    PATH = "/dev/log"
    _HEAD = re.compile(rb"^<(\d+)>(?:[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d )?([^:\[ ]*)(?:\[\d+\])?: ?")

    # Where a syslog daemon's own /dev/log waits while a sink holds the path.
    ASIDE = "/dev/log.zv-aside"

    def __init__(self):
        self._aside = False
        self._put_back_leftover()
        if os.path.lexists(self.PATH):
            if _datagram_socket_live(self.PATH):
                # A syslog daemon listens there: move its socket (or symlink) aside for
                # the sink's lifetime; close() puts it back.
                os.rename(self.PATH, self.ASIDE)
                self._aside = True
            else:
                # Left by a sink that was killed before it could remove it.
                os.unlink(self.PATH)
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._sock.bind(self.PATH)
        os.chmod(self.PATH, 0o666)  # filters that switched to another account log too
        self._records = []
        self._lock = threading.Lock()
        self._stop_r, self._stop_w = os.pipe()
        self._thread = threading.Thread(target=self._collect, daemon=True)
        self._thread.start()

    def _collect(self):
        while True:
            ready = select.select([self._sock, self._stop_r], [], [])[0]
            if self._stop_r in ready:
                return
            data = self._sock.recv(65536)
            m = self._HEAD.match(data)
            priority = int(m.group(1)) if m else -1
            ident = m.group(2).decode("utf-8", "replace") if m else ""
            text = data[m.end():] if m else data
            with self._lock:
                self._records.append((ident, priority, text.decode("utf-8", "replace")))

    def records(self, ident=None):
        with self._lock:
            return [(p, t) for i, p, t in self._records if ident is None or i == ident]

    def messages(self, ident=None):
        return [text for _, text in self.records(ident)]

    def wait_for(self, text, ident=None, count=1, limit=HANG_LIMIT):
        """Waits until count records (of ident) contain text; returns the messages."""
        poll(lambda: sum(text in m for m in self.messages(ident)) >= count,
             f"{count} syslog record(s) with {text!r}", limit)
        return self.messages(ident)

    def close(self):
        if self._sock is None:
            return
        os.write(self._stop_w, b"x")
        self._thread.join(HANG_LIMIT)
        self._sock.close()
        self._sock = None
        os.close(self._stop_r)
        os.close(self._stop_w)
        try:
            os.unlink(self.PATH)
        except FileNotFoundError:
            pass
        if self._aside:
            os.rename(self.ASIDE, self.PATH)
            self._aside = False

    @classmethod
    def _put_back_leftover(cls):
        # A sink killed while a daemon's socket was aside left it there: give it back its
        # path, unless a live socket holds that path again by now.
        if not os.path.lexists(cls.ASIDE):
            return
        if os.path.lexists(cls.PATH) and _datagram_socket_live(cls.PATH):
            if not _datagram_socket_live(cls.ASIDE):
                os.unlink(cls.ASIDE)
            return
        if os.path.lexists(cls.PATH):
            os.unlink(cls.PATH)
        os.rename(cls.ASIDE, cls.PATH)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _datagram_socket_live(path):
    """True when something receives datagrams at path (a socket or a symlink to one);
    False for a socket nobody listens on or a dangling symlink. Anything else there is not
    ours to remove."""
    st = os.lstat(path)
    if not (stat.S_ISSOCK(st.st_mode) or stat.S_ISLNK(st.st_mode)):
        raise RuntimeError(f"{path} exists and is not a socket")
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        probe.connect(path)
        return True
    except (ConnectionRefusedError, FileNotFoundError):
        return False
    finally:
        probe.close()


def _die_with_parent():
    # In the child before exec: SIGTERM when the test process ends, however it ends.
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_PDEATHSIG = 1
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def _child_setup(umask, nofile=None):
    def setup():
        _die_with_parent()
        if umask is not None:
            os.umask(umask)
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
    return setup


def _socket_identity(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_ctime_ns) if stat.S_ISSOCK(st.st_mode) else ("not a socket",)


# The socket flag that /proc/net/unix shows for a listening socket (__SO_ACCEPTCON).
_SO_ACCEPTCON = 0x10000


def descriptors(pid):
    """{descriptor: what it points at} of a process, read from /proc/<pid>/fd."""
    found = {}
    base = f"/proc/{pid}/fd"
    for name in os.listdir(base):
        try:
            found[int(name)] = os.readlink(os.path.join(base, name))
        except OSError:
            pass  # closed meanwhile
    return found


def unix_listening(path, pid):
    """Whether process pid holds a UNIX-domain stream socket that is bound at path and
    listens: from then on a connect() succeeds (it waits in the backlog until accepted).
    The socket file appears at bind(), before listen(): a connection in between is
    refused."""
    try:
        with open("/proc/net/unix") as f:
            lines = f.read().splitlines()[1:]
    except OSError:
        return False
    listening = set()
    for line in lines:
        # Num RefCount Protocol Flags Type St Inode Path
        fields = line.split(None, 7)
        if len(fields) == 8 and fields[7] == path and int(fields[3], 16) & _SO_ACCEPTCON \
                and int(fields[4], 16) == socket.SOCK_STREAM:
            listening.add(fields[6])
    if not listening:
        return False
    try:
        held = descriptors(pid)
    except PermissionError:
        return True  # another account's process: the socket at the path has to do
    except OSError:
        return False  # the process has ended
    return any(t.startswith("socket:[") and t[len("socket:["):-1] in listening for t in held.values())


class Filter:
    """zelvo-smf --foreground --conf=CONF [extra args]; its standard error goes to a file
    (`stderr()`). `ident` is its syslog ident (its first command-line word), unique per
    Filter. start() returns once the filter listens on its milter socket, or raises when
    the filter ends first; wait_socket() waits only for the socket file (the moment before
    the filter listens); spawn() and `exited()` serve a start that is expected to fail."""

    _count = 0

    def __init__(self, conf, socket_path, extra_args=(), umask=None, nofile=None):
        self.conf = conf
        self.socket_path = socket_path
        self.extra_args = list(extra_args)
        self.umask = umask  # the filter's umask, None: this process's
        self.nofile = nofile  # the filter's (soft, hard) open-files limit, None: this process's
        self.proc = None
        Filter._count += 1
        self.ident = f"zelvo-smf.{os.getpid()}.{Filter._count}"
        self._err = tempfile.TemporaryFile()

    def spawn(self):
        self._before = _socket_identity(self.socket_path)
        self.proc = subprocess.Popen(
            [self.ident, "--foreground", f"--conf={self.conf}", *self.extra_args],
            executable=filter_path(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self._err, preexec_fn=_child_setup(self.umask, self.nofile))
        return self

    def start(self):
        """Starts the filter and waits until it listens on its milter socket."""
        self.spawn()
        self._wait(lambda: self._new_socket() and unix_listening(self.socket_path, self.pid),
                   f"zelvo-smf listening on {self.socket_path}")
        return self

    def wait_socket(self):
        """After spawn(): waits until the new milter socket file is there (it may not
        listen yet)."""
        self._wait(self._new_socket, f"the milter socket {self.socket_path}")
        return self

    def _new_socket(self):
        now = _socket_identity(self.socket_path)
        return now is not None and len(now) == 2 and now != self._before

    def _wait(self, predicate, what):
        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError(f"zelvo-smf ended with {self.proc.returncode} before "
                                   f"{what}: {self.stderr()}")
            return predicate()

        poll(ready, what)

    @property
    def pid(self):
        return self.proc.pid

    def exited(self, limit=HANG_LIMIT):
        """Waits for the filter to end on its own; returns its exit status."""
        return self.proc.wait(timeout=limit)

    def stop(self):
        """SIGTERM by pid; returns the exit status (negative for a signal)."""
        if self.proc is None:
            return None
        return end_process(self.proc)

    def stderr(self):
        self._err.seek(0)
        return self._err.read().decode("utf-8", "replace")

    def close(self):
        self.stop()
        self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Run:
    """The outcome of one zelvo-smf run to its end."""

    def __init__(self, proc):
        self.code = proc.returncode
        self.out = proc.stdout.decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.err_lines = self.err.splitlines()

    def __repr__(self):
        return f"Run(code={self.code}, out={self.out!r}, err={self.err!r})"


def unique_ident():
    """A first command-line word (and so a syslog ident) of its own for one run."""
    Filter._count += 1
    return f"zelvo-smf.{os.getpid()}.{Filter._count}"


def run(args, argv0=None):
    """Runs zelvo-smf with args to its end (help, version, check mode, refused starts).
    argv0: its first command-line word, which is also its syslog ident."""
    path = filter_path()
    proc = subprocess.run([argv0 or path, *args], executable=path, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=HANG_LIMIT,
                          preexec_fn=_die_with_parent)
    return Run(proc)
