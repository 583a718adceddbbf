// zv_dfork: the mailer program started by double fork, with a pipe on its standard input.
//
// The intermediate child is normally started by posix_spawn (spawn_intermediate) and runs
// in a process of its own; when that fails the filter forks it. The filter is
// multi-threaded when it forks, so between fork and exec the children only
// make async-signal-safe calls: everything (argument vector, path) is prepared by the
// caller before the fork, and the children talk to the caller only through small fixed
// records (what happened, one number) on a close-on-exec status pipe, ending with _exit.
//
// The intermediate child reports the mailer's pid as soon as it has forked it, then waits
// for the mailer to end without reaping it (WNOWAIT) and reports its wait status; it reaps
// the mailer and ends only when the caller closes the release pipe. Until then the mailer's
// pid cannot be reused, so the caller may kill it by pid at any moment before letting go.
// A grandchild that cannot bind its input or execute the program reports that step over an
// exec pipe of its own, which exec closes otherwise: the caller learns at once whether the
// program runs.
// Descriptors: the pipes are made close-on-exec; the intermediate child closes every
// descriptor it does not need at once (it lives as long as the mailer, and must not keep
// other submissions' pipes or the filter's files open), and the grandchild marks every
// descriptor above standard error close-on-exec before exec.
#include "zv_dfork.h"

#include "zvc_err.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Fd = zvc::unique_fd;
using Clock = std::chrono::steady_clock;

// Set by the filter's stop: every submission ends now (zv_submit_cancel).
std::atomic<bool> g_cancelled{false};
// The longest wait between two looks at that flag, in milliseconds.
constexpr int kCancelSliceMs = 200;

// Exit code of a child that failed (EX_OSERR).
constexpr int kChildFailed = 71;

// How much nicer than the filter the mailer runs (see zv_dfork.h).
constexpr int kMailerNice = ZV_MAILER_NICE;

// What a record on the status pipe says.
enum Step : int {
    kSecondFork = 1,  // the intermediate child could not fork (value: errno)
    kBindStdin = 2,   // the grandchild could not bind the pipe to its input (value: errno)
    kExec = 3,        // the grandchild could not execute the program (value: errno)
    kStarted = 10,    // the mailer runs (value: its pid)
    kEnded = 11,      // the mailer has ended (value: its wait status)
};

struct ChildReport {
    int step;
    int value;
};

// In a child: writes one record. Async-signal-safe.
void child_report(int status_fd, int step, int value)
{
    const ChildReport report{step, value};
    ssize_t n;
    do {
        n = write(status_fd, &report, sizeof report);
    } while (n < 0 && errno == EINTR);
}

// In a child: reports a failed step and ends. Async-signal-safe.
[[noreturn]] void child_fail(int status_fd, int step, int error)
{
    child_report(status_fd, step, error);
    _exit(kChildFailed);
}

// In a child: closes every descriptor from 3 up except the four kept. Async-signal-safe.
void close_all_but(int a, int b, int c, int d)
{
    int keep[4] = {a, b, c, d};
    std::sort(keep, keep + 4);
    unsigned from = 3;
    for (int k : keep) {
        if (k >= static_cast<int>(from)) {
            if (k > static_cast<int>(from)) syscall(SYS_close_range, from, static_cast<unsigned>(k - 1), 0U);
            from = static_cast<unsigned>(k) + 1;
        }
    }
    syscall(SYS_close_range, from, ~0U, 0U);
}

// In the grandchild: binds the read end to standard input, gives the program a clean
// signal state and no inherited descriptors, and executes it. Async-signal-safe.
[[noreturn]] void exec_mailer(const char *path, char *const argv[], int read_fd, int status_fd)
{
    if (read_fd != STDIN_FILENO) {
        close(STDIN_FILENO);
        if (dup2(read_fd, STDIN_FILENO) < 0) child_fail(status_fd, kBindStdin, errno);
        close(read_fd);
    } else if (fcntl(STDIN_FILENO, F_SETFD, 0) < 0) {
        child_fail(status_fd, kBindStdin, errno);
    }
    // libmilter blocks its stop signals in every thread and the filter ignores SIGPIPE;
    // the mailer should see neither.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    // Below the mail in flight: a nice that cannot be raised leaves the filter's own.
    // Everything the mailer starts inherits it.
    errno = 0;
    const int nice_now = getpriority(PRIO_PROCESS, 0);
    if (errno == 0) setpriority(PRIO_PROCESS, 0, std::min(nice_now + kMailerNice, 19));
    // The status pipe is close-on-exec already; nothing else is for the mailer.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(path, argv);
    child_fail(status_fd, kExec, errno);
}

