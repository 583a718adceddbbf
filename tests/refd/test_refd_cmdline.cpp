// zvrefd's command line, listening addresses and pid file.
#include "refd.h"
#include "refd_util.h"
#include "wire_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {
// Runs zvrefd as a separate process with chosen arguments and judges it from outside, by exit
// code, printed text, files on disk and real scans. Starts that must fail are waited for until
// they exit, then checked for their message and for leftover socket files. Starts that must
// succeed are first waited for as ready, then scanned through, stopped, and checked for removed
// files. Printed text and pid files are split into lines without their line ends; a final line end
// adds no empty entry, and empty text gives no lines at all.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        // Without a further line end nl is npos, so the length is huge and substr cuts it to what
        // is left of the text.
        out.push_back(text.substr(pos, nl - pos));
        pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}
}  // namespace

// Each case must end with exit code 64, its message as the whole first line of standard error, and
// the usage text somewhere in the same output.
TEST(RefdCommandLine, BadCommandLinesExit64)
{
    TempDir dir;
    // A well-formed address goes with most cases, so that the missing address of the first case
    // cannot be the error reported instead.
    std::string sock = "local:" + dir.file("s");
    const std::string not_a_dir = dir.write("file", "");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "zvrefd: no address to listen on"},
        {{"--pidfile"}, "zvrefd: option --pidfile needs a value"},
        {{"--frobnicate", sock}, "zvrefd: unknown option --frobnicate"},
        {{"--base", "nocolon", sock}, "zvrefd: invalid base (NAME:RECORDS expected): nocolon"},
        {{"--base", "a:lots", sock}, "zvrefd: invalid base (NAME:RECORDS expected): a:lots"},
        {{"--idle-timeout", "soon", sock}, "zvrefd: invalid idle timeout: soon"},
        {{"--idle-timeout=-1", sock}, "zvrefd: invalid idle timeout: -1"},
        {{"--max-sessions", "0", sock}, "zvrefd: invalid number of sessions: 0"},
        {{"--query-fault", "explode", sock}, "zvrefd: invalid query fault: explode"},
        {{"--daemon-version", "4.3", sock}, "zvrefd: invalid version number: 4.3"},
        {{"--serve-dir", "", sock}, "zvrefd: empty directory name for --serve-dir"},
        {{"--serve-dir", not_a_dir, sock}, "zvrefd: cannot serve directory " + not_a_dir + ": not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Spawned p(c.args);
        EXPECT_EQ(p.wait_exit(), 64);
        // at() throws on empty output, which fails the test instead of reading past the end of the
        // vector.
        EXPECT_EQ(lines_of(p.err()).at(0), c.message);
        EXPECT_NE(p.err().find("usage: zvrefd [options] ADDRESS..."), std::string::npos);
    }
    Spawned help({"--help"});
    EXPECT_EQ(help.wait_exit(), 0);
    // rfind with position 0 matches only at the start, so the usage text must open standard
    // output; for errors it is looked for on standard error.
    EXPECT_EQ(help.out().rfind("usage: zvrefd", 0), 0u);
    // A process that ends while it is waited for as ready still reports its exit code.
    Spawned early({});
    EXPECT_FALSE(early.wait_ready());
    EXPECT_EQ(early.wait_exit(), 64);
}

// With --watch-stdin the daemon stops cleanly once its standard input reaches end of file
// (what happens when the process holding the pipe's other end ends, however it ends).
TEST(RefdCommandLine, WatchStdinStopsAtEndOfFile)
{
    TempDir dir;
    std::string sock = dir.file("w.sock");
    std::string pidfile = dir.file("w.pid");
    Spawned p({"--watch-stdin", "--pidfile", pidfile, "local:" + sock});
    ASSERT_TRUE(p.wait_ready());
    EXPECT_TRUE(scan_data("local:" + sock, 0, "", "x").ok);
    p.close_stdin();
    // The exit is awaited before the files are looked for, as the daemon may still be removing
    // them until then.
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(access(sock.c_str(), F_OK), 0);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
    EXPECT_NE(p.err().find("zvrefd: standard input closed, stopping\n"), std::string::npos) << p.err();
    EXPECT_NE(p.err().find("zvrefd: stopped\n"), std::string::npos) << p.err();
}

