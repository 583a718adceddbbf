"""Shared pieces of the end-to-end tests: a real sendmail (or Postfix, start_system's
mta="postfix") on loopback with zelvo-smf attached as its milter and zvrefd behind it
(tests/support/py/mta.py), driven over SMTP.

CTest sets ZELVO_SMF and ZVREFD (the programs under test), ZV_E2E_DIR (where sendmail
gets its directory: in the build tree) and PYTHONPATH (the harness). By hand,
ZV_E2E_KEEP=1 keeps every directory for a look after a run, and ZV_E2E_SYSLOG=1 collects
the filters' debug log (see `syslog`).
Each module starts the mail systems it needs once and shares them between its tests;
every test uses addresses of its own (`addr`), so mailboxes never mix.
"""
import itertools
import os

import pytest

import mta
import zvfilter

_serial = itertools.count(1)


def _program(var):
    path = os.environ.get(var)
    if not path:
        pytest.fail(f"{var} is not set (run the tests through CTest)")
    return path


def eicar():
    """The EICAR antivirus test string, assembled at run time so that no file holds it."""
    return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


def addr(name):
    """A new address of the local test domain, used by one test only: (address, mailbox)."""
    box = f"{name}.{next(_serial)}"
    return f"{box}@example.test", box


def message(sender, rcpts, subject, body, headers=(), date=True):
    """A message with LF line ends: From, To, Subject, the extra header lines, an empty
    line and body."""
    lines = [f"From: {sender}", f"To: {', '.join(rcpts)}", f"Subject: {subject}"]
    if date:
        lines.append("Date: Thu, 01 Jan 2026 10:00:00 +0000")
    lines += list(headers)
    return "\n".join(lines) + "\n\n" + body


def with_attachment(sender, rcpts, subject, text, name, payload, headers=()):
    """A multipart message: a text part and payload (bytes) as a base64 attachment."""
    import base64
    encoded = base64.encodebytes(payload).decode()
    body = ("This is a multi-part message in MIME format.\n"
            "--b1\nContent-Type: text/plain; charset=us-ascii\n\n"
            f"{text}\n"
            f"--b1\nContent-Type: application/octet-stream; name=\"{name}\"\n"
            "Content-Transfer-Encoding: base64\n"
            f"Content-Disposition: attachment; filename=\"{name}\"\n\n"
            f"{encoded}"
            "--b1--\n")
    return message(sender, rcpts, subject, body,
                   ["MIME-Version: 1.0", 'Content-Type: multipart/mixed; boundary="b1"',
                    *headers])


def split(raw):
    """(header block, body) of a delivered message (bytes), split at the first empty line."""
    head, sep, body = raw.partition(b"\n\n")
    assert sep, raw[:500]
    return head.decode("utf-8", "replace"), body


def header(raw, name):
    """The values of the header name in the delivered message raw (bytes)."""
    head, _ = split(raw)
    values = []
    for line in head.replace("\n\t", " ").replace("\n ", " ").splitlines():
        key, sep, value = line.partition(":")
        if sep and key.lower() == name.lower():
            values.append(value.strip())
    return values


@pytest.fixture(scope="session", autouse=True)
def _environment():
    why = mta.usable()
    if why:
        pytest.skip(f"the loopback mail system {why}")
    mta.ensure_sendmail()


@pytest.fixture(scope="session")
def syslog():
    """With ZV_E2E_SYSLOG=1 (for debugging by hand, never in CTest: /dev/log is shared)
    the filters log at debug level into a /dev/log sink, and at the end of the session
    their records go to e2e-syslog.txt in ZV_E2E_DIR (or the working directory)."""
    if not os.environ.get("ZV_E2E_SYSLOG"):
        yield None
        return
    sink = zvfilter.DevLogSink()
    try:
        yield sink
    finally:
        path = os.path.join(os.environ.get("ZV_E2E_DIR") or ".", "e2e-syslog.txt")
        with open(path, "w") as f:
            f.writelines(f"{p} {t}\n" for p, t in sink.records())
        sink.close()


@pytest.fixture(scope="session")
def start_system(syslog):
    """Starts a mail system (arguments as for mta.MailSystem); use it as a context manager."""
    _program("ZELVO_SMF")
    _program("ZVREFD")
    base = os.environ.get("ZV_E2E_DIR") or None
    keep = bool(os.environ.get("ZV_E2E_KEEP"))
    level = "Debug" if syslog else "Quiet"

    def start(**kwargs):
        return mta.MailSystem(base=base, keep=keep, log_level=level, **kwargs)

    return start


def scans(system, at_least=0, daemon=None):
    """How many scan requests the primary daemon (or daemon) has served, after waiting
    until there are at_least: the daemon logs a request just after answering it, so its
    line may lag a little behind the mail's reply."""
    daemon = daemon or system.refd
    if at_least:
        daemon.wait_log("request=SCAN ", at_least)
    return len(daemon.scans())


@pytest.fixture
def spool_left_empty(system):
    """After the test, the spool directory of the module's mail system must become empty.
    Notifications still travelling through the filter have spool files of their own for
    a moment; a file left behind stays."""
    yield
    mta.wait_for("an empty spool directory", lambda: not system.spool(), limit=60,
                 describe=lambda: f"left behind: {system.spool()}")


def finish(system):
    """Module teardown of a mail system: nothing may be left in the queues (mail stuck
    there was not delivered), then everything stops and the filter must exit cleanly."""
    try:
        mta.wait_for("empty mail queues", lambda: not system.mta.queued(), limit=60,
                     describe=lambda: f"queued: {system.mta.queued()}")
    finally:
        system.stop()
    assert system.filter_status == 0, \
        f"zelvo-smf exited with {system.filter_status}: {system.filter_stderr}"

