// zelvo_smf_main: the program zelvo-smf: its entry point, the start-up sequence (command
// line and configuration, host name, account, detaching, pid file, the client library
// with the primary and backup daemons, libmilter's set-up and registration), smfi_main
// and the shutdown, with the exit statuses of <sysexits.h>; the detaching itself
// (smf_daemonize) and the milter registration record.
//
// Ownership: the settings record smf_settings and the host name smf_hostname (defined
// with the callbacks) are filled here once and never released: they live as long as the
// process. The pid file written here is removed by the process that wrote it when it
// ends after it.
// Threads: everything here runs on the main thread, before libmilter starts its threads
// inside smfi_main and after smfi_main has returned, except the stop's drain, which runs
// on libmilter's signal thread (sigwait below) while the main thread is inside smfi_main,
// and the bound on libmilter's end, a thread of its own; the counters writer of
// [Operations] (zv_stats) runs on a thread of its own from just before smfi_main until it
// returns.
#include "zelvo_smf.h"

#include "zv_mailsend.h"
#include "zv_files.h"
#include "zv_notifyq.h"
#include "zv_reload.h"
#include "zv_stats.h"
#include "zvc_err.h"
#include "zvc_lib.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct smfiDesc smf_filter_desc = {
    const_cast<char *>(SMF_FILTER_NAME),  // filter name
    SMFI_VERSION,                         // the libmilter interface: with the DATA callback
    SMFIF_CHGHDRS | SMFIF_CHGBODY,        // headers are changed or removed, bodies replaced;
                                          // SMFIF_ADDHDRS is added at start-up with TagHeaders
    nullptr,                              // connect
    nullptr,                              // helo
    smf_envfrom,
    smf_envrcpt,
    smf_header,
    smf_eoh,
    smf_body,
    smf_eom,
    smf_abort,
    smf_close,
    nullptr,  // unknown command
    smf_data,  // DATA: the queue id of an MTA that gives it only from DATA on (Postfix)
    smf_negotiate,  // negotiation: no reply to the steps that only continue, where offered
};

sfsistat smf_negotiate(SMFICTX *ctx, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                       unsigned long *want_actions, unsigned long *want_steps, unsigned long *want2,
                       unsigned long *want3)
{
    (void)actions;  // libmilter itself refuses an MTA that lacks one of the filter's actions
    *want_actions = smf_filter_desc.xxfi_flags;
    // As libmilter's own negotiation: the steps without a callback are not sent at all.
    unsigned long skip = 0;
    if (smf_filter_desc.xxfi_connect == nullptr) skip |= SMFIP_NOCONNECT;
    if (smf_filter_desc.xxfi_helo == nullptr) skip |= SMFIP_NOHELO;
    if (smf_filter_desc.xxfi_envfrom == nullptr) skip |= SMFIP_NOMAIL;
    if (smf_filter_desc.xxfi_envrcpt == nullptr) skip |= SMFIP_NORCPT;
    if (smf_filter_desc.xxfi_header == nullptr) skip |= SMFIP_NOHDRS;
    if (smf_filter_desc.xxfi_eoh == nullptr) skip |= SMFIP_NOEOH;
    if (smf_filter_desc.xxfi_body == nullptr) skip |= SMFIP_NOBODY;
    if (smf_filter_desc.xxfi_unknown == nullptr) skip |= SMFIP_NOUNKNOWN;
    if (smf_filter_desc.xxfi_data == nullptr) skip |= SMFIP_NODATA;
    // libmilter adds the no-reply steps to what the MTA offers, whether it offers them or
    // not (for an MTA without them it answers continue itself), so the MTA's own offer is
    // told by a step of the same protocol revision that libmilter never adds: SMFIS_SKIP,
    // which every MTA with no-reply steps (sendmail 8.14, Postfix 2.6 on) offers too. An
    // older MTA is answered at every step, as before.
    const unsigned long offered = (steps & SMFIP_SKIP) != 0 ? steps : 0;
    *want_steps = (steps & skip) | smf_note_no_reply_steps(ctx, offered);
    zvc_log(ZVC_LOG_DEBUG, "negotiation: MTA steps %#lx, filter steps %#lx", steps, *want_steps);
    *want2 = 0;
    *want3 = 0;
    return SMFIS_CONTINUE;
}

