// zv_mailscan: the verdict on a stored message and everything it sends: the scan through
// the client library, the walk over the six outcome classes of the daemon's status word,
// quarantine and redirection, the notification texts built from templates, and the
// notifications themselves.
//
// Ownership: the scan result is handed to the message record (zv_mail_set_result); a
// report text from zv_create_report is the caller's to free(). The settings are only read.
// Threads: every function runs on the connection thread that owns the message record;
// different messages are checked in parallel and share only the read-only settings.
#pragma once

#include "zv_mail.h"
#include "zv_options.h"

#include <cstdint>

// The status word of a message that was not scanned (bit 0x100, "cured", is clear).
inline constexpr uint32_t ZV_STATUS_NOT_SCANNED = 0xFFF00000u;

// Status masks of the six outcome classes, in the order they are evaluated.
inline constexpr uint32_t ZV_MASK_VIRUS = 0x000A0;
inline constexpr uint32_t ZV_MASK_SUSPICIOUS = 0x00040;
inline constexpr uint32_t ZV_MASK_RULE_FILTER = 0x20000;
inline constexpr uint32_t ZV_MASK_ARCHIVE = 0x46000;
inline constexpr uint32_t ZV_MASK_SKIPPED = 0x01E08;
inline constexpr uint32_t ZV_MASK_ERROR = 0x08017;

// Scans the message, carries out the deciding action and its notifications, and returns
// the action code to answer the MTA with; *pstatus receives the daemon's status word
// (ZV_STATUS_NOT_SCANNED when no scan was made).
int32_t zv_mail_check(zv_mail_t *mail, const zv_scan_settings_t *pscan,
                      const zv_action_set_t *pactions, const zv_mailer_settings_t *psubmit,
                      uint32_t *pstatus);

// What zv_mail_check_ex tells its caller beyond the action code and the status word.
struct zv_check_info_t {
    int32_t scan_error;    // the client error code of a scan request that failed in the
                           // client library (no daemon reachable, transport, time-out), else 0
    int32_t class_action;  // the configured action of the outcome class that decided (for
                           // example ZV_ACTION_REDIRECT, which answers reject), 0 when none did
    int32_t own_mail;      // given by the caller: the zv_seal_kind_t of the fitting seal of the
                           // filter's own mail (no notification, a redirected copy is not
                           // redirected again), 0 for any other message
};

// zv_mail_check that also fills *info (which may be null; its own_mail is read first).
int32_t zv_mail_check_ex(zv_mail_t *mail, const zv_scan_settings_t *pscan,
                         const zv_action_set_t *pactions, const zv_mailer_settings_t *psubmit,
                         uint32_t *pstatus, zv_check_info_t *info);

// Applies one outcome class to the scanned message: its side effects and notifications;
// returns 2 (pass) when the class does not apply or the virus was cured, else the code.
int32_t zv_check_result(zv_mail_t *mail, uint32_t mask, int32_t action,
                        const zv_notify_settings_t *notify, const zv_action_set_t *pactions,
                        const zv_mailer_settings_t *psubmit);

// The notification text made from the template at tmplpath with every macro expanded
// (qname: the quarantine file, or null): a new text to free(), or null (logged).
char *zv_create_report(zv_mail_t *mi, const char *tmplpath, const char *qname,
                       const zv_action_set_t *ppso);

// Sends the notification for target (ZV_NOTIFY_SENDER, _RCPTS or _ADMIN): 1 when sent or
// when nobody is to be notified, 0 when it could not be built or submitted.
int zv_notify(zv_mail_t *mail, int target, const char *qname, const zv_notify_settings_t *notify,
              const zv_action_set_t *pactions, const zv_mailer_settings_t *psubmit);

// Sends the stored message, from its headers offset, to RedirectMail: 1 when submitted.
int zv_redirect(zv_mail_t *mail, const zv_action_set_t *pactions,
                const zv_mailer_settings_t *psubmit);
