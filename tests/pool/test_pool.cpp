// The client library's pool of daemons: ordered and spread selection, health (skip after
// failures, probe, come back, all marked), local scan only on daemons marked local, the
// per-daemon counters, and many threads at once. The daemons are scripted ones on real
// loopback sockets: one that refuses (its socket path is a symlink that is removed and made
// again), one that stalls (accepts, never answers) and one that drops connection attempts
// (a TCP listener whose accept queue is full, so the kernel ignores further handshakes).
#include "client_util.h"
#include "log_capture.h"
#include "script_daemon.h"
#include "tmpdir.h"
#include "zvc_lib.h"
#include "zvc_log.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A daemon that answers every request with status 0.
struct Answering {
    ScriptDaemon daemon{ScriptDaemon::Unix};
    Answering() { daemon.reply(Wire().i32(0)); }
    std::string socket() const { return daemon.spec().substr(6); }
};

// An address that reaches a daemon while up() and is refused while down(): a symlink to
// the daemon's socket.
class Switch {
public:
    Switch(const TempDir &dir, const std::string &name, const Answering &target)
        : link_(dir.file(name)), target_(target.socket())
    {
        up();
    }
    std::string spec() const { return "local:" + link_; }
    void up() { EXPECT_EQ(symlink(target_.c_str(), link_.c_str()), 0); }
    void down() { EXPECT_EQ(unlink(link_.c_str()), 0); }

private:
    std::string link_;
    std::string target_;
};