// libmilter's own state of the stop it was told (its listener loop reads it): 0 go on,
// 1 stop (SIGTERM, SIGHUP, smfi_stop), 2 abort (SIGINT).
extern "C" int mi_stop(void);

namespace {

constexpr int kMilterStop = 1;
// The stop's time limits. Together they stay well inside the 45 s that the systemd unit
// gives the stop (TimeoutStopSec) before it kills the filter: at most kStopSeconds for the
// messages in progress (kDrainSeconds of them) and the queued notifications (at least
// kNotifySeconds), then at most kMilterExitSeconds for libmilter to end, then at most
// kCloseMs for submissions still under way when messages were left behind: 34 s.
constexpr int kDrainSeconds = 20;
constexpr int kStopSeconds = 25;
constexpr int kNotifySeconds = 5;
constexpr int kMilterExitSeconds = 8;
constexpr int kCloseMs = 1000;
// Set when the stop left messages in progress (finish_messages_in_progress).
bool g_abandoned = false;

// The signals that stop the filter. They are blocked from the start on (check mode
// unblocks them), so that one that comes before libmilter's signal thread waits for them
// stays pending and is taken by that thread as a stop, instead of ending the process half
// started.
void block_stop_signals() { zv_mask_stop_signals(SIG_BLOCK); }

constexpr int HOSTNAME_SIZE = 512;
constexpr int32_t PROTOCOL_VERSION = 1027;  // 0x0403

// Fixes smf_hostname: the local host name, or "unknown". False when not even that can be had.
bool fix_hostname()
{
    char *buffer = static_cast<char *>(std::malloc(HOSTNAME_SIZE));
    if (buffer == nullptr) {
        zvc_log(ZVC_LOG_ALERTS, "try set hostname to unknown because cannot allocate memory");
    } else if (gethostname(buffer, HOSTNAME_SIZE) != 0) {
        zvc_log(ZVC_LOG_ALERTS, "try set hostname to unknown because cannot get hostname - %s",
                stdlib_error(errno));
        std::free(buffer);
        buffer = nullptr;
    } else {
        buffer[HOSTNAME_SIZE - 1] = '\0';  // gethostname may leave a cut name unterminated
    }
    if (buffer == nullptr) buffer = strdup("unknown");
    if (buffer == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "cannot set hostname");
        return false;
    }
    smf_hostname = buffer;
    return true;
}

// The first line of a small file (without its line feed), or "" when it cannot be read.
std::string first_line(const std::string &path)
{
    zvc::unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return "";
    char buffer[256];
    ssize_t n = read(fd.get(), buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    buffer[n] = '\0';
    buffer[std::strcspn(buffer, "\n")] = '\0';
    return buffer;
}

// The pid a pid file names, or 0.
pid_t pid_in_file(const char *path)
{
    std::string text = first_line(path);
    char *end = nullptr;
    long pid = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || pid <= 0 || pid > INT32_MAX) return 0;
    return static_cast<pid_t>(pid);
}

// Whether pid is another live process of this same program (its command name, which the
// kernel takes from the program file, is ours).
bool is_running_filter(pid_t pid)
{
    if (pid <= 0 || pid == getpid()) return false;
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::string theirs = first_line("/proc/" + std::to_string(pid) + "/comm");
    return !theirs.empty() && theirs == first_line("/proc/self/comm");
}

// The pid file of the running filter: written once the filter's final process runs,
// removed when that process ends, as long as the file still names it.
class PidFile {
public:
    PidFile() = default;
    PidFile(const PidFile &) = delete;
    PidFile &operator=(const PidFile &) = delete;
    ~PidFile() { remove(); }

    // Removes the file while it still names this process (once).
    void remove()
    {
        if (path_ == nullptr || pid_in_file(path_) != getpid()) return;
        if (unlink(path_) != 0)
            zvc_log(ZVC_LOG_ALERTS, "cannot remove pid file %s - %s", path_, stdlib_error(errno));
        path_ = nullptr;
    }

