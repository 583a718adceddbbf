// Daemon address specifications, host and service look-ups, and starting and stopping
// the transport.
#include "log_capture.h"
#include "loopback.h"
#include "tmpdir.h"
#include "zvc_ipc.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// One name serves both ways in the tests below: accepted with cache 0, where no look-up happens,
// and refused with cache 1, where the look-up fails.
const std::string &kUnresolvable = unresolvable_host();

std::string dotted(const zvc_ipc_addr_t &record)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &record.addr.in.sin_addr, text, sizeof text);
    return text;
}

// One row of the table. In a refused row name, port and ip are not compared, and in a unix-socket
// row port and ip are not.
struct AddrCase {
    std::string spec;
    // Passed to create_ipc_addr and expected back unchanged in the record's resolved field, for
    // unix sockets too.
    int cache;
    int32_t type;       // 0: refused
    std::string name;   // record name
    int port;           // TCP port
    std::string ip;     // TCP address in the record
    // Each must match a whole logged line; their order is not checked and further log lines are
    // allowed. An empty list checks nothing.
    std::vector<std::string> lines;  // log lines that must appear
};

// googletest finds this by argument-dependent look-up, so it has to stay in the namespace of
// AddrCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const AddrCase &c, std::ostream *os) { *os << c.spec << " cache " << c.cache; }

class AddressSpec : public ::testing::TestWithParam<AddrCase> {};

TEST_P(AddressSpec, ParsesOrRefusesWithItsMessage)
{
    const AddrCase &c = GetParam();
    IpcSystem ipc;
    LogCapture log(9);
    // No row expects 77, so a refusal that left type untouched would fail the comparison with 0
    // below.
    int32_t type = 77;
    Addr record(create_ipc_addr(c.spec.c_str(), c.cache, &type));
    EXPECT_EQ(type, c.type);
    // Checked before the branch on refusal, so that accepted and refused rows both have their
    // messages compared.
    for (const auto &line : c.lines) EXPECT_TRUE(log.has_line(line)) << line << "\nlog:\n" << log.text();
    if (c.type == 0) {
        EXPECT_EQ(record, nullptr);
        return;
    }
    // Stops the test here on null, because the checks that follow dereference the record.
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->name, c.name);
    EXPECT_EQ(record->resolved, c.cache);
    if (c.type == ZVC_IPC_TYPE_INET) {
        EXPECT_EQ(record->addr.in.sin_family, AF_INET);
        // The port is held in network byte order. Without ntohs, 3000 (0x0BB8) would read as 47115
        // (0xB80B) on a little-endian machine.
        EXPECT_EQ(ntohs(record->addr.in.sin_port), c.port);
        EXPECT_EQ(dotted(*record), c.ip);
    } else {
        EXPECT_EQ(record->addr.un.sun_family, AF_UNIX);
        EXPECT_STREQ(record->addr.un.sun_path, c.name.c_str());
    }
}

// The slash and 102 letters make 103 characters, the longest path accepted; kPath104 is one more
// and is refused.
const std::string kPath103 = "/" + std::string(102, 'p');
const std::string kPath104 = "/" + std::string(103, 'p');
// 250 letters and the four of ".com" make 254 characters, the longest host name accepted; kHost255
// is one over.
const std::string kHost254 = std::string(250, 'h') + ".com";
const std::string kHost255 = std::string(251, 'h') + ".com";

