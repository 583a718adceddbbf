"""Reloading the configuration of the running zelvo-smf on SIGHUP, against zvrefd and the
capture mailer, with the filter's syslog lines read from a sink at /dev/log (CTest runs
this file under RESOURCE_LOCK "devlog").

A reload changes what new messages get; a message in progress finishes with the settings
it began with; a file that does not load leaves the running settings in force, with the
start-up's error messages; a setting that only a restart can change keeps its value and
says so; a rule list replaced on disk is read again; under load every reply is one of
the two configurations' and nothing is lost."""
import os
import signal
import threading
import time

import pytest

import milter_client
import zvfilter

VIRUS = b"X-ZV-Test: virus Test.Reload\r\nX-ZV-Test: cure fail\r\n"


class Running:
    """A filter on its own directory; write() rewrites its configuration file and
    reload() sends SIGHUP and waits for the outcome's log line."""

    def __init__(self, daemon, sink, **sections):
        self.daemon, self.sink = daemon, sink
        self.dir = zvfilter.FilterDir()
        self.write(**sections)
        self.filter = zvfilter.Filter(self.dir.conf, self.dir.milter_socket).start()
        self.sink.wait_for(f"{zvfilter.FILTER_NAME} started ...", self.filter.ident)
        self._serial = 0

    def write(self, **sections):
        o = {"DaemonCommunication": {"Address": self.daemon.spec}, "Logging": {"Level": "Verbose"}}
        for section, keys in sections.items():
            o[section] = {**o.get(section, {}), **keys}
        self.dir.write_config(o)

    def reload(self, expect="is in force for new messages", count=1):
        os.kill(self.filter.proc.pid, signal.SIGHUP)
        return self.sink.wait_for(expect, self.filter.ident, count=count)

    def send(self, body, rcpts=("<bob@example.org>",)):
        self._serial += 1
        with milter_client.open_session(self.dir.milter_socket) as c:
            stage, reply = c.send_message("<alice@example.org>", list(rcpts), [("Subject", "reload")], body,
                                          queue_id=f"R{self._serial:05d}")
            c.quit()
        return stage, reply.action

    def close(self):
        status = self.filter.stop()
        self.dir.close()
        return status


@pytest.fixture
def running(daemon, sink):
    runs = []

    def start(**sections):
        r = Running(daemon, sink, **sections)
        runs.append(r)
        return r
    yield start
    for r in runs:
        assert r.close() == 0


QUARANTINE = {"Actions": {"Infected": "quarantine", "Incureable": "quarantine"}}
REJECT = {"Actions": {"Infected": "reject", "Incureable": "reject"}}


def test_new_messages_get_the_new_settings_and_one_in_progress_keeps_its_own(running):
    f = running(**QUARANTINE)
    assert f.send(VIRUS) == ("eom", "discard")
    result = []
    slow = threading.Thread(target=lambda: result.append(f.send(b"X-ZV-Test: delay 3000\r\n" + VIRUS)))
    slow.start()
    zvfilter.poll(lambda: zvfilter.spool_files(f.dir.spool), "the slow message in progress")
    f.write(**REJECT)
    f.reload()
    assert f.send(VIRUS) == ("eom", "reject")
    slow.join(zvfilter.HANG_LIMIT)
    assert result == [("eom", "discard")]  # begun under the old settings: quarantined
    assert f.filter.proc.poll() is None


@pytest.mark.parametrize("broken, message", [
    ({"Actions": {"Infected": "explode"}}, "invalid action explode"),
    ({"Mailer": {"Sendmail": None}}, "sendmail program not specified"),
])
def test_a_broken_file_keeps_the_running_settings(running, broken, message):
    f = running(**QUARANTINE)
    f.write(**{**QUARANTINE, **broken})
    messages = f.reload(expect="failed - the running configuration stays")
    assert any(message in m for m in messages), messages
    assert f.filter.proc.poll() is None
    assert f.send(VIRUS) == ("eom", "discard")
    # A fixed file is taken by the next reload.
    f.write(**REJECT)
    f.reload()
    assert f.send(VIRUS) == ("eom", "reject")


