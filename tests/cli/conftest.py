"""Shared pieces of the zelvodc tests: running the real binary and the reference daemon.

The binaries come from the environment (set by CTest): ZELVODC is the client under test,
ZVREFD the project's reference scanning daemon. Every daemon listens on a UNIX socket in
a private temporary directory or on an ephemeral loopback port, so tests run in parallel.
"""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import zvfilter

# Generous bound that only catches a hang; never a speed assertion.
HANG_LIMIT = 120


class Run:
    """The outcome of one zelvodc run."""

    def __init__(self, proc):
        self.code = proc.returncode
        self.out = (proc.stdout or b"").decode("utf-8", "replace")
        self.err = proc.stderr.decode("utf-8", "replace")
        self.err_lines = self.err.splitlines()

    def __repr__(self):
        return f"Run(code={self.code}, out={self.out!r}, err={self.err!r})"


def zelvodc_path():
    path = os.environ.get("ZELVODC")
    if not path:
        pytest.fail("ZELVODC is not set (run the tests through CTest)")
    return path


def run_zelvodc(args, stdin=b"", cwd=None, stdout=subprocess.PIPE, program=None):
    """Runs zelvodc (or program, another build of it) with args; stdin is the bytes to
    feed or an open file; stdout may name an open file instead of the captured pipe."""
    kwargs = {}
    if isinstance(stdin, bytes):
        kwargs["input"] = stdin
    else:
        kwargs["stdin"] = stdin
    proc = subprocess.run([program or zelvodc_path()] + list(args), stdout=stdout,
                          stderr=subprocess.PIPE, cwd=cwd, timeout=HANG_LIMIT, **kwargs)
    return Run(proc)


@pytest.fixture
def zelvodc():
    return run_zelvodc


@pytest.fixture
def zelvodc_realpath_nomem():
    """zelvodc built with a realpath that always fails for lack of memory."""
    path = os.environ.get("ZELVODC_REALPATH_NOMEM")
    if not path:
        pytest.fail("ZELVODC_REALPATH_NOMEM is not set (run the tests through CTest)")
    return lambda args, **kw: run_zelvodc(args, program=path, **kw)


@pytest.fixture
def nowhere():
    """A UNIX socket path where no daemon listens."""
    with tempfile.TemporaryDirectory(prefix="zvcli-") as d:
        yield os.path.join(d, "nobody.sock")


def zvrefd_path():
    path = os.environ.get("ZVREFD")
    if not path:
        pytest.fail("ZVREFD is not set (run the tests through CTest)")
    return path


class Daemon:
    """A reference daemon on a UNIX socket in its own directory and an ephemeral loopback port."""

    def __init__(self, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="zvcli-")
        self.socket = os.path.join(self.dir, "zvrefd.sock")
        self.pidfile = os.path.join(self.dir, "zvrefd.pid")
        self.log_path = os.path.join(self.dir, "zvrefd.log")
        self.port = None
        # --watch-stdin on a pipe only this process holds: a killed test run takes its
        # daemon with it instead of leaving it running.
        # It reads by name the files below the temporary root, where the tests make theirs.
        args = [zvrefd_path(), "--pidfile", self.pidfile, "--watch-stdin",
                *zvfilter.serve_args(), *extra_args,
                f"local:{self.socket}", "inet:0@127.0.0.1"]
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._log)
        try:
            self._wait_ready()
        except BaseException:
            self.stop()
            raise

    def _wait_ready(self):
        for line in zvfilter.wait_refd_ready(self.proc, self.log).splitlines():
            if line.startswith("listening inet:"):
                self.port = int(line[len("listening inet:"):].split("@")[0])

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_log(self, text):
        """Whether the daemon's log comes to contain text. The daemon logs a request after
        answering it, so its line may lag behind the client's exit a little."""
        deadline = time.monotonic() + HANG_LIMIT
        while text not in self.log():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                return False
            time.sleep(0.02)
        return True

    def stop(self):
        zvfilter.end_process(self.proc)
        self._log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="module")
def daemon():
    """One reference daemon shared by the tests of a module."""
    d = Daemon(["--id", "zvrefd for the zelvodc tests", "--daemon-version", "429",
                "--base", "main.zvb:10", "--base", "extra.zvb:20"])
    yield d
    d.stop()


@pytest.fixture
def start_daemon():
    """Starts daemons with particular options; stops them after the test."""
    started = []

    def start(*extra_args):
        d = Daemon(extra_args)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()
