"""zelvodc against the reference daemon: queries, scans, printed blocks and exit codes.

The daemon's answers are scripted by "X-ZV-Test:" lines in the scanned object (see
docs/zvrefd.md); the EICAR test string is detected for real.
"""
import os
import socket

import pytest

EICAR = rb"X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"

VERSION_BLOCK = "- Version: Zelvo Daemon 4.29\n-          Command line client 4.29.12f\n"
ID_BLOCK = "- Description: zvrefd for the zelvodc tests\n"
BASES_BLOCK = ("- Loaded bases:\n"
               "Base main.zvb contain 10 records.\n"
               "Base extra.zvb contain 20 records.\n"
               "\n"
               "Total 30 virus-finding recoreds.\n")


def directives(*lines):
    return b"".join(b"X-ZV-Test: " + line.encode() + b"\n" for line in lines)


@pytest.fixture
def files(tmp_path):
    """Writes objects to scan into a private directory."""
    def write(name, content):
        path = tmp_path / name
        path.write_bytes(content)
        return str(path)
    return write


def results_line(r):
    lines = [line for line in r.err_lines if line.startswith("Results: ")]
    assert len(lines) == 1, r
    return lines[0]


# ---------------------------------------------------------------- daemon queries

@pytest.mark.parametrize("args,out", [
    (["-sv"], VERSION_BLOCK),
    (["-si"], ID_BLOCK),
    (["-sb"], BASES_BLOCK),
    (["-s", "vvv"], VERSION_BLOCK),
    # Always version, id, bases, whatever the order on the command line.
    (["-sb", "-si", "-sv"], VERSION_BLOCK + ID_BLOCK + BASES_BLOCK),
])
def test_queries_alone_print_and_exit_16(zelvodc, daemon, args, out):
    r = zelvodc(["-u", daemon.socket] + args)
    assert (r.code, r.out) == (16, out)
    assert r.err_lines == ["Results: zvclient error 0 (no errors)"]


def test_queries_then_scan(zelvodc, daemon, files):
    clean = files("clean.txt", b"nothing to see here\n")
    r = zelvodc(["-u", daemon.socket, "-sv", "-sb", "-f", clean])
    assert (r.code, r.out) == (0, VERSION_BLOCK + BASES_BLOCK)
    assert r.err_lines == ["Results: daemon return code 0 (ok)"]


def test_bases_query_without_bases(zelvodc, start_daemon):
    d = start_daemon("--no-bases")
    r = zelvodc(["-u", d.socket, "-sb"])
    assert (r.code, r.out) == (16, "- Loaded bases:\n\nTotal 0 virus-finding recoreds.\n")


@pytest.mark.parametrize("fault", ["close", "partial", "hugelen"])
def test_failed_query_prints_nothing(zelvodc, start_daemon, fault):
    d = start_daemon("--query-fault", fault)
    r = zelvodc(["-u", d.socket, "-sv", "-si", "-sb"])
    assert (r.code, r.out) == (16, "")
    assert results_line(r) == "Results: zvclient error -2 (internal transport subsystem)"


def test_failed_query_code_is_overwritten_by_the_scan(zelvodc, start_daemon, files):
    d = start_daemon("--query-fault", "close")
    r = zelvodc(["-u", d.socket, "-sv", "-f", files("clean", b"clean\n")])
    assert (r.code, r.out) == (0, "")
    assert results_line(r) == "Results: daemon return code 0 (ok)"


# ---------------------------------------------------------------- exit code bits

