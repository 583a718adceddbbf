"""Primary and backup scanning daemons through a real sendmail: the primary reads spool
files itself; when it is stopped in the middle of the run the backup takes over (it gets
the contents); when no daemon is left the scan fails in the client library and the
message is rejected, whatever ProcessingErrors says."""
import pytest

from conftest import addr, eicar, finish, message, scans, split


@pytest.fixture
def system(start_system):
    conf = {"Actions": {"Infected": "quarantine", "ProcessingErrors": "tempfail"}}
    with start_system(conf=conf, daemons=("primary", "backup")) as s:
        yield s
        finish(s)


pytestmark = pytest.mark.usefixtures("spool_left_empty")


def send_one(system, subject, body):
    sender, _ = addr("alice")
    rcpt, box = addr("bob")
    reply = system.send(sender, [rcpt], message(sender, [rcpt], subject, body))
    return reply, system.mailbox(box)


def test_backup_takes_over_then_no_daemon_is_left(system):
    primary, backup = system.daemons["primary"], system.daemons["backup"]

    reply, got = send_one(system, "while the primary runs", "first\n")
    assert reply.accepted and len(got) == 1, reply
    assert scans(system, 1, primary) == 1
    (line,) = primary.scans()
    assert " local " in line  # the primary reads the spool file itself
    assert backup.scans() == []

    primary.stop()
    reply, got = send_one(system, "primary gone", "second\n")
    assert reply.accepted and len(got) == 1, reply
    assert split(got[0])[1] == b"second\n"
    assert scans(system, 1, backup) == 1
    (line,) = backup.scans()
    assert " size=" in line and "status=0x0 " in line  # a backup gets the contents

    quarantined = len(system.quarantine())
    reply, got = send_one(system, "primary gone, virus", f"{eicar()}\n")
    assert reply.accepted and got == [], reply
    assert len(system.quarantine()) == quarantined + 1
    assert scans(system, 2, backup) == 2
    assert "status=0x20 " in backup.scans()[-1]

    backup.stop()
    reply, got = send_one(system, "no daemon left", "third\n")
    assert reply.step == "data" and reply.code // 100 == 5, reply
    assert got == []
