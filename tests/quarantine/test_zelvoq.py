"""zelvoq on quarantine directories made by hand (no MTA): metadata with hostile content
is refused with a clear error, a symbolic link or a file of another owner in the
quarantine directory is refused, a quarantine file without metadata is still listed,
purge removes by age (release tickets the filter never took included), release needs
NotifyHashSalt, seals the message for its envelope, leaves a one-use ticket (none when the
mailer refuses it) and refuses addresses that could act as options, and only root or the filter's account may use the tool. Releases go to the
capture mailer of zvfilter, which records the mailer's arguments and input."""
import json
import os
import subprocess
import time

import pytest

import seal
import zvfilter

PREFIX = "zelvo.q."
SALT = "unit-salt"  # no blanks: the configuration reader drops blanks outside quotes


@pytest.fixture
def qdir():
    if os.geteuid() != 0:
        pytest.skip("zelvoq is for root or the filter's account; the tests run as root")
    with zvfilter.FilterDir() as d:
        d.conf_path = d.write_config({
            "Actions": {"QuarantineFilenamesPrefix": PREFIX},
            "NotificationOptions": {"NotifyHashSalt": SALT}})
        yield d


def run(d, *args, conf=None):
    return subprocess.run([os.environ["ZELVOQ"], "-c", conf or d.conf_path, *args],
                          capture_output=True, text=True, timeout=60)


# The filter's first line; the message's own headers begin after it.
RETURN_PATH = b"Return-Path: <alice@example.org>\r\n"


def meta_text(rcpts=("bob@example.net",), when=None, extra=""):
    lines = ["zelvo-quarantine 1", f"time {int(when or time.time())}", "queue-id 5BFq1",
             "sender alice@example.org", *[f"recipient {r}" for r in rcpts], "class virus",
             "status 0x20", "virus EICAR-Test-File", f"headers-offset {len(RETURN_PATH)}"]
    return "\n".join(lines) + "\n" + extra


MESSAGE = (RETURN_PATH +
           b"Received: from relay\r\n\tby mx (Zelvo)\r\n"
           b"From: alice@example.org\r\nSubject: hello\r\n\r\nThe body.\r\n")


def put(d, name, meta=None, age_days=0, data=MESSAGE):
    path = os.path.join(d.quarantine, name)
    with open(path, "wb") as f:
        f.write(data)
    if meta is not None:
        with open(path + ".meta", "w") as f:
            f.write(meta)
    if age_days:
        then = time.time() - age_days * 86400
        os.utime(path, (then, then))
        if meta is not None:
            os.utime(path + ".meta", (then, then))
    return path


def listed(d, *args):
    proc = run(d, "list", "--json", *args)
    return proc, [e["id"] for e in json.loads(proc.stdout)]


HOSTILE = [
    ("recipient with a newline", meta_text(rcpts=("bob@example.net%0Arecipient%20mallory@evil.test",)),
     "control character (%0A)"),
    ("raw control byte", meta_text().replace("sender alice", "sender al\x1bice"), "raw control character"),
    ("huge file", meta_text() + "virus x\n" * 200000, "larger than"),
    ("not ours", "#!/bin/sh\nrm -rf /\n", "not a quarantine metadata file"),
]


@pytest.mark.parametrize("case, meta, why", HOSTILE, ids=[h[0] for h in HOSTILE])
def test_hostile_metadata_is_refused_with_a_clear_error(qdir, case, meta, why):
    put(qdir, PREFIX + "AAAAAA", meta)
    for args in (["show", PREFIX + "AAAAAA"], ["release", PREFIX + "AAAAAA"]):
        proc = run(qdir, *args)
        assert proc.returncode == 1 and why in proc.stderr, proc
        assert PREFIX + "AAAAAA.meta: refused" in proc.stderr
    assert qdir.mails() == []
    # Listed as refused, never with what the file claims.
    proc, ids = listed(qdir)
    assert proc.returncode == 1 and why in proc.stderr
    (entry,) = json.loads(proc.stdout)
    assert entry["metadata"] == "refused" and entry["recipients"] == []
    assert "mallory" not in proc.stdout