    // Writes this process's id into path (a new file renamed into place): true or false
    // (logged).
    bool write(const char *path)
    {
        std::string temporary;
        try {
            temporary = std::string(path) + ".XXXXXX";
        } catch (const std::bad_alloc &) {
            zvc_log(ZVC_LOG_ERRORS, "cannot write pid file %s - %s", path, stdlib_error(ENOMEM));
            return false;
        }
        zvc::unique_fd fd(mkostemp(temporary.data(), O_CLOEXEC));
        if (!fd.valid()) {
            zvc_log(ZVC_LOG_ERRORS, "cannot write pid file %s - %s", path, stdlib_error(errno));
            return false;
        }
        char text[32];
        int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
        bool ok = fchmod(fd.get(), 0644) == 0 &&
                  ::write(fd.get(), text, static_cast<size_t>(length)) == length &&
                  fd.close() == 0 && rename(temporary.c_str(), path) == 0;
        if (!ok) {
            int error = errno;
            unlink(temporary.c_str());
            zvc_log(ZVC_LOG_ERRORS, "cannot write pid file %s - %s", path, stdlib_error(error));
            return false;
        }
        path_ = path;
        return true;
    }

private:
    const char *path_ = nullptr;
};

// The socket path of a UNIX-domain milter address ("unix:PATH", "local:PATH" or a bare
// absolute path, as libmilter reads them), or null for any other address.
const char *unix_socket_path(const char *address)
{
    if (address == nullptr) return nullptr;
    if (std::strncmp(address, "unix:", 5) == 0) return address + 5;
    if (std::strncmp(address, "local:", 6) == 0) return address + 6;
    if (address[0] == '/') return address;
    return nullptr;
}

// Whether a process accepts connections on the UNIX-domain socket at path. A socket file
// left by a crashed run refuses them, and is replaced when the milter socket is opened.
bool socket_in_use(const char *path)
{
    sockaddr_un address{};
    if (std::strlen(path) >= sizeof address.sun_path) return false;  // libmilter refuses it
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path);
    zvc::unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return false;
    return connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

// The milter socket: opened before smfi_main, replacing a socket file that a crashed run
// left behind but never the socket of a filter that still serves on it; a UNIX-domain
// socket file is removed again when the filter ends (libmilter leaves it), as long as it
// is still the one this process made.
class MilterSocket {
public:
    MilterSocket() = default;
    MilterSocket(const MilterSocket &) = delete;
    MilterSocket &operator=(const MilterSocket &) = delete;
    ~MilterSocket()
    {
        struct stat now {};
        if (path_ != nullptr && lstat(path_, &now) == 0 && S_ISSOCK(now.st_mode) &&
            now.st_dev == made_.st_dev && now.st_ino == made_.st_ino)
            unlink(path_);
    }

    // Opens the socket of address: true or false (logged).
    bool open(const char *address)
    {
        const char *path = unix_socket_path(address);
        if (path != nullptr && socket_in_use(path)) {
            zvc_log(ZVC_LOG_ERRORS, "milter socket %s is in use by another process", path);
            return false;
        }
        if (smfi_opensocket(true) != MI_SUCCESS) {
            zvc_log(ZVC_LOG_ERRORS, "cannot open socket for milter");
            return false;
        }
        if (path != nullptr && lstat(path, &made_) == 0 && S_ISSOCK(made_.st_mode)) {
            path_ = path;
            warn_owner_only();
        }
        return true;
    }

private:
    // Connecting to a UNIX-domain socket needs write permission on it. Under a umask such
    // as 022 only the filter's own account may connect: an MTA that runs under an account
    // of its own (Postfix's smtpd runs as postfix) is refused every message. Said at
    // start, where the administrator looks, rather than in the MTA's log only.
    void warn_owner_only() const
    {
        if ((made_.st_mode & (S_IWGRP | S_IWOTH)) != 0) return;
        zvc_log(ZVC_LOG_ALERTS,
                "milter socket %s has mode %03o: only its owner (uid %d) may connect, an MTA under another account "
                "is refused (\"Permission denied\"); start the filter with umask 007 and put the MTA's account "
                "into the socket's group",
                path_, static_cast<unsigned>(made_.st_mode & 0777), static_cast<int>(made_.st_uid));
    }

    const char *path_ = nullptr;
    struct stat made_ {};
};

// The counters writer of [Operations], stopped (with its last report) when the scope ends.
class StatsWriter {
public:
    StatsWriter() = default;
    StatsWriter(const StatsWriter &) = delete;
    StatsWriter &operator=(const StatsWriter &) = delete;
    ~StatsWriter()
    {
        if (started_) zv_stats_stop();
    }

