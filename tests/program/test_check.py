"""zelvo-smf --check_only: the configuration check against the reference daemon zvrefd,
the spool and quarantine directories, the templates and the capture mailer, with its
exit status 0 (every test passed) or 78."""
import os
import pwd
import re

import pytest

import seal
import zvfilter

PASSED = "zvlib: check_conf: mail submit test - possible passed"


@pytest.fixture
def fdir():
    with zvfilter.FilterDir() as d:
        yield d


def check(d, daemon, overrides=None, args=()):
    """Writes d's configuration with daemon as the only daemon and runs the check."""
    o = {"DaemonCommunication": {"Address": daemon.spec}}
    for section, keys in (overrides or {}).items():
        o[section] = keys if keys is None else {**o.get(section, {}), **keys}
    conf = d.write_config(o)
    return zvfilter.run(["--check_only", f"--conf={conf}", *args])


def wait_mails(d, count):
    # The mailer runs detached from the filter: its record may complete a little later.
    return zvfilter.poll(lambda: len(d.mails()) >= count and d.mails(), f"{count} mail(s)")


def expected_test_message():
    return ('From: "Zelvo-DAEMON" zelvo-daemon@localhost\n'
            'To: "Administrator" postmaster\n'
            "Subject: Test Zelvo Mail Filter\n"
            "\nDear Administrator,\n"
            "This is a test message created by Zelvo Mail Filter.\n\n"
            "https://zelvo.example.org/\n").encode()


def unsealed(text):
    """The test message without the seal in front of it, and the seal's value."""
    assert text.startswith(b"X-zelvo-seal: 1 k=check t="), text
    end = text.index(b"\nFrom: ")
    return text[end + 1:], text[len(b"X-zelvo-seal: "):end].decode()


def test_check_passes_and_sends_the_test_message(fdir, daemon):
    r = check(fdir, daemon)
    assert r.code == 0, r
    assert r.out == ""
    lines = r.err_lines
    order = [
        "zvlib: actions: incureable=Q infected=Q, suspicious=Q, skip=R, archive_restriction=R, "
        "scanning_error=Q, processing_error=Q, empty_from=U, rule_filter=Q",
        f"zvlib: check_conf: set primary daemon address = <{daemon.spec}>",
        "zvlib: check_conf: quarantine test - started",
        "zvlib: check_conf: quarantine test - passed",
        "zvlib: check_conf: mail submit test - started",
        PASSED,
    ]
    assert [line for line in lines if line in order] == order, r
    assert not any("backup" in line for line in lines)
    [(args, text)] = wait_mails(fdir, 1)
    assert args == [fdir.mailer, "-i", "-bm", "-fzelvo-daemon@localhost", "--", "postmaster"]
    assert unsealed(text)[0] == expected_test_message()
    # Without NotifyHashSalt the check's seal is its own: the running filter cannot know it.
    assert any("NotifyHashSalt is empty: the running filter seals its own mail with a key of its own"
               in line for line in lines), r
    # The spool and quarantine tests leave nothing behind.
    assert zvfilter.spool_files(fdir.spool) == [] and os.listdir(fdir.quarantine) == []


def test_check_mode_prefix_and_no_quarantine_runs_the_spool_test(fdir, daemon):
    # --check_only_now selects check mode; without a quarantine directory (and no action
    # that needs one) the spool test runs instead of the quarantine test.
    no_quarantine = {"Quarantine": None, "Incureable": "reject", "Infected": "reject",
                     "Suspicious": "reject", "ScanningErrors": "reject",
                     "ProcessingErrors": "reject", "RuleFilterAlert": "reject"}
    conf = fdir.write_config({"DaemonCommunication": {"Address": daemon.spec},
                              "Actions": no_quarantine})
    r = zvfilter.run(["--check_only_now", f"--conf={conf}"])
    assert r.code == 0, r
    assert "zvlib: check_conf: spool test - passed" in r.err_lines
    assert "zvlib: check_conf: quarantine test - started" not in r.err_lines
    assert zvfilter.spool_files(fdir.spool) == []