// The descriptors of the children.
struct ChildFds {
    int input;    // read end of the mailer's input
    int status;   // write end of the status pipe (the intermediate child's records)
    int release;  // read end of the release pipe
    int exec;     // write end of the exec pipe (the grandchild's failure, else closed by exec)
};

// The intermediate child: starts the mailer, reports its pid and then its end, and reaps
// it once the caller lets go. Async-signal-safe.
[[noreturn]] void run_intermediate(const char *path, char *const argv[], const ChildFds &fds)
{
    close_all_but(fds.input, fds.status, fds.release, fds.exec);
    const pid_t mailer = fork();
    if (mailer < 0) child_fail(fds.status, kSecondFork, errno);
    if (mailer == 0) {
        close(fds.release);
        close(fds.status);
        // A process group of its own, so that what the mailer starts (a wrapper's
        // children, postdrop) is killed with it.
        setpgid(0, 0);
        exec_mailer(path, argv, fds.input, fds.exec);
    }
    // Also here, so that the group exists before the caller can learn the pid and kill it
    // (one of the two calls comes first; the later one fails harmlessly).
    setpgid(mailer, mailer);
    // Without our copy of the read end, a mailer that ends makes the caller's writes fail;
    // without our copy of the exec pipe, the caller sees its end when the mailer runs.
    close(fds.input);
    close(fds.exec);
    child_report(fds.status, kStarted, static_cast<int>(mailer));
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(mailer), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    // A wait status as waitpid gives it: the exit code in the second byte, or the signal.
    const int status = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : (info.si_status & 0x7f);
    child_report(fds.status, kEnded, status);
    char byte;
    for (;;) {
        const ssize_t n = read(fds.release, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
    while (waitpid(mailer, nullptr, 0) < 0 && errno == EINTR) {
    }
    _exit(0);
}

// The intermediate child as a program of its own: the filter's executable run again under
// this name (argv[0]) with kRunnerEnv set, the mailer's path and argument vector after it
// and the four descriptors of ChildFds at kRunnerFd and the three after it. A fork of the
// filter would share its memory until the mailer ends (every page the filter then writes is
// copied, and each copy interrupts every processor running the filter to flush its TLB);
// posix_spawn shares nothing and copies nothing, and a fork of the small new process for the
// mailer costs the filter nothing.
constexpr const char *kRunnerName = "zelvo-submit-runner";
constexpr const char *kRunnerEnv = "ZV_SUBMIT_RUNNER=1";
constexpr int kRunnerFd = 3;

// Before main, in a process started by spawn_intermediate: runs the intermediate child and
// never returns. In any other process it does nothing.
__attribute__((constructor)) void submit_runner(int argc, char **argv, char **)
{
    if (argc < 3 || argv == nullptr || std::strcmp(argv[0], kRunnerName) != 0) return;
    const char *marker = std::getenv("ZV_SUBMIT_RUNNER");
    if (marker == nullptr || std::strcmp(marker, "1") != 0) return;
    unsetenv("ZV_SUBMIT_RUNNER");  // not for the mailer
    prctl(PR_SET_NAME, "zelvo-submit", 0, 0, 0);
    run_intermediate(argv[1], argv + 2, ChildFds{kRunnerFd, kRunnerFd + 1, kRunnerFd + 2, kRunnerFd + 3});
}

// Starts the intermediate child by posix_spawn of the filter's own executable (see
// kRunnerName): its pid, or -1 when it could not be started that way (the caller forks).
pid_t spawn_intermediate(const char *path, char *const argv[], const ChildFds &fds)
{
    try {
        // Above the four target numbers first, so that no move overwrites a later source.
        Fd high[4];
        const int from[4] = {fds.input, fds.status, fds.release, fds.exec};
        for (int i = 0; i < 4; ++i) {
            high[i].reset(fcntl(from[i], F_DUPFD_CLOEXEC, kRunnerFd + 4));
            if (high[i].get() < 0) return -1;
        }
        // The file actions, destroyed on every path (an allocation below may throw).
        struct Actions {
            posix_spawn_file_actions_t value;
            bool made = posix_spawn_file_actions_init(&value) == 0;
            ~Actions()
            {
                if (made) posix_spawn_file_actions_destroy(&value);
            }
        } owned;
        if (!owned.made) return -1;
        posix_spawn_file_actions_t &actions = owned.value;
        bool ready = true;
        for (int i = 0; i < 4; ++i)
            ready = ready && posix_spawn_file_actions_adddup2(&actions, high[i].get(), kRunnerFd + i) == 0;
        ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, kRunnerFd + 4) == 0;
        std::vector<char *> args{const_cast<char *>(kRunnerName), const_cast<char *>(path)};
        for (char *const *a = argv; *a != nullptr; ++a) args.push_back(*a);
        args.push_back(nullptr);
        std::vector<char *> env;
        for (char **e = environ; *e != nullptr; ++e) env.push_back(*e);
        env.push_back(const_cast<char *>(kRunnerEnv));
        env.push_back(nullptr);
        pid_t pid = -1;
        if (ready && posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, args.data(), env.data()) != 0) pid = -1;
        return ready ? pid : -1;
    } catch (const std::exception &) {
        return -1;
    }
}

