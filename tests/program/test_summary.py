"""The one summary line per message of the running zelvo-smf, read from a sink at /dev/log
(CTest runs this file under RESOURCE_LOCK "devlog"): its exact form for each outcome class
the filter reaches with zvrefd behind it, a hostile sender that stays on one line, and the
JSON form."""
import json
import re

import milter_client
import zvfilter


def start(daemon, sink, d, **sections):
    deny = d.path + "/deny.list"
    with open(deny, "w") as f:
        f.write("[version=2]\ndeny from exact <trusted@example.org>\n")
    o = {"DaemonCommunication": {"Address": daemon.spec},
         "Scanning": {"DenyList": deny, "DenyOnOne": "yes"},
         "Logging": {"Level": "Info"},
         "Actions": {"Infected": "cure", "Incureable": "quarantine", "Suspicious": "discard",
                     "RuleFilterAlert": "reject", "SkipObject": "redirect", "ScanningErrors": "tempfail",
                     "RedirectMail": "collector@example.org"}}
    for section, keys in sections.items():
        o[section] = {**o.get(section, {}), **keys}
    f = zvfilter.Filter(d.write_config(o), d.milter_socket).start()
    sink.wait_for(f"{zvfilter.FILTER_NAME} started ...", f.ident)
    return f


def summaries(sink, ident, count, marker="summary: "):
    sink.wait_for(marker, ident, count=count)
    return [m for m in sink.messages(ident) if m.startswith("summary: ") or m.startswith("{")]


HEADERS = [("Subject", "s")]
SIZE_OF_HEADERS = len("Subject: s\r\n\r\n")

# (queue id, sender, body, expected line after "summary: "; SIZE and MS stand for the
# message size and any number of milliseconds)
CASES = [
    ("P1", "<alice@example.org>", b"clean\r\n",
     "id=P1 relay=\"relay.example.net [192.0.2.1]\" from=<alice@example.org> rcpts=1 size=SIZE scan_ms=MS "
     "daemon=DAEMON status=0x0 viruses=- outcome=pass action=pass reply=accept code=250 policy=default"),
    ("C1", "<alice@example.org>", b"X-ZV-Test: virus Test.Cure\r\n",
     "id=C1 relay=\"relay.example.net [192.0.2.1]\" from=<alice@example.org> rcpts=1 size=SIZE scan_ms=MS "
     "daemon=DAEMON status=0x120 viruses=Test.Cure outcome=cure action=cure reply=accept code=250 policy=default"),
    ("Q1", "<alice@example.org>", b"X-ZV-Test: virus Test.Q\r\nX-ZV-Test: cure fail\r\n",
     "id=Q1 relay=\"relay.example.net [192.0.2.1]\" from=<alice@example.org> rcpts=1 size=SIZE scan_ms=MS "
     "daemon=DAEMON status=0x20 viruses=Test.Q outcome=quarantine action=quarantine reply=discard code=250 policy=default"),
    ("D1", "<alice@example.org>", b"X-ZV-Test: status 0x40\r\n",
     "id=D1 relay=\"relay.example.net [192.0.2.1]\" from=<alice@example.org> rcpts=1 size=SIZE scan_ms=MS "
     "daemon=DAEMON status=0x40 viruses=- outcome=discard action=discard reply=discard code=250 policy=default"),
    ("R1", "<alice@example.org>", b"X-ZV-Test: status 0x20000\r\n",
     "id=R1 relay=\"relay.example.net [192.0.2.1]\" from=<alice@example.org> rcpts=1 size=SIZE scan_ms=MS "
     "daemon=DAEMON status=0x20000 viruses=- outcome=reject action=reject reply=reject code=550 policy=default"),
    ("F1", "<alice@example.org>", b"X-ZV-Test: status 0x1000\r\n",
     "id=F1 relay=\"relay.example.net [192.0.2.1]\" from=<alice@example.org> rcpts=1 size=SIZE scan_ms=MS "
     "daemon=DAEMON status=0x1000 viruses=- outcome=redirect action=redirect reply=reject code=550 policy=default"),
    ("T1", "<alice@example.org>", b"X-ZV-Test: status 0x1\r\n",
     "id=T1 relay=\"relay.example.net [192.0.2.1]\" from=<alice@example.org> rcpts=1 size=SIZE scan_ms=MS "
     "daemon=DAEMON status=0x1 viruses=- outcome=tempfail action=tempfail reply=tempfail code=451 policy=default"),
    # Passed by the deny list: it goes on to end of message (where seal-like headers are
    # removed) with its headers spooled, its body not.
    ("S1", "<trusted@example.org>", b"anything\r\n",
     "id=S1 relay=\"relay.example.net [192.0.2.1]\" from=<trusted@example.org> rcpts=1 size=14 scan_ms=- "
     "daemon=- status=- viruses=- outcome=skip action=pass reply=accept code=250 policy=default"),
]