def test_links_foreign_files_and_strange_names_are_refused(qdir):
    outside = os.path.join(qdir.path, "secret")
    with open(outside, "wb") as f:
        f.write(MESSAGE)
    os.symlink(outside, os.path.join(qdir.quarantine, PREFIX + "LINK00"))
    put(qdir, PREFIX + "FOREIG", meta_text())
    os.chown(os.path.join(qdir.quarantine, PREFIX + "FOREIG"), 65534, 65534)
    os.link(outside, os.path.join(qdir.quarantine, PREFIX + "HARD00"))
    put(qdir, "notes.txt")
    put(qdir, PREFIX + "GOOD00", meta_text())
    os.symlink(outside, os.path.join(qdir.quarantine, PREFIX + "GOOD00.meta.x"))

    proc, ids = listed(qdir)
    assert ids == [PREFIX + "GOOD00"]
    assert "LINK00: a symbolic link in the quarantine directory, refused" in proc.stderr
    assert "FOREIG: owned by uid 65534" in proc.stderr
    assert "HARD00: has 2 links, refused" in proc.stderr
    for name, why in ((PREFIX + "LINK00", "symbolic link"), (PREFIX + "FOREIG", "owned by uid"),
                      ("notes.txt", "not a quarantine id"), ("../secret", "not a quarantine id")):
        for command in ("show", "release", "delete"):
            proc = run(qdir, command, name)
            assert proc.returncode == 1 and why in proc.stderr, (command, name, proc)
    assert os.path.exists(outside) and os.path.islink(os.path.join(qdir.quarantine, PREFIX + "LINK00"))
    assert qdir.mails() == []


# What follows the prefix in a name the filter makes: mkstemp's six letters and digits, or
# Rand48's eight upper-case hexadecimal digits; one character more or less is not ours.
NAME_TAILS = [("AbC12", False), ("AbC123", True), ("AbC1234", False),
              ("0123ABC", False), ("0123ABCD", True), ("0123ABCDE", False), ("0123abcd", False)]


def test_only_the_filters_name_lengths_are_quarantine_ids(qdir):
    for tail, _ in NAME_TAILS:
        put(qdir, PREFIX + tail, meta_text())
    proc, ids = listed(qdir)
    assert proc.returncode == 0, proc
    assert sorted(ids) == sorted(PREFIX + t for t, ours in NAME_TAILS if ours)
    for tail, ours in NAME_TAILS:
        proc = run(qdir, "show", PREFIX + tail)
        assert (proc.returncode, "not a quarantine id" in proc.stderr) == ((0, False) if ours else (1, True)), \
            (tail, proc)


def test_a_quarantine_file_without_metadata_is_listed_with_what_it_says(qdir):
    put(qdir, PREFIX + "OLD000", age_days=3)
    proc = run(qdir, "list")
    assert proc.returncode == 0, proc
    fields = proc.stdout.split()
    assert fields[2:] == [PREFIX + "OLD000", "alice@example.org", "-", str(len(MESSAGE)), "-", "-", "-"]
    shown = run(qdir, "show", PREFIX + "OLD000")
    assert "Metadata: none" in shown.stdout and "Subject: hello" in shown.stdout
    assert "The body." not in shown.stdout
    # Its recipients are unknown: a release must name them.
    proc = run(qdir, "release", PREFIX + "OLD000")
    assert proc.returncode == 1 and "--to" in proc.stderr
    assert run(qdir, "release", PREFIX + "OLD000", "--to", "bob@example.net").returncode == 0
    ((args, data),) = qdir.mails()
    assert args[-3:] == ["-fzelvo-daemon@localhost", "--", "bob@example.net"]
    assert data.startswith(b"X-zelvo-seal: 1 k=release t=")
    assert "id=zelvo.q.OLD000" in seal.split(data)[0][0][1].split()
    assert b"Return-Path" not in data and data.endswith(b"Subject: hello\r\n\r\nThe body.\r\n")
    assert listed(qdir)[1] == []


