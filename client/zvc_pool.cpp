// zvc_pool: selection policy, health and counters of the library's daemons.
//
// Each address-list entry has one record. The health state of every record (state, skip
// deadline, recent failure times, skipped time) is guarded by one mutex; sessions take it
// twice or three times for a few comparisons (planning, each outcome) and never while
// connecting or transferring. The session and failure counters are relaxed atomics, read
// without the mutex for reports.
#include "zvc_pool.h"

#include "zvc_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

struct zvc_pool_record_t {
    const zvc_addrlist_entry_t *entry = nullptr;
    std::string name;
    bool local = false;
    std::atomic<uint64_t> sessions{0};
    std::atomic<uint64_t> failures{0};
    // Guarded by Pool::mu.
    int32_t state = ZVC_DAEMON_UP;
    std::chrono::steady_clock::time_point skip_until{};
    std::chrono::steady_clock::time_point skipped_since{};
    std::chrono::steady_clock::duration skipped_total{};
    std::deque<std::chrono::steady_clock::time_point> recent;  // failure times within the window
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kMaxConnectMs = 14400000;  // the largest time budget (4 hours)

struct Pool {
    std::mutex mu;
    zvc_policy_t policy = zvc_pool_default_policy();
    // Records in list order; appended only while no session runs, so sessions read the
    // vector itself without the mutex.
    std::vector<std::unique_ptr<zvc_pool_record_t>> records;
    std::atomic<uint64_t> turn{0};  // the spread policy's round-robin position
    // The policy's connect budget, read by every session without the mutex.
    std::atomic<int64_t> connect_ms{0};
};

Pool g_pool;

bool health_on() { return g_pool.policy.fail_limit > 0; }

long long seconds_of(int64_t ms) { return static_cast<long long>((ms + 999) / 1000); }

// Why a daemon is marked skipped.
enum class Cause { failures, probe, connect_timeout };

// Marks the record skipped from now (mutex held); logs the change once.
void mark_skipped(zvc_pool_record_t &r, Clock::time_point now, Cause cause)
{
    const zvc_policy_t &p = g_pool.policy;
    if (r.state == ZVC_DAEMON_UP) r.skipped_since = now;
    r.state = ZVC_DAEMON_SKIPPED;
    r.skip_until = now + std::chrono::milliseconds(p.skip_ms);
    r.recent.clear();
    switch (cause) {
    case Cause::probe:
        zvc_log(ZVC_LOG_INFO, "zvlib: pool: daemon <%s> failed its probe, skipped for another %lld s",
                r.name.c_str(), seconds_of(p.skip_ms));
        break;
    case Cause::connect_timeout:
        zvc_log(ZVC_LOG_ALERTS, "zvlib: pool: daemon <%s> did not answer a connection attempt in time, skipped for %lld s",
                r.name.c_str(), seconds_of(p.skip_ms));
        break;
    case Cause::failures:
        zvc_log(ZVC_LOG_ALERTS, "zvlib: pool: daemon <%s> failed %d sessions within %lld s, skipped for %lld s",
                r.name.c_str(), p.fail_limit, seconds_of(p.fail_window_ms), seconds_of(p.skip_ms));
        break;
    }
}

// Marks the record healthy (mutex held); logs the change once.
void mark_up(zvc_pool_record_t &r, Clock::time_point now)
{
    if (r.state == ZVC_DAEMON_UP) return;
    r.skipped_total += now - r.skipped_since;
    r.state = ZVC_DAEMON_UP;
    r.recent.clear();
    zvc_log(ZVC_LOG_ALERTS, "zvlib: pool: daemon <%s> answers again, back in use", r.name.c_str());
}

}  // namespace

zvc_policy_t zvc_pool_default_policy() { return zvc_policy_t{ZVC_SELECT_ORDERED, 0, 10000, 30000, 0}; }

bool zvc_pool_policy_valid(const zvc_policy_t &p)
{
    return (p.selection == ZVC_SELECT_ORDERED || p.selection == ZVC_SELECT_SPREAD) && p.fail_limit >= 0 &&
           p.fail_limit <= 1000 && p.fail_window_ms > 0 && p.skip_ms > 0 && p.connect_ms >= 0 &&
           p.connect_ms <= kMaxConnectMs;
}

void zvc_pool_set_policy(const zvc_policy_t &policy)
{
    std::lock_guard<std::mutex> lock(g_pool.mu);
    g_pool.policy = policy;
    g_pool.connect_ms.store(policy.connect_ms, std::memory_order_relaxed);
}

bool zvc_pool_track(zvc_addrlist_t *list, const char *spec, bool local)
{
    try {
        size_t known = g_pool.records.size();
        size_t index = 0;
        int within_spec = 0;
        for (const zvc_addrlist_entry_t *e = addrlist_next(list, nullptr); e != nullptr;
             e = addrlist_next(list, e), ++index) {
            if (index < known) continue;
            auto r = std::make_unique<zvc_pool_record_t>();
            r->entry = e;
            r->name = spec != nullptr ? spec : "";
            if (++within_spec > 1) r->name += "#" + std::to_string(within_spec);
            // A TLS daemon is on another host: the primary reads files by name only when
            // it is reached over plain TCP or a UNIX-domain socket.
            r->local = local || (index == 0 && e->type != ZVC_IPC_TYPE_TLS);
            std::lock_guard<std::mutex> lock(g_pool.mu);
            g_pool.records.push_back(std::move(r));
        }
        return true;
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: pool: no memory for daemon records");
        return false;
    }
}

