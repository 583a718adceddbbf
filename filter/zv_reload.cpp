// zv_reload: the configuration reload (see zv_reload.h).
#include "zv_reload.h"

#include "zelvo_smf.h"
#include "zv_listshare.h"
#include "zv_policy.h"
#include "zvc_log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

// How often the reload thread looks whether it is to end (ms).
constexpr long kPollMs = 200;

// Joinable exactly while a started reload thread has not been joined. Destroying it in that state
// calls std::terminate, so zv_reload_stop must run before the process ends normally.
std::thread g_thread;
std::atomic<bool> g_stop{false};
std::mutex g_reload_mutex;  // one reload at a time

// With a null on either side the result is true only if both are null, so an unset text and an
// empty one count as different.
bool same_text(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

void needs_restart(const char *key)
{
    zvc_log(ZVC_LOG_ERRORS, "reload: %s changed - needs a restart, the running value stays", key);
}

// Makes *fresh equal to the running text. The copy is made before the old text is freed, so on
// failure *fresh still owns a valid string. It is a separate strdup copy because each record frees
// its own texts.
bool keep_text(const char *key, const char *running, char **fresh)
{
    if (same_text(running, *fresh)) return true;
    needs_restart(key);
    char *copy = nullptr;
    if (running != nullptr && (copy = strdup(running)) == nullptr) return false;
    std::free(*fresh);
    *fresh = copy;
    return true;
}

// Both values must have the same type and be comparable with ==. Nothing is allocated, so unlike
// keep_text and keep_list it has no failure to report.
template <typename T>
void keep_value(const char *key, T running, T *fresh)
{
    if (running == *fresh) return;
    needs_restart(key);
    *fresh = running;
}

// The texts of a string list, in order (its cursor is moved).
std::string list_text(zvc_strlist_t *list)
{
    std::string out;
    // A null list gives the same text as an empty one, so keep_list sees no change between the
    // two.
    if (list == nullptr) return out;
    zvc_strlist_rewind(list, 0);
    for (const char *s = zvc_strlist_next(list); s != nullptr; s = zvc_strlist_next(list)) {
        out += s;
        out += '\n';
    }
    return out;
}

// Compares order as well as content: "a", "b" gives "a\nb\n" and "b", "a" gives "b\na\n", which
// counts as a change. The copy is completed before *fresh is replaced, so a failure half way frees
// the copy and leaves *fresh as it was.
bool keep_list(const char *key, zvc_strlist_t *running, zvc_strlist_t **fresh)
{
    if (list_text(running) == list_text(*fresh)) return true;
    needs_restart(key);
    zvc_strlist_t *copy = zvc_strlist_new(0);
    if (copy == nullptr) return false;
    if (running != nullptr) {
        zvc_strlist_rewind(running, 0);
        for (const char *s = zvc_strlist_next(running); s != nullptr; s = zvc_strlist_next(running)) {
            if (!zvc_strlist_add(copy, s)) {
                zvc_strlist_free(copy);
                return false;
            }
        }
    }
    zvc_strlist_free(*fresh);
    *fresh = copy;
    return true;
}

// Releases a reloaded record with the last message that used it. When that freed rule
// lists (their files had changed since), their memory goes back to the system instead of
// staying in the allocator's arenas of whichever threads compiled them.
struct SettingsReleaser {
    void operator()(zv_settings_t *s) const
    {
        // Counted before the release, which may lower it: with 5 lists before and 3 after, the
        // memory is trimmed; with 5 and 5 the trim is skipped.
        const int lists = zv_shared_list_count();
        zv_release_settings(s);
        delete s;
        if (zv_shared_list_count() < lists) malloc_trim(0);
    }
};

// Takes the path by value, so the thread has its own copy and does not depend on how long the
// caller's string lives.
void reload_thread(std::string path)
{
    // sigtimedwait needs SIGHUP to be blocked in this thread, and a thread inherits the mask of
    // the one that creates it. If the signal were not blocked, its normal disposition could apply
    // instead, which by default ends the process.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    // 200 ms become 200000000 ns, below the limit of one second that tv_nsec must keep. A kPollMs
    // of 1000 or more would need tv_sec as well.
    const timespec poll{0, kPollMs * 1000000L};
    while (!g_stop.load()) {
        // On a timeout this returns -1 and the loop looks at g_stop again. A SIGHUP that arrives
        // during a reload stays pending and is taken on the next round.
        const int sig = sigtimedwait(&hup, nullptr, &poll);
        if (sig == SIGHUP) zv_reload_now(path.c_str());
    }
}

}  // namespace

