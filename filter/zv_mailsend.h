// zv_mailsend: hands mail the filter generates (notifications, redirected copies, the
// check mode's test message) to the mailer program: "<Sendmail> -i -bm -f<sender> --
// <recipients...>" with the message on its standard input.
//
// Ownership: nothing is handed out; the envelope, path and text stay the caller's.
// Threads: safe from many connection threads at once; each call has its own pipe,
// argument vector and child processes.
#pragma once

#include "zv_mail.h"
#include "zv_options.h"

#include <chrono>
#include <cstdint>
#include <sys/types.h>

// While it lives, every submission its thread makes shares one deadline, seconds from now
// (0 or less: no limit), instead of a MilterTimeout each: the notifications and the
// redirected copy of one message together take at most one MilterTimeout. Scopes nest;
// the outermost one counts.
class zv_submit_deadline_t {
public:
    explicit zv_submit_deadline_t(int32_t seconds);
    ~zv_submit_deadline_t();
    zv_submit_deadline_t(const zv_submit_deadline_t &) = delete;
    zv_submit_deadline_t &operator=(const zv_submit_deadline_t &) = delete;
    bool limited() const { return limited_; }
    std::chrono::steady_clock::time_point end() const { return end_; }

private:
    bool limited_;
    std::chrono::steady_clock::time_point end_;
    bool active_ = false;
};

// The end of the time this thread's submissions have: the deadline of its message, or
// milter_timeout seconds from now without one. false when there is no limit.
bool zv_submit_end(int32_t milter_timeout, std::chrono::steady_clock::time_point *end);

// Holds the filter's final stop off while its thread submits, or builds a notification it
// will submit: zv_submit_close waits for every holder. admitted() is false once the stop
// has closed submissions; the holder then submits nothing and logs that it did not.
class zv_submit_hold_t {
public:
    zv_submit_hold_t();
    ~zv_submit_hold_t();
    zv_submit_hold_t(const zv_submit_hold_t &) = delete;
    zv_submit_hold_t &operator=(const zv_submit_hold_t &) = delete;
    bool admitted() const { return admitted_; }

private:
    bool admitted_;
};

// The filter's final stop, before the process ends under threads still at work: refuses
// every later submission, ends those under way (their mailers killed before their input
// closes, zv_submit_cancel) and waits up to wait_ms for their holders to have logged the
// outcome. Returns how many holders are still under way (0 when all are done).
int zv_submit_close(int wait_ms);

// Submits either the file at path from offset to its end, or text (exactly one of the two)
// to the envelope's recipients: 1 when the mailer read the whole message and exited with
// 0 in time, else 0 (a mailer that did not get the whole message is killed first).
int zv_send_mail(zv_envelope_t *ev, const char *path, off_t offset, const char *text,
                 const zv_mailer_settings_t *psubmit);

// zv_send_mail of the file at path from offset, preceded by the text head (header lines
// ending in line feeds): 1 when the mailer read it all and exited with 0 in time, else 0.
int zv_send_mail_headed(zv_envelope_t *ev, const char *head, const char *path, off_t offset,
                        const zv_mailer_settings_t *psubmit);
