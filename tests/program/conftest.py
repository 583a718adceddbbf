"""Fixtures shared by the tests of the zelvo-smf program: the reference daemon for a module,
and a syslog sink at /dev/log (CTest runs the files that use it under RESOURCE_LOCK
"devlog")."""
import pytest

import zvfilter


@pytest.fixture(scope="module")
def daemon():
    with zvfilter.RefDaemon(open_to_all=True) as d:
        yield d


@pytest.fixture
def sink():
    with zvfilter.DevLogSink() as s:
        yield s
