// Channels over loopback TCP and UNIX-domain sockets: connecting, transfers within a
// time budget, peers that stall or close, and closing.
#include "log_capture.h"
#include "loopback.h"
#include "tmpdir.h"
#include "zvc_ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Slack on top of a budget before a wait counts as hanging (the machine may be loaded).
constexpr long kSlackMs = 2000;

// A text of distinct bytes, so that a misplaced or repeated block shows.
std::vector<char> pattern(size_t size)
{
    std::vector<char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return data;
}

enum class Family { Tcp, Local };

std::string family_name(const ::testing::TestParamInfo<Family> &info)
{
    return info.param == Family::Tcp ? "Tcp" : "Local";
}

class ChannelTest : public ::testing::TestWithParam<Family> {
protected:
    Listener listen_on(const std::string &name, int backlog = 16)
    {
        return GetParam() == Family::Tcp ? Listener::tcp(backlog) : Listener::local(dir_.file(name), backlog);
    }

    // A connected channel to listener_ and the daemon's end of it.
    Channel connected(zvc_timeout_t budget, Fd *peer)
    {
        int rc = 0;
        Channel ch = make_channel(listener_.spec(), budget, &rc);
        EXPECT_EQ(rc, 0);
        if (!ch) return ch;
        EXPECT_EQ(connect_ipc(ch.get()), 0);
        EXPECT_EQ(ch->connected, 1);
        *peer = listener_.accept_one();
        EXPECT_GE(peer->get(), 0);
        return ch;
    }

    TempDir dir_;
    IpcSystem ipc_;
    Listener listener_ = listen_on("daemon.sock");
};

// A large request and its answer move completely, in several partial transfers, and
// the budget shrinks but is not used up.
TEST_P(ChannelTest, TransferCompletesWithinBudget)
{
    LogCapture log(5);
    Fd peer;
    Channel ch = connected(20000, &peer);
    ASSERT_TRUE(ch);
    const size_t size = 4u << 20;
    const std::vector<char> request = pattern(size);
    std::thread echo([&] {
        std::vector<char> buffer(size);
        if (read_all(peer.get(), buffer.data(), size)) write_all(peer.get(), buffer.data(), size);
    });
    size_t length = size;
    EXPECT_EQ(send_ipc(ch.get(), request.data(), &length), 0);
    EXPECT_EQ(length, size);
    std::vector<char> answer(size);
    length = size;
    EXPECT_EQ(recv_ipc(ch.get(), answer.data(), &length), 0);
    EXPECT_EQ(length, size);
    echo.join();
    EXPECT_TRUE(answer == request);
    EXPECT_GE(ch->timeout, 0);
    EXPECT_LE(ch->timeout, 20000);
}

// A daemon that never answers: the receive gives up with -13 when the budget is spent.
TEST_P(ChannelTest, SilentPeerExhaustsBudget)
{
    LogCapture log(9);
    Fd peer;
    Channel ch = connected(500, &peer);
    ASSERT_TRUE(ch);
    char buffer[16];
    size_t length = sizeof buffer;
    auto start = Clock::now();
    EXPECT_EQ(recv_ipc(ch.get(), buffer, &length), -13);
    long took = elapsed_ms(start);
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 500 + kSlackMs);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(ch->timeout, ZVC_TIMEOUT_EXPIRED);
    EXPECT_TRUE(log.has_line("zvlib: fd: wait for recv failed - timeout expired")) << log.text();
}

// A daemon that stops in the middle of its answer: -13, with the bytes that did arrive
// counted and stored.
TEST_P(ChannelTest, PeerStallingMidAnswerKeepsWhatArrived)
{
    LogCapture log(9);
    Fd peer;
    Channel ch = connected(500, &peer);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(write_all(peer.get(), "abcd", 4));
    char buffer[10] = {};
    size_t length = sizeof buffer;
    auto start = Clock::now();
    EXPECT_EQ(recv_ipc(ch.get(), buffer, &length), -13);
    EXPECT_LT(elapsed_ms(start), 500 + kSlackMs);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
}

