"""The [Operations] features through a real sendmail: passed and cured mail arrives with
exactly one X-Virus-Scanned and one X-Virus-Status of this filter, the copies of them a
sender put in are gone (sendmail applies the removals by index) while another scanner's
X-Virus-Scanned stays; with no daemon left, DaemonUnavailable = tempfail has the sending
side keep the message (4xx); the counters file tells what became of each message."""
import os
import re
import socket

import pytest

import mta
from conftest import addr, eicar, finish, header, message, split

FILTER_SCANNED = f"Zelvo Sendmail filter 4.29.12f at {socket.gethostname()}"

pytestmark = pytest.mark.usefixtures("spool_left_empty")


@pytest.fixture(scope="module")
def system(start_system, tmp_path_factory):
    stats_file = tmp_path_factory.mktemp("stats") / "zelvo_smf.prom"
    conf = {
        "Actions": {"Infected": "cure", "Incureable": "quarantine"},
        "Operations": {"TagHeaders": True, "DaemonUnavailable": "tempfail", "StatsInterval": 1,
                       "StatsFile": str(stats_file)},
    }
    with start_system(conf=conf) as s:
        s.stats_file = str(stats_file)
        yield s
        finish(s)


def counters(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return {}
    return {m.group(1): int(m.group(2))
            for m in re.finditer(r'^zelvo_smf_messages_total\{outcome="([a-z]+)"\} (\d+)$', text, re.M)}


def test_clean_mail_arrives_tagged_without_the_forged_headers(system):
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    extra = ["X-Virus-Status: clean",
             "X-Virus-Scanned: amavisd-new at relay.example.net",
             "X-Virus-Scanned: Zelvo Sendmail filter 4.29.12f at forged.example.net",
             "X-Virus-Status: Clean",
             "X-Kept: yes"]
    reply = system.send(sender, [rcpt], message(sender, [rcpt], "tagged", "clean text\n", extra))
    assert reply.accepted, reply
    (got,) = system.wait_mail(box)
    assert header(got, "X-Virus-Status") == ["clean"]
    # sendmail may put an added header where a removed one of that name stood.
    assert sorted(header(got, "X-Virus-Scanned")) == sorted(["amavisd-new at relay.example.net", FILTER_SCANNED])
    assert header(got, "X-Kept") == ["yes"]
    assert header(got, "Subject") == ["tagged"]
    assert split(got)[1] == b"clean text\n"


def test_cured_mail_arrives_tagged_cured(system):
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    body = f"before\n{eicar()}\nafter\n"
    reply = system.send(sender, [rcpt], message(sender, [rcpt], "cure me", body))
    assert reply.accepted, reply
    (got,) = system.wait_mail(box)
    assert header(got, "X-Virus-Status") == ["cured"]
    assert header(got, "X-Virus-Scanned") == [FILTER_SCANNED]
    assert eicar().encode() not in got


def test_no_daemon_left_defers_the_message(system):
    before = counters(system.stats_file)
    system.refd.stop()
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    reply = system.send(sender, [rcpt], message(sender, [rcpt], "no daemon", "text\n"))
    assert reply.step == "data" and reply.code // 100 == 4, reply
    assert system.mailbox(box) == []
    mta.wait_for("the tempfail counted",
                 lambda: counters(system.stats_file).get("tempfail", 0) == before.get("tempfail", 0) + 1,
                 describe=lambda: counters(system.stats_file))
    now = counters(system.stats_file)
    assert now["pass"] == 1 and now["cure"] == 1, now
    # The writer replaces the file every second through a temporary one beside it, which
    # a listing may catch in passing; none may stay.
    stats_dir = os.path.dirname(system.stats_file)
    mta.wait_for("only the counters file in its directory",
                 lambda: os.listdir(stats_dir) == ["zelvo_smf.prom"], limit=10,
                 describe=lambda: os.listdir(stats_dir))