// A loopback TCP listener that never accepts, with its accept queue filled: connection
// attempts get no answer at all, as with a host whose packets are dropped.
class Dropping {
public:
    Dropping()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 0) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "cannot make the dropping listener";
        port_ = ntohs(a.sin_port);
        // Fill the queue until a handshake is left unanswered.
        for (int i = 0; i < 8; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            fillers_.push_back(c);
            connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a);
            pollfd p{c, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0) return;
        }
        ADD_FAILURE() << "the dropping listener's queue did not fill";
    }
    ~Dropping()
    {
        for (int c : fillers_) close(c);
        if (fd_ >= 0) close(fd_);
    }
    Dropping(const Dropping &) = delete;
    Dropping &operator=(const Dropping &) = delete;
    std::string spec() const { return "inet:" + std::to_string(port_) + "@127.0.0.1"; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// One scan of a small buffer: the library's result code.
int32_t scan()
{
    zvc_result_t *raw = nullptr;
    int32_t rc = zvc_scanbuffer("x", 1, 0, &raw, 0);
    zvc_result_free(raw);
    return rc;
}

zvc_policy_t policy(int32_t selection, int32_t fail_limit, int64_t window_ms, int64_t skip_ms,
                    int64_t connect_ms = 0)
{
    return zvc_policy_t{selection, fail_limit, window_ms, skip_ms, connect_ms};
}

// Starts the library with the specifications (the first is the primary) and the policy.
void start(const std::vector<std::string> &specs, const zvc_policy_t &p, int32_t timeout = 2)
{
    ASSERT_EQ(zvc_startup(0x0403, specs[0].c_str(), timeout, 0), 0);
    for (size_t i = 1; i < specs.size(); ++i) ASSERT_EQ(zvc_add_address(specs[i].c_str(), timeout, 0), 0);
    ASSERT_EQ(zvc_set_policy(&p), 0);
}

// Stops the library and makes its log usable again.
void stop()
{
    EXPECT_EQ(zvc_cleanup(), 0);
    zvc_log_init("console", 3, 0, 0);
}

zvc_daemon_info_t state(size_t index)
{
    std::vector<zvc_daemon_info_t> all = zvc_daemon_states();
    return index < all.size() ? all[index] : zvc_daemon_info_t{};
}

int count_lines(const LogCapture &log, const std::string &part)
{
    int n = 0;
    for (const std::string &line : log.lines()) n += line.find(part) != std::string::npos;
    return n;
}

TEST(Policy, RefusedBeforeStartupAndWhenInvalid)
{
    LogCapture log(3);
    zvc_policy_t good = policy(ZVC_SELECT_SPREAD, 3, 10000, 30000);
    EXPECT_EQ(zvc_set_policy(&good), -10);
    Answering a;
    ASSERT_EQ(zvc_startup(0x0403, a.daemon.spec().c_str(), 2, 0), 0);
    const zvc_policy_t bad[] = {
        policy(2, 3, 10000, 30000), policy(-1, 3, 10000, 30000), policy(ZVC_SELECT_ORDERED, -1, 10000, 30000),
        policy(ZVC_SELECT_ORDERED, 3, 0, 30000), policy(ZVC_SELECT_ORDERED, 3, 10000, 0),
        policy(ZVC_SELECT_ORDERED, 3, 10000, 30000, -1), policy(ZVC_SELECT_ORDERED, 3, 10000, 30000, 14400001),
    };
    for (const zvc_policy_t &p : bad) EXPECT_EQ(zvc_set_policy(&p), -4);
    EXPECT_EQ(zvc_set_policy(nullptr), -4);
    EXPECT_EQ(zvc_set_policy(&good), 0);
    stop();
}

// Without health (the library's start and `FailLimit = 0`) a dead primary is tried again
// for every session, exactly as the list walk always did.
TEST(Ordered, WithoutHealthEverySessionTriesTheDeadPrimary)
{
    LogCapture log(3);
    TempDir dir;
    Answering a, b;
    Switch primary(dir, "p.sock", a);
    primary.down();
    ASSERT_EQ(zvc_startup(0x0403, primary.spec().c_str(), 2, 0), 0);
    ASSERT_EQ(zvc_add_address(b.daemon.spec().c_str(), 2, 0), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(scan(), 0);
    EXPECT_EQ(state(0).failures, 6u);
    EXPECT_EQ(state(0).state, ZVC_DAEMON_UP);
    EXPECT_EQ(state(1).sessions, 6u);
    EXPECT_FALSE(log.contains("zvlib: pool:"));
    primary.up();
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(a.daemon.connections(), 1);  // back at once: nothing was remembered
    stop();
}

// Health with the ordered policy: the primary is skipped after N failures within T, is
// probed once R has passed, stays skipped while the probe fails and is used again once
// one succeeds; each change is logged once.
TEST(Health, SkipProbeAndComeBack)
{
    LogCapture log(4);
    TempDir dir;
    Answering a, b;
    Switch primary(dir, "p.sock", a);
    primary.down();
    start({primary.spec(), b.daemon.spec()}, policy(ZVC_SELECT_ORDERED, 2, 10000, 800));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(scan(), 0);
    EXPECT_EQ(state(0).failures, 2u);  // tried only until it was marked
    EXPECT_EQ(state(0).state, ZVC_DAEMON_SKIPPED);
    EXPECT_EQ(state(1).sessions, 10u);
    EXPECT_EQ(count_lines(log, "failed 2 sessions within 10 s, skipped for 1 s"), 1) << log.text();

    std::this_thread::sleep_for(850ms);  // R passed, still down: one probe fails
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(state(0).failures, 3u);
    EXPECT_EQ(state(0).state, ZVC_DAEMON_SKIPPED);
    EXPECT_EQ(count_lines(log, "failed its probe"), 1);

    primary.up();
    EXPECT_EQ(scan(), 0);  // within R: not tried yet
    EXPECT_EQ(a.daemon.connections(), 0);
    std::this_thread::sleep_for(850ms);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(scan(), 0);
    EXPECT_EQ(a.daemon.connections(), 5);  // the probe succeeded: first again
    EXPECT_EQ(state(0).state, ZVC_DAEMON_UP);
    EXPECT_EQ(count_lines(log, "answers again, back in use"), 1);
    EXPECT_GE(state(0).skipped_ms, 1600u);
    stop();
}

// Once a skipped daemon's time is over, exactly one session probes it, however many
// begin at once: the others go on to the healthy daemon while the probe runs.
TEST(Health, OneProbeUnderConcurrency)
{
    LogCapture log(4);
    ScriptDaemon stalling(ScriptDaemon::Unix);
    stalling.reply(Wire().i32(0));
    stalling.cut(0, ScriptDaemon::Stall);
    Answering b;
    start({stalling.spec(), b.daemon.spec()}, policy(ZVC_SELECT_ORDERED, 1, 30000, 100), 1);
    EXPECT_EQ(scan(), -2);  // stalls out: marked
    EXPECT_EQ(state(0).state, ZVC_DAEMON_SKIPPED);
    std::this_thread::sleep_for(150ms);  // its skip time is over

    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, ok{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            (scan() == 0 ? ok : failed).fetch_add(1);
        });
    for (auto &t : threads) t.join();
    // The probe stalls for its whole second; every other session began meanwhile.
    EXPECT_EQ(stalling.connections(), 2);
    EXPECT_EQ(failed.load(), 1);
    EXPECT_EQ(ok.load(), kThreads - 1);
    EXPECT_EQ(b.daemon.connections(), kThreads - 1);
    EXPECT_EQ(count_lines(log, "failed its probe"), 1) << log.text();
    stop();
}

// Failures older than the window do not add up to a mark.
TEST(Health, FailuresOutsideTheWindowDoNotMark)
{
    LogCapture log(3);
    TempDir dir;
    Answering a, b;
    Switch primary(dir, "p.sock", a);
    start({primary.spec(), b.daemon.spec()}, policy(ZVC_SELECT_ORDERED, 2, 200, 10000));
    for (int round = 0; round < 3; ++round) {
        primary.down();
        EXPECT_EQ(scan(), 0);
        primary.up();
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(state(0).failures, 3u);
    EXPECT_EQ(state(0).state, ZVC_DAEMON_UP);
    stop();
}

// A daemon that accepts but never answers fails its sessions (each ends with -2, no second
// daemon is asked once a session opened); after N of them it is skipped.
TEST(Health, StallingDaemonIsSkipped)
{
    LogCapture log(3);
    ScriptDaemon stalling(ScriptDaemon::Unix);
    stalling.reply(Wire().i32(0));
    stalling.cut(0, ScriptDaemon::Stall);
    Answering b;
    start({stalling.spec(), b.daemon.spec()}, policy(ZVC_SELECT_ORDERED, 2, 30000, 30000), 1);
    EXPECT_EQ(scan(), -2);
    EXPECT_EQ(scan(), -2);
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(state(0).sessions, 2u);
    EXPECT_EQ(state(0).failures, 2u);
    EXPECT_EQ(state(0).state, ZVC_DAEMON_SKIPPED);
    EXPECT_EQ(b.daemon.connections(), 2);
    stop();
}

// A daemon whose connection attempts go unanswered costs the connect budget once per
// failure until it is marked; then sessions go straight to the next daemon.
TEST(Health, DroppingDaemonIsSkipped)
{
    LogCapture log(3);
    Dropping dropping;
    Answering b;
    start({dropping.spec(), b.daemon.spec()}, policy(ZVC_SELECT_ORDERED, 1, 30000, 30000), 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(scan(), 0);
    EXPECT_EQ(state(0).failures, 1u);
    EXPECT_EQ(state(0).sessions, 0u);
    EXPECT_EQ(state(0).state, ZVC_DAEMON_SKIPPED);
    EXPECT_EQ(b.daemon.connections(), 5);
    stop();
}

// A connection attempt has a budget of its own, never more than the session's: a daemon
// whose attempts go unanswered costs the smaller of the two, not the session's Timeout
// (600 s here, or the system's connect time-out of minutes: the test would hang). With
// health on, one timed-out attempt marks the daemon at once, whatever FailLimit says;
// without health it only counts a failure and the next session tries it again.
TEST(ConnectBudget, BoundsTheAttemptAndMarksAtOnce)
{
    const struct {
        const char *name;
        int32_t timeout_s;
        int64_t connect_ms;
        int32_t fail_limit;
        bool marked;
    } cases[] = {
        {"own budget below Timeout", 600, 200, 3, true},
        {"own budget above Timeout: Timeout bounds it", 1, 600000, 3, true},
        {"no budget of its own: Timeout bounds it", 1, 0, 3, true},
        {"health off: counted, never marked", 600, 200, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(3);
        Dropping dropping;
        Answering b;
        start({dropping.spec(), b.daemon.spec()}, policy(ZVC_SELECT_ORDERED, c.fail_limit, 30000, 30000, c.connect_ms),
              c.timeout_s);
        EXPECT_EQ(scan(), 0);
        EXPECT_EQ(scan(), 0);
        EXPECT_EQ(state(0).sessions, 0u);
        EXPECT_EQ(state(0).failures, c.marked ? 1u : 2u);
        EXPECT_EQ(state(0).state, c.marked ? ZVC_DAEMON_SKIPPED : ZVC_DAEMON_UP);
        EXPECT_EQ(count_lines(log, "did not answer a connection attempt in time, skipped for 30 s"), c.marked ? 1 : 0);
        EXPECT_EQ(b.daemon.connections(), 2);
        stop();
    }
}

// The connect budget bounds only the attempt: the request's transfers still get the whole
// session budget, so a daemon that takes longer to answer than the connect budget serves.
TEST(ConnectBudget, TransfersKeepTheSessionBudget)
{
    LogCapture log(3);
    ScriptDaemon slow(ScriptDaemon::Tcp);
    slow.reply_with([](const ScriptRequest &) {
        std::this_thread::sleep_for(300ms);  // the daemon's scan time, three times the connect budget
        return std::string(Wire().i32(0));
    });
    start({slow.spec()}, policy(ZVC_SELECT_ORDERED, 1, 30000, 30000, 100), 30);
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(state(0).failures, 0u);
    EXPECT_EQ(state(0).state, ZVC_DAEMON_UP);
    stop();
}

// When every daemon is marked they are all tried, in order, as without health; one that
// answers such a last-resort session is healthy again at once.
TEST(Health, AllMarkedAreStillTried)
{
    LogCapture log(3);
    TempDir dir;
    Answering a, b;
    Switch first(dir, "a.sock", a), second(dir, "b.sock", b);
    first.down();
    second.down();
    start({first.spec(), second.spec()}, policy(ZVC_SELECT_ORDERED, 1, 30000, 30000));
    EXPECT_EQ(scan(), -2);
    EXPECT_EQ(state(0).state, ZVC_DAEMON_SKIPPED);
    EXPECT_EQ(state(1).state, ZVC_DAEMON_SKIPPED);
    second.up();
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(state(1).state, ZVC_DAEMON_UP);
    EXPECT_EQ(state(0).failures, 2u);  // tried again first, in list order
    EXPECT_EQ(scan(), 0);
    EXPECT_EQ(state(0).failures, 2u);  // now the healthy one comes first
    EXPECT_EQ(b.daemon.connections(), 2);
    stop();
}

// Spread: sessions take the healthy daemons in turn; a dead one drops out of the turn
// once marked, and the others share its part evenly.
TEST(Spread, TakesHealthyDaemonsInTurn)
{
    LogCapture log(3);
    TempDir dir;
    Answering a, b, c;
    Switch sa(dir, "a.sock", a), sb(dir, "b.sock", b), sc(dir, "c.sock", c);
    start({sa.spec(), sb.spec(), sc.spec()}, policy(ZVC_SELECT_SPREAD, 2, 10000, 30000));
    const uint64_t failovers = zvc_failover_count();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(scan(), 0);
    EXPECT_EQ(a.daemon.connections(), 100);
    EXPECT_EQ(b.daemon.connections(), 100);
    EXPECT_EQ(c.daemon.connections(), 100);
    EXPECT_EQ(zvc_failover_count(), failovers);  // every session served where it started

    sb.down();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(scan(), 0);
    EXPECT_EQ(state(1).failures, 2u);
    const int na = a.daemon.connections() - 100, nc = c.daemon.connections() - 100;
    EXPECT_EQ(na + nc, 300);
    EXPECT_LE(std::abs(na - nc), 4) << na << " " << nc;
    stop();
}

// Spread without health: a dead daemon's turn fails over to the next daemon in list order.
TEST(Spread, DeadDaemonsTurnGoesToTheNext)
{
    LogCapture log(3);
    TempDir dir;
    Answering a, b, c;
    Switch sa(dir, "a.sock", a), sb(dir, "b.sock", b), sc(dir, "c.sock", c);
    sb.down();
    start({sa.spec(), sb.spec(), sc.spec()}, policy(ZVC_SELECT_SPREAD, 0, 10000, 30000));
    for (int i = 0; i < 300; ++i) ASSERT_EQ(scan(), 0);
    EXPECT_EQ(a.daemon.connections(), 100);
    EXPECT_EQ(c.daemon.connections(), 200);
    EXPECT_EQ(state(1).failures, 100u);
    stop();
}

// Local scan: a file goes by name to the primary and to backups marked local, and by
// contents to every other daemon, whatever the policy chose.
TEST(LocalScan, ByNameOnlyToLocalDaemons)
{
    struct Case {
        const char *name;
        bool backup_local;
        uint32_t expected_size;  // 0: the path only
    } cases[] = {{"plain backup gets contents", false, 8}, {"local backup reads the file", true, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log(3);
        TempDir dir;
        Answering a, b;
        Switch primary(dir, "p.sock", a);
        primary.down();
        ASSERT_EQ(zvc_startup(0x0403, primary.spec().c_str(), 2, 0), 0);
        ASSERT_EQ(k.backup_local ? zvc_add_local_address(b.daemon.spec().c_str(), 2, 0)
                                 : zvc_add_address(b.daemon.spec().c_str(), 2, 0),
                  0);
        const std::string file = dir.write("msg", "contents");
        zvc_result_t *raw = nullptr;
        ASSERT_EQ(zvc_scanfile(file.c_str(), static_cast<uint32_t>(file.size()), 1, 0, &raw, 0), 0);
        zvc_result_free(raw);
        std::vector<ScriptRequest> got = b.daemon.wait_requests(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].size, k.expected_size);
        EXPECT_EQ(state(1).local, k.backup_local ? 1 : 0);
        EXPECT_EQ(state(0).local, 1);
        stop();
    }
}

// A file the client cannot read fails the scan without counting against the daemon.
TEST(Health, ClientFaultsDoNotCount)
{
    LogCapture log(3);
    TempDir dir;
    Answering a, b;
    start({a.daemon.spec(), b.daemon.spec()}, policy(ZVC_SELECT_ORDERED, 1, 30000, 30000));
    const std::string missing = dir.file("missing");
    zvc_result_t *raw = nullptr;
    EXPECT_EQ(zvc_scanfile(missing.c_str(), static_cast<uint32_t>(missing.size()), 0, 0, &raw, 0), -3);
    EXPECT_EQ(state(0).failures, 0u);
    EXPECT_EQ(state(0).state, ZVC_DAEMON_UP);
    stop();
}

// Many threads at once while a daemon goes away and comes back: every scan is served,
// every session is counted once, and the counters agree with what the daemons saw.
TEST(Concurrency, ManyThreadsWhileADaemonFlaps)
{
    LogCapture log(2);
    TempDir dir;
    Answering a, b, c;
    Switch sa(dir, "a.sock", a), sb(dir, "b.sock", b), sc(dir, "c.sock", c);
    start({sa.spec(), sb.spec(), sc.spec()}, policy(ZVC_SELECT_SPREAD, 2, 1000, 50));
    constexpr int kThreads = 8, kScans = 60;
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    std::thread flapper([&] {
        while (!done.load()) {
            sb.down();
            std::this_thread::sleep_for(3ms);
            sb.up();
            std::this_thread::sleep_for(3ms);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kScans; ++i)
                if (scan() != 0) failed.fetch_add(1);
        });
    for (auto &t : threads) t.join();
    done = true;
    flapper.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(state(1).failures, 0u);  // the flapping daemon did refuse some sessions
    uint64_t sessions = 0;
    for (const zvc_daemon_info_t &d : zvc_daemon_states()) sessions += d.sessions;
    EXPECT_EQ(sessions, static_cast<uint64_t>(kThreads * kScans));
    EXPECT_EQ(a.daemon.connections() + b.daemon.connections() + c.daemon.connections(), kThreads * kScans);
    stop();
}

}  // namespace