    // Starts the writer when StatsInterval asks for one: true, or false (logged).
    bool start(const zv_ops_settings_t &ops)
    {
        if (ops.stats_interval <= 0) return true;
        started_ = zv_stats_start(ops.stats_interval, ops.stats_file) == 1;
        return started_;
    }

private:
    bool started_ = false;
};

// The thread that reloads the configuration on SIGHUP, ended when the scope ends.
class ReloadThread {
public:
    ReloadThread() = default;
    ReloadThread(const ReloadThread &) = delete;
    ReloadThread &operator=(const ReloadThread &) = delete;
    ~ReloadThread()
    {
        if (started_) zv_reload_stop();
    }
    bool start(const char *path)
    {
        started_ = zv_reload_start(path);
        return started_;
    }

private:
    bool started_ = false;
};

// The stop runs while libmilter still serves every connection: new messages are
// deferred, the messages in progress finish with a real verdict, and a message that does
// not finish within kDrainSeconds stays unanswered: the process then ends without the
// shutdown (g_abandoned), its connection closes, and the MTA tries the message again.
void wait_for_messages()
{
    smf_refuse_new_messages();
    int64_t left = zv_stats_in_progress();
    if (left == 0) return;
    zvc_log(ZVC_LOG_INFO, "waiting up to %d s for %lld messages in progress", kDrainSeconds,
            static_cast<long long>(left));
    left = smf_wait_for_messages(kDrainSeconds);
    if (left == 0) {
        // The last reply is written by libmilter after its callback returned: a moment
        // for it to leave before libmilter is told to stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    zvc_log(ZVC_LOG_ERRORS, "%lld messages still in progress after %d s - left to the MTA, which tries them again",
            static_cast<long long>(left), kDrainSeconds);
    smf_remove_spool_files_in_progress();
    g_abandoned = true;
}

// Set once the stop's drain has run (finish_messages_in_progress), on whichever thread.
std::atomic<bool> g_drained{false};

// The messages in progress, then the notifications they queued, within kStopSeconds
// together (the notifications get at least kNotifySeconds). Runs once: on libmilter's
// signal thread when the stop signal comes, before libmilter hears of it, or after
// smfi_main when libmilter ended for another reason.
void finish_messages_in_progress()
{
    if (g_drained.exchange(true)) return;
    const auto begin = std::chrono::steady_clock::now();
    wait_for_messages();
    zv_spool_pool_clear(true);  // the spool files kept for reuse: nothing stays behind
    if (!zv_notifyq_running()) return;
    const auto spent = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin);
    const int left = std::max(kNotifySeconds, kStopSeconds - static_cast<int>(spent.count()));
    const size_t unsent = zv_notifyq_stop(left);
    if (unsent > 0)
        zvc_log(ZVC_LOG_ERRORS, "%zu notifications not submitted before the stop", unsent);
}

// The pid file this process wrote, for an end that does not return through smf_main.
PidFile *g_pidfile = nullptr;

// The end of a process that leaves threads at work (messages given up on): submissions
// still under way end (their mailers killed) and are logged as not sent, later ones are
// refused and logged, so that no notification is cut unlogged by the exit.
[[noreturn]] void end_under_running_threads(int status)
{
    if (g_pidfile != nullptr) g_pidfile->remove();
    const int running = zv_submit_close(kCloseMs);
    if (running > 0)
        zvc_log(ZVC_LOG_ERRORS, "%d submissions still under way at the exit - not sent", running);
    closelog();
    _exit(status);
}

// Bounds libmilter's own end after the drain: smfi_main that has not returned
// kMilterExitSeconds after it was told to stop no longer holds the process.
class MilterExitBound {
public:
    // Arms the bound (once; from the thread that tells libmilter to stop).
    void arm()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (armed_ || returned_) return;
        armed_ = true;
        try {
            std::thread([this] { watch(); }).detach();
        } catch (const std::exception &) {
            // Without the bound the unit's TimeoutStopSec still ends the process.
        }
    }
    // smfi_main has returned: the bound is not needed any more.
    void returned()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        returned_ = true;
        done_.notify_all();
    }