void zvc_pool_reset()
{
    std::lock_guard<std::mutex> lock(g_pool.mu);
    g_pool.records.clear();
    g_pool.policy = zvc_pool_default_policy();
    g_pool.turn.store(0, std::memory_order_relaxed);
    g_pool.connect_ms.store(0, std::memory_order_relaxed);
}

std::vector<zvc_pool_choice_t> zvc_pool_plan(bool local_first)
{
    try {
        std::vector<zvc_pool_choice_t> healthy;
        std::vector<zvc_pool_choice_t> marked;
        healthy.reserve(g_pool.records.size());
        marked.reserve(g_pool.records.size());
        std::lock_guard<std::mutex> lock(g_pool.mu);
        const Clock::time_point now = Clock::now();
        const bool health = health_on();
        for (const auto &r : g_pool.records) {
            zvc_pool_choice_t c{r->entry, r.get(), false, r->local};
            if (!health || r->state == ZVC_DAEMON_UP) {
                healthy.push_back(c);
            } else if (r->state == ZVC_DAEMON_SKIPPED && now >= r->skip_until) {
                // Its skip time is over: this session probes it, in its place of the order.
                r->state = ZVC_DAEMON_PROBING;
                c.probe = true;
                healthy.push_back(c);
            } else {
                marked.push_back(c);
            }
        }
        if (g_pool.policy.selection == ZVC_SELECT_SPREAD && healthy.size() > 1) {
            const uint64_t start = g_pool.turn.fetch_add(1, std::memory_order_relaxed) % healthy.size();
            std::rotate(healthy.begin(), healthy.begin() + static_cast<std::ptrdiff_t>(start), healthy.end());
        }
        // The marked daemons last, in list order: tried only when every other one failed.
        healthy.insert(healthy.end(), marked.begin(), marked.end());
        if (local_first)
            std::stable_partition(healthy.begin(), healthy.end(), [](const zvc_pool_choice_t &c) { return c.local; });
        return healthy;
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: pool: no memory for a session plan");
        return {};
    }
}

void zvc_pool_outcome(const zvc_pool_choice_t &choice, bool connected, bool ok)
{
    zvc_pool_record_t &r = *choice.record;
    if (connected) r.sessions.fetch_add(1, std::memory_order_relaxed);
    const bool failed = !connected || !ok;
    if (failed) r.failures.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_pool.mu);
    if (!health_on()) return;
    const Clock::time_point now = Clock::now();
    if (!failed) {
        mark_up(r, now);
        return;
    }
    if (choice.probe) {
        mark_skipped(r, now, Cause::probe);
        return;
    }
    if (r.state != ZVC_DAEMON_UP) return;  // already skipped (a last-resort try failed)
    try {
        r.recent.push_back(now);
    } catch (const std::bad_alloc &) {
        return;
    }
    const Clock::time_point horizon = now - std::chrono::milliseconds(g_pool.policy.fail_window_ms);
    while (!r.recent.empty() && r.recent.front() <= horizon) r.recent.pop_front();
    if (r.recent.size() >= static_cast<size_t>(g_pool.policy.fail_limit)) mark_skipped(r, now, Cause::failures);
}

void zvc_pool_connect_timed_out(const zvc_pool_choice_t &choice)
{
    zvc_pool_record_t &r = *choice.record;
    r.failures.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_pool.mu);
    if (!health_on()) return;
    const Clock::time_point now = Clock::now();
    if (choice.probe)
        mark_skipped(r, now, Cause::probe);
    else if (r.state == ZVC_DAEMON_UP)
        mark_skipped(r, now, Cause::connect_timeout);
}

int32_t zvc_pool_connect_budget(int32_t session_budget)
{
    const int64_t own = g_pool.connect_ms.load(std::memory_order_relaxed);
    if (own == 0) return session_budget;
    if (session_budget == -1 || own < session_budget) return static_cast<int32_t>(own);
    return session_budget;
}

bool zvc_pool_choose(size_t index, zvc_pool_choice_t *choice)
{
    std::lock_guard<std::mutex> lock(g_pool.mu);
    if (index >= g_pool.records.size()) return false;
    zvc_pool_record_t *r = g_pool.records[index].get();
    *choice = zvc_pool_choice_t{r->entry, r, false, r->local};
    return true;
}

void zvc_pool_release_probe(const zvc_pool_choice_t &choice)
{
    if (!choice.probe) return;
    std::lock_guard<std::mutex> lock(g_pool.mu);
    // Due again at once: the next session probes it.
    if (choice.record->state == ZVC_DAEMON_PROBING) choice.record->state = ZVC_DAEMON_SKIPPED;
}

std::vector<zvc_daemon_info_t> zvc_pool_info()
{
    try {
        std::vector<zvc_daemon_info_t> out;
        std::lock_guard<std::mutex> lock(g_pool.mu);
        const Clock::time_point now = Clock::now();
        for (const auto &r : g_pool.records) {
            Clock::duration skipped = r->skipped_total;
            if (r->state != ZVC_DAEMON_UP) skipped += now - r->skipped_since;
            out.push_back(zvc_daemon_info_t{
                r->name, r->state, r->local ? 1 : 0, r->sessions.load(std::memory_order_relaxed),
                r->failures.load(std::memory_order_relaxed),
                static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(skipped).count())});
        }
        return out;
    } catch (const std::bad_alloc &) {
        return {};
    }
}

const char *zvc_pool_state_name(int32_t state)
{
    switch (state) {
    case ZVC_DAEMON_UP: return "up";
    case ZVC_DAEMON_SKIPPED: return "skipped";
    case ZVC_DAEMON_PROBING: return "probing";
    default: return "?";
    }
}