// These command lines are well formed but name an address that cannot be listened on, so the exit
// code is 1 and not 64.
TEST(RefdCommandLine, AddressesThatCannotBeUsedExit1)
{
    TempDir dir;
    // Lives through the whole loop, as two cases need its socket and its port to be occupied.
    RefDaemon running;
    // The content is compared after the loop, to prove that a refused address leaves an existing
    // file untouched.
    std::string plain = dir.write("plain", "precious");
    struct Case {
        std::string address;
        // Only a part of the error output. In the length case the slash and 103 letters make a
        // path of 104 characters, one over the limit.
        std::string message;
    } cases[] = {
        {"unix:/tmp/x", "cannot listen on unix:/tmp/x: unknown address form"},
        {"local:relative/x", "cannot listen on local:relative/x: socket path must begin with '/'"},
        {"local:/" + std::string(103, 's'), "socket path longer than 103 characters"},
        {"inet:3000", "cannot listen on inet:3000: no '@' in inet:3000"},
        {"inet:@127.0.0.1", "empty port or host"},
        {"inet:70000@127.0.0.1", "invalid port 70000"},
        {"inet:no-such-service-zv@127.0.0.1", "cannot resolve 127.0.0.1 port no-such-service-zv"},
        {"local:" + dir.file("missing-dir/s"), "bind " + dir.file("missing-dir/s")},
        {"local:" + plain, plain + " exists and is not a socket"},
        {running.local_spec(), running.socket_path() + " is in use by a running daemon"},
        {"inet:" + std::to_string(running.port()) + "@127.0.0.1", "Address already in use"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        // A good address first: it must be cleaned up when a later one fails.
        std::string first = dir.file("first.sock");
        Spawned p({"local:" + first, c.address});
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
        EXPECT_NE(access(first.c_str(), F_OK), 0);
    }
    EXPECT_EQ(read_file(plain), "precious");
    // The running daemon was not disturbed.
    EXPECT_TRUE(scan_data(running.local_spec(), 0, "", "x").ok);
}

// A socket file left behind by a daemon that died is taken over.
TEST(RefdCommandLine, StaleSocketFileIsReplaced)
{
    TempDir dir;
    std::string path = dir.file("stale.sock");
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The structure was zeroed and its last byte is not written, so the path stays terminated.
    std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    // Closing a bound socket does not unlink its name, so a socket file stays behind that nobody
    // listens on.
    close(fd);
    ASSERT_EQ(access(path.c_str(), F_OK), 0);
    Spawned p({"--watch-stdin", "local:" + path});
    ASSERT_TRUE(p.wait_ready());
    EXPECT_TRUE(scan_data("local:" + path, 0, "", "x").ok);
    EXPECT_EQ(p.stop(), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The pid file: the pid, then one line per address in command-line order, each usable.
TEST(RefdPidFile, LayoutAndAddresses)
{
    TempDir dir;
    std::string pidfile = dir.file("d.pid");
    std::string s1 = dir.file("one.sock");
    std::string s2 = dir.file("two.sock");
    // Port 0 lets the system choose a free port. The capitals in two of the prefixes check that
    // their case does not matter.
    Spawned p({"--watch-stdin", "--pidfile", pidfile, "inet:0@127.0.0.1", "local:" + s1, "INET:0@localhost",
               "Local:" + s2});
    ASSERT_TRUE(p.wait_ready());
    std::vector<std::string> out = lines_of(p.out());
    // Four addresses and the final ready line; a fatal check, because fixed indexes are used
    // below.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[4], "ready");
    std::vector<std::string> pid = lines_of(read_file(pidfile));
    ASSERT_EQ(pid.size(), 5u);
    EXPECT_GT(std::stoi(pid[0]), 0);
    EXPECT_EQ(pid[2], s1);
    EXPECT_EQ(pid[4], s2);
    // host:port lines carry the bound port, and the ready lines the same addresses.
    for (int i : {1, 3}) {
        size_t colon = pid[i].rfind(':');
        std::string host = pid[i].substr(0, colon);
        std::string port = pid[i].substr(colon + 1);
        EXPECT_EQ(host, i == 1 ? "127.0.0.1" : "localhost");
        EXPECT_GT(std::stoi(port), 0);
        // The pid file starts with the pid, so its line i matches output line i - 1: pid[3]
        // belongs to out[2]. The prefix is printed in lower case even for the address given as
        // INET.
        EXPECT_EQ(out[i - 1], "listening inet:" + port + "@" + host);
        EXPECT_TRUE(scan_data("inet:" + port + "@127.0.0.1", 0, "", "x").ok);
    }
    EXPECT_EQ(out[1], "listening local:" + s1);
    EXPECT_TRUE(scan_data("local:" + s1, 0, "", "x").ok);
    EXPECT_TRUE(scan_data("local:" + s2, 0, "", "x").ok);
    EXPECT_EQ(p.stop(), 0);
    EXPECT_NE(access(pidfile.c_str(), F_OK), 0);
}

TEST(RefdPidFile, FixtureWritesThePidOfTheDaemon)
{
    RefDaemon d;
    std::vector<std::string> pid = lines_of(read_file(d.pidfile()));
    // One line for the pid and one for each of the fixture's two addresses, the local one first.
    ASSERT_EQ(pid.size(), 3u);
    EXPECT_EQ(pid[0], std::to_string(d.pid()));
    EXPECT_EQ(pid[1], d.socket_path());
    EXPECT_EQ(pid[2], "127.0.0.1:" + std::to_string(d.port()));
    EXPECT_EQ(d.pid_spec(), "pid:" + d.pidfile());
}

// The pid file's directory does not exist. The socket must be gone after the exit, whether or not
// it had been created by then.
TEST(RefdPidFile, UnwritablePidFileExit1AndLeavesNothing)
{
    TempDir dir;
    std::string sock = dir.file("s.sock");
    Spawned p({"--pidfile", dir.file("no-dir/d.pid"), "local:" + sock});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.err().find("cannot create " + dir.file("no-dir/d.pid")), std::string::npos) << p.err();
    EXPECT_NE(access(sock.c_str(), F_OK), 0);
}