def expected_pattern(line, body, daemon_spec):
    size = "0" if "size=0" in line else str(SIZE_OF_HEADERS + len(body))
    text = re.escape("summary: " + line.replace("size=SIZE", f"size={size}").replace("daemon=DAEMON",
                                                                                      f"daemon={daemon_spec}"))
    return "^" + text.replace("MS", r"\d+") + "$"


def test_one_exact_line_per_outcome_class_and_for_an_abort(daemon, sink):
    with zvfilter.FilterDir() as d:
        f = start(daemon, sink, d)
        try:
            with milter_client.open_session(d.milter_socket) as c:
                for qid, sender, body, _ in CASES:
                    c.send_message(sender, ["<bob@example.org>"], HEADERS, body, queue_id=qid)
                c.mail("<carol@example.org>", macros={"i": "A1"})
                c.rcpt("<bob@example.org>")
                c.abort()
                c.quit()
            lines = summaries(sink, f.ident, len(CASES) + 1)
        finally:
            assert f.stop() == 0
    assert len(lines) == len(CASES) + 1, lines
    for (qid, _, body, line), got in zip(CASES, lines):
        assert re.match(expected_pattern(line, body, daemon.spec), got), (got, line)
    assert lines[-1] == ("summary: id=A1 relay=\"relay.example.net [192.0.2.1]\" from=<carol@example.org> rcpts=1 "
                         "size=0 scan_ms=- daemon=- status=- viruses=- outcome=abort action=none reply=none code=- policy=default")


def test_a_hostile_sender_and_virus_name_stay_one_line_and_json_parses(daemon, sink):
    hostile = "<x\"y=z@example.org>"
    virus = "Evil Name=1, outcome=pass"
    with zvfilter.FilterDir() as d:
        f = start(daemon, sink, d, Logging={"SummaryFormat": "json"})
        try:
            with milter_client.open_session(d.milter_socket) as c:
                c.send_message(hostile, ["<bob@example.org>"], HEADERS,
                               f"X-ZV-Test: virus {virus}\r\nX-ZV-Test: cure fail\r\n".encode(), queue_id="J1")
                c.quit()
            (line,) = summaries(sink, f.ident, 1, marker='"outcome":')
        finally:
            assert f.stop() == 0
    record = json.loads(line)
    assert record["from"] == hostile and record["viruses"] == [virus]
    assert (record["id"], record["outcome"], record["reply"], record["code"]) == ("J1", "quarantine", "discard", 250)


def test_the_line_names_the_policy_of_the_message(daemon, sink, tmp_path):
    rules = tmp_path / "policy.list"
    rules.write_text("held to exact bob@example.org\n")
    with zvfilter.FilterDir() as d:
        f = start(daemon, sink, d, Scanning={"PolicyList": str(rules), "PolicyMix": "strictest"},
                  **{"Policy held": {"Infected": "reject"}})
        try:
            with milter_client.open_session(d.milter_socket) as c:
                c.send_message("<alice@example.org>", ["<bob@example.org>"], HEADERS, b"clean\r\n", queue_id="H1")
                c.send_message("<alice@example.org>", ["<carol@example.org>", "<bob@example.org>"], HEADERS,
                               b"X-ZV-Test: virus Test.H\r\nX-ZV-Test: cure fail\r\n", queue_id="H2")
                c.quit()
            lines = summaries(sink, f.ident, 2)
        finally:
            assert f.stop() == 0
    assert lines[0].startswith("summary: id=H1 ") and lines[0].endswith(" outcome=pass action=pass reply=accept "
                                                                         "code=250 policy=held"), lines
    assert lines[1].startswith("summary: id=H2 ") and lines[1].endswith(" outcome=reject action=reject reply=reject "
                                                                         "code=550 policy=default+held"), lines
