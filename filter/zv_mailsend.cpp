// zv_mailsend: submission of the filter's own mail through the mailer program.
//
// The command line is "<Sendmail> -i -bm -f<sender> -- <recipient>...": the "--" ends the
// options, so no recipient address can be taken for an option. The message (a text, or a
// stored file from an offset) is written into the program's standard input; closing the
// pipe ends it. The program is started detached (zv_dfork) and never waited for.
// Writing into a pipe whose reader has gone raises SIGPIPE; the write blocks that signal in
// its own thread and discards a pending one, so a mailer that stops reading makes the
// write fail with EPIPE instead of ending the process.
#include "zv_mailsend.h"

#include "zv_dfork.h"
#include "zv_files.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <vector>

namespace {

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

}  // namespace

int zv_send_mail(zv_envelope_t *ev, const char *path, off_t offset, const char *text,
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

    int fds[2] = {-1, -1};
    const pid_t pid = zv_popen(program, argv.data(), fds);
    zvc::unique_fd input(fds[0]);
    if (pid < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot run submitter %s", program);
        return 0;
    }

    int result = 0;
    {
        SigpipeBlock guard;
        if (path != nullptr) {
            result = zv_copy_file_part(path, offset, 0, input.get());
            if (!result) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot write message from file %s to submitter %s", path,
                        program);
            }
        } else {
            result = zv_write_all(input.get(), text, std::strlen(text));
            if (!result) zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot write message to submitter %s", program);
        }
        input.reset();
    }
    return result;
}