# Status word scripted by the object -> exit code and the status text of the results line.
STATUSES = [
    (0x0, 0, "ok"),
    (0x20, 1, "known virus is found"),
    (0x40, 1, "possible unknown virus is found"),
    (0x80, 1, "virus modification is found"),
    (0x8, 2, "CRC error (archive with wrong CRC)"),
    (0x200, 2, "operation timed out"),
    (0x400, 2, "symlink is found"),
    (0x800, 2, "no regular file is found"),
    (0x1000, 2, "skipped object"),
    (0x2000, 4, "too big file after extraction"),
    (0x4000, 4, "too high compression ratio"),
    (0x40000, 4, "unknown code or multiple errors"),
    (0x1, 8, "read error"),
    (0x2, 8, "write error"),
    (0x4, 8, "no memory for operation"),
    (0x10, 8, "socket error"),
    (0x8000, 8, "invalid call"),
    (0x20000, 64, "rejected by rule filter"),
    (0x100, 0, "object is cured"),             # cured alone sets nothing
    (0x80000, 0, "unknown code or multiple errors"),  # a bit of no class sets nothing
    (0x20 | 0x4000, 5, "unknown code or multiple errors"),
    (0x120, 1, "unknown code or multiple errors"),
    (0x20 | 0x1000 | 0x2000 | 0x10 | 0x20000, 79, "unknown code or multiple errors"),
    (0xFFFFFFFF, 79, "unknown code or multiple errors"),
]


@pytest.mark.parametrize("status,code,text", STATUSES, ids=[hex(s[0]) for s in STATUSES])
def test_exit_code_from_status(zelvodc, daemon, files, status, code, text):
    path = files("scripted", directives(f"status {status:#x}"))
    r = zelvodc(["-u", daemon.socket, "-f", path])
    assert (r.code, r.out) == (code, "")
    shown = f"{status:#x}" if status else "0"
    if status == 0xFFFFFFFF:
        shown = "0xffffffff"
    assert r.err_lines == [f"Results: daemon return code {shown} ({text})"]


# The same verdict whatever the way the object reaches the daemon.
SOURCES = ["file", "local", "stdin", "partial", "tcp", "pidfile"]


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("content,code", [
    (b"plain text\n", 0),
    (b"before\n" + EICAR + b"\nafter\n", 1),
    (directives("status 0x4020"), 5),
    (directives("status 0x20000"), 64),
])
def test_scan_sources(zelvodc, daemon, files, source, content, code):
    path = files("object", content)
    addr = ["-u", daemon.socket]
    if source == "file":
        args = ["-f", path]
    elif source == "local":
        args = ["-x", "-f", path]
    elif source == "partial":
        args = ["-c", path, "-o", "0", "-l", str(len(content))]
    elif source == "tcp":
        addr = ["-n", "127.0.0.1", "-p", str(daemon.port)]
        args = ["-f", path]
    elif source == "pidfile":
        addr = ["-d", daemon.pidfile]
        args = ["-x", "-f", path]
    else:
        args = ["-i"]
    r = zelvodc(addr + args, stdin=content if source == "stdin" else b"")
    assert (r.code, r.out) == (code, ""), r
    assert results_line(r).startswith("Results: daemon return code ")


# ---------------------------------------------------------------- printed blocks

SCRIPTED = directives(
    "status 0x20",
    "virus Worm.First",
    "virus Trojan.Second",
    "report first report line",
    "report second report line",
    "stat 0x20 2",
    "stat 0x80 1",
    "stat 0x1000 5",
)
REPORT_BLOCK = ("\n----- Zelvo report begin -----\n"
                "first report line\nsecond report line\n"
                "\n----- Zelvo report end -----\n")
VIRUS_BLOCK = ("\n----- Zelvo found viruses list begin -----"
               "\nWorm.First\nTrojan.Second"
               "\n----- Zelvo found viruses list end -----\n")
STATS_BLOCK = ("\n----- Zelvo statistic begin -----\n"
               "Infected : 3\nSkipped object : 5\n"
               "\n----- Zelvo statistic end -----\n")


@pytest.mark.parametrize("options,out", [
    ([], ""),
    (["-rr"], REPORT_BLOCK),
    (["-rv"], VIRUS_BLOCK),
    (["-rc"], STATS_BLOCK),
    # Always report, viruses, statistics, whatever the order on the command line.
    (["-rc", "-rv", "-rr"], REPORT_BLOCK + VIRUS_BLOCK + STATS_BLOCK),
    (["-sv", "-rv"], VERSION_BLOCK + VIRUS_BLOCK),
])
def test_printed_blocks(zelvodc, daemon, files, options, out):
    path = files("scripted", SCRIPTED)
    r = zelvodc(["-u", daemon.socket, "-f", path] + options)
    assert (r.code, r.out) == (1, out)
    assert r.err_lines == ["Results: daemon return code 0x20 (known virus is found)"]