// A daemon that stops reading: the send fails with -13 near the budget instead of
// blocking on a full socket buffer.
TEST_P(ChannelTest, PeerThatStopsReadingExhaustsBudget)
{
    LogCapture log(9);
    Fd peer;
    Channel ch = connected(500, &peer);
    ASSERT_TRUE(ch);
    const size_t size = 32u << 20;
    std::vector<char> data(size, 'x');
    size_t length = size;
    auto start = Clock::now();
    EXPECT_EQ(send_ipc(ch.get(), data.data(), &length), -13);
    long took = elapsed_ms(start);
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 500 + kSlackMs);
    EXPECT_GT(length, 0u);
    EXPECT_LT(length, size);
    EXPECT_TRUE(log.contains("timeout expired")) << log.text();
}

// A daemon that closes in the middle of its answer: -11, with the bytes that arrived.
TEST_P(ChannelTest, PeerClosingMidAnswerFails)
{
    LogCapture log(9);
    Fd peer;
    Channel ch = connected(5000, &peer);
    ASSERT_TRUE(ch);
    ASSERT_TRUE(write_all(peer.get(), "abcd", 4));
    peer.reset();
    char buffer[10] = {};
    size_t length = sizeof buffer;
    EXPECT_EQ(recv_ipc(ch.get(), buffer, &length), -11);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // (The channel asks the system for as much as its read-ahead buffer holds.)
    EXPECT_TRUE(log.contains("failed - connection closed by remote side")) << log.text();
}

// Writing to a daemon that has gone fails with -11; the process is not ended by SIGPIPE.
TEST_P(ChannelTest, SendingToClosedPeerFails)
{
    for (zvc_timeout_t budget : {5000, ZVC_TIMEOUT_INFINITE}) {
        LogCapture log(9);
        Fd peer;
        Channel ch = connected(budget, &peer);
        ASSERT_TRUE(ch);
        peer.reset();
        std::vector<char> block(65536, 'y');
        int rc = 0;
        for (int i = 0; i < 1000 && rc == 0; ++i) {
            size_t length = block.size();
            rc = send_ipc(ch.get(), block.data(), &length);
        }
        EXPECT_EQ(rc, -11) << "budget " << budget;
        EXPECT_TRUE(log.contains("zvlib: fd: send() failed - ")) << log.text();
    }
}

// Receives through the channel's own function, counted.
std::atomic<int> g_receives{0};
int counted_recv(int descriptor, void *bytes, size_t *length, zvc_timeout_t budget)
{
    ++g_receives;
    return fd_recv(descriptor, bytes, length, budget);
}

// A reply of small fields that arrived together is served by one receive; what was read
// ahead comes first, in order, before a large piece that goes straight to the caller.
TEST_P(ChannelTest, SmallFieldsReadAheadInOrder)
{
    Fd peer;
    Channel ch = connected(20000, &peer);
    ASSERT_TRUE(ch);
    ch->recv = counted_recv;
    g_receives = 0;
    const std::vector<char> big = pattern(5000);
    ASSERT_TRUE(write_all(peer.get(), "AAAABBBBCCCCDD", 14));
    ASSERT_TRUE(write_all(peer.get(), big.data(), big.size()));
    std::string fields;
    for (size_t n : {4, 4, 4, 2}) {
        char buffer[4];
        size_t length = n;
        ASSERT_EQ(recv_ipc(ch.get(), buffer, &length), 0);
        ASSERT_EQ(length, n);
        fields.append(buffer, n);
    }
    EXPECT_EQ(fields, "AAAABBBBCCCCDD");
    EXPECT_EQ(g_receives, 1);
    std::vector<char> rest(big.size());
    size_t length = rest.size();
    ASSERT_EQ(recv_ipc(ch.get(), rest.data(), &length), 0);
    EXPECT_EQ(length, big.size());
    EXPECT_TRUE(rest == big);
}

// With no limit the channel waits as long as the daemon needs and never reads a clock.
TEST_P(ChannelTest, NoLimitNeverTimesOut)
{
    Fd peer;
    Channel ch = connected(ZVC_TIMEOUT_INFINITE, &peer);
    ASSERT_TRUE(ch);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_all(peer.get(), "12345678", 8);
    });
    char buffer[8];
    size_t length = sizeof buffer;
    EXPECT_EQ(recv_ipc(ch.get(), buffer, &length), 0);
    late.join();
    EXPECT_EQ(std::string(buffer, 8), "12345678");
    length = 3;
    EXPECT_EQ(send_ipc(ch.get(), "xyz", &length), 0);
    EXPECT_EQ(ch->timeout, ZVC_TIMEOUT_INFINITE);
    char got[3];
    ASSERT_TRUE(read_all(peer.get(), got, 3));
    EXPECT_EQ(std::string(got, 3), "xyz");
}