def test_settings_that_need_a_restart_keep_their_value(running, daemon, tmp_path):
    f = running(**QUARANTINE)
    other_spool = tmp_path / "other-spool"
    other_spool.mkdir()
    with zvfilter.RefDaemon() as other:
        f.write(**QUARANTINE, Scanning={"Spool": str(other_spool)},
                Mailer={"MilterAddress": f"unix:{tmp_path}/other.sock"},
                DaemonCommunication={"Address": other.spec})
        messages = f.reload()
        for key in ("Spool of [Scanning]", "MilterAddress of [Mailer]", "Address of [DaemonCommunication]"):
            assert f"reload: {key} changed - needs a restart, the running value stays" in messages, key
        scans = daemon.log().count("request=SCAN ")
        assert f.send(b"clean\r\n") == ("eom", "accept")
        # The daemon logs a request just after answering it.
        zvfilter.poll(lambda: daemon.log().count("request=SCAN ") > scans, "the scan on the running daemon")
        assert "request=SCAN " not in other.log()
    assert zvfilter.spool_files(other_spool) == [] and os.path.exists(f.dir.milter_socket)


def test_a_replaced_rule_list_is_read_again(running, tmp_path):
    deny = tmp_path / "deny.list"
    deny.write_text("[version=2]\n")
    f = running(**QUARANTINE, Scanning={"DenyList": str(deny), "DenyOnOne": "yes"})
    assert f.send(VIRUS) == ("eom", "discard")
    # The new list passes mail to bob unscanned; replaced the way editors and package
    # managers do it, by renaming a new file into place.
    new = tmp_path / "deny.list.new"
    new.write_text("[version=2]\ndeny to exact <bob@example.org>\n")
    os.rename(new, deny)
    f.reload()
    assert f.send(VIRUS) == ("eom", "accept")  # passed unscanned (at end of message, without seals)


def test_reloads_under_load_lose_nothing(running):
    """Four connections send infected messages without pause while the configuration
    flips between quarantine and reject and is reloaded ten times: every reply is
    discard (with its quarantine file) or reject, and the quarantine holds one file per
    discard."""
    f = running(**QUARANTINE)
    replies, errors = [], []
    stop = threading.Event()
    lock = threading.Lock()

    def sender():
        try:
            while not stop.is_set():
                r = f.send(VIRUS)
                with lock:
                    replies.append(r)
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=sender) for _ in range(4)]
    for t in threads:
        t.start()
    try:
        for n in range(10):
            f.write(**(REJECT if n % 2 == 0 else QUARANTINE))
            f.reload(count=n + 1)
            time.sleep(0.2)
    finally:
        stop.set()
        for t in threads:
            t.join(zvfilter.HANG_LIMIT)
    assert errors == []
    kinds = {r for r in replies}
    assert kinds <= {("eom", "discard"), ("eom", "reject")}, kinds
    assert kinds == {("eom", "discard"), ("eom", "reject")}
    quarantined = [n for n in os.listdir(f.dir.quarantine) if not n.endswith(".meta")]
    assert len(quarantined) == replies.count(("eom", "discard"))
    assert f.filter.proc.poll() is None


def test_policies_are_read_again_and_a_policy_fault_keeps_the_running_ones(running, tmp_path):
    rules = tmp_path / "policy.list"
    rules.write_text("rejecting to exact bob@example.org\n")
    policies = {**QUARANTINE, "Scanning": {"PolicyList": str(rules)}, "Policy rejecting": {"Infected": "reject"}}
    f = running(**policies)
    assert f.send(VIRUS) == ("eom", "reject")
    assert f.send(VIRUS, rcpts=("<carol@example.org>",)) == ("eom", "discard")
    # A rule naming a policy no section defines: the running policies stay.
    rules.write_text("nosuch to exact bob@example.org\n")
    messages = f.reload(expect="failed - the running configuration stays")
    assert any("names policy nosuch, which no [Policy nosuch] section defines" in m for m in messages), messages
    assert f.send(VIRUS) == ("eom", "reject")
    # Fixed, with the policy changed: the next reload takes both.
    rules.write_text("rejecting to exact carol@example.org\n")
    f.write(**policies)
    f.reload()
    assert f.send(VIRUS) == ("eom", "discard")
    assert f.send(VIRUS, rcpts=("<carol@example.org>",)) == ("eom", "reject")
