#!/usr/bin/env python3
"""Writes the seed corpora and dictionaries of the fuzz targets.

For every target a directory OUT/<target>/ of seed inputs, in the input format that the
target's source file describes, and a dictionary OUT/<target>.dict where one helps. The
seeds come from the sample files of etc/, from the string literals of the unit tests that
exercise the same parser, and from hand-made protocol exchanges. Run by the build
(tests/fuzz/CMakeLists.txt); it replaces OUT entirely.
"""

import argparse
import hashlib
import re
import shutil
import struct
from pathlib import Path

# ---- helpers -------------------------------------------------------------------------------


def u16(n):
    return struct.pack(">H", n)


def u32(n):
    return struct.pack(">I", n & 0xFFFFFFFF)


def counted(data):
    """A 16-bit counted text of the targets' inputs."""
    data = data.encode() if isinstance(data, str) else data
    return u16(len(data)) + data


def short(data):
    """An 8-bit counted text of the targets' inputs."""
    data = data.encode() if isinstance(data, str) else data
    return bytes([len(data)]) + data


LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "'": "'", "0": "\0", "a": "\a", "b": "\b"}


def decode(body):
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        n = body[i + 1]
        if n == "x":
            m = re.match(r"[0-9a-fA-F]{1,2}", body[i + 2:])
            out.append(chr(int(m.group(0), 16)))
            i += 2 + len(m.group(0))
        elif n in "01234567":
            m = re.match(r"[0-7]{1,3}", body[i + 1:])
            out.append(chr(int(m.group(0), 8)))
            i += 1 + len(m.group(0))
        else:
            out.append(ESCAPES.get(n, n))
            i += 2
    return "".join(out)


def literals(path):
    """The string literals of a C++ source, adjacent literals joined (no raw strings, no
    character literals)."""
    text = Path(path).read_text(errors="replace")
    text = re.sub(r"'(?:[^'\\\n]|\\.)'", "' '", text)  # character literals such as '"'
    text = re.sub(r"//[^\n]*", "", text)
    found = []
    pos = 0
    while True:
        m = LITERAL.search(text, pos)
        if not m:
            break
        if m.start() > 0 and text[m.start() - 1] == "R":
            pos = m.end()
            continue
        parts = [decode(m.group(1))]
        pos = m.end()
        while True:
            n = re.match(r'\s*"((?:[^"\\\n]|\\.)*)"', text[pos:])
            if not n:
                break
            parts.append(decode(n.group(1)))
            pos += n.end()
        found.append("".join(parts))
    return found


class Corpus:
    def __init__(self, root, name):
        self.dir = root / name
        self.dir.mkdir(parents=True, exist_ok=True)
        self.count = 0

    def add(self, data):
        if isinstance(data, str):
            try:
                data = data.encode("latin-1")
            except UnicodeEncodeError:
                data = data.encode("utf-8", "replace")
        name = hashlib.sha1(data).hexdigest()[:16]
        path = self.dir / name
        if not path.exists():
            path.write_bytes(data)
            self.count += 1


def write_dict(root, name, words):
    lines = []
    for w in sorted(set(words)):
        escaped = "".join(c if 32 <= ord(c) < 127 and c not in '"\\' else "\\x%02x" % ord(c) for c in w)
        lines.append('"%s"' % escaped)
    (root / (name + ".dict")).write_text("\n".join(lines) + "\n")


# ---- configuration -------------------------------------------------------------------------

BASE_CONF = {
    # The smallest configuration the settings tests start from (tests/config).
    "DaemonCommunication": ["Address = local:/var/run/zelvod.sock"],
    "Scanning": ["Spool = /var/spool/zelvo"],
    "Logging": [],
    "Actions": ["FilterMail = filter@example.org"],
    "VirusNotifications": ["SenderNotify = no", "AdminNotify = no"],
    "SkipNotifications": ["SenderNotify = no", "AdminNotify = no"],
    "ArchiveRestrictionNotifications": ["SenderNotify = no", "AdminNotify = no"],
    "ErrorNotifications": ["SenderNotify = no", "AdminNotify = no"],
    "Mailer": ["MailSystem = Sendmail", "Sendmail = /usr/sbin/sendmail",
               "MilterAddress = local:/var/run/zelvo-smf.sock"],
    "NotificationOptions": [],
}


def conf_text(sections):
    return "".join("[%s]\n%s" % (name, "".join(line + "\n" for line in lines)) for name, lines in sections.items())