private:
    void watch()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (done_.wait_for(lock, std::chrono::seconds(kMilterExitSeconds), [this] { return returned_; })) return;
        zvc_log(ZVC_LOG_ERRORS, "libmilter did not end within %d s of the stop - the filter ends now",
                kMilterExitSeconds);
        end_under_running_threads(EX_SOFTWARE);
    }

    std::mutex mutex_;
    std::condition_variable done_;
    bool armed_ = false;
    bool returned_ = false;
};

// Never destroyed: its watcher thread may still be waiting when the process ends.
MilterExitBound &milter_exit_bound()
{
    static MilterExitBound *bound = new MilterExitBound;
    return *bound;
}

// Steps after the library has started: the backups, libmilter's set-up, registration and
// smfi_main. Returns the exit status.
int run_milter()
{
    const zv_daemon_settings_t &daemon = smf_settings.daemon;
    try {
        std::vector<std::string> names;
        zvc_strlist_rewind(daemon.addresses, 0);
        for (const char *a = zvc_strlist_next(daemon.addresses); a != nullptr; a = zvc_strlist_next(daemon.addresses))
            names.emplace_back(a);
        smf_set_daemon_names(std::move(names));
    } catch (const std::exception &) {
        // The summary line then names no daemon.
    }
    zvc_strlist_rewind(daemon.addresses, 0);
    zvc_strlist_next(daemon.addresses);  // the primary, added at start-up
    for (const char *backup = zvc_strlist_next(daemon.addresses); backup != nullptr;
         backup = zvc_strlist_next(daemon.addresses)) {
        const bool local = zv_daemon_is_local(daemon, backup);
        zvc_log(ZVC_LOG_ERRORS, "set backup daemon address = <%s>%s", backup, local ? " (local)" : "");
        int32_t code = local ? zvc_add_local_address(backup, daemon.timeout, daemon.cache)
                             : zvc_add_address(backup, daemon.timeout, daemon.cache);
        if (code != 0) {
            zvc_log(ZVC_LOG_VERBOSE, "cannot add address to library - %s", zvc_error_text(code));
            return EX_SOFTWARE;
        }
    }
    const zv_mailer_settings_t &mailer = smf_settings.mailer;
    zvc_log(ZVC_LOG_INFO, "set milter timeout = %d", mailer.milter_timeout);
    if (smfi_settimeout(mailer.milter_timeout) != MI_SUCCESS) {
        zvc_log(ZVC_LOG_ERRORS, "cannot set timeout for milter");
        return EX_SOFTWARE;
    }
    zvc_log(ZVC_LOG_INFO, "set milter loglevel = %d", mailer.milter_debug_level);
    if (smfi_setdbg(mailer.milter_debug_level) != MI_SUCCESS) {
        zvc_log(ZVC_LOG_ERRORS, "cannot set loglevel for milter");
        return EX_SOFTWARE;
    }
    zvc_log(ZVC_LOG_INFO, "set milter connection %s", mailer.milter_address);
    if (smfi_setconn(mailer.milter_address) != MI_SUCCESS) {
        zvc_log(ZVC_LOG_ERRORS, "cannot set address for milter");
        return EX_SOFTWARE;
    }
    // Adding headers is asked for only when the filter adds them.
    if (smf_settings.ops.tag_headers) smf_filter_desc.xxfi_flags |= SMFIF_ADDHDRS;
    if (smfi_register(smf_filter_desc) != MI_SUCCESS) {
        zvc_log(ZVC_LOG_ERRORS, "cannot register filter in Milter API library (libmilter.a)");
        return EX_SOFTWARE;
    }
    MilterSocket socket;
    if (!socket.open(mailer.milter_address)) return EX_SOFTWARE;
    // Started here, after detaching (a thread does not survive the fork) and before
    // libmilter's threads; it blocks every signal, so SIGTERM still stops smfi_main.
    StatsWriter stats;
    if (!stats.start(smf_settings.ops)) return EX_SOFTWARE;
    ReloadThread reload;
    if (!reload.start(zv_run_options()->conf)) return EX_SOFTWARE;
    // Started here for the same reason, and last: from here on the only way out is the
    // stop below, which drains it. Without it notifications are submitted in line.
    if (mailer.notify_submitters > 0)
        zv_notifyq_start(mailer.notify_submitters, zv_notifyq_capacity(mailer.notify_submitters));
    zvc_log(ZVC_LOG_INFO, SMF_FILTER_NAME " started ...");
    int status = EX_OK;
    const int milter = smfi_main();
    milter_exit_bound().returned();
    if (milter != MI_SUCCESS) {
        // libmilter's signal thread closes the listening socket when told to stop; when
        // that happens while its listener is about to wait on the socket, the listener
        // reports a failure although it was only told to stop. A stop that was asked for
        // is an orderly stop.
        if (mi_stop() == kMilterStop) {
            zvc_log(ZVC_LOG_INFO, SMF_FILTER_NAME " stopped while its listener started or waited");
        } else {
            zvc_log(ZVC_LOG_ERRORS, SMF_FILTER_NAME " stopped abnormally ...\n");
            status = EX_SOFTWARE;
        }
    }
    finish_messages_in_progress();
    return status;
}