def test_blocks_of_a_clean_object(zelvodc, daemon, files):
    # The virus list comes back empty (not absent): its block has no names. The
    # statistics have no counter above 0: an empty text.
    path = files("clean", b"clean\n")
    r = zelvodc(["-u", daemon.socket, "-f", path, "-rv", "-rc"])
    assert r.code == 0
    assert r.out == ("\n----- Zelvo found viruses list begin -----"
                     "\n----- Zelvo found viruses list end -----\n"
                     "\n----- Zelvo statistic begin -----\n"
                     "\n----- Zelvo statistic end -----\n")


def test_report_of_eicar_names_the_canonical_file(zelvodc, daemon, files, tmp_path):
    # -x hands the daemon the canonical path; the report line naming it is shortened to
    # the file's own name, which is the target's, not the link's.
    target = files("eicar.com", EICAR)
    os.symlink(target, tmp_path / "link.com")
    r = zelvodc(["-u", daemon.socket, "-x", "-f", "link.com", "-rr", "-rv"], cwd=str(tmp_path))
    assert r.code == 1
    assert r.out == ("\n----- Zelvo report begin -----\n"
                     "eicar.com: infected: EICAR-Test-File\n"
                     "\n----- Zelvo report end -----\n"
                     "\n----- Zelvo found viruses list begin -----"
                     "\nEICAR-Test-File"
                     "\n----- Zelvo found viruses list end -----\n")
    assert daemon.wait_log(f'object="{target}" local')


def test_report_size_limits_the_lists(zelvodc, daemon, files):
    # Lines of 10 bytes each: with -rs25 the first two fit, the third would reach 30.
    path = files("lines", directives("report-raw 123456789|", "report-raw abcdefghi|",
                                     "report-raw ABCDEFGHI|", "report-raw x"))
    r = zelvodc(["-u", daemon.socket, "-f", path, "-rr", "-rs25"])
    assert r.code == 0
    assert r.out == ("\n----- Zelvo report begin -----\n"
                     "123456789|abcdefghi|x"
                     "\n----- Zelvo report end -----\n")


# ---------------------------------------------------------------- what is scanned

@pytest.mark.parametrize("args,code", [
    (["-o", "100", "-l", "68"], 1),          # exactly the test string
    (["-o", "0", "-l", "100"], 0),           # the bytes before it
    (["-o", "168", "-l", "1000"], 0),        # the bytes after it
    (["-o", "0", "-l", "10", "-x"], 1),      # -x scans the whole file
])
def test_partial_scan(zelvodc, daemon, files, args, code):
    path = files("ranged", b"a" * 99 + b"\n" + EICAR + b"\n" + b"z" * 200)
    r = zelvodc(["-u", daemon.socket, "-c", path] + args)
    assert (r.code, r.out) == (code, "")


def test_partial_scan_replaces_the_file_of_f(zelvodc, daemon, files, tmp_path):
    a = files("a", EICAR)
    b = files("b", b"clean" * 10)
    r = zelvodc(["-w", "-u", daemon.socket, "-f", a, "-c", "b", "-o", "0", "-l", "10"],
                cwd=str(tmp_path))
    assert r.code == 0
    assert f"Filename b expanded to {b}" in r.err_lines
    assert daemon.wait_log(f'object="{b}"')


def test_large_standard_input_is_sent_whole(zelvodc, daemon):
    # Not a multiple of any chunk size, the test string only at the very end.
    body = os.urandom(6 * 1024 * 1024 + 12345).replace(b"X5O", b"x5o")
    r = zelvodc(["-u", daemon.socket, "-i", "-rv"], stdin=body + b"\n" + EICAR)
    assert r.code == 1
    assert "\nEICAR-Test-File\n" in r.out
    assert daemon.wait_log(f"size={len(body) + 1 + len(EICAR)} ")


def test_standard_input_from_a_file(zelvodc, daemon, files):
    path = files("mail", b"Subject: x\n\n" + EICAR + b"\n")
    with open(path, "rb") as f:
        r = zelvodc(["-u", daemon.socket, "-i"], stdin=f)
    assert r.code == 1


