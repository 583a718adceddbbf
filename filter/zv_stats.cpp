// zv_stats: the operating counters of the filter and their writer.
//
// The counters are relaxed atomics: a message is counted by the connection thread that
// handles it, and the writer only needs each number to be exact on its own, not a
// consistent cut through all of them. The failover count lives in the client library,
// which alone knows which daemon answered.
//
// The writer is one thread that sleeps on a condition variable for the interval, so a
// stop does not wait out the rest of an interval. It blocks every signal: libmilter waits
// for SIGTERM, SIGINT and SIGHUP on a thread of its own with sigwait, and a thread that
// did not block them could be the one the kernel delivers them to, which would end the
// process without an orderly stop.
#include "zv_stats.h"

#include "zvc_err.h"
#include "zvc_lib.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <map>
#include <mutex>
#include <new>
#include <signal.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<uint64_t> g_outcomes[ZV_OUTCOME_COUNT];
std::atomic<uint64_t> g_events[ZV_EVENT_COUNT];
std::atomic<int64_t> g_in_progress{0};
std::atomic<int64_t> g_notify_queued{0};
std::atomic<uint64_t> g_notify_wait_us{0};

// Messages by policy and outcome: a policy name is known only at run time, so these are
// kept in a locked table (one lookup per message that had a policy chosen), bounded so
// that "strictest wins" combinations cannot grow it without end.
constexpr size_t kPolicyLimit = 256;
std::mutex g_policy_mutex;
std::map<std::string, std::array<uint64_t, ZV_OUTCOME_COUNT>> g_policy_outcomes;

const char *const kOutcomeNames[ZV_OUTCOME_COUNT] = {
    "pass", "cure", "reject", "quarantine", "discard", "redirect",
    "tempfail", "unscanned", "skip", "error", "abort",
};

// Names of the events in the log line.
const char *const kEventNames[ZV_EVENT_COUNT] = {
    "scans", "scan_failures", "notifications_sent", "notifications_failed", "quarantined",
    "notifications_withheld", "oversized", "notify_runs",
};

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// Appends a printf-formatted piece to out.
template <typename... Args>
void append(std::string &out, const char *format, Args... args)
{
    char piece[256];
    const int length = std::snprintf(piece, sizeof piece, format, args...);
    if (length > 0) out.append(piece, static_cast<size_t>(length) < sizeof piece ? static_cast<size_t>(length)
                                                                                  : sizeof piece - 1);
}

// One counter of the exposition format: its HELP and TYPE lines and one sample.
void metric(std::string &out, const char *name, const char *type, const char *help, uint64_t value)
{
    append(out, "# HELP %s %s\n# TYPE %s %s\n%s %llu\n", name, help, name, type, name, ull(value));
}