// The client library with the primary and backup daemons, the milter, and the shutdown.
// Returns the exit status.
int serve()
{
    const zv_daemon_settings_t &daemon = smf_settings.daemon;
    zvc_strlist_rewind(daemon.addresses, 0);
    const char *primary = zvc_strlist_next(daemon.addresses);
    zvc_log(ZVC_LOG_VERBOSE, "set primary daemon address = <%s>", primary != nullptr ? primary : "");
    int32_t code = zvc_startup(PROTOCOL_VERSION, primary, daemon.timeout, daemon.cache);
    if (code != 0) {
        zvc_log(ZVC_LOG_VERBOSE, "cannot initialize zvclient library - %s", zvc_error_text(code));
        return EX_SOFTWARE;
    }
    const zvc_policy_t policy = zv_daemon_policy(daemon);
    zvc_log(ZVC_LOG_VERBOSE, "daemon selection = %s, fail limit = %d in %d s, skip time = %d s, connect timeout = %d s",
            policy.selection == ZVC_SELECT_SPREAD ? "spread" : "ordered", daemon.fail_limit, daemon.fail_window,
            daemon.skip_time, daemon.connect_timeout);
    if (zvc_set_policy(&policy) != 0) return EX_SOFTWARE;
    int status = run_milter();
    // Threads still inside the client library: it is left as it is, the process ends.
    if (g_abandoned) return status;
    zvc_log(ZVC_LOG_INFO, SMF_FILTER_NAME " shutdown in progress...");
    const int32_t cleaned = zvc_cleanup();
    zvc_tls_teardown();
    if (cleaned == 0)
        zvc_log(ZVC_LOG_INFO, SMF_FILTER_NAME " shutdown - OK.");
    else
        zvc_log(ZVC_LOG_INFO, SMF_FILTER_NAME " shutdown - FAIL.");
    return status;
}

// Raises the soft limit on open files to the hard limit: every message in progress holds
// at least three descriptors (milter connection, spool file, daemon connection), and the
// soft limit a service gets by default (1024) is far below what a busy MTA opens. Logs
// the limit the filter runs with.
void raise_open_files_limit()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "cannot get the open files limit - %s", stdlib_error(errno));
        return;
    }
    const auto soft = static_cast<unsigned long long>(files.rlim_cur);
    const auto hard = static_cast<unsigned long long>(files.rlim_max);
    if (files.rlim_cur >= files.rlim_max) {
        zvc_log(ZVC_LOG_INFO, "open files limit = %llu (the hard limit)", soft);
        return;
    }
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "cannot raise the open files limit from %llu to %llu - %s", soft, hard,
                stdlib_error(errno));
        return;
    }
    zvc_log(ZVC_LOG_INFO, "open files limit raised from %llu to %llu (the hard limit)", soft, hard);
}

// Points the three standard streams at /dev/null: true or false.
bool redirect_std_streams()
{
    bool ok = std::freopen("/dev/null", "r", stdin) != nullptr;
    ok = std::freopen("/dev/null", "w", stdout) != nullptr && ok;
    ok = std::freopen("/dev/null", "w", stderr) != nullptr && ok;
    return ok;
}