def test_scan_options_reach_the_daemon(zelvodc, daemon, files):
    path = files("opts", b"clean\n")
    r = zelvodc(["-u", daemon.socket, "-f", path, "-h", "-m", "-e", "-k", "-rv", "-rr", "-rc"])
    assert r.code == 0
    assert daemon.wait_log("options=0x8106f ")


# ---------------------------------------------------------------- client failures: 16

@pytest.mark.parametrize("args,stdin,results", [
    (["-f", "/nonexistent/file"], b"", "Results: zvclient error -3 (bad file passed to lib)"),
    # A name that cannot be resolved for the daemon is a bad file too.
    (["-x", "-f", "/nonexistent/file"], b"", "Results: zvclient error -3 (bad file passed to lib)"),
    (["-c", "/nonexistent/file", "-o", "0", "-l", "1"], b"",
     "Results: zvclient error -3 (bad file passed to lib)"),
    (["-i"], b"", "Results: zvclient error -4 (incorrect values of parameters)"),
    (["-f", "/" + "x" * 1100], b"", "Results: zvclient error -4 (incorrect values of parameters)"),
    (["-i", "-rv"], directives("fault close status"), "Results: zvclient error -2 (internal transport subsystem)"),
    (["-i", "-rv"], directives("status 0x20", "virus V", "fault close viruses"),
     "Results: zvclient error -2 (internal transport subsystem)"),
    (["-i", "-rc"], directives("status 0x20", "fault hugelen stats"),
     "Results: zvclient error -2 (internal transport subsystem)"),
])
def test_client_failures(zelvodc, daemon, args, stdin, results):
    r = zelvodc(["-u", daemon.socket] + args, stdin=stdin)
    assert (r.code, r.out) == (16, "")
    assert results_line(r) == results
    assert r.err_lines[-1] == results


def test_expand_failure_is_logged(zelvodc, daemon):
    r = zelvodc(["-u", daemon.socket, "-x", "-f", "/nonexistent/file"])
    assert r.err_lines[0] == "Can not expand /nonexistent/file."


@pytest.mark.parametrize("kind", ["dangling link", "link loop", "not a directory"])
def test_names_that_cannot_be_resolved_are_bad_files(zelvodc, daemon, files, tmp_path, kind):
    if kind == "dangling link":
        name = str(tmp_path / "dangling")
        os.symlink(str(tmp_path / "gone"), name)
    elif kind == "link loop":
        name = str(tmp_path / "loop")
        os.symlink(name, name)
    else:
        name = files("plain", b"x\n") + "/below"
    for args in (["-x", "-f", name], ["-c", name, "-o", "0", "-l", "1"]):
        r = zelvodc(["-u", daemon.socket] + args)
        assert (r.code, r.out) == (16, ""), r
        assert r.err_lines == [f"Can not expand {name}.",
                               "Results: zvclient error -3 (bad file passed to lib)"]


def test_lack_of_memory_while_expanding_is_a_memory_error(zelvodc_realpath_nomem, daemon, files):
    path = files("clean", b"clean\n")
    for args in (["-x", "-f", path], ["-c", path, "-o", "0", "-l", "1"]):
        r = zelvodc_realpath_nomem(["-u", daemon.socket] + args)
        assert (r.code, r.out) == (16, ""), r
        assert r.err_lines == [f"Can not expand {path}.",
                               "Results: zvclient error -9 (no memory for internal use)"]
    # Without -x or -c the name is not expanded: the same program scans it.
    r = zelvodc_realpath_nomem(["-u", daemon.socket, "-f", path])
    assert r.code == 0, r


def deep_directory(base, length):
    """Makes directories below base so that a file named into the last one has a path of
    exactly length characters; returns that directory and the file name."""
    directory = os.path.realpath(base)
    while len(directory) + 1 + 200 < length - 20:
        directory = os.path.join(directory, "d" * 200)
        os.mkdir(directory)
    return directory, "f" * (length - len(directory) - 1)