def test_filters_select_by_age_sender_recipient_and_virus(qdir):
    put(qdir, PREFIX + "NEW000", meta_text(rcpts=("bob@example.net",)))
    put(qdir, PREFIX + "MID000", meta_text(rcpts=("carol@example.net",), when=time.time() - 5 * 86400))
    put(qdir, PREFIX + "OLD000", meta_text(rcpts=("dave@example.org",), when=time.time() - 40 * 86400))
    assert listed(qdir, "--older-than", "4")[1] == [PREFIX + "OLD000", PREFIX + "MID000"]
    assert listed(qdir, "--newer-than", "10")[1] == [PREFIX + "MID000", PREFIX + "NEW000"]
    assert listed(qdir, "--recipient", "*@EXAMPLE.net")[1] == [PREFIX + "MID000", PREFIX + "NEW000"]
    assert listed(qdir, "--sender", "nobody@*")[1] == []
    assert listed(qdir, "--virus", "eicar*")[1] == [PREFIX + "OLD000", PREFIX + "MID000", PREFIX + "NEW000"]


def test_the_policy_is_listed_and_shown_and_older_metadata_has_the_default(qdir):
    put(qdir, PREFIX + "POL000", meta_text(extra="policy hold\n"), age_days=1)
    put(qdir, PREFIX + "POL001", meta_text())  # written before metadata named a policy
    proc = run(qdir, "list")
    assert [line.split()[-1] for line in proc.stdout.splitlines()] == ["hold", "default"], proc
    entries = json.loads(run(qdir, "list", "--json").stdout)
    assert [e["policy"] for e in entries] == ["hold", "default"]
    assert "Policy: hold\n" in run(qdir, "show", PREFIX + "POL000").stdout
    assert "Policy: default\n" in run(qdir, "show", PREFIX + "POL001").stdout


def test_purge_removes_by_age_with_metadata_and_orphans(qdir):
    put(qdir, PREFIX + "NEW000", meta_text())
    put(qdir, PREFIX + "OLD000", meta_text(when=time.time() - 40 * 86400), age_days=40)
    put(qdir, PREFIX + "BARE00", age_days=40)
    orphan = os.path.join(qdir.quarantine, PREFIX + "GONE00.meta")
    with open(orphan, "w") as f:
        f.write(meta_text())
    then = time.time() - 40 * 86400
    os.utime(orphan, (then, then))
    proc = run(qdir, "purge", "--older-than", "30")
    assert proc.returncode == 0, proc
    assert "removed 3 file(s)" in proc.stdout
    assert sorted(os.listdir(qdir.quarantine)) == [PREFIX + "NEW000", PREFIX + "NEW000.meta"]
    assert run(qdir, "purge").returncode == 2
    # A release ticket the filter never took goes with its quarantine file's metadata: when
    # the file is gone and the ticket is older than the cut-off.
    nonce = "0123456789abcdef0123456789abcdef"
    for name, days in ((PREFIX + "GONE00", 40), (PREFIX + "GONE01", 1), (PREFIX + "NEW000", 40)):
        ticket = os.path.join(qdir.quarantine, f"{name}.{nonce}.ticket")
        open(ticket, "w").close()
        then = time.time() - days * 86400
        os.utime(ticket, (then, then))
    proc = run(qdir, "purge", "--older-than", "30")
    assert proc.returncode == 0 and "removed 1 file(s)" in proc.stdout, proc
    assert sorted(os.listdir(qdir.quarantine)) == [PREFIX + "GONE01." + nonce + ".ticket", PREFIX + "NEW000",
                                                   PREFIX + "NEW000." + nonce + ".ticket", PREFIX + "NEW000.meta"]
    # Tickets are no quarantine files.
    assert listed(qdir)[1] == [PREFIX + "NEW000"]