// Closes every descriptor from 3 up: in one call where the kernel has close_range, else
// those listed in /proc/self/fd, else one by one up to limit.
void close_descriptors(rlim_t limit)
{
    if (close_range(3, ~0U, 0) == 0) return;
    if (DIR *dir = opendir("/proc/self/fd")) {
        std::vector<int> open_fds;
        while (dirent *entry = readdir(dir)) {
            int fd = std::atoi(entry->d_name);
            if (fd >= 3 && fd != dirfd(dir)) open_fds.push_back(fd);
        }
        closedir(dir);
        for (int fd : open_fds) close(fd);
        return;
    }
    for (rlim_t fd = 3; fd < limit; ++fd) close(static_cast<int>(fd));
}

}  // namespace

// libmilter's signal thread waits with sigwait for SIGHUP, SIGTERM and SIGINT and stops the
// filter on each of them; this sigwait, which the dynamic linker binds libmilter's call to
// (a program's definition comes before the C library's), changes two things:
// - SIGHUP reloads the configuration: it is left out of the set, so that libmilter never
//   takes it and the reload thread (zv_reload), which waits for it with sigtimedwait,
//   always does;
// - SIGTERM and SIGINT first drain the filter (finish_messages_in_progress) while libmilter
//   still runs in full, and only then reach libmilter, which stops (as smfi_stop would):
//   its worker threads are never left on a torn-down pool while messages are in progress.
extern "C" int sigwait(const sigset_t *set, int *sig)
{
    sigset_t without_hup = *set;
    sigdelset(&without_hup, SIGHUP);
    for (;;) {
        const int got = sigwaitinfo(&without_hup, nullptr);
        if (got > 0) {
            if (got == SIGTERM || got == SIGINT) {
                zvc_log(ZVC_LOG_INFO, SMF_FILTER_NAME " stopping (signal %d) ...", got);
                finish_messages_in_progress();
                milter_exit_bound().arm();
            }
            *sig = got;
            return 0;
        }
        if (errno != EINTR) return errno;
    }
}

int smf_daemonize()
{
    signal(SIGTTOU, SIG_IGN);
    signal(SIGTTIN, SIG_IGN);
    signal(SIGTSTP, SIG_IGN);
    std::fflush(nullptr);  // nothing buffered is written twice, by parent and child
    pid_t pid = fork();
    if (pid != 0) return pid < 0 ? -1 : static_cast<int>(pid);

    if (setsid() < 0) {
        zvc_log(ZVC_LOG_ERRORS, "cannot create new session");
        return -1;
    }
    if (chdir("/") != 0) {
        zvc_log(ZVC_LOG_ERRORS, "cannot change directory to root");
        return -1;
    }
    closelog();
    if (!redirect_std_streams()) {
        zvc_log(ZVC_LOG_ERRORS, "cannot redirect std-streams to /dev/null");
        return -1;
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "cannot get system limits");
        return -1;
    }
    close_descriptors(files.rlim_max);
    return 0;
}

int smf_main(int argc, char **argv)
{
    block_stop_signals();
    if (!zv_read_options(argc, argv, &smf_settings)) return EX_USAGE;
    zv_warn_quarantine(&smf_settings);
    if (!fix_hostname()) return EX_OSERR;
    // The TLS client key is read here, while the filter may still be root.
    if (!zv_setup_tls(&smf_settings)) return EX_USAGE;
    if (!zv_set_account(smf_settings.scan.filter_account)) return EX_OSERR;

    const zv_run_options_t *run = zv_run_options();
    if (run->pidfile != nullptr) {
        pid_t other = pid_in_file(run->pidfile);
        if (is_running_filter(other)) {
            zvc_log(ZVC_LOG_ERRORS, "pid file %s names the running filter %d - not started",
                    run->pidfile, static_cast<int>(other));
            return EX_OSERR;
        }
    }
    if (!run->foreground) {
        int child = smf_daemonize();
        if (child > 0) return EX_OK;
        if (child < 0) {
            zvc_log(ZVC_LOG_VERBOSE, "cannot daemonize");
            return EX_OSERR;
        }
    }
    PidFile pidfile;
    if (run->pidfile != nullptr && !pidfile.write(run->pidfile)) return EX_OSERR;
    g_pidfile = &pidfile;
    raise_open_files_limit();
    int status = serve();
    if (g_abandoned) {
        // Messages are still being processed on other threads: no destructor of shared
        // state may run under them, so the process ends here.
        end_under_running_threads(status);
    }
    return status;
}

int main(int argc, char **argv) { return smf_main(argc, argv); }
