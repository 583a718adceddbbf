"""zelvodc command line: usage text, option errors and the daemon address it builds.

None of these runs needs a daemon: a usage stop happens before the library starts, and
the address cases point the client at a daemon that is not there (exit 16), reading the
address back from the library's log lines.
"""
import pytest

USAGE = (
    "\n"
    "Usage: zelvodc [options]\n"
    "Command line client (v.4.29.12f) to Zelvo daemon\n"
    "\n"
    " -fFILE_NAME      file to scan\n"
    " -i               read data from stdin\n"
    " -dPIDFILE_NAME   Zelvo daemon PID-file (/var/run/zelvod.pid is default)\n"
    " -uSOCKET_FILE    Zelvo daemon UNIX-socket file, or tls:PORT@HOST for a daemon behind TLS\n"
    " -ACA_FILE        CA certificates that a TLS daemon's certificate must chain to\n"
    " -CCERT_FILE      client certificate for a TLS daemon (with -K)\n"
    " -KKEY_FILE       private key of the client certificate (readable only by its owner)\n"
    " -NNAME           name the TLS daemon's certificate must carry (default: HOST)\n"
    " -cFILE_NAME      name of file for partial scanning (offset and length must be defined)\n"
    " -oOFFSET         offset in file for partial scanning\n"
    " -lLENGTH         length of file for partial scanning\n"
    " -nINETADDRESS    Zelvo daemon Internet address (IP or domain name)\n"
    " -pPORT           Zelvo daemon TCP port\n"
    " -tTIMEOUT        timeout (milliseconds) for communcation operations\n"
    " -h               use heuristic analyser\n"
    " -m               use FilterRules from zelvo32.ini\n"
    " -x               scan object as local file\n"
    " -sb              show virus bases info\n"
    " -si              show daemon id string\n"
    " -sv              show daemon version\n"
    " -rv              return virus names\n"
    " -rc              return extended codes\n"
    " -rr              return report lines\n"
    " -rsSIZE          size of report (in bytes)\n"
    " -q               quiet mode\n"
    " -w               debug mode\n"
    " -e               file in e-mail format\n"
    " -k               cure mail (works only with -e and -x options)\n"
    "\n"
    "  Return values:\n"
    "  0 - ok\n"
    "  If return code is not zero, then\n"
    "  Bit\n"
    "  0 - virus found (known, unknown, modification)\n"
    "  1 - skipped object (symlink, no regfile, skipped)\n"
    "  2 - object skipped by archive restrictions\n"
    "      (exceed level of archive recursion, too big compression ratio, extracted file is too big)\n"
    "  3 - daemon errors (socket & file i/o errors, timeouts, no memory)\n"
    "  4 - client errors (no memory, no daemon)\n"
    "  6 - object rejected by daemons RE-filter\n"
    "  7 - usage\n"
)

TWICE = "\nYou cannot use -f and -i option together."
OFFSET = "\nError reading offset argument (-o option)."
LENGTH = "\nError reading length argument (-l option)."
PORT = "\nError reading port argument (-p option)."
TIMEOUT = "\nError reading timeout argument (-t timeout)."
SHOW = "\nInvalid option show (-s?)"
RETURN = "\nInvalid option return (-r?)"
PARTIAL = "\nFor scan only part file you SHOULD define -c -o -l options."

# Command line -> the message printed before the usage text ("" for none).
USAGE_STOPS = [
    ([], ""),
    (["-f", "a", "-f", "b"], TWICE),
    (["-i", "-f", "a"], TWICE),
    (["-f", "a", "-i"], TWICE),
    (["-c", "a", "-f", "b"], TWICE),
    (["-i", "-i"], TWICE),
    (["-fa", "-i", "-o", "x"], TWICE),          # the first error stops the run
    (["-c", "file", "-o", "10"], PARTIAL),
    (["-c", "file", "-l", "10"], PARTIAL),
    (["-c", "file"], PARTIAL),
    (["-o", "x"], OFFSET),
    (["-o", "-5"], OFFSET),
    (["-o", " 5"], OFFSET),
    (["-o", "+5"], OFFSET),
    (["-o", ""], OFFSET),
    (["-o", "2147483648"], OFFSET),             # beyond 32 bits: refused, not ignored
    (["-c", "f", "-o", "0", "-l", "x"], LENGTH),
    (["-l", "99999999999999999999"], LENGTH),
    (["-p", "abc"], PORT),
    (["-p", "-1"], PORT),
    (["-p", "4294967296"], PORT),
    (["-t", "x"], TIMEOUT),
    (["-t", "-3"], TIMEOUT),
    (["-sx"], SHOW),
    (["-s", "x"], SHOW),
    (["-s", ""], SHOW),
    (["-sV"], SHOW),
    (["-rx"], RETURN),
    (["-r", ""], RETURN),
    (["-rV"], RETURN),
]


@pytest.mark.parametrize("args,message", USAGE_STOPS, ids=[" ".join(c[0]) or "no-args" for c in USAGE_STOPS])
def test_usage_stop(zelvodc, args, message):
    r = zelvodc(args)
    assert r.code == 128
    assert r.out == ""
    assert r.err == message + USAGE