def test_release_needs_the_salt_and_a_safe_address(qdir):
    put(qdir, PREFIX + "REL000", meta_text(rcpts=("-oQ/tmp/x",)))
    proc = run(qdir, "release", PREFIX + "REL000")
    assert proc.returncode == 1 and 'refused recipient address "-oQ/tmp/x"' in proc.stderr
    for bad in ("a b@example.net", "<x@example.net>", "x@example.net,y@example.net"):
        assert run(qdir, "release", PREFIX + "REL000", "--to", bad).returncode == 1
    no_salt = qdir.write_config({"Actions": {"QuarantineFilenamesPrefix": PREFIX}},
                                path=os.path.join(qdir.path, "nosalt.conf"))
    proc = run(qdir, "release", PREFIX + "REL000", "--to", "bob@example.net", conf=no_salt)
    assert proc.returncode == 1
    assert "NotifyHashSalt is not set" in proc.stderr and "restart zelvo-smf" in proc.stderr
    assert qdir.mails() == []
    assert os.path.exists(os.path.join(qdir.quarantine, PREFIX + "REL000"))


def test_only_root_or_the_filters_account_may_use_it(qdir):
    put(qdir, PREFIX + "AAAAAA", meta_text())
    os.chmod(qdir.path, 0o755)
    proc = subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           os.environ["ZELVOQ"], "-c", qdir.conf_path, "list"],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1
    assert "only root or the filter's account (root) may use zelvoq" in proc.stderr


def test_a_message_another_zelvoq_works_on_is_left_alone(qdir):
    import fcntl
    path = put(qdir, PREFIX + "BUSY00", meta_text())
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        for args in (["release", PREFIX + "BUSY00"], ["delete", PREFIX + "BUSY00"]):
            proc = run(qdir, *args)
            assert proc.returncode == 1 and "another zelvoq is working on it" in proc.stderr, proc
    assert qdir.mails() == [] and os.path.exists(path)
    assert run(qdir, "release", PREFIX + "BUSY00").returncode == 0
    assert len(qdir.mails()) == 1 and not os.path.exists(path)


def test_release_of_a_large_message_carries_the_seal_of_its_content_and_a_ticket(qdir):
    # A body of several read pieces, lines ending in CRLF, and folded MIME headers: the
    # seal is the one computed independently over exactly what the mailer got, for the
    # envelope it got, and the ticket beside the quarantine lets the filter honour it once.
    head = (b"Return-Path: <alice@example.org>\r\nReceived: from relay\r\n\tby mx\r\n"
            b"From: alice@example.org\r\nMIME-Version: 1.0\r\n"
            b"Content-Type: multipart/mixed;\r\n\tboundary=\"b1\"\r\n"
            b"Content-Transfer-Encoding: 7bit\r\n\r\n")
    line = b"line %06d of a long body\r\n"
    body = b"".join(line % i for i in range(20000)) + b"\r\n\r\n"
    # A pad header puts the CR of a line end at the last byte of zelvoq's first read piece.
    size = len(line % 0)
    pad = (65535 - (size - 2) - len(head) - len(b"X-Pad: \r\n")) % size
    head = head.replace(b"From:", b"X-Pad: " + b"p" * pad + b"\r\nFrom:")
    assert (head + body)[65535:65537] == b"\r\n"
    put(qdir, PREFIX + "BIG000", meta_text(), data=head + body)
    # show --all prints it whole, line ends as line feeds also where a CR ends a piece.
    shown = run(qdir, "show", "--all", PREFIX + "BIG000")
    assert shown.returncode == 0 and shown.stdout.endswith((head + body).replace(b"\r\n", b"\n").decode())
    assert "\\x0d" not in shown.stdout
    assert run(qdir, "release", PREFIX + "BIG000").returncode == 0
    ((args, data),) = qdir.mails()
    assert args[-2:] == ["--", "bob@example.net"]
    headers, got_body = seal.split(data)
    assert headers[0][0] == "X-zelvo-seal"
    value = headers[0][1].replace("\n", " ")
    rest = data[data.index(b"\nReceived: ") + 1:]
    assert rest == head[len(b"Return-Path: <alice@example.org>\r\n"):] + body
    assert "k=release" in value.split() and f"id={PREFIX}BIG000" in value.split()
    message_headers = headers[1:]
    assert seal.fits(SALT, value, "zelvo-daemon@localhost", ["bob@example.net"], message_headers, got_body)
    assert not seal.fits(SALT, value, "zelvo-daemon@localhost", ["bob@example.net"], message_headers[:-1],
                         got_body)
    assert not seal.fits(SALT, value, "zelvo-daemon@localhost", ["carol@example.net"], message_headers,
                         got_body)
    nonce = [f[2:] for f in value.split() if f.startswith("n=")][0]
    assert os.listdir(qdir.quarantine) == [f"{PREFIX}BIG000.{nonce}.ticket"]