def settings_seeds(src, out):
    c = Corpus(out, "fuzz_settings")
    etc = src / "etc"
    sample = (etc / "zelvo_smf.conf").read_text()
    c.add(sample)
    # The sample with every list in place (the files of etc/), FastNotify on, a redirect address.
    full = sample.replace("/etc/zelvo/", str(etc) + "/")
    full = re.sub(r"^#(DenyList|UnnotificableAddressesList|UnnotificableVirusesList|RedirectMail) =",
                  r"\1 =", full, flags=re.M)
    full = full.replace("FastNotify = no", "FastNotify = yes").replace("NotifyHashSalt =", "NotifyHashSalt = s3cr3t")
    c.add(full)
    # A section given twice: the later [NotificationOptions] turns FastNotify off again.
    c.add(full + "[NotificationOptions]\n")
    c.add(conf_text(BASE_CONF))
    # Every {"Section", "Key = value"} edit of the settings tests, applied to the base.
    pairs = re.findall(r'\{"(-?\w+)",\s*"([^"]*)"\}', (src / "tests/config/test_options.cpp").read_text())
    for section, line in pairs:
        sections = {k: list(v) for k, v in BASE_CONF.items()}
        if section.startswith("-"):
            sections.pop(section[1:], None)
        elif line.startswith("-"):
            key = line[1:]
            sections[section] = [l for l in sections.get(section, []) if not re.match(re.escape(key) + r"\s*=", l)]
        else:
            sections.setdefault(section, []).append(line.replace("@DIR@", str(etc)))
        c.add(conf_text(sections))
    words = set(re.findall(r"^\[(\w+)\]", sample, flags=re.M))
    words |= set(re.findall(r"^#?(\w+) =", sample, flags=re.M))
    words |= {"yes", "no", "on", "off", "true", "false", "pass", "cure", "reject", "discard", "quarantine",
              "redirect", "tempfail", "continue", "inet:", "local:", "pid:", "default", "Std", "Rand48", "Tai",
              "Quiet", "Errors", "Alerts", "Info", "Verbose", "Debug", "Daemon", "Mail", "Local0", "Alert",
              "Notice", "SpamFilter", "SpamFilterAlert", "MailbombObject", "MailbombNotifications", "Submitter",
              "SendmailCommunication", "Location", "StripPrefix", "PathPrefix", "IncludeViruses", "VirusReport",
              " = ", "\n[", "]\n", "\""}
    write_dict(out, "fuzz_settings", words)
    return words


def conf_seeds(src, out, conf_words):
    c = Corpus(out, "fuzz_conf")
    eq_comma = b"\x00\x05"  # separators "=" and ","
    c.add(eq_comma + b"[Alpha]\nNumber = -12\nCount = 7\nFlag = yes\nMode = 0755\nText = \"a b\" c\n"
                     b"Fixed = short\nList = a, \"b c\",,d\nSecret = \"x\"\n[Beta]\nFlag = off\n")
    c.add(eq_comma + b"# comment\n\n[Alpha]\nUnknown = 1\n[Gamma]\nList = ,\n[Alpha]\nText = again\n")
    c.add(eq_comma + b"[Alpha]\nFixed = 0123456789abcdef0123\n")
    c.add(eq_comma + b"[Alpha]\nMode = 9\nCount = 4294967295\n")
    c.add(b"\x01\x02[Alpha]\nNumber: 3\nList: a;b;c\n[Beta]\nText: \"quoted: value\"\n")
    c.add(eq_comma + b"[Submitter]\n[Alpha]\n")
    c.add(eq_comma + b"[Alpha]\nNumber = 1\n" + b"x" * 1500 + b"\n")
    c.add(eq_comma + (src / "etc/zelvo_smf.conf").read_bytes().replace(b"[Scanning]", b"[Alpha]"))
    write_dict(out, "fuzz_conf", {"[Alpha]", "[Beta]", "[Gamma]", "Number", "Count", "Flag", "Mode", "Text",
                                  "Fixed", "List", "Secret", "yes", "no", "on", "off", "true", "false", "\"",
                                  "[Submitter]", "[SendmailCommunication]", "[MailbombNotifications]"})


# ---- rule lists ------------------------------------------------------------------------------

def list_seeds(src, out, target, sample, tests, queries, words):
    c = Corpus(out, target)
    text = (src / "etc" / sample).read_text()
    c.add(text)
    c.add(text + "\0" + "\n".join(queries))
    for path in tests:
        for lit in literals(src / path):
            if "\n" in lit and "zvlib" not in lit:
                c.add(lit + "\0" + "\n".join(queries))
    write_dict(out, target, words)


# ---- templates ---------------------------------------------------------------------------------

