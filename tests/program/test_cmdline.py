"""zelvo-smf's command line: the usage and version texts, how options are matched by
their beginning, misformatted and unknown options, and the missing configuration file."""
import os

import pytest

import zvfilter

PROGRAM = "/usr/sbin/zelvo-smf"  # the first command-line word the runs below are given


def usage(program):
    return (f"\nUsage : {program} [options]\n"
            "Zelvo Sendmail Filter - scans mail for viruses\n\n"
            "Options:\n"
            "\t-?, -h, --help - show this help and exit\n"
            "\t--version - show filter version and exit\n"
            "\t--check_user=<username> - user account used for check (works only with "
            "--check_only option)\n"
            "\t  (FilterAccount parameter from configuration file will been ignored\n"
            "\t--check_only - perform configuration check and exit\n"
            "\t--debug - set very verbose output in check mode\n"
            "\t--conf=<pathname> - specify full pathname to configuration file\n"
            "\t--foreground - do not detach: stay a child of the caller and keep standard "
            "error\n"
            "\t--pidfile=<pathname> - write the filter's process id to this file\n"
            "\nIf full pathname to conf file are not specified, then there is searched in:\n"
            " /usr/local/etc/zelvo/zelvo_smf.conf\n"
            " /etc/zelvo/zelvo_smf.conf\n"
            "\n\n")


VERSION = f"\n{PROGRAM} - Zelvo Sendmail Filter 4.29.12f\n\n"


@pytest.mark.parametrize("args", [
    ["-h"], ["-?"], ["--help"], ["-hello"], ["--helpme"],
    ["--help", "--bogus"],                      # help is reached before the unknown option
    ["--conf=/nonexistent.conf", "-h"],
    ["--debug", "-?", "--version"],             # the first of help and version wins
])
def test_usage_text_and_status_64(args):
    r = zvfilter.run(args, argv0=PROGRAM)
    assert r.code == 64, r
    assert r.out == usage(PROGRAM)
    assert "zvlib: conf: unknown option" not in r.err


@pytest.mark.parametrize("args", [["--version"], ["--versions"], ["--version", "--help"]])
def test_version_text_and_status_0(args):
    r = zvfilter.run(args, argv0=PROGRAM)
    assert r.code == 0, r
    assert r.out == VERSION
    assert r.err == ""


def test_usage_names_the_program_as_it_was_called():
    r = zvfilter.run(["-h"], argv0="smf")
    assert r.out == usage("smf")


@pytest.mark.parametrize("args, message", [
    (["--bogus", "--help"], "zvlib: conf: unknown option --bogus"),
    (["-x"], "zvlib: conf: unknown option -x"),
    (["--conf"], "zvlib: conf: unknown option --conf"),
    (["--conf="], "zvlib: conf: misformatted --conf=<filename> option"),
    (["--check_user=", "--check_only"], "zvlib: conf: misformatted --check_user=<username> option"),
    (["--pidfile="], "zvlib: conf: misformatted --pidfile=<pathname> option"),
    (["--conf=/a", "--conf=", "--help"], "zvlib: conf: misformatted --conf=<filename> option"),
])
def test_refused_command_line_prints_only_the_reason(args, message):
    r = zvfilter.run(args, argv0=PROGRAM)
    assert r.code == 64, r
    assert r.out == ""
    assert r.err_lines == [message]


def test_debug_prefix_turns_on_debug_lines():
    # --debugger is taken as --debug: level-9 lines (the error-text lock) appear.
    quiet = zvfilter.run(["--check_only", "--conf=/nonexistent.conf"])
    loud = zvfilter.run(["--debugger", "--check_only", "--conf=/nonexistent.conf"])
    for r in (quiet, loud):
        assert r.code == 64, r
        assert any(line.startswith("zvlib: read_conf(/nonexistent.conf): ")
                   for line in r.err_lines), r
    assert not any(line.startswith("zvlib: mutex:") for line in quiet.err_lines)
    assert any(line.startswith("zvlib: mutex:") for line in loud.err_lines), loud


def test_later_conf_replaces_earlier():
    with zvfilter.FilterDir() as d:
        conf = d.write_config()
        r = zvfilter.run(["--check_only", f"--conf={conf}", "--conf=/nonexistent.conf"])
    assert r.code == 64, r
    assert "/nonexistent.conf" in r.err
    assert "zvlib: conf: configuration will been loaded from /nonexistent.conf" in r.err_lines


def test_check_user_without_check_only_is_accepted_and_ignored():
    # The start goes on past the command line and fails only on the missing file.
    r = zvfilter.run(["--check_user=nobody", "--conf=/nonexistent.conf"])
    assert r.code == 64, r
    assert "unknown option" not in r.err and "misformatted" not in r.err
    # Normal mode: after the command line everything goes to syslog, nothing to the console.
    assert r.err == "" and r.out == ""


def test_missing_configuration_file():
    for path in ("/etc/zelvo/zelvo_smf.conf", "/usr/local/etc/zelvo/zelvo_smf.conf"):
        if os.path.exists(path):
            pytest.skip(f"{path} exists on this machine: the default search would find it")
    r = zvfilter.run(["--check_only"], argv0=PROGRAM)
    assert r.code == 64, r
    assert r.out == (f"{PROGRAM}: configuration file not found\n"
                     "Try run with --help for more information.\n")
    assert r.err_lines == ["zvlib: conf: name of configuration file not found"]


def test_run_options_follow_the_prefix_rule():
    # --foreground and --pidfile= are matched by their beginning like every other option;
    # check mode runs with them (and ignores them), so the run ends at the missing file.
    r = zvfilter.run(["--foregrounded", "--pidfile=/nonexistent/zelvo-smf.pid", "--check_only",
                      "--conf=/nonexistent.conf"])
    assert r.code == 64, r
    assert "unknown option" not in r.err and "misformatted" not in r.err
    assert "zvlib: conf: configuration loading has been failed" in r.err_lines