@pytest.mark.parametrize("args,complaint", [
    (["-z"], "invalid option"),
    (["-f"], "requires an argument"),
    (["-sv", "-t"], "requires an argument"),
    (["-Q", "-f", "x"], "invalid option"),
])
def test_getopt_complaint_then_usage(zelvodc, args, complaint):
    r = zelvodc(args)
    assert r.code == 128
    assert r.out == ""
    assert complaint in r.err
    assert r.err.endswith("\n" + USAGE)
    # getopt's line comes first, then the usage text; no message of our own.
    assert r.err.index(complaint) < r.err.index("Usage: zelvodc")
    assert "You cannot" not in r.err


# Accepted command lines (no usage stop): they reach the library and fail to find the
# daemon, which is a client error (16) with the results line.
ACCEPTED = [
    ["-f", "a", "-c", "b", "-o", "0", "-l", "10"],   # -c after -f is allowed
    ["-c", "b", "-o", "10abc", "-l", "5xyz"],        # trailing characters ignored
    ["-c", "b", "-l", "5", "-o", "0"],                # any order of -c -o -l
    ["-o", "1", "-l", "2"],                           # -o/-l without -c: no partial scan
    ["-sv", "-sivv", "-s", "b"],                      # only the first letter counts
    ["-rsabc", "-rs", "-rs12", "-r", "s-7"],          # report size needs no digits
    ["-h", "-m", "-e", "-k", "-x", "-rv", "-rr", "-rc", "-q", "-w"],
    ["-f/nonexistent/x"],                             # attached value
]


@pytest.mark.parametrize("args", ACCEPTED, ids=[" ".join(a) for a in ACCEPTED])
def test_accepted_command_lines_reach_the_library(zelvodc, nowhere, args):
    r = zelvodc(["-u", nowhere] + args)
    assert r.code == 16
    assert r.out == ""
    assert "Usage:" not in r.err
    if "-q" not in args:
        assert any(line.startswith("Results: zvclient error ") for line in r.err_lines)


def session_line(address, budget):
    return f"zvlib: set timeout for each scanning session with {address} to {budget} milliseconds"


# Command line -> the primary daemon address handed to the library, and the session
# budget it derives from -t (whole seconds). Neither queries nor a scan are asked for,
# so no connection is made: the run ends as a client error (16).
ADDRESSES = [
    (["-w"], "default", -1),
    (["-w", "-p", "2000"], "inet:2000@localhost", -1),
    (["-w", "-n", "host.invalid"], "inet:3000@host.invalid", -1),
    (["-w", "-n", "127.0.0.1", "-p", "2001"], "inet:2001@127.0.0.1", -1),
    (["-w", "-p", "0", "-n", ""], "default", -1),
    (["-w", "-u", "/x/zelvod.sock", "-d", "/x/zelvod.pid", "-p", "2000"], "local:/x/zelvod.sock", -1),
    (["-w", "-t", "5", "-u", "/x/s"], "local:/x/s", 5000),
    (["-w", "-t", "0", "-p", "7"], "inet:7@localhost", -1),
]


@pytest.mark.parametrize("args,address,budget", ADDRESSES, ids=[" ".join(a[0]) for a in ADDRESSES])
def test_daemon_address(zelvodc, args, address, budget):
    r = zelvodc(args)
    assert r.code == 16
    assert r.out == ""
    assert session_line(address, budget) in r.err_lines
    assert "Results: zvclient error 0 (no errors)" in r.err_lines


def test_pid_file_address_wins_over_tcp(zelvodc, tmp_path):
    pidfile = tmp_path / "zelvod.pid"
    pidfile.write_text("4242\n/nonexistent/zelvod.sock\n")
    r = zelvodc(["-w", "-d", str(pidfile), "-n", "127.0.0.1"])
    assert r.code == 16
    assert session_line(f"pid:{pidfile}", -1) in r.err_lines


@pytest.mark.parametrize("args,address", [
    (["-u", "relative.sock"], "local:relative.sock"),        # not an absolute path
    (["-t", "14401", "-u", "/x/s"], "local:/x/s"),           # beyond the 4-hour budget
    (["-d", "/nonexistent/zelvod.pid"], "pid:/nonexistent/zelvod.pid"),
])
def test_library_refuses_the_address(zelvodc, args, address):
    r = zelvodc(args + ["-sv"])
    assert r.code == 16
    assert r.out == ""
    assert r.err_lines[-1] == f"Can not initialize library with address <{address}>."
    assert not any(line.startswith("Results:") for line in r.err_lines)


@pytest.mark.parametrize("option,value", [
    ("-u", "/" + "s" * 1100),
    ("-d", "/" + "p" * 1100),
    ("-n", "h" * 1100),
])
def test_address_too_long(zelvodc, option, value):
    r = zelvodc([option, value, "-sv"])
    assert r.code == 16
    assert r.out == ""
    assert r.err_lines == ["Can not create address string."]


def test_quiet_silences_client_errors(zelvodc, nowhere):
    r = zelvodc(["-q", "-w", "-u", nowhere, "-sv", "-f", "/nonexistent/file"])
    assert r.code == 16
    assert (r.out, r.err) == ("", "")