def test_the_test_message_is_sealed_for_the_running_filter(fdir, daemon):
    r = check(fdir, daemon, {"NotificationOptions": {"FastNotify": "yes",
                                                     "NotifyHashSalt": "a-salt"}})
    assert r.code == 0, r
    assert not any("NotifyHashSalt is empty" in line for line in r.err_lines), r
    [(_, text)] = wait_mails(fdir, 1)
    message, value = unsealed(text)
    assert message == expected_test_message()
    headers, body = seal.split(message)
    assert seal.fits("a-salt", value.replace("\n", " "), "zelvo-daemon@localhost", ["postmaster"],
                     headers, body), value
    assert "a-salt" not in r.err


@pytest.mark.parametrize("main_cf, warned", [
    ("smtpd_milters = unix:/run/zelvo.sock\n", True),
    ("smtpd_milters = unix:/run/zelvo.sock\nnon_smtpd_milters =\n", True),
    ("non_smtpd_milters = unix:/run/a.sock\nnon_smtpd_milters =\n", True),  # the last one counts
    ("non_smtpd_milters =\n  $smtpd_milters\n", False),  # folded onto the next line
    ("non_smtpd_milters = $smtpd_milters\n", False),
])
def test_check_says_when_postfix_keeps_the_filters_mail_from_it(fdir, daemon, tmp_path, monkeypatch,
                                                                  main_cf, warned):
    (tmp_path / "main.cf").write_text(main_cf)
    monkeypatch.setenv("MAIL_CONFIG", str(tmp_path))
    r = check(fdir, daemon, {"NotificationOptions": {"NotifyHashSalt": "a salt"}})
    assert r.code == 0, r
    text = f"zvlib: check_conf: {tmp_path}/main.cf sets no non_smtpd_milters: Postfix hands the mail"
    assert any(line.startswith(text) for line in r.err_lines) == warned, r


def test_no_administrator_notification_sends_no_test_message(fdir, daemon):
    off = {"AdminNotify": "no"}
    r = check(fdir, daemon, {"VirusNotifications": off, "SkipNotifications": off,
                             "ErrorNotifications": off,
                             "ArchiveRestrictionNotifications": off})
    assert r.code == 0, r
    assert "zvlib: check_conf: quarantine test - passed" in r.err_lines
    assert not any("mail submit test" in line for line in r.err_lines)
    assert fdir.mails() == []


def test_second_address_is_a_backup(fdir, daemon):
    spec = f"{daemon.spec}, local:/nonexistent/backup.sock"
    r = check(fdir, daemon, {"DaemonCommunication": {"Address": spec}})
    assert r.code == 0, r
    primary = f"zvlib: check_conf: set primary daemon address = <{daemon.spec}>"
    backup = "zvlib: check_conf: set backup daemon address = <local:/nonexistent/backup.sock>"
    assert r.err_lines.index(primary) < r.err_lines.index(backup), r


def test_each_daemon_is_reported_with_its_state(fdir, daemon):
    # A dead backup is reported, not refused: the filter would fail over past it. With
    # FailLimit 1 its one failed probe marks it.
    dead = "local:/nonexistent/backup.sock"
    r = check(fdir, daemon, {"DaemonCommunication": {"Address": f"{daemon.spec}, {dead}", "LocalAddress": dead,
                                                     "Selection": "spread", "FailLimit": "1"}})
    assert r.code == 0, r
    for line in (f"zvlib: check_conf: set backup daemon address = <{dead}> (local)",
                 "zvlib: check_conf: daemon selection spread; a daemon that fails 1 sessions within 10 s is "
                 "skipped for 30 s",
                 f"zvlib: check_conf: daemon <{daemon.spec}> (primary, reads spool files by name): answers, "
                 "version 4.3, state up",
                 f"zvlib: check_conf: daemon <{dead}> (backup, reads spool files by name): does not answer, "
                 "state skipped"):
        assert line in r.err_lines, r


NO_QUARANTINE_DIR = "zvlib: check_conf: you want to use 'quarantine', but not specify quarantine directory"