MACROS = ["$REPORT$", "$DAEMON_REPORT$", "$VIRUS_LIST$", "$SCAN_STAT$", "$POSTMASTER$", "$FILTER_MAIL$",
          "$SENDER$", "$RCPTS$", "$SUBJECT$", "$MSGID$", "$FULLHEADERS$", "$ARCHIVE_RECORD$"]


def report_seeds(src, out):
    c = Corpus(out, "fuzz_report")
    for tmpl in sorted((src / "etc/templates").glob("*.tmpl")):
        data = tmpl.read_bytes()
        for variant in (0, 1, 2, 4, 8):
            c.add(bytes([variant]) + data)
    for lit in literals(src / "tests/verdict/test_report.cpp"):
        if "$" in lit:
            c.add(b"\x00" + lit.encode("latin-1"))
    # Macros around the 127-character chunk boundary.
    for cut in range(120, 128):
        c.add(b"\x02" + (b"x" * cut + b"$FULLHEADERS$ $ARCHIVE_RECORD$\n"))
    c.add(b"\x06" + "".join(MACROS).encode())
    write_dict(out, "fuzz_report", MACROS + ["$", "\n"])


# ---- daemon addresses and pid files -------------------------------------------------------------

def addrlist_seeds(src, out):
    c = Corpus(out, "fuzz_addrlist")
    specs = ["inet:3000@127.0.0.1", "local:/var/run/zelvod.sock", "default", "inet:smtp@localhost",
             "unix:/tmp/x", "", "inet:65536@h", "local:relative", "local:/" + "l" * 110, "PID:x"]
    pid_files = ["12\n127.0.0.1:3000\n/var/run/daemon.sock\n", "  4711 zelvod running\nlocalhost:3001\n",
                 "12\nhost : 3000\n", "12\n\tmy-host:smtp \n", "12\r\n127.0.0.1:3000\r\n/tmp/d.sock\r\n",
                 "12\n", "x\n1.2.3.4:5\n", "12\n/" + "p" * 300 + "\n"]
    for lit in literals(src / "tests/transport/test_addrlist.cpp"):
        if re.match(r"(?i)(inet|local|pid|default|unix)", lit):
            specs.append(lit)
        elif "\n" in lit and re.match(r"\s*\d", lit):
            pid_files.append(lit)
    for timeout in (30, 0, 14400, 14401, 0xFFFFFFFF):
        for spec in specs:
            c.add(u32(timeout) + b"\x00" + counted(spec.encode("latin-1")))
        for content in pid_files:
            c.add(u32(timeout) + b"\x01" + counted(content.encode("latin-1")))
    c.add(u32(5) + b"\x00" + counted("default") + b"\x01" + counted(pid_files[0]) + b"\x00" + counted("bad"))
    write_dict(out, "fuzz_addrlist", ["inet:", "local:", "pid:", "default", "@", ":", "/", "\n", "localhost",
                                      "127.0.0.1", "smtp"])


# ---- daemon replies ----------------------------------------------------------------------------

def text_list(items):
    out = u32(len(items))
    for item in items:
        data = item.encode() if isinstance(item, str) else item
        out += u32(len(data)) + data
    return out


def stats_list(pairs):
    return u32(len(pairs)) + b"".join(u32(a) + u32(b) for a, b in pairs)


def scan_reply(status, viruses=(), report=(), stats=((0, 1),), options=0x7):
    out = u32(status)
    if options & 1:
        out += text_list(viruses)
    if options & 2:
        out += text_list(report)
    if options & 4:
        out += stats_list(stats)
    return out


SPOOL_NAME = "/var/spool/zelvo/zelvo.tmp.AbCdEf"


