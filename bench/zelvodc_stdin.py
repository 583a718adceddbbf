#!/usr/bin/env python3
"""zelvodc scanning large standard inputs through the reference daemon.

For inputs of several sizes (default 64, 256 and 512 MiB of random bytes) this measures
the wall time and the peak resident memory of `zelvodc -i` fed through a pipe, next to
the time `cat` needs to push the same bytes through a pipe into /dev/null. Reading must
stay linear: the time per MiB must not grow with the size, and the peak memory stays
near one to two times the input (the input is buffered whole before it is sent).

Usage: bench/zelvodc_stdin.py [--build DIR] [SIZE_MIB ...]
"""
import argparse
import os
import resource
import select
import subprocess
import sys
import tempfile
import time


def start_daemon(zvrefd, workdir):
    sock = os.path.join(workdir, "zvrefd.sock")
    proc = subprocess.Popen([zvrefd, "--quiet", f"local:{sock}"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    text = b""
    deadline = time.monotonic() + 60
    while b"ready\n" not in text:
        if not select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))[0]:
            proc.kill()
            sys.exit("zvrefd did not get ready")
        chunk = os.read(proc.stdout.fileno(), 4096)
        if not chunk:
            sys.exit("zvrefd ended before it was ready")
        text += chunk
    return proc, sock


def timed(args, source_path):
    """Runs `cat source | args`; returns (seconds, peak RSS of args in MiB, exit code)."""
    start = time.monotonic()
    cat = subprocess.Popen(["cat", source_path], stdout=subprocess.PIPE)
    proc = subprocess.Popen(args, stdin=cat.stdout, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    cat.stdout.close()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    cat.wait()
    proc.returncode = os.waitstatus_to_exitcode(status)
    proc.stderr.close()
    return elapsed, usage.ru_maxrss / 1024.0, proc.returncode


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("sizes", nargs="*", type=int, default=[64, 256, 512])
    opts = parser.parse_args()
    zelvodc = os.path.join(opts.build, "cli", "zelvodc")
    zvrefd = os.path.join(opts.build, "tools", "zvrefd")
    for program in (zelvodc, zvrefd):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is not built")

    with tempfile.TemporaryDirectory(prefix="zvbench-") as workdir:
        daemon, sock = start_daemon(zvrefd, workdir)
        try:
            print(f"{'MiB':>6} {'cat s':>8} {'zelvodc s':>10} {'s/GiB':>7} {'ratio':>6} {'peak MiB':>9} {'peak/input':>10}")
            for mib in opts.sizes:
                source = os.path.join(workdir, "input")
                with open(source, "wb") as f:
                    block = os.urandom(1024 * 1024).replace(b"X5O", b"x5o")
                    for _ in range(mib):
                        f.write(block)
                base, _, _ = timed(["cat"], source)
                secs, peak, code = timed([zelvodc, "-u", sock, "-i", "-q"], source)
                if code != 0:
                    sys.exit(f"zelvodc exited {code} for {mib} MiB")
                print(f"{mib:>6} {base:>8.2f} {secs:>10.2f} {secs * 1024 / mib:>7.2f} "
                      f"{secs / base if base else 0:>6.1f} {peak:>9.0f} {peak / mib:>10.2f}")
                os.unlink(source)
        finally:
            daemon.terminate()
            daemon.wait()


if __name__ == "__main__":
    main()
