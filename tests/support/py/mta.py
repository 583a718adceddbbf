"""A private loopback mail system for the end-to-end tests and the demo.

What it provides:
- `ensure_sendmail()` installs Debian's sendmail (sendmail-bin, m4) when it is missing.
- `Sendmail`: a private sendmail on 127.0.0.1 and a free high port, with its own
  configuration, queue and mailboxes in a directory of its own, local delivery of every
  recipient of the test domains into one file per message (`mailboxes/<user>/<n>`), the
  milter (when a socket is given) attached on a UNIX socket, and a private submission
  configuration with a wrapper program (`submit_program`) that relays through that MTA,
  so that mail which a program submits travels through the MTA and its milter like any
  other.
- `ensure_postfix()` unpacks Debian's postfix package into a private tree
  (POSTFIX_TREE) when it is missing; `Postfix`: a private Postfix run from that tree,
  with the same interface as `Sendmail` (port, mailboxes, submit_program, queued() ...).
  Its submission program drops mail into Postfix's maildrop queue, from where it passes
  the milter too (non_smtpd_milters). Postfix delivers after the SMTP transaction ends:
  tests wait for mail, and for an empty queue before concluding that none came.
- `MailSystem`: an MTA (sendmail unless mta="postfix"), zvrefd and zelvo-smf together
  (the filter's directory, configuration and process, and the daemons, come from
  zvfilter), started in order, each waited for until it is ready, and stopped by pid.
- `send()`: one SMTP transaction with smtplib, giving the reply that decided it;
  `send_to(server, ...)` the same to a started MTA, whose refused connection says whether
  the MTA still runs.

The programs come from the environment, as zvfilter reads them: ZELVO_SMF and ZVREFD.
Ownership: every object owns the processes it started and the directories it made;
`stop()` (also run by the context managers, whatever happens inside) stops them by pid,
ends what the MTA left in its process group, and removes the directories unless asked
to keep them. Nothing here is safe to share between threads; one test (or the demo)
drives one mail system.

Sendmail needs root: for its queue, for delivering as root into the mailboxes, and for
running under a dotted host name in a UTS namespace of its own (`unshare --uts`), since
every sendmail run on a host whose name has no dot first sleeps 60 seconds waiting for
the name to resolve.
"""
import atexit
import contextlib
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import tempfile
import time

import zvfilter

# Generous bound that only catches a hang; never a speed assertion.
HANG_LIMIT = 120

SENDMAIL = "/usr/sbin/sendmail"
CF_M4 = "/usr/share/sendmail/cf/m4/cf.m4"
# The host name sendmail runs under (in its own UTS namespace) and the mail domains it
# delivers locally. Every address of the tests is in one of these domains.
MTA_HOSTNAME = "mta.example.test"
LOCAL_DOMAINS = ("example.test", "localhost")


def _installed(package):
    r = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return r.returncode == 0 and b"install ok installed" in r.stdout


POLICY_RC_D = "/usr/sbin/policy-rc.d"


def ensure_sendmail():
    """Installs sendmail-bin and m4 without recommends when either is missing (as
    scripts/setup does). The package scripts run sendmail, so they run under a dotted
    host name too; and no init script may start the system's sendmail meanwhile."""
    missing = [p for p in ("sendmail-bin", "m4") if not _installed(p)]
    if not missing and os.path.exists(CF_M4):
        return
    if os.geteuid() != 0:
        raise RuntimeError("sendmail is not installed and installing it needs root")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    own_policy = not os.path.lexists(POLICY_RC_D)
    if own_policy:
        with open(POLICY_RC_D, "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(POLICY_RC_D, 0o755)
    try:
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["unshare", "--uts", "sh", "-c",
                        f'hostname {MTA_HOSTNAME} && exec apt-get install -y -qq '
                        f'--no-install-recommends "$@"', "sh", "sendmail-bin", "m4"],
                       check=True, env=env)
    finally:
        if own_policy:
            os.unlink(POLICY_RC_D)