def reply_seeds(out):
    c = Corpus(out, "fuzz_reply")
    replies = [
        scan_reply(0),
        scan_reply(0x20, ["EICAR-Test-File"], [SPOOL_NAME + ": infected: EICAR-Test-File\n"], [(0x20, 1)]),
        scan_reply(0x120, ["EICAR-Test-File"], [SPOOL_NAME + ": cured\n"], [(0x20, 1), (0x100, 1)]),
        scan_reply(0x1, [], [SPOOL_NAME + ": cannot open\n"], [(1, 1)]),
        scan_reply(0x20000, [], ["rule"], [(0x20000, 1), (0x46000, 2), (0x8017, 3), (0x40, 4), (0x1E08, 5)]),
        scan_reply(0x20, ["A", "B", ""], ["x" * 300 + SPOOL_NAME + "/part: infected\n", "short\n"]),
    ]
    for name in range(4):
        for request in range(5):
            for reply in replies:
                c.add(bytes([request]) + u32(0x7) + u32(0) + bytes([name]) + reply)
    c.add(b"\x00" + u32(0x80007) + u32(16) + b"\x00" + replies[1])
    c.add(b"\x00" + u32(0x1) + u32(0) + b"\x00" + u32(0x20) + u32(0xFFFFFFFF))
    c.add(b"\x00" + u32(0x2) + u32(0) + b"\x00" + u32(0x20) + u32(2) + u32(0xFFFFFFFF))
    c.add(b"\x00" + u32(0x7) + u32(0) + b"\x00" + u32(0x20) + u32(1) + u32(16) + b"abc")
    c.add(b"\x00" + u32(0x7) + u32(0) + b"\x00" + u32(0x20)[:2])
    c.add(b"\x05" + u32(0) + u32(0) + b"\x00" + u32(403))
    c.add(b"\x06" + u32(0) + u32(0) + b"\x00" + text_list(["zvrefd reference scanning daemon"])[4:])
    c.add(b"\x06" + u32(0) + u32(0) + b"\x00" + u32(0xFFFFFFFF))
    bases = u32(2) + u32(3) + b"one" + u32(1) + u32(3) + b"two" + u32(9)
    c.add(b"\x07" + u32(0) + u32(0) + b"\x00" + bases)
    c.add(b"\x07" + u32(0) + u32(0) + b"\x00" + u32(0x7FFFFFFF) + u32(0) + u32(0x7FFFFFFF))


# ---- milter callbacks ----------------------------------------------------------------------------

OP_FROM, OP_RCPT, OP_HEADER, OP_EOH, OP_BODY, OP_EOM, OP_ABORT, OP_CLOSE, OP_KNOBS, OP_HASH = range(10)


def op_from(a):
    return bytes([OP_FROM]) + short(a)


def op_rcpt(a):
    return bytes([OP_RCPT]) + short(a)


def op_header(n, v):
    return bytes([OP_HEADER]) + short(n) + counted(v)


def op_body(b):
    return bytes([OP_BODY]) + counted(b)


def op_eom(reply, cure=False, cut_from=0, cut_length=0):
    return bytes([OP_EOM, 1 if cure else 0]) + u16(cut_from) + u16(cut_length) + counted(reply)


def milter_message(reply, cure=False, cut=(0, 0), sender="<alice@example.org>", rcpts=("<bob@example.org>",),
                   headers=(("Subject", "hello"), ("From", "Alice <alice@example.org>")), body=("Hello, Bob.\r\n",)):
    out = op_from(sender)
    for r in rcpts:
        out += op_rcpt(r)
    for n, v in headers:
        out += op_header(n, v)
    out += bytes([OP_EOH])
    for b in body:
        out += op_body(b)
    return out + op_eom(reply, cure, *cut)


def milter_seeds(out):
    c = Corpus(out, "fuzz_milter")
    head = bytes([0, 0]) + short("Q1") + short("relay.example.net")
    head_b = bytes([1, 0]) + short("Q2") + short("relay.example.net")
    clean = scan_reply(0)
    infected = scan_reply(0x20, ["EICAR-Test-File"], ["zelvo.tmp.x: infected: EICAR-Test-File\n"], [(0x20, 1)])
    cured = scan_reply(0x120, ["EICAR-Test-File"], ["zelvo.tmp.x: cured\n"], [(0x20, 1), (0x100, 1)])
    for h in (head, head_b):
        c.add(h + milter_message(clean))
        c.add(h + milter_message(infected))
        c.add(h + milter_message(cured, True, (140, 20)))
        c.add(h + milter_message(cured, True, (0, 0), body=("line 1\r\n", "X-ZV-Test: virus A\r\n", "end\r\n")))
        c.add(h + milter_message(scan_reply(0x40)) + milter_message(scan_reply(0x20000)))
        c.add(h + milter_message(scan_reply(0x1000)) + bytes([OP_CLOSE]) + milter_message(scan_reply(0x8000)))
        c.add(h + milter_message(clean)[:-8])  # a reply cut short
        c.add(h + milter_message(clean, sender="<monitor-7@example.com>"))
        c.add(h + milter_message(clean, sender="<>", rcpts=("<x@lists.example.com>", "<abuse@lists.example.com>")))
        c.add(h + op_from("<alice@example.org>") + op_rcpt("<bob@example.org>") + op_header("Subject", "x") +
              bytes([OP_ABORT]) + milter_message(clean))
        c.add(h + bytes([OP_KNOBS, 4]) + milter_message(cured, True, (100, 5)))
        c.add(h + bytes([OP_KNOBS, 1]) + milter_message(clean))
        own = (op_from("<zelvo-daemon@example.org>") + op_rcpt("<alice@example.org>") +
               bytes([OP_HASH, 0]) + short("") + op_header("Subject", "virus found") + bytes([OP_EOH]) +
               op_body("notification\r\n") + op_eom(clean))
        c.add(h + own)
        c.add(h + bytes([OP_KNOBS, 2]) + own)
        # The hash in a header that is not recognised: scanned, cured in the body, the
        # headers re-read with the hash among them.
        for bits in (1, 2):
            c.add(h + op_from("<alice@example.org>") + op_rcpt("<bob@example.org>") +
                  bytes([OP_HASH, bits]) + short("") + bytes([OP_EOH]) + op_body("A" * 600 + "\r\n") +
                  op_eom(cured, True, 500, 20))
    c.add(bytes([0, 3]) + short("") + short("") + milter_message(clean))
    write_dict(out, "fuzz_milter", ["<", ">", "@", "\r\n", "Subject", "X-zelvo-seal", "X-ZV-Test: virus A\r\n",
                                    "<monitor-1@example.com>", "<abuse@lists.example.com>", "@lists.example.com>"])


