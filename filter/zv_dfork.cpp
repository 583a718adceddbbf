// zv_dfork: the mailer program started by double fork, with a pipe on its standard input.
//
// The filter is multi-threaded when it forks, so between fork and exec the children only
// make async-signal-safe calls: everything (argument vector, path) is prepared by the
// caller before the fork, and a child that fails writes a small fixed record (which step,
// errno) into a close-on-exec status pipe and ends with _exit. The parent reads that pipe
// until end of file: end of file with no record means the program was started (exec closed
// the pipe); a record names the step that failed, and the parent logs it. So a mailer that
// cannot be executed makes the submission fail, however small the message.
// Descriptors: the pipes are made close-on-exec; the grandchild marks every descriptor
// above standard error close-on-exec before exec, so the mailer inherits nothing of other
// connections (spool files, daemon sockets, milter sockets, other submissions' pipes).
#include "zv_dfork.h"

#include "zvc_err.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Fd = zvc::unique_fd;

// Exit code of a child that failed (EX_OSERR).
constexpr int kChildFailed = 71;

// Steps of the children that can fail, as reported through the status pipe.
enum Step : int { kSecondFork = 1, kBindStdin = 2, kExec = 3 };

struct ChildReport {
    int step;
    int error;
};

// In a child: reports a failed step to the parent and ends. Async-signal-safe.
[[noreturn]] void child_fail(int status_fd, int step, int error)
{
    const ChildReport report{step, error};
    ssize_t n;
    do {
        n = write(status_fd, &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    _exit(kChildFailed);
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
    // Descriptors another thread opened without close-on-exec (libmilter's sockets) are
    // not for the mailer. The status pipe is close-on-exec already.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(path, argv);
    child_fail(status_fd, kExec, errno);
}

// Reads the children's report until end of file: true and *report filled when one came.
bool read_report(int status_fd, ChildReport *report)
{
    char *p = reinterpret_cast<char *>(report);
    size_t got = 0;
    while (got < sizeof *report) {
        const ssize_t n = read(status_fd, p + got, sizeof *report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return got == sizeof *report;
}

}  // namespace

pid_t zv_popen(const char *path, char *const pipe_argv[], int fds[2])
{
    fds[0] = -1;
    fds[1] = -1;
    int data[2];
    if (pipe2(data, O_CLOEXEC) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot create pipe for submitter - %s", stdlib_error(errno));
        return -1;
    }
    Fd data_read(data[0]);
    Fd data_write(data[1]);
    int status[2];
    if (pipe2(status, O_CLOEXEC) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot create pipe for submitter - %s", stdlib_error(errno));
        return -1;
    }
    Fd status_read(status[0]);
    Fd status_write(status[1]);

    const pid_t pid = fork();
    if (pid < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot fork for execute %s", path);
        return -1;
    }
    if (pid == 0) {
        // Intermediate child: only async-signal-safe calls from here on.
        const pid_t grandchild = fork();
        if (grandchild < 0) child_fail(status_write.get(), kSecondFork, errno);
        if (grandchild > 0) _exit(0);
        close(data_write.get());
        close(status_read.get());
        exec_mailer(path, pipe_argv, data_read.get(), status_write.get());
    }

    data_read.reset();
    status_write.reset();
    fds[0] = data_write.release();
    const int waited = zv_wait(pid, "submitter");
    ChildReport report{};
    if (read_report(status_read.get(), &report)) {
        switch (report.step) {
        case kSecondFork:
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot fork for submitting");
            break;
        case kBindStdin:
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot bind pipe with stdin");
            break;
        default:
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot execv() for %s - (%d) %s", path, report.error,
                    stdlib_error(report.error));
            break;
        }
        return -1;
    }
    if (waited != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot wait for submitter");
        return -1;
    }
    return pid;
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