def test_resolved_name_of_1024_characters_is_sent(zelvodc, daemon, tmp_path):
    directory, name = deep_directory(tmp_path, 1024)
    full = os.path.join(directory, name)
    assert len(full) == 1024
    with open(full, "wb") as f:
        f.write(EICAR)
    # Named relative to the working directory: the daemon gets the resolved path.
    for args in (["-x", "-f", name], ["-c", name, "-o", "0", "-l", str(len(EICAR))]):
        r = zelvodc(["-u", daemon.socket, "-w"] + args, cwd=directory)
        assert r.code == 1, r
        assert f"Filename {name} expanded to {full}" in r.err_lines
    # The daemon read the file itself by that path (its log shows 300 characters of it).
    assert daemon.wait_log(f'object="{full[:300]}..." local')
    assert daemon.wait_log(f'object="{full[:300]}..." range=0+{len(EICAR)}')


def test_resolved_name_longer_than_1024_characters_is_refused(zelvodc, daemon, tmp_path):
    directory, name = deep_directory(tmp_path, 1025)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(b"clean\n")
    r = zelvodc(["-u", daemon.socket, "-x", "-f", name], cwd=directory)
    assert (r.code, r.out) == (16, "")
    assert r.err_lines == ["zvlib: scanfile: bad parameters",
                           "Results: zvclient error -4 (incorrect values of parameters)"]


@pytest.fixture
def closed_port():
    """A loopback port that is bound but not listening: connections to it are refused."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


@pytest.mark.parametrize("transport", ["unix", "tcp"])
def test_no_daemon_listening(zelvodc, files, nowhere, closed_port, transport):
    path = files("x", b"x\n")
    if transport == "unix":
        address = ["-u", nowhere]
    else:
        address = ["-n", "127.0.0.1", "-p", str(closed_port)]
    r = zelvodc(address + ["-f", path, "-rv", "-sv"])
    assert (r.code, r.out) == (16, "")
    assert "zvlib: cannot create connection with a Zelvo daemon" in r.err_lines
    assert results_line(r) == "Results: zvclient error -2 (internal transport subsystem)"


def test_timeout_is_whole_seconds(zelvodc, daemon):
    # A daemon that takes 1 s: a budget of 5 (seconds) is enough.
    r = zelvodc(["-u", daemon.socket, "-t", "5", "-i"], stdin=directives("delay 1000"))
    assert r.code == 0, r


def test_timeout_ends_a_stalled_session(zelvodc, daemon):
    r = zelvodc(["-u", daemon.socket, "-t", "1", "-i"], stdin=directives("fault stall status"))
    assert (r.code, r.out) == (16, "")
    assert results_line(r) == "Results: zvclient error -2 (internal transport subsystem)"


# ---------------------------------------------------------------- logging

def test_quiet_keeps_the_blocks(zelvodc, daemon, files):
    path = files("scripted", SCRIPTED)
    r = zelvodc(["-q", "-w", "-u", daemon.socket, "-sv", "-f", path, "-rr", "-rv", "-rc"])
    assert r.code == 1
    assert r.out == VERSION_BLOCK + REPORT_BLOCK + VIRUS_BLOCK + STATS_BLOCK
    assert r.err == ""


def test_debug_shows_the_library_and_the_final_code(zelvodc, daemon, files):
    path = files("scripted", directives("status 0x20020"))
    r = zelvodc(["-w", "-u", daemon.socket, "-f", path])
    assert r.code == 65
    assert r.out == ""
    assert any(line.startswith("zvlib: ") for line in r.err_lines)
    assert "Results: daemon return code 0x20020 (unknown code or multiple errors)" in r.err_lines
    assert r.err_lines[-1] == "Final code 0x41."


def test_default_level_hides_verbose_lines(zelvodc, daemon, files):
    path = files("scripted", directives("status 0x20"))
    r = zelvodc(["-u", daemon.socket, "-x", "-f", path])
    assert r.code == 1
    assert r.err_lines == ["Results: daemon return code 0x20 (known virus is found)"]


def test_unwritable_output_is_reported_but_keeps_the_verdict(zelvodc, daemon, files):
    path = files("eicar", EICAR)
    with open("/dev/full", "wb") as full:
        r = zelvodc(["-u", daemon.socket, "-sv", "-f", path, "-rv"], stdout=full)
    assert r.code == 1
    assert r.err_lines[-1] == "Can not write to standard output: No space left on device"
