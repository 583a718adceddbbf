"""Shared set-up of the fault and load tests: a SIGTERM (CTest's time-out, a stopped run)
ends the run like an interrupt, so that every fixture still stops its processes, unmounts
its file systems and removes its directories."""
import signal


def _interrupt(signo, frame):
    raise KeyboardInterrupt(f"signal {signo}")


def pytest_configure(config):
    signal.signal(signal.SIGTERM, _interrupt)