// The rows sit on both sides of each limit. Ports 0 and 65535 pass and 65536 is refused;
// 2147483648 is one more than a signed 32-bit integer holds, and the twenty nines exceed 64 bits,
// so a conversion that wrapped round would show up as an accepted port. The family word and the
// default names are tried in mixed case. The default forms must give the same record as port 3000
// on localhost.
INSTANTIATE_TEST_SUITE_P(
    Forms, AddressSpec,
    ::testing::Values(
        AddrCase{"inet:3000@localhost", 1, 1, "localhost", 3000, "127.0.0.1",
                 {"zvlib: tcp: call resolver for localhost", "zvlib: tcp: resolver return 127.0.0.1",
                  "zvlib: ipc: address inet:3000@localhost added"}},
        // Without caching the host is looked up for every channel, not now.
        AddrCase{"inet:3000@localhost", 0, 1, "localhost", 3000, "0.0.0.0", {}},
        AddrCase{"INET:3000@127.0.0.1", 1, 1, "127.0.0.1", 3000, "127.0.0.1", {}},
        AddrCase{"InEt:3000@127.0.0.1", 0, 1, "127.0.0.1", 3000, "0.0.0.0", {}},
        AddrCase{"default", 1, 1, "localhost", 3000, "127.0.0.1", {"zvlib: ipc: address default added"}},
        AddrCase{"DefaultDaemon", 0, 1, "localhost", 3000, "0.0.0.0", {"zvlib: ipc: address DefaultDaemon added"}},
        AddrCase{"DEFAULT", 0, 1, "localhost", 3000, "0.0.0.0", {}},
        AddrCase{"inet:smtp@localhost", 0, 1, "localhost", 25, "0.0.0.0", {}},
        AddrCase{"inet:0@127.0.0.1", 0, 1, "127.0.0.1", 0, "0.0.0.0", {}},
        AddrCase{"inet:65535@127.0.0.1", 0, 1, "127.0.0.1", 65535, "0.0.0.0", {}},
        AddrCase{"inet:3000@" + kHost254, 0, 1, kHost254, 3000, "0.0.0.0", {}},
        AddrCase{"inet:3000@" + kUnresolvable, 0, 1, kUnresolvable, 3000, "0.0.0.0", {}},
        AddrCase{"local:/var/run/daemon.sock", 0, 2, "/var/run/daemon.sock", 0, "", {}},
        AddrCase{"LOCAL:/var/run/daemon.sock", 1, 2, "/var/run/daemon.sock", 0, "", {}},
        AddrCase{"local:" + kPath103, 0, 2, kPath103, 0, "", {}},
        // Refusals.
        AddrCase{"inet:3000", 0, 0, "", 0, "",
                 {"zvlib: ipc: not a tcp-socket address string <3000>",
                  "zvlib: ipc: cannot parse address from specification <inet:3000>"}},
        AddrCase{"inet:nosuchservice@127.0.0.1", 0, 0, "", 0, "",
                 {"zvlib: tcp: invalid port specified", "zvlib: ipc: wrong tcp-socket address <127.0.0.1>",
                  "zvlib: ipc: cannot parse address from specification <inet:nosuchservice@127.0.0.1>"}},
        AddrCase{"inet:@127.0.0.1", 0, 0, "", 0, "", {"zvlib: tcp: invalid port specified"}},
        AddrCase{"inet:65536@127.0.0.1", 0, 0, "", 0, "", {"zvlib: tcp: invalid port specified"}},
        AddrCase{"inet:2147483648@127.0.0.1", 0, 0, "", 0, "", {"zvlib: tcp: invalid port specified"}},
        AddrCase{"inet:99999999999999999999@127.0.0.1", 0, 0, "", 0, "", {"zvlib: tcp: invalid port specified"}},
        AddrCase{"inet:3000@" + kUnresolvable, 1, 0, "", 0, "",
                 {"zvlib: tcp: gethostbyname() error : Unknown host",
                  "zvlib: tcp: cannot resolve " + kUnresolvable + " hostname",
                  "zvlib: ipc: wrong tcp-socket address <" + kUnresolvable + ">",
                  "zvlib: ipc: cannot parse address from specification <inet:3000@" + kUnresolvable + ">"}},
        AddrCase{"inet:3000@", 1, 0, "", 0, "", {"zvlib: tcp: empty name passed to resolver"}},
        AddrCase{"inet:3000@" + kHost255, 0, 0, "", 0, "",
                 {"zvlib: ipc: host name in <inet:3000@" + kHost255 + "> is longer than 254 characters"}},
        AddrCase{"local:var/run/x", 0, 0, "", 0, "",
                 {"zvlib: ipc: not a unix-socket path <var/run/x>",
                  "zvlib: ipc: cannot parse address from specification <local:var/run/x>"}},
        // A longer path would be cut to a different socket: refused, not shortened.
        AddrCase{"local:" + kPath104, 0, 0, "", 0, "",
                 {"zvlib: ipc: unix-socket path <" + kPath104 + "> is longer than 103 characters"}},
        AddrCase{"local:/" + std::string(199, 'x'), 0, 0, "", 0, "", {}},
        AddrCase{"unix:/tmp/x", 0, 0, "", 0, "",
                 {"zvlib: ipc: invalid family specified unix:/tmp/x",
                  "zvlib: ipc: cannot parse address from specification <unix:/tmp/x>"}},
        AddrCase{"localhost", 0, 0, "", 0, "", {"zvlib: ipc: format separator : not found in localhost"}},
        AddrCase{"", 0, 0, "", 0, "", {"zvlib: ipc: format separator : not found in "}},
        AddrCase{"pid:/var/run/zelvod.pid", 0, 0, "", 0, "", {"zvlib: ipc: using recursive pid: format is invalid"}},
        AddrCase{"PID:/var/run/zelvod.pid", 0, 0, "", 0, "",
                 {"zvlib: ipc: using recursive pid: format is invalid"}}));