// Overwrites in *fresh what cannot change while the filter runs and logs each difference; running
// supplies the values. The steps that allocate are chained through ok, so after the first failure
// the later ones are skipped. A false result leaves a mix of old and new values in *fresh, which
// must then be discarded, as zv_reload_now does.
bool zv_keep_restart_settings(const zv_settings_t &running, zv_settings_t *fresh)
{
    bool ok = keep_list("Address of [DaemonCommunication]", running.daemon.addresses, &fresh->daemon.addresses);
    keep_value("Cache of [DaemonCommunication]", running.daemon.cache, &fresh->daemon.cache);
    keep_value("Timeout of [DaemonCommunication]", running.daemon.timeout, &fresh->daemon.timeout);
    keep_value("Selection of [DaemonCommunication]", running.daemon.selection, &fresh->daemon.selection);
    keep_value("FailLimit of [DaemonCommunication]", running.daemon.fail_limit, &fresh->daemon.fail_limit);
    keep_value("FailWindow of [DaemonCommunication]", running.daemon.fail_window, &fresh->daemon.fail_window);
    keep_value("SkipTime of [DaemonCommunication]", running.daemon.skip_time, &fresh->daemon.skip_time);
    keep_value("ConnectTimeout of [DaemonCommunication]", running.daemon.connect_timeout,
               &fresh->daemon.connect_timeout);
    ok = ok && keep_list("LocalAddress of [DaemonCommunication]", running.daemon.local_addresses,
                         &fresh->daemon.local_addresses);
    // The TLS context (and the key, read while the filter was root) is made at start-up.
    ok = ok && keep_text("TlsCAFile of [DaemonCommunication]", running.daemon.tls_ca_file, &fresh->daemon.tls_ca_file);
    ok = ok && keep_text("TlsServerName of [DaemonCommunication]", running.daemon.tls_server_name,
                         &fresh->daemon.tls_server_name);
    ok = ok && keep_text("TlsCertificate of [DaemonCommunication]", running.daemon.tls_certificate,
                         &fresh->daemon.tls_certificate);
    ok = ok && keep_text("TlsKey of [DaemonCommunication]", running.daemon.tls_key, &fresh->daemon.tls_key);
    keep_value("TlsSessionReuse of [DaemonCommunication]", running.daemon.tls_session_reuse,
               &fresh->daemon.tls_session_reuse);
    ok = ok && keep_text("Spool of [Scanning]", running.scan.spool.directory, &fresh->scan.spool.directory);
    ok = ok && keep_text("SpoolFilenamesPrefix of [Scanning]", running.scan.spool.prefix, &fresh->scan.spool.prefix);
    keep_value("SpoolFilesMode of [Scanning]", running.scan.spool.permissions, &fresh->scan.spool.permissions);
    keep_value("SpoolFilenamesMode of [Scanning]", running.scan.spool.naming, &fresh->scan.spool.naming);
    ok = ok && keep_text("FilterAccount of [Scanning]", running.scan.filter_account, &fresh->scan.filter_account);
    keep_value("Level of [Logging]", running.log.level, &fresh->log.level);
    keep_value("SyslogFacility of [Logging]", running.log.facility, &fresh->log.facility);
    keep_value("SyslogPriority of [Logging]", running.log.priority, &fresh->log.priority);
    ok = ok && keep_text("MilterAddress of [Mailer]", running.mailer.milter_address, &fresh->mailer.milter_address);
    keep_value("MilterTimeout of [Mailer]", running.mailer.milter_timeout, &fresh->mailer.milter_timeout);
    keep_value("MilterDebugLevel of [Mailer]", running.mailer.milter_debug_level, &fresh->mailer.milter_debug_level);
    keep_value("NotifySubmitters of [Mailer]", running.mailer.notify_submitters, &fresh->mailer.notify_submitters);
    keep_value("TagHeaders of [Operations]", running.ops.tag_headers, &fresh->ops.tag_headers);
    keep_value("StatsInterval of [Operations]", running.ops.stats_interval, &fresh->ops.stats_interval);
    ok = ok && keep_text("StatsFile of [Operations]", running.ops.stats_file, &fresh->ops.stats_file);
    // Tagging needs the header capability libmilter registered at start-up.
    if (zv_policy_any_tagging(fresh->policies) && !running.ops.tag_headers && !zv_policy_any_tagging(running.policies)) {
        // Reached when the new policies tag but neither the running TagHeaders nor a running
        // policy does. This drops the tagging alone; it does not make the reload fail.
        needs_restart("TagHeaders of a [Policy] section");
        zv_policy_drop_tagging(fresh->policies);
    }
    // The policies' views are copies of the record: made again from the values kept.
    zv_policy_apply(fresh);
    return ok;
}