def usable():
    """Why the loopback mail system cannot run here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root (sendmail, its queue and a UTS namespace)"
    if not shutil.which("unshare"):
        return "needs unshare (util-linux)"
    return None


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tcp_listening(port):
    """Whether something listens on the TCP port (read from /proc, so that no connection
    is made: a probe would reach the milter as an SMTP session)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if len(fields) > 3 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def wait_for(what, predicate, proc=None, limit=HANG_LIMIT, describe=None):
    """Polls predicate until it holds; raises when the limit passes or proc has ended.
    Returns the predicate's value."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"{what}: the process ended with status {proc.returncode}"
                               + (": " + describe() if describe else ""))
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what}: not reached within {limit} s"
                               + (": " + describe() if describe else ""))
        time.sleep(0.02)


# Watches the pipe on its standard input, which only the test process holds: "stop" means
# the test stopped the group itself; the end of the input without it means the test
# process died, and the guard ends the group it was given.
GUARD_SCRIPT = """read -r word
[ "$word" = stop ] && exit 0
kill -TERM "-$1" 2>/dev/null
sleep 5
kill -KILL "-$1" 2>/dev/null
exit 0
"""


class Child:
    """A child process in a process group of its own, with its output in a log file.
    stop() ends it by pid (SIGTERM, then SIGKILL after the hang limit), then ends whatever
    it left behind in its group (sendmail's delivery children, a submission program).
    A guard process ends the group should the test process die without stopping it
    (sendmail is set-group-id, so a parent-death signal would not survive its exec)."""

    def __init__(self, name, args, log_path):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "ab")
        self.guard = None
        try:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self._log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        except BaseException:
            self._log.close()
            raise
        self.pid = self.proc.pid
        try:
            self.guard = subprocess.Popen(["sh", "-c", GUARD_SCRIPT, "guard", str(self.pid)],
                                          stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL, start_new_session=True)
        except BaseException:
            self.stop()
            raise

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def running(self):
        return self.proc.poll() is None

    def state(self):
        """For an error message: whether it still runs, or how it ended and its log."""
        if self.running():
            return f"{self.name} still runs"
        return f"{self.name} ended with status {self.proc.returncode}: {self.log()[-2000:]}"

    def stop(self, sig=signal.SIGTERM):
        """Stops the process and its group; returns its exit status. The group is swept
        while the leader is still an unreaped zombie: once reaped, its pid (the group's id)
        may be given to a new process that leads a group of its own, which a sweep by that
        id would then hit."""
        if self.proc.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                self.proc.send_signal(sig)
            if not _ended_unreaped(self.pid, HANG_LIMIT):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(self.pid, signal.SIGKILL)
                _ended_unreaped(self.pid, HANG_LIMIT)
            _sweep_group(self.pid)
        self.proc.wait()
        if self.guard:
            with contextlib.suppress(OSError):
                self.guard.stdin.write(b"stop\n")
            with contextlib.suppress(OSError):
                self.guard.stdin.close()
            self.guard.wait()
            self.guard = None
        self._log.close()
        return self.proc.returncode


def _ended_unreaped(pid, limit):
    """Waits up to limit seconds for the child pid to end, without reaping it; whether it
    ended."""
    deadline = time.monotonic() + limit
    while True:
        try:
            if os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | os.WNOHANG) is not None:
                return True
        except ChildProcessError:
            return True  # already reaped
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)


def _group_members(pgid):
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # Fields after the command name (which may hold blanks) begin after its ")".
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 2 and fields[0] != "Z" and int(fields[2]) == pgid:
            members.append(int(entry))
    return members


def _sweep_group(pgid):
    """Ends the processes left in the process group that one of our children led: first
    SIGTERM, then SIGKILL for those still there after a few seconds."""
    if not _group_members(pgid):
        return
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pgid, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while _group_members(pgid) and time.monotonic() < deadline:
        time.sleep(0.05)
    if _group_members(pgid):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(pgid, signal.SIGKILL)


def _in_namespace(argv):
    """argv run under the dotted host name in a UTS namespace of its own; unshare execs
    the shell, which execs the program, so the pid stays the program's."""
    return ["unshare", "--uts", "sh", "-c", f'hostname {MTA_HOSTNAME} && exec "$@"',
            "sh", *argv]


def _m4(mc_path, cf_path):
    with open(cf_path, "wb") as out:
        r = subprocess.run(["m4", CF_M4, mc_path], stdout=out, stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise RuntimeError(f"m4 failed on {mc_path}: {r.stderr.decode(errors='replace')}")


DELIVER_SCRIPT = """#!/bin/sh
# Local mailer of the test MTA: stores the message of standard input once per recipient,
# as mailboxes/<recipient>/<n>, n counting 1, 2, ... per mailbox (claimed with mkdir, which
# is atomic, so parallel deliveries never share a number); each file appears whole
# (written beside it, then renamed). The claims are never removed and always run 1..k, so
# the search starts after the k already there (counted by a glob, without a process per
# claim: a long run delivers thousands of messages to one mailbox).
boxes='@BOXES@'
count_claims() {
  if [ -e "$1/.claim.1" ]; then set -- "$1"/.claim.*; n=$(($# + 1)); else n=1; fi
}
tmp=$(mktemp "$boxes/.in.XXXXXX") || exit 75
cat > "$tmp" || { rm -f "$tmp"; exit 75; }
for rcpt in "$@"; do
  user=$(printf '%s' "$rcpt" | tr 'A-Z' 'a-z' | tr -c 'a-z0-9._+=-' '_')
  box="$boxes/$user"
  mkdir -p "$box" || { rm -f "$tmp"; exit 75; }
  count_claims "$box"
  while ! mkdir "$box/.claim.$n" 2>/dev/null; do n=$((n + 1)); done
  cp "$tmp" "$box/.new.$n" && mv "$box/.new.$n" "$box/$n" || { rm -f "$tmp"; exit 75; }
done
rm -f "$tmp"
exit 0
"""

SUBMIT_WRAPPER = """#!/bin/sh
# Mailer program of the test filter: the system sendmail with the private submission
# configuration, which relays over SMTP to the test MTA (so the mail passes its milter),
# run under a dotted host name so that sendmail does not stall on the machine's name.
exec unshare --uts sh -c 'hostname @HOST@ && exec @SENDMAIL@ -C @CF@ "$@"' sendmail "$@"
"""


class _Mailboxes:
    """What the tests read of an MTA's local delivery: one file per message in
    mailboxes/<user>/<n> (written by DELIVER_SCRIPT), n counting from 1."""

    def mailbox(self, user):
        """The messages delivered to user so far, oldest first, as bytes."""
        box = os.path.join(self.mailboxes, user.lower())
        try:
            names = [n for n in os.listdir(box) if not n.startswith(".")]
        except FileNotFoundError:
            return []
        messages = []
        for n in sorted(names, key=int):
            with open(os.path.join(box, n), "rb") as f:
                messages.append(f.read())
        return messages

    def wait_mail(self, user, count=1, limit=HANG_LIMIT):
        """Waits until user has at least count messages; returns them all."""
        return wait_for(f"{count} message(s) for {user}",
                        lambda: (lambda m: m if len(m) >= count else None)(self.mailbox(user)),
                        limit=limit, describe=lambda: f"mailboxes: {self.all_mail()}")

    def wait_matching(self, user, text, count=1, limit=HANG_LIMIT):
        """Waits until at least count messages of user contain text (bytes or str);
        returns those messages."""
        if isinstance(text, str):
            text = text.encode()

        def matching():
            found = [m for m in self.mailbox(user) if text in m]
            return found if len(found) >= count else None
        return wait_for(f"{count} message(s) for {user} with {text!r}", matching,
                        limit=limit, describe=lambda: f"mailboxes: {self.all_mail()}")

    def all_mail(self):
        """{user: number of messages} of every mailbox."""
        return {u: len(self.mailbox(u)) for u in sorted(os.listdir(self.mailboxes))
                if not u.startswith(".")}


class Sendmail(_Mailboxes):
    """A private sendmail MTA with its submission configuration. dir must exist and be
    writable only by root (sendmail refuses unsafe paths); everything goes below it.
    milter_socket: the filter's UNIX socket (none: no filter); with F=T a filter that
    cannot be reached makes sendmail answer 4xx instead of passing mail unfiltered.
    log_level: sendmail's own LogLevel (its syslog lines). listen: the listen queue's
    length (sendmail's own default is 10); delivery_mode: sendmail's DeliveryMode
    (interactive: delivered before the reply to the message; queueonly: left in the queue,
    never delivered); extra_mc: more configuration (m4) appended after the mailers."""

    def __init__(self, dir, milter_socket=None, milter_flags="T",
                 milter_timeouts="C:10s;S:30s;R:30s;E:5m", log_level=0, listen=None, delivery_mode="interactive",
                 extra_mc=""):
        self.dir = dir
        self.delivery_mode = delivery_mode
        self.listen = listen
        self.extra_mc = extra_mc
        self.log_level = log_level
        self.port = free_port()
        self.mailboxes = os.path.join(dir, "mailboxes")
        self.queue = os.path.join(dir, "mqueue")
        self.msp_queue = os.path.join(dir, "msp-queue")
        self.cf = os.path.join(dir, "sendmail.cf")
        self.submit_cf = os.path.join(dir, "submit.cf")
        # The program the filter (or anyone) runs to submit mail through this MTA.
        self.submit_program = os.path.join(dir, "submit")
        self.milter_socket = milter_socket
        self.child = None
        os.makedirs(self.mailboxes, mode=0o755)
        os.makedirs(self.queue, mode=0o700)
        os.makedirs(self.msp_queue, mode=0o2770)
        try:
            shutil.chown(self.msp_queue, "smmsp", "smmsp")
        except (LookupError, OSError):
            pass
        os.chmod(self.msp_queue, 0o2770)
        self._write_files(milter_flags, milter_timeouts)

    def _write(self, name, text, mode=0o644):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def _write_files(self, milter_flags, milter_timeouts):
        d = self.dir
        self._write("service.switch", "hosts files\naliases files\n")
        self._write("deliver", DELIVER_SCRIPT.replace("@BOXES@", self.mailboxes), 0o755)
        # sendmail stops accepting connections (RefuseLA) and queues instead of delivering
        # (QueueLA) when the load average passes a dozen or so per processor, which a test
        # run on two cores reaches beside a soak test: both out of reach here.
        common = f"""divert(-1)
divert(0)dnl
undefine(`confCR_FILE')dnl
undefine(`confCW_FILE')dnl
undefine(`confCT_FILE')dnl
define(`confSERVICE_SWITCH_FILE', `{d}/service.switch')dnl
define(`confHOSTS_FILE', `/etc/hosts')dnl
define(`confDONT_PROBE_INTERFACES', `True')dnl
define(`confDONT_BLAME_SENDMAIL', `TrustStickyBit')dnl
define(`confTO_IDENT', `0')dnl
define(`confDELIVERY_MODE', `interactive')dnl
define(`confQUEUE_LA', `1000')dnl
define(`confREFUSE_LA', `1000')dnl
define(`confLOG_LEVEL', `{self.log_level}')dnl
define(`confDEF_USER_ID', `daemon:daemon')dnl
"""
        lines = [common,
                 f"define(`QUEUE_DIR', `{self.queue}')dnl\n",
                 f"define(`confDELIVERY_MODE', `{self.delivery_mode}')dnl\n",
                 f"define(`confPID_FILE', `{d}/sendmail.pid')dnl\n",
                 f"define(`STATUS_FILE', `{d}/sendmail.st')dnl\n",
                 "undefine(`ALIAS_FILE')dnl\n",
                 "define(`confFORWARD_PATH', `')dnl\n",
                 "define(`confMILTER_MACROS_ENVFROM', `i, _')dnl\n",
                 "define(`confMAX_MESSAGE_SIZE', `0')dnl\n",
                 f"define(`LOCAL_MAILER_PATH', `{d}/deliver')dnl\n",
                 "define(`LOCAL_MAILER_ARGS', `deliver $u')dnl\n",
                 # P: add Return-Path; m: several recipients per run; n: no "From " line;
                 # S: deliver as root into the mailboxes; without w: no account needed.
                 "define(`LOCAL_MAILER_FLAGS', `PmnS')dnl\n",
                 "MODIFY_MAILER_FLAGS(`LOCAL', `-w')dnl\n",
                 "FEATURE(`no_default_msa')dnl\n",
                 "FEATURE(`accept_unresolvable_domains')dnl\n",
                 "FEATURE(`accept_unqualified_senders')dnl\n",
                 "FEATURE(`nocanonify')dnl\n",
                 f"DAEMON_OPTIONS(`Port={self.port}, Addr=127.0.0.1, Name=MTA"
                 + (f", Listen={self.listen}" if self.listen else "") + "')dnl\n"]
        lines += [f"LOCAL_DOMAIN(`{domain}')dnl\n" for domain in LOCAL_DOMAINS]
        if self.milter_socket:
            lines.append(f"INPUT_MAIL_FILTER(`zelvo', `S=unix:{self.milter_socket}, "
                         f"F={milter_flags}, T={milter_timeouts}')dnl\n")
        lines += ["MAILER(`local')dnl\n", "MAILER(`smtp')dnl\n", self.extra_mc]
        mc = self._write("sendmail.mc", "".join(lines))
        _m4(mc, self.cf)

        submit = [common,
                  f"define(`MSP_QUEUE_DIR', `{self.msp_queue}')dnl\n",
                  f"define(`confPID_FILE', `{self.msp_queue}/sm-client.pid')dnl\n",
                  f"define(`RELAY_MAILER_ARGS', `TCP $h {self.port}')dnl\n",
                  f"FEATURE(`msp', `[127.0.0.1]', `{self.port}')dnl\n"]
        mc = self._write("submit.mc", "".join(submit))
        _m4(mc, self.submit_cf)
        self._write("submit", SUBMIT_WRAPPER.replace("@HOST@", MTA_HOSTNAME)
                    .replace("@SENDMAIL@", SENDMAIL).replace("@CF@", self.submit_cf), 0o755)

    def start(self):
        """Starts sendmail -bD and waits until it listens."""
        args = _in_namespace([SENDMAIL, "-bD", "-C", self.cf])
        self.child = Child("sendmail", args, os.path.join(self.dir, "sendmail.out"))
        wait_for("sendmail listening", lambda: tcp_listening(self.port), self.child.proc,
                 describe=self.child.log)
        return self

    def stop(self):
        if self.child:
            self.child.stop()
            self.child = None

    def queued(self):
        """Names of the files in the MTA's queue and the submission queue (mail that
        could not be delivered at once)."""
        names = []
        for q in (self.queue, self.msp_queue):
            names += [n for n in os.listdir(q) if not n.startswith("sm-client")]
        return names


# The unpacked Postfix package (scripts/setup puts it there; ensure_postfix() does the
# same when it is missing). Postfix conflicts with sendmail-bin, so it is never installed;
# its programs run from this tree with a configuration that points every directory of
# Postfix into the tree or into the test's own directory.
POSTFIX_TREE = "/opt/zelvo-test/postfix"
POSTFIX_LIBS = ("libdb5.3", "libicu72", "libnsl2", "libsasl2-2", "libssl3")
# The account Postfix's daemons run under and the group of its submission queue; the
# local delivery script runs as PIPE_USER, which owns the mailboxes directory.
POSTFIX_USER = "postfix"
POSTDROP_GROUP = "postdrop"
PIPE_USER = "nobody"


def _postfix_path(*parts):
    return os.path.join(POSTFIX_TREE, *parts)


def ensure_postfix():
    """Unpacks Debian's postfix package into POSTFIX_TREE when the tree is missing,
    installs its shared libraries when missing and creates the postfix account and the
    postdrop group (as scripts/setup does)."""
    import grp
    import pwd
    missing = [p for p in POSTFIX_LIBS if not _installed(p)]
    tree_ok = os.access(_postfix_path("usr", "lib", "postfix", "sbin", "master"), os.X_OK)
    try:
        pwd.getpwnam(POSTFIX_USER)
        grp.getgrnam(POSTDROP_GROUP)
        accounts_ok = True
    except KeyError:
        accounts_ok = False
    if not missing and tree_ok and accounts_ok:
        return
    if os.geteuid() != 0:
        raise RuntimeError("the private Postfix is not set up and setting it up needs root")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if missing:
        subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                        *missing], check=True, env=env)
    if not tree_ok:
        work = tempfile.mkdtemp(prefix="zvpostfix-")
        try:
            with contextlib.suppress(LookupError, OSError):
                shutil.chown(work, "_apt")
            if subprocess.run(["apt-get", "download", "-qq", "postfix"], cwd=work,
                              env=env).returncode != 0:
                subprocess.run(["apt-get", "update", "-qq"], check=True, env=env)
                subprocess.run(["apt-get", "download", "-qq", "postfix"], cwd=work,
                               check=True, env=env)
            (deb,) = [n for n in os.listdir(work) if n.endswith(".deb")]
            # Unpacked beside its place, then renamed: never a half tree at the path.
            parent = os.path.dirname(POSTFIX_TREE)
            os.makedirs(parent, exist_ok=True)
            os.chmod(parent, 0o755)
            staging = POSTFIX_TREE + ".unpacking"
            shutil.rmtree(staging, ignore_errors=True)
            shutil.rmtree(POSTFIX_TREE, ignore_errors=True)
            os.mkdir(staging)
            subprocess.run(["dpkg-deb", "-x", os.path.join(work, deb), staging], check=True)
            os.chmod(staging, 0o755)
            os.rename(staging, POSTFIX_TREE)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for cmd in (["getent", "group", "postfix"], ["groupadd", "--system", "postfix"]), \
               (["getent", "passwd", POSTFIX_USER],
                ["useradd", "--system", "--gid", "postfix", "--home-dir", "/var/spool/postfix",
                 "--no-create-home", "--shell", "/usr/sbin/nologin", POSTFIX_USER]), \
               (["getent", "group", POSTDROP_GROUP], ["groupadd", "--system", POSTDROP_GROUP]):
        if subprocess.run(cmd[0], stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(cmd[1], check=True)


POSTFIX_SUBMIT_WRAPPER = """#!/bin/sh
# Mailer program of the test filter: Postfix's sendmail from the unpacked tree with the
# private configuration. It hands the message to postdrop, which puts it into the
# maildrop queue; pickup passes it to cleanup, and cleanup through the milter
# (non_smtpd_milters), as an SMTP client's mail passes it in smtpd.
LD_LIBRARY_PATH='@LIB@'
MAIL_CONFIG='@CONF@'
export LD_LIBRARY_PATH MAIL_CONFIG
exec '@SENDMAIL@' -C '@CONF@' "$@"
"""

# Queue directories of Postfix below queue_directory: (name, owner, group, mode), as the
# package's postfix-files makes them.
POSTFIX_QUEUE_DIRS = (
    ("active", POSTFIX_USER, None, 0o700), ("bounce", POSTFIX_USER, None, 0o700),
    ("corrupt", POSTFIX_USER, None, 0o700), ("defer", POSTFIX_USER, None, 0o700),
    ("deferred", POSTFIX_USER, None, 0o700), ("flush", POSTFIX_USER, None, 0o700),
    ("hold", POSTFIX_USER, None, 0o700), ("incoming", POSTFIX_USER, None, 0o700),
    ("private", POSTFIX_USER, None, 0o700), ("saved", POSTFIX_USER, None, 0o700),
    ("trace", POSTFIX_USER, None, 0o700),
    ("maildrop", POSTFIX_USER, POSTDROP_GROUP, 0o730),
    ("public", POSTFIX_USER, POSTDROP_GROUP, 0o710),
    ("pid", "root", None, 0o755),
)
# Where mail waits that has not been delivered yet.
POSTFIX_MAIL_QUEUES = ("incoming", "active", "deferred", "maildrop", "hold")

# Every daemon runs unchrooted (chroot n): the test directory holds no copy of the
# libraries and files a chroot would need.
POSTFIX_MASTER_CF = """# service type  private unpriv  chroot  wakeup  maxproc command + args
127.0.0.1:@PORT@ inet n -       n       -       -       smtpd
pickup    unix  n       -       n       60      1       pickup
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
# Local delivery of the test domains: one file per message and recipient (R: a
# Return-Path header first, as sendmail's local mailer adds one).
zvdeliver unix  -       n       n       -       -       pipe
  flags=R user=@PIPE_USER@ argv=@DELIVER@ ${user}
"""


class Postfix(_Mailboxes):
    """A private Postfix from the unpacked package, with the same interface as Sendmail.
    dir must exist and be owned by root and not writable by others; Postfix's
    configuration (conf/), queue (queue/), state (data/), log (maillog) and the
    mailboxes go below it. smtpd listens on 127.0.0.1 at a free port; every recipient of
    the test domains is delivered by a pipe running the delivery script as nobody.
    milter_socket: the filter's UNIX socket, used both for SMTP mail (smtpd_milters) and
    for mail submitted with submit_program (non_smtpd_milters); the postfix account must
    be able to connect to it. A filter that cannot be reached makes Postfix answer 4xx
    (milter_default_action = tempfail).

    Unlike sendmail in interactive mode, Postfix delivers after the SMTP transaction:
    wait for mail (wait_mail, wait_matching) rather than reading a mailbox at once, and
    for an empty queue (queued()) before concluding that nothing was delivered.
    log_level is accepted as Sendmail takes it; Postfix always logs into maillog
    (log() gives it), never to syslog. settings: more main.cf lines ({name: value}),
    which override the ones above."""

    def __init__(self, dir, milter_socket=None, log_level=0, settings=None):
        self.settings = dict(settings or {})
        self.dir = dir
        self.log_level = log_level
        self.port = free_port()
        self.mailboxes = os.path.join(dir, "mailboxes")
        self.conf_dir = os.path.join(dir, "conf")
        self.queue = os.path.join(dir, "queue")
        self.data = os.path.join(dir, "data")
        self.maillog = os.path.join(dir, "maillog")
        self.lib_dir = _postfix_path("usr", "lib", "postfix")
        self.submit_program = os.path.join(dir, "submit")
        self.milter_socket = milter_socket
        self.child = None
        self._atexit = None
        os.makedirs(self.mailboxes, mode=0o755)
        shutil.chown(self.mailboxes, PIPE_USER)
        os.makedirs(self.conf_dir, mode=0o755)
        os.makedirs(self.queue, mode=0o755)
        for name, owner, group, mode in POSTFIX_QUEUE_DIRS:
            path = os.path.join(self.queue, name)
            os.mkdir(path)
            shutil.chown(path, owner, group)
            os.chmod(path, mode)
        os.mkdir(self.data)
        shutil.chown(self.data, POSTFIX_USER)
        os.chmod(self.data, 0o700)
        self._write_files()

    def _write(self, path, text, mode=0o644):
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def _write_files(self):
        d = self.dir
        deliver = self._write(os.path.join(d, "deliver"),
                              DELIVER_SCRIPT.replace("@BOXES@", self.mailboxes), 0o755)
        domains = ", ".join(LOCAL_DOMAINS + (MTA_HOSTNAME,))
        milters = f"unix:{self.milter_socket}" if self.milter_socket else ""
        main = f"""compatibility_level = 3.6
mail_owner = {POSTFIX_USER}
setgid_group = {POSTDROP_GROUP}
daemon_directory = {_postfix_path("usr", "lib", "postfix", "sbin")}
command_directory = {_postfix_path("usr", "sbin")}
shlib_directory = {self.lib_dir}
meta_directory = {_postfix_path("etc", "postfix")}
queue_directory = {self.queue}
data_directory = {self.data}
# master passes its daemons only the environment named here, and sendmail gives postdrop
# only the exported one: both need the tree's libraries.
import_environment = MAIL_CONFIG MAIL_DEBUG MAIL_LOGTAG TZ LANG=C LD_LIBRARY_PATH={self.lib_dir}
export_environment = TZ MAIL_CONFIG LANG LD_LIBRARY_PATH={self.lib_dir}
maillog_file = {self.maillog}
maillog_file_prefixes = {d}
myhostname = {MTA_HOSTNAME}
mydomain = example.test
myorigin = $mydomain
mydestination = {domains}
mynetworks = 127.0.0.0/8
inet_interfaces = loopback-only
inet_protocols = ipv4
smtpd_peername_lookup = no
# Every recipient of the local domains exists: the pipe transport delivers it.
local_recipient_maps =
local_transport = zvdeliver
zvdeliver_destination_recipient_limit = 50
alias_maps =
alias_database =
# Nothing leaves the machine.
default_transport = error:no mail leaves the test system
relay_transport = error:no mail leaves the test system
notify_classes =
biff = no
append_dot_mydomain = no
message_size_limit = 52428800
smtpd_milters = {milters}
non_smtpd_milters = {milters}
milter_default_action = tempfail
"""
        main += "".join(f"{name} = {value}\n" for name, value in self.settings.items())
        self._write(os.path.join(self.conf_dir, "main.cf"), main)
        self._write(os.path.join(self.conf_dir, "master.cf"),
                    POSTFIX_MASTER_CF.replace("@PORT@", str(self.port))
                    .replace("@PIPE_USER@", PIPE_USER).replace("@DELIVER@", deliver))
        self._write(self.submit_program,
                    POSTFIX_SUBMIT_WRAPPER.replace("@LIB@", self.lib_dir)
                    .replace("@CONF@", self.conf_dir)
                    .replace("@SENDMAIL@", _postfix_path("usr", "sbin", "sendmail")), 0o755)

    def log(self):
        """Postfix's own log (maillog_file) and what master wrote to its output."""
        text = self.child.log() if self.child else ""
        with contextlib.suppress(OSError), open(self.maillog, "rb") as f:
            text += f.read().decode("utf-8", "replace")
        return text

    def start(self):
        """Starts master in the foreground and waits until smtpd's port listens."""
        master = _postfix_path("usr", "lib", "postfix", "sbin", "master")
        args = ["env", f"LD_LIBRARY_PATH={self.lib_dir}", f"MAIL_CONFIG={self.conf_dir}",
                master, "-c", self.conf_dir, "-s"]
        self.child = Child("postfix", args, os.path.join(self.dir, "master.out"))
        # master drops the parent-death signal when it changes its user, and its daemons
        # are its children: the Child's guard ends the group should this process die, and
        # an interpreter that exits without stop() stops it here.
        self._atexit = self.stop
        atexit.register(self._atexit)
        wait_for("postfix listening", lambda: tcp_listening(self.port), self.child.proc,
                 describe=self.log)
        return self

    def stop(self):
        if self._atexit:
            atexit.unregister(self._atexit)
            self._atexit = None
        if self.child:
            self.child.stop()
            self.child = None

    def queued(self):
        """Names of the files in Postfix's mail queues (incoming, active, deferred,
        maildrop, hold): mail that has not been delivered (yet)."""
        names = []
        for q in POSTFIX_MAIL_QUEUES:
            for _, _, files in os.walk(os.path.join(self.queue, q)):
                names += files
        return names


class RefDaemon(zvfilter.RefDaemon):
    """zvrefd on a UNIX socket (zvfilter.RefDaemon), with what the tests read of its log:
    the scan requests it served."""

    def __init__(self, name):
        self.name = name
        super().__init__()

    def running(self):
        return self.proc.poll() is None

    def scans(self):
        """The log lines of the scan requests served so far."""
        return [line for line in self.log().splitlines() if "request=SCAN " in line]

    def wait_log(self, text, count=1, limit=HANG_LIMIT):
        """Waits until text occurs count times in the log (the daemon logs a request just
        after answering it); returns how often it occurs."""
        with contextlib.suppress(RuntimeError):
            wait_for(f"{count} x {text!r} in the {self.name} log",
                     lambda: self.log().count(text) >= count, limit=limit)
        return self.log().count(text)


NOTIFY_SECTIONS = ("VirusNotifications", "SkipNotifications",
                   "ArchiveRestrictionNotifications", "ErrorNotifications",
                   "RuleFilterNotifications")


def conf_value(value):
    """A configuration value as the file wants it: booleans as yes/no, a value with
    blanks in double quotes (the reader drops blanks outside quotes)."""
    if isinstance(value, bool):
        return "yes" if value else "no"
    value = str(value)
    return f'"{value}"' if any(c.isspace() for c in value) else value


def filter_overrides(addresses, submit_program, changes=None, log_level="Quiet"):
    """Changes to zvfilter's base configuration for a filter in the loopback mail system,
    followed by changes ({section: {key: value}}; None removes a key): the daemons in
    order (the first is the primary), the addresses of the test domain, the submission
    program of the private MTA, the syslog level, and every notification off until a
    test switches it on."""
    conf = {
        "DaemonCommunication": {"Address": ",".join(addresses), "Timeout": 60},
        "Scanning": {"LocalScan": True, "RuleFilter": False, "DenyOnOne": False},
        "Logging": {"Level": log_level, "DebugSpool": False},
        "Actions": {"Incureable": "quarantine", "Infected": "quarantine",
                    "Suspicious": "quarantine", "SkipObject": "reject",
                    "ArchiveRestriction": "reject", "ScanningErrors": "quarantine",
                    "ProcessingErrors": "tempfail", "RuleFilterAlert": "quarantine",
                    "EmptyFrom": "continue", "FilterMail": "zelvo-daemon@example.test",
                    "AdminMail": "postmaster@example.test"},
        "Mailer": {"Sendmail": submit_program, "MilterTimeout": 600},
        "NotificationOptions": {"FastNotify": False},
    }
    for section in NOTIFY_SECTIONS:
        conf[section] = {"SenderNotify": False, "AdminNotify": False, "RcptsNotify": False}
    for section, keys in (changes or {}).items():
        conf.setdefault(section, {}).update(keys)
    return {section: {key: None if value is None else conf_value(value)
                      for key, value in keys.items()}
            for section, keys in conf.items()}


MTAS = ("sendmail", "postfix")


class MailSystem:
    """An MTA (sendmail by default, or Postfix: mta="postfix") + zvrefd + zelvo-smf on
    loopback.

    The MTA gets a new directory below base (default: the system's temporary
    directory); the filter a zvfilter.FilterDir (configuration, spool, quarantine,
    templates, milter socket), the daemons directories of their own. conf: changes to the
    filter configuration over filter_overrides; postfix_settings: more main.cf lines for
    Postfix ({name: value}); sendmail_options: more keyword arguments of Sendmail
    (listen, delivery_mode, extra_mc). daemons: names of the zvrefd instances to
    start; the filter gets them as primary and backups in this order, followed by
    extra_addresses (for example one where nothing listens). Use it as a context manager,
    or call start() and stop() (stop() is safe after a failed start and more than once).
    keep leaves the directories behind for a look; log_level is the filter's syslog
    level (Quiet by default: other tests may be reading /dev/log).
    """

    def __init__(self, base=None, conf=None, daemons=("primary",), extra_addresses=(),
                 keep=False, log_level="Quiet", mta="sendmail", postfix_settings=None,
                 sendmail_options=None):
        if mta not in MTAS:
            raise ValueError(f"unknown MTA {mta!r}: one of {', '.join(MTAS)}")
        self.mta_name = mta
        self.postfix_settings = postfix_settings or {}
        self.sendmail_options = sendmail_options or {}
        self.log_level = log_level
        self.base = base or tempfile.gettempdir()
        self.conf_changes = conf or {}
        self.daemon_names = list(daemons)
        self.extra_addresses = list(extra_addresses)
        self.keep = keep
        self.root = None
        self.dir = None
        self.mta = None
        self.daemons = {}
        self.filter = None
        self.filter_status = None

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        postfix = self.mta_name == "postfix"
        if postfix:
            ensure_postfix()
        else:
            ensure_sendmail()
        # Postfix's smtpd connects to the milter as the postfix account: the socket's
        # directory must let it through, and the socket must let it write (the filter
        # runs under umask 000 for that, so that its socket is made 0777).
        self.dir = zvfilter.FilterDir(mode=0o755 if postfix else 0o700)
        self.milter_socket = self.dir.milter_socket
        self.root = tempfile.mkdtemp(prefix="zve2e-", dir=self.base)
        os.chmod(self.root, 0o755)
        level = 0 if self.log_level == "Quiet" else 9
        if postfix:
            self.mta = Postfix(self.root, self.milter_socket, log_level=level, settings=self.postfix_settings)
        else:
            self.mta = Sendmail(self.root, self.milter_socket, log_level=level, **self.sendmail_options)
        for name in self.daemon_names:
            self.daemons[name] = RefDaemon(name)
        addresses = [d.spec for d in self.daemons.values()] + self.extra_addresses
        self.conf_path = self.dir.write_config(
            filter_overrides(addresses, self.mta.submit_program, self.conf_changes,
                             self.log_level))
        self.ident = None
        self.filter = zvfilter.Filter(self.conf_path, self.milter_socket,
                                      [f"--pidfile={os.path.join(self.dir.path, 'zelvo-smf.pid')}"],
                                      umask=0o000 if postfix else None)
        self.filter.start()
        self.ident = self.filter.ident
        self.mta.start()
        return self

    def stop(self):
        """Stops sendmail, the filter and the daemons (the slow filter and the daemons are
        signalled first, then everything is reaped) and removes the directories unless
        keep was asked for. The filter's exit status is kept in filter_status."""
        self.signal_stop()
        if self.mta:
            self.mta.stop()
        if self.filter:
            self.filter_status = self.filter.stop()
            if self.filter_status != 0:
                self.filter_stderr = self.filter.stderr()
            self.filter.close()
            self.filter = None
        for d in self.daemons.values():
            d.stop()
        self.daemons = {}
        if not self.keep:
            if self.dir:
                self.dir.close()
            if self.root:
                shutil.rmtree(self.root, ignore_errors=True)

    def signal_stop(self):
        """Tells the filter to stop without waiting for it (libmilter takes seconds to
        end): called for several systems before their stop(), they end together."""
        if self.filter and self.filter.proc and self.filter.proc.poll() is None:
            self.filter.proc.terminate()

    # Shortcuts for the tests.
    @property
    def refd(self):
        """The primary daemon."""
        return self.daemons[self.daemon_names[0]]

    def send(self, sender, rcpts, message, **kwargs):
        return send_to(self.mta, sender, rcpts, message, **kwargs)

    def mailbox(self, user):
        return self.mta.mailbox(user)

    def wait_mail(self, user, count=1):
        return self.mta.wait_mail(user, count)

    def wait_matching(self, user, text, count=1):
        return self.mta.wait_matching(user, text, count)

    def all_mail(self):
        return self.mta.all_mail()

    def spool(self):
        """Paths of the files in the spool directory, sorted."""
        return [os.path.join(self.dir.spool, n) for n in zvfilter.spool_files(self.dir.spool)]

    def quarantine(self):
        """Paths of the quarantine files (not the metadata files or release tickets beside
        them), sorted."""
        return sorted(os.path.join(self.dir.quarantine, n)
                      for n in os.listdir(self.dir.quarantine) if not n.endswith((".meta", ".ticket")))


class Reply:
    """The outcome of one SMTP transaction: the code and text of the reply that decided it
    (end of data, or the step that refused the mail), that step ("mail", "rcpt" or
    "data"), and the refused recipients with their replies."""

    def __init__(self, code, text, step, refused=None):
        self.code = code
        self.text = text
        self.step = step
        self.refused = refused or {}

    @property
    def accepted(self):
        return self.step == "data" and 200 <= self.code < 300

    def __repr__(self):
        return f"Reply({self.code}, {self.text!r}, step={self.step!r}, refused={self.refused!r})"


def crlf(message):
    """message (bytes or text) with every line ending in CRLF, as SMTP wants it."""
    if isinstance(message, str):
        message = message.encode()
    return message.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def send_to(server, sender, rcpts, message, **kwargs):
    """send() to the port of a started Sendmail or Postfix; a refused connection says
    whether the MTA still runs."""
    try:
        return send(server.port, sender, rcpts, message, **kwargs)
    except ConnectionRefusedError as e:
        child = getattr(server, "child", None)
        raise ConnectionRefusedError(
            e.errno, f"{e.strerror} on port {server.port}: {child.state() if child else 'not started'}") from e


def send(port, sender, rcpts, message, mail_options=(), timeout=HANG_LIMIT):
    """Sends message (bytes or text, CRLF or LF line ends) over SMTP to 127.0.0.1:port as
    one transaction and returns its Reply; a refusal at any step is a Reply too."""
    with smtplib.SMTP("127.0.0.1", port, local_hostname="client.example.test",
                      timeout=timeout) as smtp:
        smtp.ehlo()
        code, text = smtp.mail(sender, list(mail_options))
        if code != 250:
            return Reply(code, text.decode(errors="replace"), "mail")
        refused = {}
        for rcpt in rcpts:
            code, text = smtp.rcpt(rcpt)
            if code not in (250, 251):
                refused[rcpt] = (code, text.decode(errors="replace"))
        if len(refused) == len(rcpts):
            smtp.rset()
            code, text = next(iter(refused.values())) if refused else (503, "no recipients")
            return Reply(code, text, "rcpt", refused)
        code, text = smtp.data(crlf(message))
        return Reply(code, text.decode(errors="replace"), "data", refused)