// A plain test beside the parameterised ones: the table's rows run under the name
// Forms/AddressSpec, so a filter of AddressSpec.* leaves them out.
TEST(AddressSpec, ParseAddrReportsAMissingSeparator)
{
    LogCapture log(9);
    zvc_ipc_addr_t record{};
    int32_t type = 0;
    // parse_addr returns 1 for success and 0 for failure, unlike resolve_host and init_ipc_system,
    // where 0 is success.
    EXPECT_EQ(parse_addr("localhost", &record, &type, 0), 0);
    EXPECT_TRUE(log.has_line("zvlib: ipc: wrong format of IPC address <localhost>"));
    EXPECT_EQ(parse_addr("local:/tmp/s", &record, &type, 0), 1);
    EXPECT_EQ(type, ZVC_IPC_TYPE_LOCAL);
    EXPECT_TRUE(log.has_line("zvlib: ipc: parse address string <local:/tmp/s>"));
}

// Dotted addresses need no look-up: no resolver call and no lock, cached or not.
TEST(Resolver, DottedAddressTakesNoLock)
{
    IpcSystem ipc;
    for (int cache : {0, 1}) {
        // A new capture for each pass keeps their lines apart. The next test finds the lock's
        // lines at this same level, so their absence here means that the lock was not taken.
        LogCapture log(9);
        int32_t type = 0;
        Addr record(create_ipc_addr("inet:3000@127.0.0.1", cache, &type));
        ASSERT_NE(record, nullptr);
        EXPECT_FALSE(log.contains("Zelvo::Resolver")) << log.text();
        EXPECT_FALSE(log.contains("call resolver")) << log.text();
    }
}

// Host and service look-ups run under the resolver lock.
TEST(Resolver, NamesAreLookedUpUnderTheLock)
{
    IpcSystem ipc;
    // Each spec needs one look-up: the first has a numeric port and a host name, the second a
    // service name and a dotted address. A lock line in the second pass can therefore come from
    // the service look-up alone.
    for (const char *spec : {"inet:3000@localhost", "inet:smtp@127.0.0.1"}) {
        LogCapture log(9);
        int32_t type = 0;
        Addr record(create_ipc_addr(spec, 1, &type));
        ASSERT_NE(record, nullptr) << spec;
        EXPECT_TRUE(log.has_line("zvlib: mutex: 'Zelvo::Resolver' locked")) << spec;
        EXPECT_TRUE(log.has_line("zvlib: mutex: 'Zelvo::Resolver' unlocked")) << spec;
    }
}

