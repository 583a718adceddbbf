// zv_mailsend: submission of the filter's own mail through the mailer program.
//
// The command line is "<Sendmail> -i -bm -f<sender> -- <recipient>...": the "--" ends the
// options, so no recipient address can be taken for an option. The message (a text, or a
// stored file from an offset) is written into the program's standard input; closing the
// pipe ends it. The program is started detached (zv_dfork), which reports how it ended.
// Writing into a pipe whose reader has gone raises SIGPIPE; the write blocks that signal in
// its own thread and discards a pending one, so a mailer that stops reading makes the
// write fail with EPIPE instead of ending the process.
// A mailer that never reads would block the connection's thread for ever once the pipe is
// full (a redirected copy is larger than the pipe): the input is non-blocking, and the
// mailer must take the whole message and exit within the milter time-out (MilterTimeout of
// [Mailer]; 0 or less: no limit), which the submissions of one message share
// (zv_submit_deadline_t). A submission counts only when the mailer read the whole message
// and exited with 0; otherwise it fails, and a mailer that has not read the whole message
// is killed before its input is closed, so that it never submits a cut copy.
#include "zv_mailsend.h"

#include "zv_dfork.h"
#include "zvc_err.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Pieces in which a stored message is read for the mailer.
constexpr size_t kChunk = 4096;
// The longest wait for room in the pipe between two looks at the cancel flag (ms).
constexpr int kCancelCheckMs = 200;

// The submissions under way (zv_submit_hold_t) and whether the final stop has closed them.
struct SubmitGate {
    std::mutex mutex;
    std::condition_variable idle;
    int holders = 0;
    bool closed = false;
};

SubmitGate g_gate;

// Blocks SIGPIPE in the calling thread while it lives; a SIGPIPE raised meanwhile by a
// write of this thread is consumed before the mask is restored.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &saved_) == 0;
    }
    ~SigpipeBlock()
    {
        if (!blocked_) return;
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1 &&
            sigismember(&saved_, SIGPIPE) == 0) {
            const timespec now{0, 0};
            sigtimedwait(&pipe_, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock &) = delete;
    SigpipeBlock &operator=(const SigpipeBlock &) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
    bool blocked_ = false;
};

// The time a submission has: its own MilterTimeout, or what is left of the deadline of
// the message it belongs to (zv_submit_deadline_t).
class Deadline {
public:
    explicit Deadline(int32_t seconds) : limited_(seconds > 0)
    {
        if (limited_) end_ = Clock::now() + std::chrono::seconds(seconds);
    }
    Deadline(bool limited, Clock::time_point end) : limited_(limited), end_(end) {}
    // Milliseconds left for poll: -1 without a limit, 0 once it has passed or the filter
    // stops (zv_submit_cancel).
    int left_ms() const
    {
        if (zv_submit_cancelled()) return 0;
        if (!limited_) return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
        return static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
    }
    // What poll may wait before looking at the cancel flag again.
    int slice_ms() const
    {
        const int left = left_ms();
        return left < 0 || left > kCancelCheckMs ? kCancelCheckMs : left;
    }

private:
    bool limited_;
    Clock::time_point end_{};
};

// The deadline of the message this thread is handling, or null.
thread_local const zv_submit_deadline_t *t_message_deadline = nullptr;

// Writes all length bytes into the mailer's non-blocking input, waiting for room while
// time is left: true, or false (logged as a failed write is) with errno set, ETIMEDOUT
// when the mailer did not take the bytes in time.
bool write_within(int fd, const char *buffer, size_t length, const Deadline &deadline)
{
    const char *data = buffer;
    size_t left = length;
    int err = 0;
    while (left > 0 && err == 0) {
        const ssize_t n = write(fd, data, left);
        if (n > 0) {
            data += n;
            left -= static_cast<size_t>(n);
        } else if (n == 0) {
            err = EIO;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLOUT, 0};
            const int ready = poll(&p, 1, deadline.slice_ms());
            if (ready == 0 && deadline.left_ms() == 0) err = ETIMEDOUT;
            else if (ready < 0 && errno != EINTR) err = errno;
            // POLLERR (the reader has gone) is reported by the next write as EPIPE.
        } else if (errno != EINTR) {
            err = errno;
        }
    }
    if (err == 0) return true;
    zvc_log(ZVC_LOG_ERRORS, "zvlib: files: write buf %p[%d] to fd (%d) error - (%d) %s",
            static_cast<const void *>(buffer), static_cast<int>(left), fd, err, stdlib_error(err));
    errno = err;
    return false;
}

// Copies the stored message at path from offset to its end into the mailer's input:
// true, or false (logged).
bool copy_file_within(const char *path, off_t offset, int fd, const Deadline &deadline)
{
    zvc::unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot open file %s with message", path);
        return false;
    }
    if (lseek(file.get(), offset, SEEK_SET) != offset) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot set pos in file %s with message", path);
        return false;
    }
    char buffer[kChunk];
    for (;;) {
        const ssize_t n = read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot read file with message");
            return false;
        }
        if (n == 0) return true;
        if (!write_within(fd, buffer, static_cast<size_t>(n), deadline)) {
            const int err = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot write chuck from %d to %d - (%d) %s", file.get(), fd, err,
                    stdlib_error(err));
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot write file %s to %d", path, fd);
            return false;
        }
    }
}

}  // namespace