// text as the value of a label: backslash, double quote and line feed escaped.
std::string label_value(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

// The per-daemon metrics, one sample per daemon labelled with its address (none without
// daemons).
void daemon_metrics(std::string &out, const std::vector<zvc_daemon_info_t> &daemons)
{
    if (daemons.empty()) return;
    struct Family {
        const char *name;
        const char *type;
        const char *help;
    } families[] = {
        {"zelvo_smf_daemon_sessions_total", "counter", "Sessions opened with the daemon."},
        {"zelvo_smf_daemon_failures_total", "counter",
         "Failed sessions with the daemon: refused or timed-out connects, requests that failed."},
        {"zelvo_smf_daemon_skipped_seconds_total", "counter",
         "Seconds the daemon was skipped (or probed) after failing too often."},
        {"zelvo_smf_daemon_up", "gauge", "1 while the daemon is in use, 0 while it is skipped or probed."},
    };
    for (int f = 0; f < 4; ++f) {
        append(out, "# HELP %s %s\n# TYPE %s %s\n", families[f].name, families[f].help, families[f].name,
               families[f].type);
        for (const zvc_daemon_info_t &d : daemons) {
            out += families[f].name;
            out += "{daemon=\"" + label_value(d.name) + "\"} ";
            switch (f) {
            case 0: out += std::to_string(d.sessions); break;
            case 1: out += std::to_string(d.failures); break;
            case 2: append(out, "%llu.%03llu", ull(d.skipped_ms / 1000), ull(d.skipped_ms % 1000)); break;
            default: out += d.state == ZVC_DAEMON_UP ? "1" : "0"; break;
            }
            out += '\n';
        }
    }
}

// The writer thread and what it needs.
class Writer {
public:
    Writer(int32_t interval, const char *path) : interval_(interval), path_(path != nullptr ? path : "") {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Starts the thread with every signal blocked (the thread inherits the mask at its
    // creation; the caller's mask is restored afterwards): true, or false (logged).
    bool start()
    {
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        if (pthread_sigmask(SIG_SETMASK, &all, &before) != 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: stats: cannot block signals for the counters writer");
            return false;
        }
        bool started = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error &e) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: stats: cannot start the counters writer - %s", e.what());
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return started;
    }

    // Tells the thread to stop and waits for it.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run()
    {
        zv_stats_snapshot_t snapshot;
        zv_stats_snapshot(&snapshot);
        write_file(snapshot);
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (wake_.wait_for(lock, std::chrono::seconds(interval_), [this] { return stopping_; })) break;
            lock.unlock();
            report();
            lock.lock();
        }
        lock.unlock();
        report();
    }

    // The log line and the file, from one snapshot of the counters.
    void report()
    {
        zv_stats_snapshot_t snapshot;
        zv_stats_snapshot(&snapshot);
        const std::string line = zv_stats_log_line(snapshot);
        if (!line.empty()) zvc_log(ZVC_LOG_ALERTS, "%s", line.c_str());
        write_file(snapshot);
    }

    // Writes the counters file, logging a failure once until the file can be written again.
    void write_file(const zv_stats_snapshot_t &snapshot)
    {
        if (path_.empty()) return;
        const std::string text = zv_stats_prometheus(snapshot);
        if (!text.empty() && zv_stats_write_file(path_.c_str(), text)) {
            if (failing_) zvc_log(ZVC_LOG_ALERTS, "zvlib: stats: counters file %s written again", path_.c_str());
            failing_ = false;
            return;
        }
        const int err = text.empty() ? ENOMEM : errno;
        if (!failing_)
            zvc_log(ZVC_LOG_ERRORS, "zvlib: stats: cannot write counters file %s - %s", path_.c_str(),
                    stdlib_error(err));
        failing_ = true;
    }

    const int32_t interval_;
    const std::string path_;
    bool failing_ = false;  // the last write failed (touched by the writer thread only)
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_
    std::thread thread_;
};

// The running writer, or null (touched by the main thread only).
std::unique_ptr<Writer> g_writer;

// Writes all of text to fd: true, or false with errno set.
bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new empty file next to path, named path with a random suffix (so the textfile
// collector, which reads only names ending in ".prom", never reads it): its descriptor,
// with the name in temporary, or an invalid descriptor with errno set.
zvc::unique_fd make_temporary(const char *path, std::string &temporary)
{
    try {
        temporary = std::string(path) + ".XXXXXX";
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return zvc::unique_fd();
    }
    return zvc::unique_fd(mkostemp(temporary.data(), O_CLOEXEC));
}

}  // namespace

const char *zv_outcome_name(zv_outcome_t outcome)
{
    return outcome >= 0 && outcome < ZV_OUTCOME_COUNT ? kOutcomeNames[outcome] : "unknown";
}

void zv_stats_outcome(zv_outcome_t outcome)
{
    if (outcome >= 0 && outcome < ZV_OUTCOME_COUNT) g_outcomes[outcome].fetch_add(1, std::memory_order_relaxed);
}

void zv_stats_policy_outcome(const char *policy, zv_outcome_t outcome)
{
    if (policy == nullptr || outcome < 0 || outcome >= ZV_OUTCOME_COUNT) return;
    try {
        std::lock_guard<std::mutex> lock(g_policy_mutex);
        auto found = g_policy_outcomes.find(policy);
        if (found == g_policy_outcomes.end()) {
            if (g_policy_outcomes.size() >= kPolicyLimit) return;
            found = g_policy_outcomes.emplace(policy, std::array<uint64_t, ZV_OUTCOME_COUNT>{}).first;
        }
        ++found->second[outcome];
    } catch (const std::exception &) {
        // Only this count is lost; the message goes on.
    }
}

void zv_stats_event(zv_event_t event)
{
    if (event >= 0 && event < ZV_EVENT_COUNT) g_events[event].fetch_add(1, std::memory_order_relaxed);
}

// Sequentially consistent: the shutdown sets its stop flag and then waits for this count to
// reach zero, while a beginning message counts itself and then reads the flag, so one of
// the two always sees the other.
void zv_stats_message_begin() { g_in_progress.fetch_add(1); }

void zv_stats_message_end() { g_in_progress.fetch_sub(1); }

int64_t zv_stats_in_progress() { return g_in_progress.load(); }

void zv_stats_notify_queued(size_t queued)
{
    g_notify_queued.store(static_cast<int64_t>(queued), std::memory_order_relaxed);
}

void zv_stats_notify_waited(uint64_t microseconds)
{
    g_notify_wait_us.fetch_add(microseconds, std::memory_order_relaxed);
}

void zv_stats_snapshot(zv_stats_snapshot_t *snapshot)
{
    ZVC_ASSERT("zv_stats", snapshot != nullptr);
    for (int i = 0; i < ZV_OUTCOME_COUNT; ++i) snapshot->outcomes[i] = g_outcomes[i].load(std::memory_order_relaxed);
    for (int i = 0; i < ZV_EVENT_COUNT; ++i) snapshot->events[i] = g_events[i].load(std::memory_order_relaxed);
    snapshot->failovers = zvc_failover_count();
    snapshot->in_progress = g_in_progress.load(std::memory_order_relaxed);
    snapshot->notify_queued = g_notify_queued.load(std::memory_order_relaxed);
    snapshot->notify_wait_us = g_notify_wait_us.load(std::memory_order_relaxed);
    try {
        snapshot->daemons = zvc_daemon_states();
    } catch (const std::bad_alloc &) {
        snapshot->daemons.clear();
    }
    try {
        std::lock_guard<std::mutex> lock(g_policy_mutex);
        snapshot->policies.assign(g_policy_outcomes.begin(), g_policy_outcomes.end());
    } catch (const std::exception &) {
        snapshot->policies.clear();
    }
}

std::string zv_stats_log_line(const zv_stats_snapshot_t &s)
{
    try {
        std::string out = "zvlib: stats:";
        for (int i = 0; i < ZV_OUTCOME_COUNT; ++i) append(out, " %s=%llu", kOutcomeNames[i], ull(s.outcomes[i]));
        append(out, " in_progress=%lld", static_cast<long long>(s.in_progress));
        for (int i = 0; i < ZV_EVENT_COUNT; ++i) {
            append(out, " %s=%llu", kEventNames[i], ull(s.events[i]));
            if (i == ZV_EVENT_SCAN_FAILURE) append(out, " failovers=%llu", ull(s.failovers));
        }
        append(out, " notify_queued=%lld notify_wait_ms=%llu", static_cast<long long>(s.notify_queued),
               ull(s.notify_wait_us / 1000));
        return out;
    } catch (const std::bad_alloc &) {
        return std::string();
    }
}

std::string zv_stats_prometheus(const zv_stats_snapshot_t &s)
{
    try {
        std::string out;
        out += "# HELP zelvo_smf_messages_total Messages by what the filter did with them.\n"
               "# TYPE zelvo_smf_messages_total counter\n";
        for (int i = 0; i < ZV_OUTCOME_COUNT; ++i)
            append(out, "zelvo_smf_messages_total{outcome=\"%s\"} %llu\n", kOutcomeNames[i], ull(s.outcomes[i]));
        out += "# HELP zelvo_smf_messages_in_progress Messages between their envelope sender and their end.\n"
               "# TYPE zelvo_smf_messages_in_progress gauge\n";
        append(out, "zelvo_smf_messages_in_progress %lld\n", static_cast<long long>(s.in_progress));
        metric(out, "zelvo_smf_scans_total", "counter", "Scan requests sent to the scanning daemon.",
               s.events[ZV_EVENT_SCAN]);
        metric(out, "zelvo_smf_scan_failures_total", "counter",
               "Scan requests that failed in the client library: no daemon reachable, transport or time-out failure.",
               s.events[ZV_EVENT_SCAN_FAILURE]);
        metric(out, "zelvo_smf_daemon_failovers_total", "counter",
               "Daemon sessions served by a backup daemon because the daemons before it refused the connection.",
               s.failovers);
        out += "# HELP zelvo_smf_notifications_total Notifications by whether the mailer took them.\n"
               "# TYPE zelvo_smf_notifications_total counter\n";
        append(out, "zelvo_smf_notifications_total{result=\"sent\"} %llu\n", ull(s.events[ZV_EVENT_NOTIFY_SENT]));
        append(out, "zelvo_smf_notifications_total{result=\"failed\"} %llu\n",
               ull(s.events[ZV_EVENT_NOTIFY_FAILED]));
        // Held back: about a deferred message, or about the filter's own mail.
        append(out, "zelvo_smf_notifications_total{result=\"withheld\"} %llu\n",
               ull(s.events[ZV_EVENT_NOTIFY_WITHHELD]));
        out += "# HELP zelvo_smf_notification_queue_length Notifications waiting in the queue for a submitter.\n"
               "# TYPE zelvo_smf_notification_queue_length gauge\n";
        append(out, "zelvo_smf_notification_queue_length %lld\n", static_cast<long long>(s.notify_queued));
        metric(out, "zelvo_smf_notification_mailer_runs_total", "counter",
               "Mailer runs of the notification queue, each one notification or a digest of several.",
               s.events[ZV_EVENT_NOTIFY_RUN]);
        out += "# HELP zelvo_smf_notification_queue_wait_seconds_total Time ends of message waited for room in "
               "the full notification queue.\n"
               "# TYPE zelvo_smf_notification_queue_wait_seconds_total counter\n";
        append(out, "zelvo_smf_notification_queue_wait_seconds_total %llu.%06llu\n", ull(s.notify_wait_us / 1000000),
               ull(s.notify_wait_us % 1000000));
        metric(out, "zelvo_smf_quarantined_total", "counter", "Messages stored in the quarantine directory.",
               s.events[ZV_EVENT_QUARANTINED]);
        metric(out, "zelvo_smf_oversized_total", "counter",
               "Messages larger than MaxScanSize, answered by MaxScanSizeAction without a scan.",
               s.events[ZV_EVENT_OVERSIZED]);
        if (!s.policies.empty()) {
            out += "# HELP zelvo_smf_policy_messages_total Messages by their policy and what the filter did with "
                   "them.\n"
                   "# TYPE zelvo_smf_policy_messages_total counter\n";
            for (const auto &[policy, counts] : s.policies)
                for (int i = 0; i < ZV_OUTCOME_COUNT; ++i)
                    append(out, "zelvo_smf_policy_messages_total{policy=\"%s\",outcome=\"%s\"} %llu\n",
                           policy.c_str(), kOutcomeNames[i], ull(counts[static_cast<size_t>(i)]));
        }
        daemon_metrics(out, s.daemons);
        return out;
    } catch (const std::bad_alloc &) {
        return std::string();
    }
}

int zv_stats_write_file(const char *path, const std::string &text)
{
    ZVC_ASSERT("zv_stats", path != nullptr);
    std::string temporary;
    zvc::unique_fd fd = make_temporary(path, temporary);
    if (!fd.valid()) return 0;
    // Readable by the collector's account; mkostemp made it 0600.
    bool ok = fchmod(fd.get(), 0644) == 0 && write_all(fd.get(), text);
    ok = fd.close() == 0 && ok;
    ok = ok && rename(temporary.c_str(), path) == 0;
    if (!ok) {
        const int err = errno;
        unlink(temporary.c_str());
        errno = err;
        return 0;
    }
    return 1;
}

int zv_stats_check_file(const char *path)
{
    ZVC_ASSERT("zv_stats", path != nullptr);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return 0;
    }
    std::string temporary;
    zvc::unique_fd fd = make_temporary(path, temporary);
    if (!fd.valid()) return 0;
    fd.close();
    unlink(temporary.c_str());
    return 1;
}

int zv_stats_start(int32_t interval, const char *path)
{
    if (g_writer != nullptr || interval <= 0) return 0;
    std::unique_ptr<Writer> writer;
    try {
        writer = std::make_unique<Writer>(interval, path);
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: stats: no memory for the counters writer");
        return 0;
    }
    if (!writer->start()) return 0;
    zvc_log(ZVC_LOG_INFO, "zvlib: stats: counters every %d seconds%s%s", interval, path != nullptr ? " to " : "",
            path != nullptr ? path : "");
    g_writer = std::move(writer);
    return 1;
}

void zv_stats_stop()
{
    if (g_writer == nullptr) return;
    g_writer->stop();
    g_writer.reset();
}