// A zero-byte transfer returns at once whatever the budget; an exhausted or invalid
// budget fails every other transfer with -13 before anything reaches the socket.
TEST_P(ChannelTest, ZeroBytesAndSpentBudgets)
{
    LogCapture log(9);
    Fd peer;
    Channel ch = connected(5000, &peer);
    ASSERT_TRUE(ch);
    for (zvc_timeout_t budget : {ZVC_TIMEOUT_EXPIRED, -3, ZVC_TIMEOUT_MAX + 1}) {
        ch->timeout = budget;
        char buffer[8] = {};
        size_t length = 0;
        EXPECT_EQ(send_ipc(ch.get(), "zzzzzzzz", &length), 0);
        EXPECT_EQ(recv_ipc(ch.get(), buffer, &length), 0);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(ch->timeout, budget);
        length = 8;
        EXPECT_EQ(send_ipc(ch.get(), "zzzzzzzz", &length), -13) << budget;
        EXPECT_EQ(length, 0u);
        length = 8;
        EXPECT_EQ(recv_ipc(ch.get(), buffer, &length), -13) << budget;
        EXPECT_EQ(length, 0u);
    }
    // Nothing of the refused sends reached the daemon: the first byte it reads is the
    // one sent once the budget is valid again.
    ch->timeout = 5000;
    size_t length = 1;
    EXPECT_EQ(send_ipc(ch.get(), "Q", &length), 0);
    char first = 0;
    ASSERT_TRUE(read_all(peer.get(), &first, 1));
    EXPECT_EQ(first, 'Q');
}

// A daemon whose listening queue is full never answers the connection attempt: the
// attempt gives up within the entry's budget, which connecting does not reduce.
TEST_P(ChannelTest, ConnectToFullQueueGivesUpWithinBudget)
{
    LogCapture log(9);
    Listener full = listen_on("full.sock", 0);
    full.fill_backlog();
    int rc = 0;
    Channel ch = make_channel(full.spec(), 1000, &rc);
    ASSERT_EQ(rc, 0);
    auto start = Clock::now();
    EXPECT_EQ(connect_ipc(ch.get()), -13);
    long took = elapsed_ms(start);
    EXPECT_GE(took, 900);
    EXPECT_LT(took, 1000 + kSlackMs);
    EXPECT_EQ(ch->connected, 0);
    EXPECT_EQ(ch->timeout, 1000);
    EXPECT_TRUE(log.has_line("zvlib: ipc: timeout expired")) << log.text();
    if (GetParam() == Family::Tcp) {
        EXPECT_TRUE(log.has_line("zvlib: tcp: connecting to 127.0.0.1:" + std::to_string(full.port()) + " - failed"));
    }
}

// A connection that succeeds does not reduce the budget either.
TEST_P(ChannelTest, ConnectingKeepsTheBudget)
{
    int rc = 0;
    Channel ch = make_channel(listener_.spec(), 3000, &rc);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(connect_ipc(ch.get()), 0);
    EXPECT_EQ(ch->timeout, 3000);
    EXPECT_EQ(ch->connected, 1);
}

// Nobody listening: the connection fails at once with -11.
TEST_P(ChannelTest, NobodyListeningFails)
{
    for (zvc_timeout_t budget : {2000, ZVC_TIMEOUT_INFINITE}) {
        LogCapture log(9);
        Listener gone = listen_on("gone" + std::to_string(budget) + ".sock");
        std::string spec = gone.spec();
        gone.close();
        if (GetParam() == Family::Local) unlink(spec.c_str() + 6);
        int rc = 0;
        Channel ch = make_channel(spec, budget, &rc);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(connect_ipc(ch.get()), -11);
        if (GetParam() == Family::Tcp) {
            EXPECT_TRUE(log.has_line("zvlib: tcp: connecting to 127.0.0.1:" + std::to_string(gone.port()) + " - failed"));
        } else {
            EXPECT_TRUE(log.has_line("zvlib: unix: connect() to " + spec.substr(6) + " failed"));
        }
        EXPECT_TRUE(log.contains("zvlib: fd: connect() failed - ")) << log.text();
    }
}