def test_a_release_the_mailer_refuses_leaves_no_ticket(qdir):
    put(qdir, PREFIX + "FAIL00", meta_text())
    with open(os.path.join(qdir.mailer_dir, "exit_code"), "w") as f:
        f.write("75")
    proc = run(qdir, "release", PREFIX + "FAIL00")
    assert proc.returncode == 1 and "did not accept" in proc.stderr, proc
    assert sorted(os.listdir(qdir.quarantine)) == [PREFIX + "FAIL00", PREFIX + "FAIL00.meta"]


def run_bytes(d, *args):
    return subprocess.run([os.environ["ZELVOQ"], "-c", d.conf_path, *args], capture_output=True, timeout=60)


def terminal_safe(out):
    """The output is UTF-8 without C0 controls (but line feeds and tabs), DEL, C1 controls
    or line and paragraph separators."""
    text = out.decode("utf-8")  # bytes that are not UTF-8 would raise
    bad = [c for c in text if (ord(c) < 0x20 and c not in "\n\t") or 0x7f <= ord(c) <= 0x9f
           or c in "\u2028\u2029"]
    assert bad == [], bad
    return text


def test_list_and_show_escape_controls_and_quote_blanks(qdir):
    # C1 controls as UTF-8 (CSI U+009B, an OSC U+009D 52 clipboard write ended by ST U+009C)
    # and as raw bytes, a line separator, a byte that is not UTF-8; values with blanks.
    sender = "al\u009b2Jice@example.org"
    meta = meta_text(rcpts=("bob@example.net", "carol%20x@example.net")).replace(
        "sender alice@example.org", "sender " + sender).replace(
        "virus EICAR-Test-File", "virus Win.Test%20EICAR\nvirus Sep\u2028Line")
    subject = b"Subject: \xc2\x9d52;c;SGVsbG8=\xc2\x9c raw \x9b2J \xff caf\xc3\xa9 \xe2\x80\xa9\r\n"
    data = MESSAGE.replace(b"Subject: hello\r\n", subject)
    put(qdir, PREFIX + "HOST00", meta, data=data)

    proc = run_bytes(qdir, "list")
    assert proc.returncode == 0, proc
    (line,) = terminal_safe(proc.stdout).splitlines()
    # Eight columns whatever the values hold: the time is two of the blank-separated words.
    columns = line.split("  ")
    assert columns[1:] == [PREFIX + "HOST00", '"al\\xc2\\x9b2Jice@example.org"',
                           '"bob@example.net,carol x@example.net"', str(len(data)), "virus",
                           '"Win.Test EICAR,Sep\\xe2\\x80\\xa8Line"', "default"], columns

    for args in (["show", PREFIX + "HOST00"], ["show", "--all", PREFIX + "HOST00"]):
        proc = run_bytes(qdir, *args)
        assert proc.returncode == 0, proc
        text = terminal_safe(proc.stdout)
        assert "Sender: al\\xc2\\x9b2Jice@example.org\n" in text
        assert "Viruses: Win.Test EICAR, Sep\\xe2\\x80\\xa8Line\n" in text
        assert ("Subject: \\xc2\\x9d52;c;SGVsbG8=\\xc2\\x9c raw \\x9b2J \\xff caf\u00e9 \\xe2\\x80\\xa9\n"
                in text), text

    proc = run_bytes(qdir, "list", "--json")
    (entry,) = json.loads(terminal_safe(proc.stdout))
    assert entry["sender"] == sender and entry["viruses"] == ["Win.Test EICAR", "Sep\u2028Line"]
