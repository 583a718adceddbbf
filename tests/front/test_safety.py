"""Mail safety through the real zelvo-smf and zvrefd, the test playing the MTA over the
milter protocol, with the capture mailer recording every notification:

- a cure that changed the header block is no cure (the MTA keeps its own headers, so the
  virus in a header line would be delivered): Incureable decides, with its notifications;
- mail from the filter's own address without a seal notifies like any other (the
  filter's own, sealed mail never notifies: tests/front/test_seal.py);
- a deferred message notifies nobody, however often it comes again;
- quarantine without a Quarantine directory rejects instead of discarding the message;
- with TagHeaders, a message the deny list passes unscanned (DenyOnOne) goes on to end of
  message, loses a forged X-Virus-Status and is tagged unscanned.
"""
import os

import pytest

import milter_client
import zvfilter

SMFIR_ADDHEADER = b"h"
FILTER_MAIL = "zelvo-daemon@localhost"


def eicar():
    """The EICAR antivirus test string, assembled at run time so that no file holds it."""
    return "X5O!P%@AP[4\\PZX54(P^)7CC)7}$" + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


class Running:
    """One filter with its directory."""

    def __init__(self, daemon, overrides):
        self.dir = zvfilter.FilterDir()
        try:
            deny = os.path.join(self.dir.path, "deny.list")
            with open(deny, "w") as f:
                f.write("[version=2]\ndeny to exact <nocheck@example.org>\n")
            o = {"DaemonCommunication": {"Address": daemon.spec},
                 "Scanning": {"DenyList": deny, "DenyOnOne": "yes"},
                 "Operations": {"TagHeaders": "yes"}}
            for section, keys in overrides.items():
                if keys is None:
                    o[section] = None
                else:
                    o.setdefault(section, {}).update(keys)
            self.filter = zvfilter.Filter(self.dir.write_config(o), self.dir.milter_socket).start()
        except BaseException:
            self.close()
            raise

    def send(self, sender, rcpts, headers, body):
        with milter_client.open_session(self.dir.milter_socket) as c:
            stage, reply = c.send_message(sender, rcpts, headers, body, queue_id="S1")
            c.quit()
        return stage, reply

    def close(self):
        if getattr(self, "filter", None) is not None:
            self.filter.close()
        self.dir.close()


@pytest.fixture(scope="module")
def daemon():
    with zvfilter.RefDaemon() as d:
        yield d


@pytest.fixture(scope="module")
def filters(daemon):
    made = {}
    try:
        made["cure"] = Running(daemon, {"Actions": {"Infected": "cure", "Incureable": "reject",
                                                    "Suspicious": "reject", "ScanningErrors": "tempfail"}})
        made["noquarantine"] = Running(daemon, {"Actions": {"Infected": "quarantine", "Quarantine": None}})
        yield made
    finally:
        # Stopping takes libmilter seconds: all are told at once.
        for f in made.values():
            f.filter.proc.terminate()
        for f in made.values():
            f.close()


def added_headers(reply):
    out = []
    for code, data in reply.modifications:
        if code == SMFIR_ADDHEADER:
            name, value = data.split(b"\0")[:2]
            out.append((name.decode(), value.decode()))
    return out


# filter, sender, recipients, headers, body, times sent, stage and reply of each,
# notifications the mailer must have got, what else must hold
CASES = [
    ("cure in the header block is no cure", "cure", "<alice@example.org>", ["<bob@example.org>"],
     [("Subject", "hi"), ("X-Carrier", eicar())], b"clean body\r\n", 1, ("eom", "reject"), 3, "not cured"),
    ("cure in the body", "cure", "<alice@example.org>", ["<bob@example.org>"],
     [("Subject", "hi")], f"text\r\n{eicar()}\r\n".encode(), 1, ("eom", "accept"), 0, "cured"),
    # The envelope sender is nobody's proof: only a seal makes mail the filter's own.
    ("unsealed mail from FilterMail notifies as any other", "cure", f"<{FILTER_MAIL}>", ["<bob@example.org>"],
     [("Subject", "virus found"), ("X-ZV-Test", "status 0x40")], b"notification\r\n", 1, ("eom", "reject"), 3,
     None),
    ("a deferred message notifies nobody", "cure", "<alice@example.org>", ["<bob@example.org>"],
     [("Subject", "again")], b"X-ZV-Test: status 0x1\r\n", 3, ("eom", "tempfail"), 0, None),
    ("quarantine without a directory rejects", "noquarantine", "<alice@example.org>", ["<bob@example.org>"],
     [("Subject", "hi")], f"{eicar()}\r\n".encode(), 1, ("eom", "reject"), 3, None),
    ("DenyOnOne with tagging: tagged unscanned", "cure", "<alice@example.org>",
     ["<bob@example.org>", "<nocheck@example.org>"], [("Subject", "hi"), ("X-Virus-Status", "clean")],
     f"{eicar()}\r\n".encode(), 1, ("eom", "accept"), 0, "tagged unscanned"),
]


@pytest.mark.parametrize("case, which, sender, rcpts, headers, body, times, want, notes, extra", CASES,
                         ids=[c[0] for c in CASES])
def test_safety(filters, daemon, case, which, sender, rcpts, headers, body, times, want, notes, extra):
    f = filters[which]
    mails_before = len(f.dir.mails())
    scans_before = daemon.log().count("request=SCAN ")
    for _ in range(times):
        stage, reply = f.send(sender, rcpts, headers, body)
        assert (stage, reply.action) == want, reply
    if notes:
        zvfilter.poll(lambda: len(f.dir.mails()) >= mails_before + notes, f"{notes} notification(s)")
    mails = f.dir.mails()[mails_before:]
    assert len(mails) == notes, [m[1][:200] for m in mails]
    for args, data in mails:
        assert b"\nAuto-Submitted: auto-generated\n" in data
    assert not os.listdir(f.dir.quarantine)
    if extra == "not cured":
        assert reply.body is None  # nothing written back
    if extra == "cured":
        assert reply.body is not None and eicar().encode() not in reply.body
    if extra == "tagged unscanned":
        assert reply.body is None
        assert (1, "X-Virus-Status", "") in reply.header_changes  # the forged one removed
        assert ("X-Virus-Status", "unscanned") in added_headers(reply)
        assert daemon.log().count("request=SCAN ") == scans_before  # nothing scanned
    zvfilter.poll(lambda: not zvfilter.spool_files(f.dir.spool), "an empty spool directory")