bool zv_reload_now(const char *path)
{
    // Held from the load to the install, so two reloads cannot both compare with the same running
    // settings and then replace each other's result.
    std::lock_guard<std::mutex> lock(g_reload_mutex);
    zvc_log(ZVC_LOG_ALERTS, "reload: reading %s", path);
    // The non-throwing new gives a null that is tested below, since this stands outside the try
    // block. From here on the deleter releases the record on every early return.
    std::unique_ptr<zv_settings_t, SettingsReleaser> fresh(new (std::nothrow) zv_settings_t{});
    if (!fresh) {
        zvc_log(ZVC_LOG_ERRORS, "reload: no memory for the settings - the running configuration stays");
        return false;
    }
    if (!zv_load_settings(path, fresh.get())) {
        // zv_load_settings has logged why, with the messages of a start; it left nothing
        // allocated.
        zvc_log(ZVC_LOG_ERRORS, "reload of %s failed - the running configuration stays", path);
        return false;
    }
    try {
        // The snapshot keeps the running record in existence while its values are compared and
        // copied.
        const smf_settings_ptr running = smf_settings_snapshot();
        // A false result means that memory ran out, so it is thrown to share the handler below
        // with real allocation failures. The unwinding releases fresh, and nothing has been
        // installed yet.
        if (!zv_keep_restart_settings(*running, fresh.get())) throw std::bad_alloc();
        // Must come before the install, because fresh is empty once it has been moved from.
        zv_print_actions(&fresh->actions);
        zv_print_operations(&fresh->ops);
        // From the unique_ptr: a failure to make the shared owner leaves it with fresh.
        smf_install_settings(smf_settings_ptr(std::move(fresh)));
    } catch (const std::exception &) {
        zvc_log(ZVC_LOG_ERRORS, "reload: no memory for the settings - the running configuration stays");
        return false;
    }
    zvc_log(ZVC_LOG_ALERTS, "reload: %s is in force for new messages", path);
    return true;
}

bool zv_reload_start(const char *path)
{
    // Without a configuration file there is nothing to reload: that counts as success, no thread
    // is started, and zv_reload_stop later finds nothing to join.
    if (path == nullptr) return true;
    // Reset before the thread starts; a flag left set by an earlier stop would end the new loop at
    // once.
    g_stop.store(false);
    try {
        // A thread from an earlier start must have been stopped first: assigning over a joinable
        // std::thread calls std::terminate.
        g_thread = std::thread(reload_thread, std::string(path));
    } catch (const std::exception &e) {
        zvc_log(ZVC_LOG_ERRORS, "cannot start the reload thread - %s", e.what());
        return false;
    }
    return true;
}

void zv_reload_stop()
{
    // Makes the call harmless when no thread was started or it has been joined already.
    if (!g_thread.joinable()) return;
    // Must precede the join, which would otherwise wait for a loop that has no reason to end. The
    // wait lasts about one poll interval, or until a reload in progress is done.
    g_stop.store(true);
    g_thread.join();
}