# ---- main ------------------------------------------------------------------------------------------

# ---- quarantine metadata and seal --------------------------------------------------

def qmeta_seeds(out):
    """Metadata files (good, escaped, hostile) with a marker value and a body after zero
    bytes, and the dictionary of their keys."""
    corpus = Corpus(out, "fuzz_qmeta")
    good = ("zelvo-quarantine 1\ntime 1765833600\nqueue-id 5BFq1\nsender alice@example.org\n"
            "recipient bob@example.net\nrecipient a%20b@example.net\nclass virus\nstatus 0x20\n"
            "virus EICAR-Test-File\nvirus name%20with%25\nheaders-offset 34\n")
    markers = ["", "1 id=zelvo.q.AbC123 t=1765833600 mac=" + "0" * 64, "1 id=../x t=1 mac=ab", "2 id=a t=1 mac="]
    bodies = ["", "Hello.\r\n", "a\rb\n\n\n", "x" * 100]
    metas = [good, good + "future-key value\n", good.replace("bob@", "bob%0A@"), good + "sender again\n",
             good[:-1], "zelvo-quarantine 2\n", good.replace("0x20", "32"), "", good + "virus \x01\n"]
    for meta in metas:
        for marker in markers:
            corpus.add(meta + "\0" + marker + "\0" + bodies[len(meta) % len(bodies)])
    write_dict(out, "fuzz_qmeta", ["zelvo-quarantine 1\n", "time ", "queue-id ", "sender ", "recipient ",
                                   "class ", "status 0x", "virus ", "headers-offset ", "%0A", "%20", "%25",
                                   "\n", "1 id=", " t=", " mac=", "\r\n"])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--source", required=True, type=Path, help="the source tree")
    parser.add_argument("--out", required=True, type=Path, help="where the corpora go (replaced)")
    args = parser.parse_args()
    src = args.source.resolve()
    out = args.out
    if out.exists():
        shutil.rmtree(out)
    out.mkdir(parents=True)

    conf_words = settings_seeds(src, out)
    conf_seeds(src, out, conf_words)
    list_seeds(src, out, "fuzz_users", "deny.list", ["tests/lists/test_users.cpp", "tests/lists/test_lists_robust.cpp"],
               ["f<alice@example.org>", "t<abuse@lists.example.com>", "f<monitor-12@example.com>",
                "a<Test Account@example.com>", "falice", "fanna", "tanna", "tBob"],
               ["[version=", "]", "allow", "deny", "from", "to", "any", "exact", "subst", "regex", "\"", "#", "\n"])
    list_seeds(src, out, "fuzz_viruses", "unnotifiable_viruses.list",
               ["tests/lists/test_viruses.cpp", "tests/lists/test_lists_robust.cpp"],
               ["EICAR-Test-File", "Test.File", "Other", "Worm.Generic", "I-Worm.Sober"],
               ["[version=", "]", "allow", "deny", "\"", "#", "\n", "^", "$", "\\(", "\\)", "*", "."])
    list_seeds(src, out, "fuzz_addresses", "unnotifiable_addresses.list",
               ["tests/lists/test_addresses.cpp", "tests/lists/test_lists_robust.cpp"],
               ["fpostmaster@example.org", "troot", "tlocal1", "amailer-daemon@example.org", "fro"],
               ["[version=", "]", "from", "to", "any", "!", "\"", "#", "\n", "^", "$"])
    report_seeds(src, out)
    addrlist_seeds(src, out)
    reply_seeds(out)
    milter_seeds(out)
    qmeta_seeds(out)


if __name__ == "__main__":
    main()