@pytest.mark.parametrize("overrides, message", [
    ({"Actions": {"Quarantine": None}}, NO_QUARANTINE_DIR),
    # Only the skip object action asks for the quarantine.
    ({"Actions": {"Quarantine": None, "Incureable": "reject", "Infected": "reject",
                  "Suspicious": "reject", "ScanningErrors": "reject",
                  "ProcessingErrors": "reject", "RuleFilterAlert": "reject",
                  "SkipObject": "quarantine"}}, NO_QUARANTINE_DIR),
    ({"Actions": {"Infected": "cure"}, "Scanning": {"LocalScan": "no"}},
     "zvlib: check_conf: you cannot use 'cure' in non-local mode"),
    ({"DaemonCommunication": {"Address": "local:/nonexistent/zvrefd.sock"}},
     "zvlib: check_conf: quarantine test - failed"),
    ({"Actions": {"Quarantine": "/nonexistent/quarantine"}},
     "zvlib: check_conf: quarantine test - failed"),
    ({"Scanning": {"Spool": "/nonexistent/spool"}}, "zvlib: check_conf: quarantine test - failed"),
    ({"VirusNotifications": {"SenderTemplate": "/nonexistent/virus_sender.tmpl"}},
     "zvlib: check_conf: test for sender template in virus case - failed"),
    ({"ErrorNotifications": {"AdminTemplate": "/nonexistent/error_admin.tmpl"}},
     "zvlib: check_conf: test for administrator template in error case - failed"),
    ({"SkipNotifications": {"RcptsTemplate": "/nonexistent/skip_rcpts.tmpl"}},
     "zvlib: check_conf: test for recipients template in skip object case - failed"),
    ({"ArchiveRestrictionNotifications": {"SenderTemplate": "/nonexistent/a.tmpl"}},
     "zvlib: check_conf: test for sender template in archive restriction case - failed"),
    ({"Mailer": {"Sendmail": "/nonexistent/sendmail"}},
     "zvlib: check_conf: mail submit test - failed"),
    ({"DaemonCommunication": {"Address": "bogus"}},
     "zvlib: check_conf: cannot initialize zvclient library - internal transport subsystem"),
    ({"DaemonCommunication": {"Address": "local:/nonexistent/a.sock, bogus"}},
     "zvlib: check_conf: cannot add address to library - timeout"),
], ids=["quarantine-without-directory", "skip-quarantine-without-directory",
        "cure-without-local-scan", "daemon-down", "no-quarantine-directory", "no-spool",
        "virus-sender-template", "error-admin-template", "skip-rcpts-template",
        "archive-sender-template", "mailer-missing", "primary-refused", "backup-refused"])
def test_check_fails_with_78(fdir, daemon, overrides, message):
    r = check(fdir, daemon, overrides)
    assert r.code == 78, r
    assert message in r.err_lines, r
    assert PASSED not in r.err_lines


def test_template_not_checked_when_its_notification_is_off(fdir, daemon):
    # The rule filter templates are never checked; others only when their notification is on.
    r = check(fdir, daemon, {
        "VirusNotifications": {"SenderNotify": "no", "SenderTemplate": "/nonexistent/a.tmpl"},
        "RuleFilterNotifications": {"AdminTemplate": "/nonexistent/b.tmpl"}})
    assert r.code == 0, r


def test_daemon_down_without_quarantine_fails_the_spool_test(fdir, daemon):
    r = check(fdir, daemon, {
        "DaemonCommunication": {"Address": "local:/nonexistent/zvrefd.sock"},
        "Actions": {"Quarantine": None, "Incureable": "reject", "Infected": "reject",
                    "Suspicious": "reject", "ScanningErrors": "reject",
                    "ProcessingErrors": "reject", "RuleFilterAlert": "reject"}})
    assert r.code == 78, r
    assert "zvlib: check_conf: spool test - failed" in r.err_lines
    assert zvfilter.spool_files(fdir.spool) == []


