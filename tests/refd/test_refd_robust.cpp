// zvrefd under bad input and load: malformed requests, clients that stall or vanish,
// 200 concurrent sessions, bounded memory, and a clean stop while sessions run.
#include "refd.h"
#include "refd_util.h"
#include "wire_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/wait.h>
#include <unistd.h>

namespace {
const uint32_t kAll = 0x7;

// The daemon still serves a full scan.
void expect_serving(const RefDaemon &d)
{
    ScanResult r = scan_data(d.local_spec(), kAll, "", "after " + eicar());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0x20);
}
}  // namespace

// Malformed requests end their own connection, with a log line, and nothing else.
TEST(RefdBadInput, MalformedRequestsCloseOnlyTheirConnection)
{
    RefDaemon d;
    struct Case {
        std::string what;
        std::string bytes;
        std::string log;
    } cases[] = {
        {"request code 0", be32(0), "request=0 status=- time="},
        {"request code 6", be32(6) + be32(1), "result=error: unknown request code 6, connection closed"},
        {"request code -1", be32(0xFFFFFFFF), "result=error: unknown request code 4294967295, connection closed"},
        {"name length -1", be32(1) + be32(7) + be32(0xFFFFFFFF) + "abc",
         "result=error: absurd name length 4294967295, connection closed"},
        {"name length 4097", be32(1) + be32(7) + be32(4097), "result=error: absurd name length 4097, connection closed"},
        {"scanpart name length huge", be32(5) + be32(0) + be32(10) + be32(7) + be32(0x7FFFFFFF),
         "request=SCANPART options=0x7 status=- time="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        WireClient w(d.inet_spec());
        ASSERT_TRUE(w.send_bytes(c.bytes));
        EXPECT_EQ(w.drain(20000), "");
        EXPECT_TRUE(w.closed_by_peer(0));
        EXPECT_TRUE(log_has(d, c.log));
    }
    expect_serving(d);
}

// Bytes beyond the announced request are discarded after the reply; they do not turn the
// close into a reset that would destroy the reply.
TEST(RefdBadInput, TrailingBytesDoNotDestroyTheReply)
{
    RefDaemon d;
    for (const std::string &spec : {d.local_spec(), d.inet_spec()}) {
        SCOPED_TRACE(spec);
        WireClient w(spec);
        std::string data = "x" + eicar();
        ASSERT_TRUE(w.send_bytes(be32(1) + be32(kAll) + be32(0) + be32(static_cast<uint32_t>(data.size())) + data +
                                 std::string(256 * 1024, 'T')));
        ScanResult r = read_scan_reply(w, kAll);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 0x20);
    }
}

// The longest accepted name is served (here: a file that does not exist).
TEST(RefdBadInput, LongestNameIsAccepted)
{
    RefDaemon d;
    std::string name = "/" + std::string(4095, 'n');
    ScanResult r = scan_local(d.local_spec(), kAll, name);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 0x1);
}

// Clients that go away in the middle of their request.
TEST(RefdBadInput, ClientsThatCloseEarly)
{
    RefDaemon d;
    struct Case {
        std::string what;
        std::string bytes;
        std::string log;
    } cases[] = {
        {"nothing at all", "", "result=error: peer closed the connection before a request"},
        {"half a request code", std::string("\0\0", 2), "result=error: peer closed the connection before a request"},
        {"in the options", be32(1) + "\0", "result=error: peer closed the connection while reading the options"},
        {"in the name", be32(1) + be32(0) + be32(10) + "/tmp", "result=error: peer closed the connection while reading the name"},
        {"in the data", be32(1) + be32(0) + be32(0) + be32(1000) + std::string(10, 'd'),
         "size=1000 status=- time="},
        {"in a scanpart", be32(5) + be32(0), "result=error: peer closed the connection while reading the length"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            WireClient w(d.local_spec());
            ASSERT_TRUE(w.send_bytes(c.bytes));
        }
        EXPECT_TRUE(log_has(d, c.log));
    }
    EXPECT_TRUE(log_has(d, "result=error: peer closed the connection while reading the data"));
    expect_serving(d);
}

// A client that stops sending is cut off after the idle timeout; one that announces more
// data than it sends as well. The daemon never waits longer than its budget (+ slack).
TEST(RefdBadInput, IdleClientsAreCutOff)
{
    RefDaemon::Config cfg;
    cfg.extra_args = {"--idle-timeout", "0.3"};
    RefDaemon d(cfg);
    {
        WireClient w(d.local_spec());
        ASSERT_TRUE(w.send_bytes(be32(1) + be32(kAll) + be32(0) + be32(0xFFFFFFFF) + "some data"));
        EXPECT_TRUE(w.closed_by_peer(10000));
    }
    EXPECT_TRUE(log_has(d, "size=4294967295 status=- time="));
    EXPECT_TRUE(log_has(d, "result=error: peer idle too long while reading the data"));
    {
        WireClient w(d.inet_spec());
        EXPECT_TRUE(w.closed_by_peer(10000));
    }
    EXPECT_TRUE(log_has(d, "result=error: peer idle too long before a request"));
    expect_serving(d);
}