TEST(Resolver, ResolveHostResults)
{
    IpcSystem ipc;
    LogCapture log(9);
    struct Case {
        const char *name;
        int rc;
        const char *ip;
    } cases[] = {
        {nullptr, -6, nullptr},
        {"", -6, nullptr},
        {"127.0.0.1", 0, "127.0.0.1"},
        {"10.1.2.3", 0, "10.1.2.3"},
        {"localhost", 0, "127.0.0.1"},
        {kUnresolvable.c_str(), -7, nullptr},
    };
    // Every row gets a zeroed record, so an address from an earlier row cannot pass for this one's
    // result.
    for (const auto &c : cases) {
        zvc_ipc_addr_t record{};
        EXPECT_EQ(resolve_host(&record.addr.in, c.name), c.rc) << (c.name ? c.name : "(null)");
        if (c.ip != nullptr) {
            EXPECT_EQ(dotted(record), c.ip);
        }
    }
    EXPECT_TRUE(log.has_line("zvlib: tcp: empty name passed to resolver"));
}

// Without a started transport there is no resolver lock: names cannot be looked up,
// dotted addresses still can.
TEST(Resolver, LookUpNeedsTheStartedTransport)
{
    // There is deliberately no IpcSystem here. The result also depends on earlier tests in the
    // process having stopped the transport.
    LogCapture log(9);
    zvc_ipc_addr_t record{};
    // -11 differs from the -7 of an unknown host, so a caller can tell a missing lock from a
    // failed look-up.
    EXPECT_EQ(resolve_host(&record.addr.in, "localhost"), -11);
    EXPECT_EQ(resolve_host(&record.addr.in, "127.0.0.1"), 0);
}

// Never meant to run: its address marks the disposition that stopping the transport has to put
// back.
extern "C" void test_sigpipe_handler(int) {}

TEST(Subsystem, StartStopAndSigpipe)
{
    LogCapture log(9);
    // The struct keyword is needed because a function has the same name. The handler is neither
    // SIG_DFL nor SIG_IGN, so restoring it can be told from a reset to the default or from leaving
    // the signal ignored.
    struct sigaction custom {};
    custom.sa_handler = test_sigpipe_handler;
    sigemptyset(&custom.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &custom, nullptr), 0);

    EXPECT_EQ(deinit_ipc_system(), -9);
    EXPECT_TRUE(log.has_line("zvlib: ipc: subsystem is not initialized"));

    ASSERT_EQ(init_ipc_system(), 0);
    struct sigaction now {};
    // A null new action only reads the current disposition.
    sigaction(SIGPIPE, nullptr, &now);
    // With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead
    // of ending the process.
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    // A refused second start must not save the SIGPIPE disposition again: it would save SIG_IGN,
    // and the stop below would then restore that instead of the test's handler.
    EXPECT_EQ(init_ipc_system(), -8);
    EXPECT_TRUE(log.has_line("zvlib: ipc: system has already been initialized"));
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);

    EXPECT_EQ(deinit_ipc_system(), 0);
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, test_sigpipe_handler);
    // One stop was enough, so the refused start was not counted as another user.
    EXPECT_EQ(deinit_ipc_system(), -9);

    // It can be started again after stopping.
    ASSERT_EQ(init_ipc_system(), 0);
    EXPECT_EQ(deinit_ipc_system(), 0);
    // The last stop put the test's handler back; this keeps it from staying installed for later
    // tests.
    signal(SIGPIPE, SIG_DFL);
}

// A null specification or record is a programming error: the assertion is logged and
// the process aborts.
TEST(AddressSpecDeathTest, NullArgumentsAbort)
{
    // The child process runs the test binary afresh instead of continuing from a bare fork, so it
    // does not inherit the state of other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int32_t type = 0;
    // The block runs in the child, so its log set-up does not touch this process. The pattern is
    // matched against the child's stderr and takes any line number, so edits to the source do not
    // break it.
    EXPECT_DEATH(
        {
            zvc_log_init("console", 2, 0, 0);
            create_ipc_addr(nullptr, 0, &type);
        },
        "ASSERTION in zvc_ipc\\([0-9]+\\): FATAL ERROR: failed spec != nullptr");
    // The specification is valid here, leaving the null record as the argument to fail on.
    EXPECT_DEATH(
        {
            zvc_log_init("console", 2, 0, 0);
            parse_addr("local:/x", nullptr, &type, 0);
        },
        "ASSERTION in zvc_ipc\\([0-9]+\\): FATAL ERROR: failed record != nullptr");
}

}  // namespace

