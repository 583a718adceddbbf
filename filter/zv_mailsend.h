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

#include <sys/types.h>

// Submits either the file at path from offset to its end, or text (exactly one of the two)
// to the envelope's recipients: 1 when the mailer started and took the whole message,
// else 0.
int zv_send_mail(zv_envelope_t *ev, const char *path, off_t offset, const char *text,
                 const zv_mailer_settings_t *psubmit);