// At least 200 sessions at once: 200 clients hold their session open in the middle of a
// request, a 201st is served completely meanwhile, then all 200 finish and get the right
// answer on both kinds of socket.
TEST(RefdLoad, TwoHundredConcurrentSessions)
{
    RefDaemon d;
    const int n = 200;
    const long base_threads = thread_count(d.pid());
    ASSERT_GT(base_threads, 0);
    std::vector<std::unique_ptr<WireClient>> clients;
    std::vector<std::string> rest(n);
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<WireClient>(i % 2 ? d.inet_spec() : d.local_spec()));
        std::string data = "object " + std::to_string(i) + "\n" + (i % 3 == 0 ? eicar() : std::string("clean")) +
                           "\nX-ZV-Test: stat " + std::to_string(i) + " 1\n";
        std::string req = be32(1) + be32(kAll) + be32(0) + be32(static_cast<uint32_t>(data.size())) + data;
        size_t half = req.size() / 2;
        ASSERT_TRUE(clients[i]->send_bytes(req.substr(0, half)));
        rest[i] = req.substr(half);
    }
    // Every one of the 200 has been accepted and has a session of its own (a thread each),
    // and another client is served completely meanwhile.
    ASSERT_TRUE(wait_threads(d.pid(), base_threads + n));
    expect_serving(d);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(clients[i]->send_bytes(rest[i]));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        ScanResult r = read_scan_reply(*clients[i], kAll);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, i % 3 == 0 ? 0x20 : 0);
        EXPECT_EQ(r.stats, (std::vector<std::pair<int32_t, int32_t>>{{i, 1}}));
    }
}

// With every session slot taken, a further connection waits in the queue (it is neither
// refused nor closed) and is served as soon as a slot frees.
TEST(RefdLoad, ConnectionsBeyondMaxSessionsWait)
{
    RefDaemon::Config cfg;
    cfg.extra_args = {"--max-sessions", "1"};
    RefDaemon d(cfg);
    WireClient holder(d.local_spec());
    const std::string data = "held";
    const std::string req = be32(1) + be32(kAll) + be32(0) + be32(static_cast<uint32_t>(data.size())) + data;
    ASSERT_TRUE(holder.send_bytes(req.substr(0, 10)));
    WireClient waiting(d.local_spec());  // same listener: accepted in connection order
    ASSERT_TRUE(waiting.send_bytes(req));
    // The only slot is held, so no answer can come.
    EXPECT_EQ(waiting.drain(300), "");
    ASSERT_TRUE(holder.send_bytes(req.substr(10)));
    ScanResult first = read_scan_reply(holder, kAll);
    ASSERT_TRUE(first.ok);
    ScanResult second = read_scan_reply(waiting, kAll);
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.status, 0);
}

// Memory per session stays bounded whatever a client announces or sends: 16 sessions that
// each announce 4 GiB and push 8 MiB do not make the daemon hold the data.
TEST(RefdLoad, MemoryStaysBoundedWhateverIsAnnounced)
{
    RefDaemon d;
    long before = rss_kib(d.pid());
    ASSERT_GT(before, 0);
    const int n = 16;
    const std::string chunk(1 << 20, 'z');
    std::vector<std::unique_ptr<WireClient>> clients;
    for (int i = 0; i < n; ++i) {
        clients.push_back(std::make_unique<WireClient>(d.local_spec()));
        ASSERT_TRUE(clients.back()->send_bytes(be32(1) + be32(kAll) + counted("/" + std::string(4000, 'p')) +
                                               be32(0xFFFFFFFF)));
    }
    for (int round = 0; round < 8; ++round)
        for (auto &c : clients) ASSERT_TRUE(c->send_bytes(chunk));
    long during = rss_kib(d.pid());
    // 128 MiB went through; the daemon keeps a few hundred KiB per session at most.
    EXPECT_LT(during - before, 48 * 1024) << "before " << before << " KiB, during " << during << " KiB";
    clients.clear();
    EXPECT_TRUE(log_has(d, "size=4294967295 status=- time="));
    expect_serving(d);
}

// SIGTERM ends stalled and delayed sessions too; the daemon exits 0 and leaves nothing.
TEST(RefdStop, StopsCleanlyWhileSessionsRun)
{
    RefDaemon d;
    WireClient stalled(d.local_spec());
    const std::string stall = "X-ZV-Test: fault stall\n";
    ASSERT_TRUE(stalled.send_bytes(be32(1) + be32(kAll) + be32(0) + be32(stall.size()) + stall));
    WireClient delayed(d.local_spec());
    const std::string delay = "X-ZV-Test: delay 600000\n";
    ASSERT_TRUE(delayed.send_bytes(be32(1) + be32(kAll) + be32(0) + be32(delay.size()) + delay));
    WireClient idle(d.local_spec());
    ASSERT_TRUE(idle.send_bytes(be32(1)));
    // The daemon has read all three requests: the sessions are stalled, delayed and idle.
    ASSERT_TRUE(stalled.wait_consumed());
    ASSERT_TRUE(delayed.wait_consumed());
    ASSERT_TRUE(idle.wait_consumed());
    int status = d.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(stalled.closed_by_peer(5000));
    EXPECT_TRUE(delayed.closed_by_peer(5000));
    EXPECT_TRUE(idle.closed_by_peer(5000));
    EXPECT_NE(access(d.socket_path().c_str(), F_OK), 0);
    EXPECT_NE(access(d.pidfile().c_str(), F_OK), 0);
    std::string log = d.log();
    EXPECT_NE(log.find("result=fault: stalled after 0 of the reply's bytes, then daemon stopping"), std::string::npos)
        << log;
    EXPECT_NE(log.find("result=error: daemon stopping during the delay"), std::string::npos) << log;
    EXPECT_NE(log.find("result=error: daemon stopping while reading the options"), std::string::npos) << log;
    EXPECT_NE(log.find("zvrefd: stopped"), std::string::npos) << log;
}