// Reads the status pipe's records, waiting at most until a deadline.
class StatusReader {
public:
    explicit StatusReader(int fd) : fd_(fd) {}
    enum class Got { kRecord, kEnd, kTimeout };
    // The next record into *report; timeout_ms < 0 waits without limit.
    Got next(ChildReport *report, int timeout_ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
        char *p = reinterpret_cast<char *>(report);
        while (got_ < sizeof *report) {
            int wait = -1;
            if (timeout_ms >= 0) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
                wait = static_cast<int>(std::max<decltype(left)>(left, 0));
            }
            pollfd pfd{fd_, POLLIN, 0};
            const int ready = poll(&pfd, 1, wait);
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) return Got::kTimeout;
            const ssize_t n = read(fd_, p + got_, sizeof *report - got_);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Got::kEnd;
            got_ += static_cast<size_t>(n);
        }
        got_ = 0;
        return Got::kRecord;
    }

private:
    int fd_;
    size_t got_ = 0;
};

// Logs a failed step of a child.
void log_child_failure(const ChildReport &report, const char *path)
{
    switch (report.step) {
    case kSecondFork:
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot fork for submitting");
        break;
    case kBindStdin:
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot bind pipe with stdin");
        break;
    default:
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot execv() for %s - (%d) %s", path, report.value,
                stdlib_error(report.value));
        break;
    }
}

}  // namespace

pid_t zv_popen(const char *path, char *const pipe_argv[], zv_child_t *child)
{
    *child = zv_child_t{};
    // data: the mailer's input; status: the intermediate child's records; release: closed
    // by the caller to let the intermediate child go; exec: the grandchild's failure.
    Fd ends[4][2];
    for (auto &end : ends) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot create pipe for submitter - %s", stdlib_error(errno));
            return -1;
        }
        end[0].reset(fds[0]);
        end[1].reset(fds[1]);
    }
    auto &[data_read, data_write] = ends[0];
    auto &[status_read, status_write] = ends[1];
    auto &[release_read, release_write] = ends[2];
    auto &[exec_read, exec_write] = ends[3];

    const ChildFds fds{data_read.get(), status_write.get(), release_read.get(), exec_write.get()};
    pid_t pid = spawn_intermediate(path, pipe_argv, fds);
    if (pid < 0) {
        pid = fork();
        if (pid < 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot fork for execute %s", path);
            return -1;
        }
        if (pid == 0) run_intermediate(path, pipe_argv, fds);
    }

    data_read.reset();
    status_write.reset();
    release_read.reset();
    exec_write.reset();
    ChildReport report{};
    StatusReader reader(status_read.get());
    if (reader.next(&report, -1) != StatusReader::Got::kRecord || report.step != kStarted) {
        if (report.step == kSecondFork) log_child_failure(report, path);
        data_write.reset();
        release_write.reset();
        if (zv_wait(pid, "submitter") != 0) zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot wait for submitter");
        return -1;
    }
    child->intermediate = pid;
    child->mailer = static_cast<pid_t>(report.value);
    child->input = data_write.release();
    child->status = status_read.release();
    child->release = release_write.release();
    child->path = path;
    // The exec pipe ends when the program runs (close-on-exec) or carries why it does not.
    ChildReport failure{};
    if (StatusReader(exec_read.get()).next(&failure, -1) == StatusReader::Got::kRecord) {
        log_child_failure(failure, path);
        zv_pclose(child, true, -1);
        return -1;
    }
    return pid;
}

namespace {

// Kills the mailer and every process of its group. The group outlives the mailer's end
// until the intermediate child reaps it (the unreaped leader keeps the group id), so the
// id names no other group. true when something was killed.
bool kill_mailer(pid_t mailer)
{
    if (mailer <= 0) return false;
    const bool group = kill(-mailer, SIGKILL) == 0;
    return kill(mailer, SIGKILL) == 0 || group;
}

}  // namespace