// "tls:" is TCP with TLS: refused until the TLS settings exist, then parsed like "inet:".
TEST(AddressSpec, TlsNeedsTheTlsSettingsThenParsesLikeInet)
{
    IpcSystem ipc;
    LogCapture log(9);
    int32_t type = 77;
    EXPECT_EQ(Addr(create_ipc_addr("tls:3443@127.0.0.1", 1, &type)), nullptr);
    EXPECT_EQ(type, 0);
    EXPECT_TRUE(log.has_line("zvlib: ipc: address <tls:3443@127.0.0.1> needs the TLS settings (a CA file)"))
        << log.text();

    TempDir dir;
    const std::string ca = dir.file("ca.pem");
    // Needs the openssl command. -nodes and -subj keep it from prompting; its output is discarded,
    // so a failure shows only in the exit status.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
                           dir.file("ca.key") + " -out " + ca + " -days 1 -subj /CN=t >/dev/null 2>&1")
                              .c_str()),
              0);
    zvc_tls_config_t config;
    // The pointer refers to the text of ca, which must stay alive and unchanged while config is
    // used.
    config.ca_file = ca.c_str();
    ASSERT_EQ(zvc_tls_setup(&config), 0);
    for (const char *spec : {"tls:3443@127.0.0.1", "TLS:3443@127.0.0.1"}) {
        Addr record(create_ipc_addr(spec, 1, &type));
        ASSERT_NE(record, nullptr) << spec;
        // The type stays distinct from the plain one although the same addr.in field is filled.
        EXPECT_EQ(type, ZVC_IPC_TYPE_TLS);
        EXPECT_EQ(ntohs(record->addr.in.sin_port), 3443);
        EXPECT_EQ(dotted(*record), "127.0.0.1");
    }
    // With the settings in place a malformed address gets the parser's own message, no longer the
    // one about the CA file.
    EXPECT_EQ(Addr(create_ipc_addr("tls:3443", 1, &type)), nullptr);
    EXPECT_TRUE(log.has_line("zvlib: ipc: not a tcp-socket address string <3443>"));
    // The settings outlive this scope unless torn down; TlsSetup below expects zvc_tls_ready() to
    // be 0.
    zvc_tls_teardown();
}

// The TLS settings refuse what cannot work, each with its reason.
TEST(TlsSetup, RefusesIncompleteOrUnreadableSettings)
{
    LogCapture log(9);
    zvc_tls_config_t none;
    EXPECT_EQ(zvc_tls_setup(&none), -1);
    EXPECT_TRUE(log.has_line("zvlib: tls: no CA file given"));
    zvc_tls_config_t missing;
    missing.ca_file = "/nonexistent/ca.pem";
    EXPECT_EQ(zvc_tls_setup(&missing), -1);
    // A partial match, because a reason follows the dash.
    EXPECT_TRUE(log.contains("zvlib: tls: cannot load CA file /nonexistent/ca.pem - ")) << log.text();
    zvc_tls_config_t half;
    // This CA file does not exist either, so the complaint about the missing key must not depend
    // on the CA having loaded.
    half.ca_file = "/nonexistent/ca.pem";
    half.cert_file = "/nonexistent/client.crt";
    EXPECT_EQ(zvc_tls_setup(&half), -1);
    EXPECT_TRUE(log.has_line("zvlib: tls: a client certificate needs its key and a key its certificate"));
    // None of the three refusals may leave the settings marked as ready.
    EXPECT_EQ(zvc_tls_ready(), 0);
}