namespace {

// zv_send_mail, with head (when not null) written before the stored file.
int submit(zv_envelope_t *ev, const char *head, const char *path, off_t offset, const char *text,
           const zv_mailer_settings_t *psubmit)
{
    ZVC_ASSERT("zv_mailsend", text || path);
    ZVC_ASSERT("zv_mailsend", ev != nullptr && e_get_from(ev) != nullptr);
    ZVC_ASSERT("zv_mailsend", psubmit != nullptr && psubmit->sendmail != nullptr);
    if (text != nullptr && path != nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: you cannot send file and text in one call");
        return 0;
    }
    zv_envelope_print(ev, ZVC_LOG_VERBOSE);

    const char *program = psubmit->sendmail;
    const char *sender = e_get_from(ev);
    zvc_strlist_t *rcpts = e_rcpts(ev);

    // Everything the children need is prepared here, before the fork.
    std::vector<char *> argv;
    std::string from_arg;
    try {
        argv.reserve(static_cast<size_t>(e_rcpt_count(ev)) + 6);
    } catch (...) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot allocate memory for argument list");
        return 0;
    }
    try {
        from_arg.reserve(std::strlen(sender) + 3);
        from_arg = "-f";
        from_arg += sender;
    } catch (...) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot allocate memory for argument");
        return 0;
    }
    static char arg_i[] = "-i";
    static char arg_bm[] = "-bm";
    static char arg_end[] = "--";
    argv.push_back(const_cast<char *>(program));
    argv.push_back(arg_i);
    argv.push_back(arg_bm);
    argv.push_back(from_arg.data());
    argv.push_back(arg_end);
    zvc_strlist_rewind(rcpts, 0);
    for (const char *r = zvc_strlist_next(rcpts); r != nullptr; r = zvc_strlist_next(rcpts)) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: send to = %s", r);
        argv.push_back(const_cast<char *>(r));
    }
    argv.push_back(nullptr);

    const zv_submit_hold_t hold;
    if (!hold.admitted()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: nothing submitted to %s - the filter stopped",
                zvc_strlist_count(rcpts) > 0 ? argv[5] : "(nobody)");
        return 0;
    }
    zv_child_t child;
    const pid_t pid = zv_popen(program, argv.data(), &child);
    if (pid < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot run submitter %s", program);
        return 0;
    }
    const Deadline deadline = t_message_deadline != nullptr
                                  ? Deadline(t_message_deadline->limited(), t_message_deadline->end())
                                  : Deadline(psubmit->milter_timeout);
    int result = 0;
    const int flags = fcntl(child.input, F_GETFL);
    if (flags < 0 || fcntl(child.input, F_SETFL, flags | O_NONBLOCK) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot prepare pipe for submitter - %s", stdlib_error(errno));
    } else {
        SigpipeBlock guard;
        if (path != nullptr) {
            result = (head == nullptr || write_within(child.input, head, std::strlen(head), deadline)) &&
                             copy_file_within(path, offset, child.input, deadline)
                         ? 1
                         : 0;
            if (!result) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot write message from file %s to submitter %s", path,
                        program);
            }
        } else {
            result = write_within(child.input, text, std::strlen(text), deadline) ? 1 : 0;
            if (!result) zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot write message to submitter %s", program);
        }
        if (!result && errno == ETIMEDOUT) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: submitter %s did not take the message within %d s - given up",
                    program, static_cast<int>(psubmit->milter_timeout));
        }
    }
    // A message not written whole is never submitted: the mailer is killed before it could
    // read the end of its input. A whole one counts once the mailer has exited with 0.
    if (zv_pclose(&child, result == 0, deadline.left_ms()) != 0 && result != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: submitter %s did not accept the message", program);
        result = 0;
    }
    return result;
}

}  // namespace

int zv_send_mail(zv_envelope_t *ev, const char *path, off_t offset, const char *text,
                 const zv_mailer_settings_t *psubmit)
{
    return submit(ev, nullptr, path, offset, text, psubmit);
}

int zv_send_mail_headed(zv_envelope_t *ev, const char *head, const char *path, off_t offset,
                        const zv_mailer_settings_t *psubmit)
{
    ZVC_ASSERT("zv_mailsend", head != nullptr && path != nullptr);
    return submit(ev, head, path, offset, nullptr, psubmit);
}

zv_submit_hold_t::zv_submit_hold_t()
{
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    admitted_ = !g_gate.closed;
    if (admitted_) ++g_gate.holders;
}

zv_submit_hold_t::~zv_submit_hold_t()
{
    if (!admitted_) return;
    std::lock_guard<std::mutex> lock(g_gate.mutex);
    if (--g_gate.holders == 0) g_gate.idle.notify_all();
}

int zv_submit_close(int wait_ms)
{
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    g_gate.closed = true;
    zv_submit_cancel(true);
    g_gate.idle.wait_for(lock, std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0),
                         [] { return g_gate.holders == 0; });
    return g_gate.holders;
}

bool zv_submit_end(int32_t milter_timeout, std::chrono::steady_clock::time_point *end)
{
    if (t_message_deadline != nullptr) {
        *end = t_message_deadline->end();
        return t_message_deadline->limited();
    }
    *end = Clock::now() + std::chrono::seconds(milter_timeout > 0 ? milter_timeout : 0);
    return milter_timeout > 0;
}

zv_submit_deadline_t::zv_submit_deadline_t(int32_t seconds)
    : limited_(seconds > 0), end_(Clock::now() + std::chrono::seconds(seconds > 0 ? seconds : 0))
{
    if (t_message_deadline == nullptr) {
        t_message_deadline = this;
        active_ = true;
    }
}

zv_submit_deadline_t::~zv_submit_deadline_t()
{
    if (active_) t_message_deadline = nullptr;
}