void zv_submit_cancel(bool on) { g_cancelled.store(on); }

bool zv_submit_cancelled() { return g_cancelled.load(std::memory_order_relaxed); }

int zv_pclose(zv_child_t *child, bool abandon, int timeout_ms)
{
    Fd input(child->input), status(child->status), release(child->release);
    const pid_t intermediate = child->intermediate;
    const pid_t mailer = child->mailer;
    const char *path = child->path != nullptr ? child->path : "(mailer)";
    *child = zv_child_t{};
    if (intermediate < 0) return -1;

    // The mailer must not read the end of a message that was not written whole.
    bool killed = abandon && kill_mailer(mailer);
    input.reset();

    bool failed = abandon;
    bool ended = false;
    int wait_status = 0;
    StatusReader reader(status.get());
    // Waited for in slices, so that a cancel (the filter's stop) is seen within one.
    const bool limited = timeout_ms >= 0;
    const auto end = Clock::now() + std::chrono::milliseconds(limited ? timeout_ms : 0);
    bool waiting_for_kill = false;
    ChildReport report{};
    while (!ended) {
        int slice = waiting_for_kill ? -1 : kCancelSliceMs;
        if (!waiting_for_kill && limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            slice = static_cast<int>(std::clamp<decltype(left)>(left, 0, kCancelSliceMs));
        }
        if (!waiting_for_kill && zv_submit_cancelled()) slice = 0;
        const StatusReader::Got got = reader.next(&report, slice);
        if (got == StatusReader::Got::kTimeout) {
            const bool cancelled = zv_submit_cancelled();
            if (!cancelled && (!limited || Clock::now() < end)) continue;
            if (cancelled)
                zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: submitter %s[%d] did not finish before the filter stopped - killed",
                        path, static_cast<int>(mailer));
            else
                zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: submitter %s[%d] did not finish within the time left - killed",
                        path, static_cast<int>(mailer));
            killed = kill_mailer(mailer) || killed;
            failed = true;
            waiting_for_kill = true;  // a killed mailer ends at once
            continue;
        }
        if (got == StatusReader::Got::kEnd) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: submitter %s[%d] ended unobserved", path, static_cast<int>(mailer));
            failed = true;
            break;
        }
        if (report.step == kEnded) {
            ended = true;
            wait_status = report.value;
        }
    }
    release.reset();
    status.reset();
    if (zv_wait(intermediate, "submitter") != 0) failed = true;

    if (ended && !killed) {
        if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: submitter %s[%d] exited with code %d", path,
                    static_cast<int>(mailer), WEXITSTATUS(wait_status));
            failed = true;
        } else if (!WIFEXITED(wait_status)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: submitter %s[%d] ended by signal %d", path,
                    static_cast<int>(mailer), WTERMSIG(wait_status));
            failed = true;
        }
    }
    return failed || killed ? -1 : 0;
}

int zv_wait(pid_t pid, const char *name)
{
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) >= 0) break;
        if (errno == EINTR) {
            zvc_log(ZVC_LOG_DEBUG, "zvlib: runner: wait for %s[%d] interrupted", name, static_cast<int>(pid));
            continue;
        }
        zvc_log(ZVC_LOG_ERRORS, "zvlib: runner: wait for %s[%d] failed - %s", name, static_cast<int>(pid),
                stdlib_error(errno));
        return -1;
    }
    const int exited = WIFEXITED(status) ? 1 : 0;
    zvc_log(ZVC_LOG_DEBUG, "zvlib: runner: %s[%d] exited %d with status %d", name, static_cast<int>(pid), exited,
            status >> 8);
    if (WIFSIGNALED(status)) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: runner: %s[%d] exited on signal %d", name, static_cast<int>(pid),
                WTERMSIG(status));
    }
    if (WIFSTOPPED(status)) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: runner: %s[%d] stopped by signal %d", name, static_cast<int>(pid),
                WSTOPSIG(status));
    }
    if (!exited) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: runner: %s[%d] exited abnormally (by status)", name, static_cast<int>(pid));
        return -1;
    }
    if (WEXITSTATUS(status) == 0) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: runner: %s[%d] exited normally", name, static_cast<int>(pid));
        return 0;
    }
    zvc_log(ZVC_LOG_DEBUG, "zvlib: runner: %s[%d] exited abnormally (by exitcode)", name, static_cast<int>(pid));
    return -1;
}