def test_spool_outside_what_the_daemon_serves_fails_the_check(fdir):
    # A daemon that reads by name only below another directory refuses the spool's test
    # file: the check says so instead of passing what every message would fail.
    with zvfilter.RefDaemon(serve=[fdir.quarantine]) as elsewhere:
        r = check(fdir, elsewhere)
        assert r.code == 78, r
        assert "zvlib: check_scan: errors during scan spool file - (0x8000) invalid call" in r.err_lines, r
        assert "is outside the directories served for local scans" in elsewhere.log()
    assert os.listdir(fdir.spool) == []


def test_broken_configuration_in_check_mode_is_64(fdir, daemon):
    r = check(fdir, daemon, {"Mailer": {"MilterAddress": None}})
    assert r.code == 64, r
    assert "zvlib: conf: configuration loading has been failed" in r.err_lines


def test_check_user_switches_to_an_unprivileged_account(daemon):
    nobody = pwd.getpwnam("nobody")
    with zvfilter.FilterDir(mode=0o777) as d:
        r = check(d, daemon, args=["--check_user=nobody"])
        assert r.code == 0, r
        assert (f"zvlib: conf: filter would use nobody account (uid={nobody.pw_uid}, "
                f"gid={nobody.pw_gid})") in r.err_lines
        assert PASSED in r.err_lines
        # The mailer ran under the account too: its records belong to nobody.
        wait_mails(d, 1)
        records = [n for n in os.listdir(d.mailer_dir) if n.startswith("mail.")]
        assert records and all(os.stat(os.path.join(d.mailer_dir, n)).st_uid == nobody.pw_uid
                               for n in records)


def test_check_user_refused(fdir, daemon):
    r = check(fdir, daemon, args=["--check_user=zv-no-such-account"])
    assert r.code == 64, r
    assert "zvlib: conf: non-existing user account zv-no-such-account specified" in r.err_lines


def test_check_user_that_cannot_read_the_spool_fails(daemon):
    # The account is switched before the checks: nobody cannot write a root-only spool.
    if os.geteuid() != 0:
        pytest.skip("switching to the account nobody needs root")
    with zvfilter.FilterDir(mode=0o777) as d:
        os.chmod(d.spool, 0o700)
        r = check(d, daemon, args=["--check_user=nobody"])
    assert r.code == 78, r
    assert "zvlib: check_conf: quarantine test - failed" in r.err_lines


def test_without_check_user_the_current_account_is_kept(fdir, daemon):
    r = check(fdir, daemon)
    assert (f"zvlib: conf: no user specified - filter would use current account "
            f"(uid={os.getuid()}, gid={os.getgid()})") in r.err_lines


def test_check_says_what_each_policy_changes_and_checks_its_actions(fdir, daemon):
    rules = os.path.join(fdir.path, "policy.list")
    with open(rules, "w") as f:
        f.write("held domain example.org\nopen network 192.0.2.0/24\n")
    policies = {"Scanning": {"PolicyList": rules},
                "Policy held": {"Infected": "reject", "VirusNotifications.SenderNotify": "no"},
                "Policy open": {"Scan": "no"}}
    r = check(fdir, daemon, policies)
    assert r.code == 0, r
    for line in ("zvlib: check_conf: policy held changes: Infected = reject, VirusNotifications.SenderNotify = no",
                 "zvlib: check_conf: policy open changes: Scan = no",
                 "zvlib: check_conf: policy rule of line 1: domain example.org -> held",
                 "zvlib: check_conf: policy rule of line 2: network 192.0.2.0/24 -> open"):
        assert line in r.err_lines, r.err
    # A policy's action is checked like those of [Actions]: quarantine needs its directory.
    r = check(fdir, daemon, {**policies, "Actions": {"Quarantine": None, "Infected": "reject",
                                                      "Incureable": "reject", "Suspicious": "reject",
                                                      "RuleFilterAlert": "reject", "ProcessingErrors": "reject",
                                                      "ScanningErrors": "reject"},
                             "Policy held": {"Infected": "quarantine"}})
    assert r.code == 78 and "zvlib: check_conf: in policy held" in r.err_lines, r