extern "C" void test_wakeup_handler(int) {}

// Signals arriving while a transfer waits do not stretch the wait beyond the budget.
TEST_P(ChannelTest, InterruptedWaitStaysWithinBudget)
{
    struct sigaction wake {};
    wake.sa_handler = test_wakeup_handler;
    sigemptyset(&wake.sa_mask);
    wake.sa_flags = 0;  // no restart: poll returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &wake, nullptr), 0);

    LogCapture log(9);
    Fd peer;
    Channel ch = connected(800, &peer);
    ASSERT_TRUE(ch);
    std::atomic<bool> done{false};
    pthread_t waiter = pthread_self();
    std::thread pester([&] {
        while (!done) {
            pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    char buffer[4];
    size_t length = sizeof buffer;
    auto start = Clock::now();
    int rc = recv_ipc(ch.get(), buffer, &length);
    long took = elapsed_ms(start);
    done = true;
    pester.join();
    EXPECT_EQ(rc, -13);
    EXPECT_LT(took, 800 + kSlackMs);
    EXPECT_TRUE(log.has_line("zvlib: fd: wait for recv was interrupted - go again")) << log.text();
}

TEST_P(ChannelTest, LocalScanPermissionComesFromTheCreator)
{
    for (int32_t permission : {0, 1}) {
        int rc = 0;
        Channel ch = make_channel(listener_.spec(), 1000, &rc, permission);
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(is_localscan_allowed_by_ipc(ch.get()), permission);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ChannelTest, ::testing::Values(Family::Tcp, Family::Local), family_name);

// A host name whose address was not cached is looked up for every channel.
TEST(Channel, UncachedHostIsResolvedPerChannel)
{
    IpcSystem ipc;
    Listener daemon = Listener::tcp();
    int32_t type = 0;
    Addr addr(create_ipc_addr(("inet:" + std::to_string(daemon.port()) + "@localhost").c_str(), 0, &type));
    ASSERT_NE(addr, nullptr);
    for (int i = 0; i < 2; ++i) {
        LogCapture log(9);
        zvc_ipc_t *raw = nullptr;
        ASSERT_EQ(create_ipc(type, nullptr, addr.get(), 1000, 0, &raw), 0);
        Channel ch(raw);
        EXPECT_TRUE(log.has_line("zvlib: tcp: call resolver for localhost"));
        EXPECT_EQ(connect_ipc(ch.get()), 0);
        Fd peer = daemon.accept_one();
        EXPECT_GE(peer.get(), 0);
    }
    // The shared record itself is left untouched.
    EXPECT_EQ(addr->addr.in.sin_addr.s_addr, 0u);
}

TEST(Channel, UnresolvableHostFailsAtCreation)
{
    IpcSystem ipc;
    LogCapture log(9);
    const std::string &host = unresolvable_host();
    int rc = 0;
    Channel ch = make_channel("inet:3000@" + host, 1000, &rc);
    EXPECT_EQ(rc, -11);
    EXPECT_FALSE(ch);
    EXPECT_TRUE(log.has_line("zvlib: ipc: cannot resolve remote hostname " + host));
}

// Before the transport is started no family is enabled.
TEST(Channel, RefusedWhileTransportIsStopped)
{
    LogCapture log(9);
    TempDir dir;
    struct Case {
        std::string spec;
        const char *message;
    } cases[] = {
        {"inet:3000@127.0.0.1", "zvlib: ipc: tcp sockets not allowed"},
        {"local:" + dir.file("s"), "zvlib: ipc: unix sockets not allowed"},
    };
    for (const auto &c : cases) {
        int rc = 0;
        Channel ch = make_channel(c.spec, 1000, &rc);
        EXPECT_EQ(rc, -4) << c.spec;
        EXPECT_FALSE(ch);
        EXPECT_TRUE(log.has_line(c.message));
    }
}

// A channel that cannot get a socket for want of descriptors says so (the filter defers the
// message instead of blaming the daemon); the next channel that gets one clears it.
TEST(Channel, NoDescriptorLeftIsTold)
{
    IpcSystem ipc;
    LogCapture log(2);
    for (const char *spec : {"inet:3000@127.0.0.1", "local:/nonexistent/zvrefd.sock"}) {
        SCOPED_TRACE(spec);
        int32_t type = 0;
        Addr addr(create_ipc_addr(spec, 0, &type));
        ASSERT_NE(addr, nullptr);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
        // The lowest free descriptor: a limit at it leaves none for the socket.
        const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(lowest, 0);
        close(lowest);
        rlimit tight = saved;
        tight.rlim_cur = static_cast<rlim_t>(lowest);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
        zvc_ipc_t *channel = nullptr;
        const int rc = create_ipc(type, nullptr, addr.get(), 1000, 0, &channel);
        const bool none_left = zvc_no_descriptor();
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_NE(rc, 0);
        EXPECT_TRUE(none_left);
        EXPECT_TRUE(log.contains("Too many open files")) << log.text();
        ASSERT_EQ(create_ipc(type, nullptr, addr.get(), 1000, 0, &channel), 0);
        EXPECT_FALSE(zvc_no_descriptor());
        EXPECT_EQ(delete_ipc(&channel), 0);
    }
}

// Closing: owned channels are freed and the pointer cleared; a caller's record stays
// the caller's; a failed close is logged but not returned.
TEST(Channel, DeleteResults)
{
    IpcSystem ipc;
    LogCapture log(9);
    int32_t type = 0;
    Addr addr(create_ipc_addr("inet:3000@127.0.0.1", 0, &type));
    ASSERT_NE(addr, nullptr);

    EXPECT_EQ(delete_ipc(nullptr), -4);
    zvc_ipc_t *none = nullptr;
    EXPECT_EQ(delete_ipc(&none), -4);

    zvc_ipc_t *owned = nullptr;
    ASSERT_EQ(create_ipc(type, nullptr, addr.get(), 1000, 0, &owned), 0);
    EXPECT_EQ(owned->owned, 1);
    EXPECT_GE(owned->descriptor, 0);
    EXPECT_EQ(delete_ipc(&owned), 0);
    EXPECT_EQ(owned, nullptr);

    zvc_ipc_t mine{};
    zvc_ipc_t *p = &mine;
    ASSERT_EQ(create_ipc(type, nullptr, addr.get(), 1000, 0, &p), 0);
    EXPECT_EQ(p, &mine);
    EXPECT_EQ(mine.owned, 0);
    EXPECT_EQ(delete_ipc(&p), 0);
    EXPECT_EQ(p, &mine);
    EXPECT_EQ(mine.descriptor, -1);
    EXPECT_EQ(delete_ipc(&p), 0);
    EXPECT_TRUE(log.has_line("zvlib: tcp: close() failed - closed socket"));

    mine.descriptor = 1 << 20;  // not an open descriptor
    EXPECT_EQ(delete_ipc(&p), 0);
    EXPECT_TRUE(log.contains("zvlib: tcp: close() failed - Bad file descriptor")) << log.text();
    EXPECT_EQ(mine.descriptor, -1);

    mine.type = 7;
    EXPECT_EQ(delete_ipc(&p), -4);
    EXPECT_EQ(connect_ipc(&mine), -4);
    mine.type = ZVC_IPC_TYPE_INET;
    mine.listening = 1;
    EXPECT_EQ(connect_ipc(&mine), -9);
}

// Every path gives back the descriptors it opened.
TEST(Channel, NoDescriptorIsLeft)
{
    IpcSystem ipc;
    TempDir dir;
    Listener tcp = Listener::tcp();
    Listener gone = Listener::tcp();
    std::string gone_spec = gone.spec();
    gone.close();
    Listener full = Listener::local(dir.file("full.sock"), 0);
    full.fill_backlog();
    const int before = open_descriptors();
    {
        LogCapture log(2);
        for (int i = 0; i < 3; ++i) {
            int rc = 0;
            Channel ok = make_channel(tcp.spec(), 1000, &rc);
            EXPECT_EQ(connect_ipc(ok.get()), 0);
            Fd peer = tcp.accept_one();
            Channel refused = make_channel(gone_spec, 1000, &rc);
            EXPECT_EQ(connect_ipc(refused.get()), -11);
            Channel waiting = make_channel(full.spec(), 100, &rc);
            EXPECT_EQ(connect_ipc(waiting.get()), -13);
            Channel unresolved = make_channel("inet:1@" + unresolvable_host(), 100, &rc);
            EXPECT_EQ(rc, -11);
        }
    }
    EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
