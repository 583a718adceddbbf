// The milter callbacks when memory runs out. Running out of memory cannot be brought
// about reliably, so this program alone replaces operator new: after an armed count of
// allocations the next one fails (std::bad_alloc, or null from the nothrow forms), every
// other allocation is made as usual. A whole message (tagged, infected, quarantined,
// with a notification built from a template) is fed through the callbacks once for every
// allocation it makes, that allocation failing: no exception may reach libmilter (the
// process would end), every reply is one libmilter knows, the slot is empty at the end
// and the spool directory holds nothing (the fixture's end-of-test check).
#include "front_fixture.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations left before one fails; negative: none fails.
std::atomic<long> g_countdown{-1};
// Set on the test's thread while a callback runs: only the callbacks' allocations count.
thread_local bool t_in_callback = false;

// True for the allocation that is to fail.
bool fail_now()
{
    if (!t_in_callback) return false;
    long left = g_countdown.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (g_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return left == 0;
    }
    return false;
}

void *allocate(std::size_t size)
{
    if (fail_now()) return nullptr;
    return std::malloc(size > 0 ? size : 1);
}

void *allocate_or_throw(std::size_t size)
{
    void *p = allocate(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void *operator new(std::size_t size) { return allocate_or_throw(size); }
void *operator new[](std::size_t size) { return allocate_or_throw(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

bool known_reply(sfsistat r)
{
    return r == SMFIS_CONTINUE || r == SMFIS_REJECT || r == SMFIS_DISCARD || r == SMFIS_ACCEPT ||
           r == SMFIS_TEMPFAIL;
}

// Calls one callback with the allocations counted.
template <typename Call>
sfsistat counted(Call call)
{
    t_in_callback = true;
    const sfsistat r = call();
    t_in_callback = false;
    return r;
}

// One message through the callbacks in MTA order, every text prepared before; stops at
// the first reply that is not "continue". Every reply is checked; false for one
// libmilter does not know.
bool feed(SMFICTX &ctx)
{
    std::string from = "<alice@example.org>", size = "SIZE=10", rcpt = "<bob@example.org>";
    std::string h[][2] = {{"Subject", "hello"}, {"X-Virus-Status", "clean"}, {"From", "Alice <alice@example.org>"}};
    std::string body = "Hello, Bob.\r\nX-ZV-Test: virus Test.NoMem\r\n";
    char *from_argv[] = {from.data(), size.data(), nullptr};
    char *rcpt_argv[] = {rcpt.data(), nullptr};
    bool known = true;
    auto go = [&](sfsistat r) {
        known = known && known_reply(r);
        return r == SMFIS_CONTINUE;
    };
    if (go(counted([&] { return smf_envfrom(&ctx, from_argv); })) &&
        go(counted([&] { return smf_envrcpt(&ctx, rcpt_argv); })) &&
        go(counted([&] { return smf_header(&ctx, h[0][0].data(), h[0][1].data()); })) &&
        go(counted([&] { return smf_header(&ctx, h[1][0].data(), h[1][1].data()); })) &&
        go(counted([&] { return smf_header(&ctx, h[2][0].data(), h[2][1].data()); })) &&
        go(counted([&] { return smf_eoh(&ctx); })) &&
        go(counted([&] { return smf_body(&ctx, reinterpret_cast<unsigned char *>(body.data()), body.size()); })))
        go(counted([&] { return smf_eom(&ctx); }));
    go(counted([&] { return smf_close(&ctx); }));
    return known;
}

using FrontNoMemory = FrontTest;

TEST_F(FrontNoMemory, EveryFailedAllocationGivesAReplyNotACrash)
{
    const std::string tmpl = dir_.write("virus_admin.tmpl", "From: $FILTER_MAIL$\nTo: $POSTMASTER$\n"
                                                            "Subject: virus in $SUBJECT$\n\n$VIRUS_LIST$\n"
                                                            "$FULLHEADERS$\n$DAEMON_REPORT$\n");
    Conf conf;
    conf.set("Operations", "TagHeaders", "yes")
        .set("VirusNotifications", "AdminNotify", "yes")
        .set("VirusNotifications", "AdminTemplate", tmpl);
    ASSERT_TRUE(configure(conf));

    long failures = 0;
    for (long n = 0;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        SMFICTX ctx = make_ctx("QM");
        bool known = false;
        {
            LogCapture quiet(0);
            g_countdown.store(n);
            known = feed(ctx);
        }
        const bool failed = g_countdown.exchange(-1) < 0;
        EXPECT_TRUE(known);
        EXPECT_EQ(ctx.priv, nullptr);
        EXPECT_EQ(spool_files(), std::vector<std::string>{});
        clear_outputs();
        if (!failed) break;  // the message made fewer than n + 1 allocations: all were tried
        ++failures;
        ASSERT_LT(n, 100000) << "the message never stops allocating";
    }
    EXPECT_GT(failures, 10);
}

}  // namespace
