"""zelvo-smf --check_only with an [Operations] section: the settings are reported, the
counters file is tested under the account of the check (a probe file in its directory,
removed again), and a setting that lets mail through unscanned is pointed out; a refused
value stops the check before anything is tested."""
import os

import pytest

import zvfilter

PASSED = "zvlib: check_conf: mail submit test - possible passed"


@pytest.fixture(scope="module")
def daemon():
    with zvfilter.RefDaemon(open_to_all=True) as d:
        yield d


def check(d, daemon, operations, args=()):
    conf = d.write_config({"DaemonCommunication": {"Address": daemon.spec}, "Operations": operations})
    return zvfilter.run(["--check_only", f"--conf={conf}", *args])


def test_settings_reported_and_counters_file_tested(daemon):
    with zvfilter.FilterDir() as d:
        stats_dir = os.path.join(d.path, "stats")
        os.mkdir(stats_dir)
        path = os.path.join(stats_dir, "zelvo_smf.prom")
        r = check(d, daemon, {"DaemonUnavailable": "tempfail", "TagHeaders": "yes", "StatsInterval": "60",
                              "StatsFile": path})
        assert r.code == 0, r
        order = [
            "zvlib: operations: daemon_unavailable=tempfail tag_headers=yes stats_interval=60 "
            f"stats_file={path}",
            "zvlib: check_conf: quarantine test - passed",
            "zvlib: check_conf: counters file test - started",
            "zvlib: check_conf: counters file test - passed",
            PASSED,
        ]
        assert [line for line in r.err_lines if line in order] == order, r
        assert not any("passes mail unscanned" in line for line in r.err_lines)
        assert os.listdir(stats_dir) == []  # the probe is gone and no counters file was made


def test_defaults_reported_without_the_section(daemon):
    with zvfilter.FilterDir() as d:
        r = check(d, daemon, None)
        assert r.code == 0, r
        assert ("zvlib: operations: daemon_unavailable=reject tag_headers=no stats_interval=0 "
                "stats_file=(none)") in r.err_lines, r
        assert not any("counters file" in line for line in r.err_lines)


def test_accepting_unscanned_mail_is_pointed_out(daemon):
    with zvfilter.FilterDir() as d:
        r = check(d, daemon, {"DaemonUnavailable": "accept"})
        assert r.code == 0, r
        assert ("zvlib: check_conf: DaemonUnavailable = accept passes mail unscanned while no daemon "
                "answers") in r.err_lines, r


@pytest.mark.parametrize("where, reason", [
    ("missing/zelvo_smf.prom", "No such file or directory"),
    ("", "Is a directory"),  # the path names a directory
])
def test_counters_file_that_cannot_be_written_fails_the_check(daemon, where, reason):
    with zvfilter.FilterDir() as d:
        stats_dir = os.path.join(d.path, "stats")
        os.mkdir(stats_dir)
        path = os.path.join(stats_dir, where) if where else stats_dir
        r = check(d, daemon, {"StatsInterval": "60", "StatsFile": path})
        assert r.code == 78, r
        assert f"zvlib: check_conf: cannot write counters file {path} - {reason}" in r.err_lines, r
        assert "zvlib: check_conf: counters file test - failed" in r.err_lines, r
        assert PASSED not in r.err_lines
        assert os.listdir(stats_dir) == []


def test_counters_file_tested_as_the_check_account(daemon):
    # Everything else is open to nobody; the counters directory belongs to root alone.
    if os.geteuid() != 0:
        pytest.skip("switching to the account nobody needs root")
    with zvfilter.FilterDir(mode=0o777) as d:
        stats_dir = os.path.join(d.path, "stats")
        os.mkdir(stats_dir, 0o755)
        path = os.path.join(stats_dir, "zelvo_smf.prom")
        r = check(d, daemon, {"StatsInterval": "60", "StatsFile": path}, args=["--check_user=nobody"])
        assert r.code == 78, r
        assert f"zvlib: check_conf: cannot write counters file {path} - Permission denied" in r.err_lines, r
        os.chmod(stats_dir, 0o777)
        r = check(d, daemon, {"StatsInterval": "60", "StatsFile": path}, args=["--check_user=nobody"])
        assert r.code == 0, r
        assert "zvlib: check_conf: counters file test - passed" in r.err_lines, r
        assert os.listdir(stats_dir) == []


def test_refused_value_stops_before_the_tests(daemon):
    with zvfilter.FilterDir() as d:
        r = check(d, daemon, {"DaemonUnavailable": "pass"})
        assert r.code == 64, r
        assert ("zvlib: read section Operations: invalid DaemonUnavailable pass (reject, tempfail or accept)"
                in r.err_lines), r
        assert not any("check_conf" in line for line in r.err_lines)
