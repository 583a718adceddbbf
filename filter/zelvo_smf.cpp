// zelvo_smf: the per-message milter callbacks of zelvo-smf.
//
// From the envelope sender to the end of the body the callbacks build, for every message,
// a spool file (a synthesised Return-Path line and Received header, every header, the
// empty line, the body) and a mail record (envelope, spool path, subject, message id,
// header block position). At end of message the verdict module checks the stored message
// and the action code it returns becomes the reply; a body the daemon cured in place is
// handed back to the MTA. Abort and close free what an interrupted message left behind.
// The spool file is a working copy and is never synced: the MTA holds the message until
// the filter answers, so a crash before the answer loses nothing. Only the quarantine,
// where our copy becomes the only one, syncs (zv_files).
// With TagHeaders of [Operations] a message that is passed or cured leaves with the scan
// headers of this filter, after every copy of them that came from outside is removed; a
// scan that failed in the client library is answered as DaemonUnavailable says. Every
// message is counted once by its outcome (zv_stats), and among the messages in progress
// while it lives.
//
// Ownership: the smf_message_t of a message lives in the connection's private-data slot
// between callbacks. Inside a callback it is held by a MessagePtr, so that every path
// either puts it back into the slot or releases it (spool descriptor, mail record and,
// under the release rule, the spool file). Every branch that gives a final reply releases
// the message and empties the slot first.
// Threads: libmilter calls the callbacks of one connection one after the other on one
// thread and runs connections in parallel. A message is touched by one thread only;
// smf_settings and smf_hostname are read-only while the filter runs; the Received line's
// time is converted with localtime_r. The stop flag is atomic; the list of spool files in
// progress and the per-connection record of the steps without reply are locked.
#include "zelvo_smf.h"

#include "zv_files.h"
#include "zv_mailscan.h"
#include "zv_seal.h"
#include "zv_stats.h"
#include "zv_summary.h"
#include "zv_users.h"
#include "zvc_err.h"
#include "zvc_lib.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <thread>
#include <unordered_map>
#include <sys/resource.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

zv_settings_t smf_settings;
char *smf_hostname = nullptr;

namespace {

// Set once the filter stops: no new message begins (see smf_refuse_new_messages).
std::atomic<bool> g_refuse_messages{false};

// The daemon addresses in list order (smf_set_daemon_names), read-only while serving.
std::vector<std::string> g_daemon_names;

// The settings new messages take (a reload replaces them); null: smf_settings itself.
std::mutex g_settings_mutex;
smf_settings_ptr g_settings;

// The settings of one callback, held for as long as it runs: its message's, taken when the
// message began, or the current ones for a callback without a message.
class CallbackSettings;

// The callback running on this thread, or null. A plain pointer: a thread_local with a
// destructor would be registered per libmilter thread and outlive threads still running
// when the process ends.
thread_local CallbackSettings *t_callback = nullptr;

class CallbackSettings {
public:
    explicit CallbackSettings(SMFICTX *ctx) : previous_(t_callback)
    {
        const auto *message = static_cast<const smf_message_t *>(smfi_getpriv(ctx));
        held = message != nullptr && message->settings ? message->settings : smf_settings_snapshot();
        t_callback = this;
    }
    ~CallbackSettings() { t_callback = previous_; }
    CallbackSettings(const CallbackSettings &) = delete;
    CallbackSettings &operator=(const CallbackSettings &) = delete;

    smf_settings_ptr held;

private:
    CallbackSettings *previous_;
};

// The settings in force for the code running now.
const zv_settings_t &cfg()
{
    return t_callback != nullptr && t_callback->held ? *t_callback->held : smf_settings;
}

// The spool files of the messages in progress, so that a stop that cannot wait for a
// message removes its file (smf_remove_spool_files_in_progress).
std::mutex g_spool_mutex;
std::unordered_map<const smf_message_t *, std::string> g_spool_files;

void remember_spool_file(const smf_message_t *message, const char *path)
{
    try {
        std::lock_guard<std::mutex> lock(g_spool_mutex);
        g_spool_files.emplace(message, path);
    } catch (const std::exception &) {
        // Only the removal at an abandoning stop depends on it: the message goes on.
    }
}

// The soft limit on open files of this process, for log lines.
unsigned long long open_files_limit()
{
    rlimit files{};
    return getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<unsigned long long>(files.rlim_cur) : 0;
}

constexpr const char *kModule = "zelvo_smf";
constexpr size_t kReadChunk = 4096;        // the cured body is read in pieces of this size
constexpr const char *kUnknownId = "???";  // message id when the MTA gives no "{i}"
constexpr const char *kMasked = "***";     // shown instead of the value of a seal-like header

// The headers of header tagging.
char kScannedHeader[] = SMF_SCANNED_HEADER;
char kStatusHeader[] = SMF_STATUS_HEADER;
// An X-Virus-Scanned value that begins with this word (after blanks, any case) claims to
// come from this filter.
constexpr char kOwnScannedWord[] = "Zelvo";
// Bytes of the X-Virus-Scanned value: the filter name, " at " and the host name.
constexpr size_t kScannedValueSize = 640;

struct MessageReleaser {
    void operator()(smf_message_t *message) const { smf_message_release(message); }
};
// The message of the callback running now; released unless handed back to the slot.
using MessagePtr = std::unique_ptr<smf_message_t, MessageReleaser>;

int pid() { return zvc_log_pid(); }

// The message id for log lines: the mail record's, "???" while there is none.
const char *message_id(const smf_message_t *message)
{
    if (message == nullptr || message->mail == nullptr) return kUnknownId;
    const auto *id = static_cast<const char *>(zv_mail_property(message->mail, ZV_MAIL_MESSAGE_ID));
    return id != nullptr ? id : kUnknownId;
}

// True when the header is named like the seal or an old marker: its value is never
// written to the log or the spool file, and it is removed from every message let through.
bool is_seal_like(const char *name)
{
    return name != nullptr && zv_seal_strip_name(name);
}

// Empties the slot on an error path; a failure is only logged.
void clear_after_error(SMFICTX *ctx)
{
    if (smfi_setpriv(ctx, nullptr) != MI_SUCCESS)
        zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: cannot null private data", kModule, __LINE__);
}

sfsistat store(SMFICTX *ctx, MessagePtr &message);

// Closes and removes the spool file of a message that will not be scanned.
void drop_spool_file(smf_message_t *message)
{
    message->carry.reset();
    message->carried = 0;
    if (message->fd >= 0) {
        close(message->fd);
        message->fd = -1;
    }
    const char *path = message->mail != nullptr ? zv_mail_path(message->mail) : nullptr;
    if (path != nullptr && unlink(path) == 0) zv_mail_keep_file(message->mail);  // nothing left to remove
}

// Whether a failure before end of message carries the message on to end of message: with
// ProcessingErrors = pass it must not be accepted now (header changes are possible only at
// end of message: its seal-like headers must go, and with TagHeaders its scan headers), so
// it goes on without its spool file and is passed there, tagged unscanned with TagHeaders.
// Not for a message that failed once already or has no record, nor for one whose spool
// ran out of room: that one is deferred.
bool carry_to_tagging(smf_message_t *message)
{
    if (cfg().actions.processing_errors_action != ZV_ACTION_PASS || message->failed || message->ending ||
        message->spool_full || message->mail == nullptr)
        return false;
    message->failed = 1;
    drop_spool_file(message);
    zvc_log(ZVC_LOG_ALERTS, "[%s]: processing error - the message goes on unscanned, to be passed at its end "
            "(ProcessingErrors = pass)", message_id(message));
    return true;
}

// An error path: releases the message, empties the slot, gives the error reply (or, with
// TagHeaders and ProcessingErrors = pass, keeps the message for its tagging).
sfsistat fail(SMFICTX *ctx, MessagePtr &message)
{
    if (message && carry_to_tagging(message.get())) return store(ctx, message);
    zv_stats_outcome(ZV_OUTCOME_ERROR);
    // A spool without room (a full tmpfs) is a passing condition: the message is neither
    // passed unscanned nor rejected but deferred, and the sending server tries again.
    const bool full = message && message->spool_full;
    message.reset();
    clear_after_error(ctx);
    return full ? SMFIS_TEMPFAIL : smf_error_reply();
}

// Notes that a spool operation failed with err; a want of room defers the message.
void note_spool_error(smf_message_t *message, int err)
{
    if (err == ENOSPC || err == EDQUOT) message->spool_full = 1;
}

// The name of an action code in the summary line.
const char *action_name(int32_t code)
{
    switch (code) {
    case ZV_ACTION_PASS: return "pass";
    case ZV_ACTION_CURE: return "cure";
    case ZV_ACTION_REJECT: return "reject";
    case ZV_ACTION_QUARANTINE: return "quarantine";
    case ZV_ACTION_DISCARD: return "discard";
    case ZV_ACTION_TEMPFAIL: return "tempfail";
    case ZV_ACTION_REDIRECT: return "redirect";
    default: return "none";
    }
}

// The name of a milter reply and the SMTP code the MTA answers with it by default.
const char *reply_name(sfsistat reply, int *code)
{
    switch (reply) {
    case SMFIS_ACCEPT: *code = 250; return "accept";
    case SMFIS_DISCARD: *code = 250; return "discard";
    case SMFIS_REJECT: *code = 550; return "reject";
    case SMFIS_TEMPFAIL: *code = 451; return "tempfail";
    default: *code = 0; return "none";
    }
}

// Logs the one summary line of a message; reply is null for an aborted message, status
// null when no scan answered.
void summarize(const smf_message_t *message, zv_outcome_t outcome, const char *action, const sfsistat *reply,
               const uint32_t *status, const char *id = nullptr)
{
    if (!zvc_log_enabled(ZVC_LOG_ALERTS)) return;  // nothing to build the line for
    try {
        zv_summary_t s;
        s.id = id != nullptr ? id : message_id(message);
        s.relay = message->relay.c_str();
        s.sender = message->sender.c_str();
        if (message->mail != nullptr) s.rcpts = e_rcpt_count(zv_mail_envelope(message->mail));
        s.size = static_cast<long long>(message->spooled - message->first_bytes);
        if (s.size < 0) s.size = 0;
        s.scan_ms = message->scan_ms;
        if (status != nullptr) {
            s.has_status = true;
            s.status = *status;
            const int daemon = zvc_last_daemon();
            if (daemon > 0 && static_cast<size_t>(daemon) <= g_daemon_names.size())
                s.daemon = g_daemon_names[static_cast<size_t>(daemon) - 1].c_str();
        }
        if (message->mail != nullptr) {
            if (zvc_result_t *result = zv_mail_result(message->mail)) {
                zvc_strlist_t *viruses = zvc_result_viruses(result);
                zvc_strlist_rewind(viruses, 0);
                for (const char *v = zvc_strlist_next(viruses); v != nullptr; v = zvc_strlist_next(viruses))
                    s.viruses.emplace_back(v);
            }
        }
        s.outcome = zv_outcome_name(outcome);
        s.action = action;
        s.reply = reply != nullptr ? reply_name(*reply, &s.code) : "none";
        const std::string line = cfg().log.summary_json ? zv_summary_json(s) : zv_summary_text(s);
        zvc_log(ZVC_LOG_ALERTS, "%s", line.c_str());
    } catch (const std::exception &) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: no memory for the summary line", message_id(message));
    }
}

// A skip path (message passed or blocked without a check): counts and summarises the
// message, releases it and empties the slot; reply stands unless the slot cannot be
// emptied. id is the message id for the failure line of smf_envfrom, null in the other
// callbacks.
sfsistat finish_early(SMFICTX *ctx, MessagePtr &message, sfsistat reply, const char *id, zv_outcome_t outcome,
                      int32_t action)
{
    zv_stats_outcome(outcome);
    summarize(message.get(), outcome, action_name(action), &reply, nullptr, id);
    message.reset();
    if (smfi_setpriv(ctx, nullptr) == MI_SUCCESS) return reply;
    if (id != nullptr)
        zvc_log(ZVC_LOG_ERRORS, "[%s]: %s(%d) - FATAL ERROR: can't store private data", id, kModule, __LINE__);
    else
        zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: can't store private data", kModule, __LINE__);
    return smf_error_reply();
}

// Puts the message back into the slot: SMFIS_CONTINUE, or the error reply.
sfsistat store(SMFICTX *ctx, MessagePtr &message)
{
    if (smfi_setpriv(ctx, message.get()) == MI_SUCCESS) {
        message.release();
        return SMFIS_CONTINUE;
    }
    zvc_log(ZVC_LOG_ERRORS, "[%s]: %s(%d) - FATAL ERROR: cannot store private data", message_id(message.get()), kModule,
            __LINE__);
    return fail(ctx, message);
}

// The message in the slot; logs the missing message (the caller then fails).
smf_message_t *fetch(SMFICTX *ctx)
{
    auto *message = static_cast<smf_message_t *>(smfi_getpriv(ctx));
    if (message == nullptr)
        zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: cannot extract private data from context", kModule, __LINE__);
    return message;
}

// Logs a failed spool write and the file's state; shown is the text that was being
// written, with any secret value masked.
void spool_write_failed(smf_message_t *message, const char *id, const char *shown)
{
    const int err = errno;
    note_spool_error(message, err);
    zvc_log(ZVC_LOG_ERRORS, "[pid=%d]: [%s]: cannot write(%s) to %d - (%d) %s", pid(), id, shown, message->fd, err,
            stdlib_error(err));
    if (fstat(message->fd, &message->st) != 0) {
        const int stat_err = errno;
        zvc_log(ZVC_LOG_ERRORS, "[pid=%d]: [%s]: cannot stat fd %d - (%d) %s", pid(), id, message->fd, stat_err,
                stdlib_error(stat_err));
    } else {
        zvc_log(ZVC_LOG_ERRORS, "[pid=%d]: [%s]: fd %d -> { mode = %#o, uid = %d, size =%d }", pid(), id, message->fd,
                static_cast<unsigned>(message->st.st_mode), static_cast<int>(message->st.st_uid),
                static_cast<int>(message->st.st_size));
    }
}

// Writes text to the spool file. On failure logs the write and the file's state (shown
// names the text in the log, so that a secret value can be masked) and returns false.
bool spool_write(smf_message_t *message, const char *id, const char *text, const char *shown = nullptr)
{
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    if (zv_write_all(message->fd, text, length)) {
        message->spooled += static_cast<off_t>(length);
        return true;
    }
    spool_write_failed(message, id, shown != nullptr ? shown : text);
    return false;
}

// One piece of a spool line; shown, when set, stands for the text in a failure's log line.
struct SpoolPiece {
    // A null text writes nothing, as zv_write_string does.
    SpoolPiece(const char *text_, const char *shown_ = nullptr) : text(text_ != nullptr ? text_ : ""), shown(shown_) {}
    const char *text;
    const char *shown;
};

// Writes the pieces of a line in order; false at a failure (logged). A line that fits the
// buffer goes out in one write, which spares three or more system calls per header; a
// longer one is written piece by piece.
bool spool_write_all(smf_message_t *message, const char *id, std::initializer_list<SpoolPiece> pieces)
{
    char line[2048] = {};
    size_t used = 0;
    for (const SpoolPiece &piece : pieces) {
        const size_t n = std::strlen(piece.text);
        if (n > sizeof line - used) {
            for (const SpoolPiece &each : pieces)
                if (!spool_write(message, id, each.text, each.shown)) return false;
            return true;
        }
        std::memcpy(line + used, piece.text, n);
        used += n;
    }
    if (zv_write_all(message->fd, line, used)) {
        message->spooled += static_cast<off_t>(used);
        return true;
    }
    const int err = errno;
    std::string shown;
    try {
        // The line as one log line: without its line ends.
        for (const SpoolPiece &piece : pieces)
            for (const char *c = piece.shown != nullptr ? piece.shown : piece.text; *c != '\0'; ++c)
                if (*c != '\r' && *c != '\n') shown += *c;
    } catch (const std::bad_alloc &) {
        shown = "";
    }
    errno = err;
    spool_write_failed(message, id, shown.c_str());
    return false;
}

// The envelope sender of the message, or null.
const char *sender_of(const smf_message_t *message)
{
    return message != nullptr && message->mail != nullptr ? e_get_from(zv_mail_envelope(message->mail)) : nullptr;
}

// The outcome counted for a message answered with an action code.
zv_outcome_t outcome_of(int32_t code)
{
    switch (code) {
    case ZV_ACTION_PASS:
    case ZV_ACTION_CONTINUE:
        return ZV_OUTCOME_PASS;
    case ZV_ACTION_QUARANTINE:
        return ZV_OUTCOME_QUARANTINE;
    case ZV_ACTION_DISCARD:
        return ZV_OUTCOME_DISCARD;
    case ZV_ACTION_REDIRECT:
        return ZV_OUTCOME_REDIRECT;
    case ZV_ACTION_TEMPFAIL:
        return ZV_OUTCOME_TEMPFAIL;
    default:  // as the reply: none, cure, reject and unknown codes reject
        return ZV_OUTCOME_REJECT;
    }
}

// The outcome counted for a message that ended with a reply (no action code at hand).
zv_outcome_t outcome_of_reply(sfsistat reply)
{
    switch (reply) {
    case SMFIS_ACCEPT:
    case SMFIS_CONTINUE:
        return ZV_OUTCOME_PASS;
    case SMFIS_DISCARD:
        return ZV_OUTCOME_DISCARD;
    case SMFIS_TEMPFAIL:
        return ZV_OUTCOME_TEMPFAIL;
    default:
        return ZV_OUTCOME_REJECT;
    }
}

// The X-Virus-Status value of a message passed with this daemon status word: "clean" when
// no outcome class found anything, "suspicious" for a finding that a pass action let
// through, "unscanned" when there was no scan or objects stayed unchecked.
const char *status_tag(uint32_t status)
{
    constexpr uint32_t kFindings = ZV_MASK_VIRUS | ZV_MASK_SUSPICIOUS | ZV_MASK_RULE_FILTER | ZV_MASK_ARCHIVE |
                                   ZV_MASK_SKIPPED | ZV_MASK_ERROR;
    if (status == ZV_STATUS_NOT_SCANNED) return "unscanned";
    if ((status & kFindings) == 0) return "clean";
    if ((status & (ZV_MASK_VIRUS | ZV_MASK_SUSPICIOUS)) != 0) return "suspicious";
    return "unscanned";
}

// Whether an X-Virus-Scanned value claims to come from this filter.
bool names_this_filter(const char *value)
{
    if (value == nullptr) return false;
    while (*value == ' ' || *value == '\t') ++value;
    return strncasecmp(value, kOwnScannedWord, sizeof kOwnScannedWord - 1) == 0;
}

// Notes a header that tagging replaces (TagHeaders on): false when it cannot be noted
// (logged; the message cannot be tagged safely).
bool note_tag_header(smf_message_t *message, const char *id, const char *name, const char *value)
{
    if (strcasecmp(name, kStatusHeader) == 0) {
        ++message->status_headers;
        return true;
    }
    if (strcasecmp(name, kScannedHeader) != 0) return true;
    ++message->scanned_headers;
    if (!names_this_filter(value)) return true;
    try {
        message->own_scanned.push_back(message->scanned_headers);
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: no memory to note header %s", id, name);
        return false;
    }
    return true;
}

// Notes a seal-like header: for its removal (by its index among the headers of its name),
// and the first seal's value. False when it cannot be noted (logged).
bool note_seal_like(smf_message_t *message, const char *id, const char *name, const char *value)
{
    try {
        int index = 1;
        for (const auto &noted : message->strip)
            if (strcasecmp(noted.first.c_str(), name) == 0) ++index;
        message->strip.emplace_back(name, index);
        if (zv_seal_is_seal(name) && ++message->seals == 1) message->seal = value != nullptr ? value : "";
        return true;
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: no memory to note header %s", id, name);
        return false;
    }
}

// Removes one header by name and index: true, or false (logged).
bool remove_header(SMFICTX *ctx, const char *id, char *name, int index)
{
    if (smfi_chgheader(ctx, name, index, nullptr) == MI_SUCCESS) return true;
    zvc_log(ZVC_LOG_ERRORS, "[%s]: cannot remove header %s (%d) that came with the message", id, name, index);
    return false;
}

// Header tagging of a message about to be accepted: removes every copy of the filter's
// headers that came with it (the highest index first, so that no removal can move the
// index of another) and adds X-Virus-Scanned and X-Virus-Status with status. False when a
// copy could not be removed: the message must not leave with a status from outside.
bool tag_message(SMFICTX *ctx, const smf_message_t *message, const char *id, const char *status)
{
    const int removed = message->status_headers + static_cast<int>(message->own_scanned.size());
    if (removed > 0) zvc_log(ZVC_LOG_ALERTS, "[%s]: %d scan header(s) that came with the message removed", id, removed);
    for (int index = message->status_headers; index > 0; --index)
        if (!remove_header(ctx, id, kStatusHeader, index)) return false;
    for (auto it = message->own_scanned.rbegin(); it != message->own_scanned.rend(); ++it)
        if (!remove_header(ctx, id, kScannedHeader, *it)) return false;

    char scanned[kScannedValueSize];
    std::snprintf(scanned, sizeof scanned, "%s at %s", SMF_FILTER_NAME,
                  smf_hostname != nullptr ? smf_hostname : "unknown");
    char status_value[16];
    std::snprintf(status_value, sizeof status_value, "%s", status);
    // A header that cannot be added leaves the message without our status, which claims
    // nothing: the message is still accepted.
    if (smfi_addheader(ctx, kScannedHeader, scanned) != MI_SUCCESS ||
        smfi_addheader(ctx, kStatusHeader, status_value) != MI_SUCCESS) {
        zvc_log(ZVC_LOG_ALERTS, "[%s]: cannot add scan headers to the message", id);
    } else {
        zvc_log(ZVC_LOG_VERBOSE, "[%s]: tagged %s: %s", id, kStatusHeader, status);
    }
    return true;
}

// The answer to a scan that failed in the client library, as DaemonUnavailable says:
// reject (the action code stands, as without the setting), tempfail or accept unscanned.
int32_t unavailable_action(const char *id, const char *from, int32_t scan_error, int32_t code,
                           zv_outcome_t *outcome)
{
    switch (cfg().ops.daemon_unavailable) {
    case ZV_ACTION_PASS:
        zvc_log(ZVC_LOG_ALERTS, "[%s]: message from %s is passed unscanned - scan failed (%s)", id, from,
                zvc_error_text(scan_error));
        *outcome = ZV_OUTCOME_UNSCANNED;
        return ZV_ACTION_PASS;
    case ZV_ACTION_TEMPFAIL:
        zvc_log(ZVC_LOG_ALERTS, "[%s]: message from %s is deferred - scan failed (%s)", id, from,
                zvc_error_text(scan_error));
        *outcome = ZV_OUTCOME_TEMPFAIL;
        return ZV_ACTION_TEMPFAIL;
    default:
        *outcome = outcome_of(code);
        return code;
    }
}

}  // namespace

sfsistat smf_reply_for_action(int32_t code)
{
    switch (code) {
    case ZV_ACTION_PASS:
        return SMFIS_ACCEPT;
    case ZV_ACTION_QUARANTINE:
    case ZV_ACTION_DISCARD:
    case ZV_ACTION_REDIRECT:
        return SMFIS_DISCARD;
    case ZV_ACTION_TEMPFAIL:
        return SMFIS_TEMPFAIL;
    case ZV_ACTION_CONTINUE:
        return SMFIS_CONTINUE;
    default:  // none, cure, reject and unknown codes
        return SMFIS_REJECT;
    }
}

sfsistat smf_error_reply()
{
    // A front-end failure has neither quarantined nor redirected the message: answering
    // with those actions' discard would lose it, so the MTA is told to try again later.
    const int32_t action = cfg().actions.processing_errors_action;
    if (action == ZV_ACTION_QUARANTINE || action == ZV_ACTION_REDIRECT) return SMFIS_TEMPFAIL;
    // Accepted here, the message would leave untagged with whatever scan headers it brought.
    if (action == ZV_ACTION_PASS && cfg().ops.tag_headers) return SMFIS_TEMPFAIL;
    return smf_reply_for_action(action);
}

int smf_count_user(smf_message_t *message, const char *address, int kind)
{
    ZVC_ASSERT(kModule, message != nullptr);
    if (address == nullptr) return message->users == message->uncheckable ? 1 : 0;
    const zv_user_t *entry = find_user(cfg().scan.deny_list, address, kind);
    if (!user_allowed(entry)) {
        if (cfg().scan.deny_on_one) return 1;
        ++message->uncheckable;
    }
    ++message->users;
    return 0;
}

void smf_message_release(smf_message_t *message)
{
    if (message == nullptr) return;
    if (message->fd >= 0) {
        close(message->fd);
        message->fd = -1;
    }
    if (message->mail != nullptr) {
        {
            std::lock_guard<std::mutex> lock(g_spool_mutex);
            g_spool_files.erase(message);
        }
        const zv_settings_t &settings = message->settings ? *message->settings : cfg();
        const int do_unlink = !settings.log.debug_spool ? 1 : 0;
        // The file goes back to the spool's pool for the next message instead of away.
        if (do_unlink && !message->mail->kept &&
            zv_recycle_spool_file(&settings.scan.spool, zv_mail_path(message->mail)))
            zv_mail_keep_file(message->mail);
        zv_mail_destroy(message->mail, do_unlink);
        message->mail = nullptr;
    }
    // Last: a stop waiting for the messages in progress may end the process once this
    // count is zero, and the spool file is gone by then.
    const bool counted = message->counted != 0;
    delete message;
    if (counted) zv_stats_message_end();
}

void smf_remove_spool_files_in_progress()
{
    if (smf_settings_snapshot()->log.debug_spool) return;
    std::lock_guard<std::mutex> lock(g_spool_mutex);
    for (const auto &entry : g_spool_files)
        if (unlink(entry.second.c_str()) == 0)
            zvc_log(ZVC_LOG_ALERTS, "spool file %s of an unfinished message removed", entry.second.c_str());
}

int smf_replace_body_from_file(SMFICTX *ctx, const char *path, off_t offset)
{
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) {
        const int err = path == nullptr ? EINVAL : errno;
        zvc_log(ZVC_LOG_VERBOSE, "replace body: cannot stat %s - %s", path != nullptr ? path : "(null)",
                stdlib_error(err));
        errno = err;
        return -1;
    }
    const off_t remainder = st.st_size - offset;
    if (offset < 0 || remainder < 0 || remainder > INT_MAX) {
        zvc_log(ZVC_LOG_VERBOSE, "replace body: offset %lld does not fit file %s of %lld bytes",
                static_cast<long long>(offset), path, static_cast<long long>(st.st_size));
        errno = remainder > INT_MAX ? EFBIG : EINVAL;
        return -1;
    }
    const auto size = static_cast<size_t>(remainder);
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[size > 0 ? size : 1]);
    if (!buffer) {
        zvc_log(ZVC_LOG_VERBOSE, "replace body: no memory for %zu bytes of cured body", size);
        errno = ENOMEM;
        return -1;
    }
    zvc::unique_fd file(open(path, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        const int err = errno;
        zvc_log(ZVC_LOG_VERBOSE, "replace body: cannot open %s - %s", path, stdlib_error(err));
        errno = err;
        return -1;
    }
    if (lseek(file.get(), offset, SEEK_SET) != offset) {
        const int err = errno;
        zvc_log(ZVC_LOG_VERBOSE, "replace body: cannot seek to %lld in %s - %s", static_cast<long long>(offset), path,
                stdlib_error(err));
        errno = err;
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        const size_t want = size - got < kReadChunk ? size - got : kReadChunk;
        const ssize_t n = read(file.get(), buffer.get() + got, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            zvc_log(ZVC_LOG_VERBOSE, "replace body: cannot read %s - %s", path, stdlib_error(err));
            errno = err;
            return -1;
        }
        if (n == 0) break;  // the file shrank meanwhile: hand over what is there
        got += static_cast<size_t>(n);
    }
    int result = 0;
    int saved = 0;
    errno = 0;
    if (smfi_replacebody(ctx, buffer.get(), static_cast<int>(got)) != MI_SUCCESS) {
        saved = errno != 0 ? errno : EIO;
        zvc_log(ZVC_LOG_VERBOSE, "replace body: cannot hand %zu bytes of %s to the MTA", got, path);
        result = -1;
    }
    buffer.reset();
    if (file.close() != 0) {
        const int err = errno;
        zvc_log(ZVC_LOG_VERBOSE, "replace body: cannot close %s - %s", path, stdlib_error(err));
        if (result == 0) saved = err;
        result = -1;
    }
    if (result != 0) errno = saved;
    return result;
}

// Writes the spool file's first lines, the Return-Path line and the filter's Received line
// (relay, host, queue id, date), and records where the headers start. False (logged) when
// that fails.
static bool write_first_lines(SMFICTX *ctx, smf_message_t *message)
{
    const char *id = message_id(message);
    const char *from = sender_of(message);
    if (from == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: no memory for private data", id);
        return false;
    }
    // The headers (the Received line first) start after the Return-Path line.
    const size_t offset = std::strlen("Return-Path: ") + std::strlen(from) + 2;
    const int32_t headers_offset = static_cast<int32_t>(offset);
    if (offset > INT32_MAX || !zv_mail_set_property(message->mail, ZV_MAIL_HEADERS_OFFSET, &headers_offset)) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: cannot save headers offset", id);
        return false;
    }
    const char *relay = smfi_getsymval(ctx, const_cast<char *>("{_}"));
    if (relay == nullptr) relay = "unknown";
    const char *host = smf_hostname != nullptr ? smf_hostname : "unknown";
    char date[64] = "";
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr || strftime(date, sizeof date, "%a, %d %b %Y %T %Z", &local) == 0) {
        zvc_log(ZVC_LOG_ALERTS, "[%s]: cannot get current time", id);
        date[0] = '\0';
    }
    // Both lines in one write (the Received line without a date when there is none).
    if (!spool_write_all(message, id,
                         {"Return-Path: ", from, "\r\n", "Received: from ", relay, "\r\n\tby ", host, " (",
                          SMF_FILTER_NAME, ")\r\n\tid ", id, date[0] != '\0' ? "; " : "", date, "\r\n"}))
        return false;
    message->first_lines = 1;
    message->first_bytes = message->spooled;
    return true;
}

// Writes the first lines unless they are written: with the queue id when the MTA has
// given it by now (sendmail gives it with MAIL, Postfix from DATA on), "???" otherwise.
// Called before anything else goes into the spool file. False (logged) on failure.
static bool ensure_first_lines(SMFICTX *ctx, smf_message_t *message)
{
    if (message->first_lines) return true;
    const char *given = smfi_getsymval(ctx, const_cast<char *>("{i}"));
    if (given != nullptr && given[0] != '\0') {
        zvc_log(ZVC_LOG_VERBOSE, "[%s]: retrieve message-id[%d] = %s", message_id(message),
                static_cast<int>(std::strlen(given)), given);
        if (!zv_mail_set_property(message->mail, ZV_MAIL_MESSAGE_ID, given)) {
            zvc_log(ZVC_LOG_ERRORS, "[%s]: %s(%d) - cannot save message ID", message_id(message), kModule, __LINE__);
            return false;
        }
    }
    return write_first_lines(ctx, message);
}

static sfsistat do_envfrom(SMFICTX *ctx, char **argv)
{
    const char *given = argv != nullptr ? argv[0] : nullptr;
    zvc_log(ZVC_LOG_VERBOSE, "envelope from %s", given != nullptr ? given : "<>");

    // A message the MTA left behind without abort would leak its file and record.
    if (auto *left = static_cast<smf_message_t *>(smfi_getpriv(ctx)); left != nullptr) {
        zv_stats_outcome(ZV_OUTCOME_ABORT);
        smf_message_release(left);
    }

    MessagePtr message(new (std::nothrow) smf_message_t{});
    if (!message) {
        zvc_log(ZVC_LOG_ERRORS, "cannot create private data from context");
        zv_stats_outcome(ZV_OUTCOME_ERROR);
        clear_after_error(ctx);
        return smf_error_reply();
    }
    message->fd = -1;
    message->counted = 1;
    // The message keeps the settings in force now until it ends, whatever a reload does.
    smf_settings_ptr snapshot = smf_settings_snapshot();
    if (t_callback != nullptr) t_callback->held = snapshot;
    message->settings = std::move(snapshot);
    zv_stats_message_begin();

    const char *id = smfi_getsymval(ctx, const_cast<char *>("{i}"));
    const bool have_id = id != nullptr;
    if (id == nullptr) id = kUnknownId;
    zvc_log(ZVC_LOG_VERBOSE, "[%d]: retrieve message-id[%d] = %s", pid(), static_cast<int>(std::strlen(id)), id);
    const char *relay = smfi_getsymval(ctx, const_cast<char *>("{_}"));
    if (relay == nullptr) relay = "unknown";
    zvc_log(ZVC_LOG_VERBOSE, "[%d]: retrieve last relay[%d] = %s", pid(), static_cast<int>(std::strlen(relay)), relay);
    message->relay = relay;
    message->sender = given != nullptr && given[0] != '\0' ? given : "<>";
    // Counted first, then the flag read: the stop either sees this message and waits for
    // it, or this message sees the stop.
    if (g_refuse_messages.load()) {
        zvc_log(ZVC_LOG_ALERTS, "[%s]: the filter is stopping - message from %s deferred", id,
                given != nullptr && given[0] != '\0' ? given : "<>");
        return finish_early(ctx, message, SMFIS_TEMPFAIL, id, ZV_OUTCOME_TEMPFAIL, ZV_ACTION_TEMPFAIL);
    }

    const char *sender = given;
    if (given == nullptr || given[0] == '\0' || std::strcmp(given, "<>") == 0) {
        if (cfg().actions.empty_from_action != ZV_ACTION_CONTINUE) {
            zvc_log(ZVC_LOG_ALERTS, "[%s]: block processing from <>", id);
            const int32_t action = cfg().actions.empty_from_action;
            return finish_early(ctx, message, smf_reply_for_action(action), id, outcome_of(action), action);
        }
        zvc_log(ZVC_LOG_VERBOSE, "[%s]: processing with from=<> is allowed - continue", id);
        sender = "<>";
    }
    zvc_log(ZVC_LOG_VERBOSE, "[%s]: %d start processing from %s", id, pid(), sender);

    if (smf_count_user(message.get(), sender, ZV_WHERE_FROM) == 1) {
        zvc_log(ZVC_LOG_ALERTS, "[%s]: skip check this mail because sender=%s is <uncheckable> user", id, sender);
        // On to end of message all the same: only there can seal-like headers be removed.
        message->unchecked = 1;
    }

    char *name = nullptr;
    message->fd = zv_create_spool_file(&cfg().scan.spool, &name);
    zvc::text_ptr spool_name(name);
    if (message->fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        // The host's shortage, not the message's: the MTA tries it again later.
        zvc_log(ZVC_LOG_ERRORS, "[%s]: no file descriptor left for the spool file (%s, open files limit %llu) - message deferred",
                id, errno == EMFILE ? "process" : "system", open_files_limit());
        return finish_early(ctx, message, SMFIS_TEMPFAIL, id, ZV_OUTCOME_TEMPFAIL, ZV_ACTION_TEMPFAIL);
    }
    if (message->fd < 0 || !spool_name) {
        note_spool_error(message.get(), errno);
        zvc_log(ZVC_LOG_ERRORS, "[%s]: %s(%d) - cannot create mail file", id, kModule, __LINE__);
        return fail(ctx, message);
    }
    message->mail = zv_mail_create(spool_name.get());
    if (message->mail == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: %s(%d) - cannot create mail info", id, kModule, __LINE__);
        // Only the record would remove the file later: without one it goes now.
        unlink(spool_name.get());
        return fail(ctx, message);
    }
    remember_spool_file(message.get(), spool_name.get());
    spool_name.reset();
    zv_envelope_t *envelope = zv_mail_envelope(message->mail);
    // The MTA's text; "<>" when it gave an empty or no sender, so that the spool file and
    // the verdict see the null sender in one form.
    if (!e_set_from(envelope, given != nullptr && given[0] != '\0' ? given : "<>")) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: %s(%d) - cannot save from", id, kModule, __LINE__);
        return fail(ctx, message);
    }
    if (!zv_mail_set_property(message->mail, ZV_MAIL_MESSAGE_ID, id)) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: %s(%d) - cannot save message ID", id, kModule, __LINE__);
        return fail(ctx, message);
    }
    // Without the queue id yet (Postfix gives it from DATA on) the first lines wait for it.
    if (have_id && !write_first_lines(ctx, message.get())) return fail(ctx, message);
    return store(ctx, message);
}

static sfsistat do_data(SMFICTX *ctx)
{
    MessagePtr message(fetch(ctx));
    if (!message) return fail(ctx, message);
    if (message->failed) return store(ctx, message);
    if (!ensure_first_lines(ctx, message.get())) return fail(ctx, message);
    return store(ctx, message);
}

static sfsistat do_envrcpt(SMFICTX *ctx, char **argv)
{
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return SMFIS_CONTINUE;
    MessagePtr message(fetch(ctx));
    if (!message) return fail(ctx, message);
    if (message->failed) return store(ctx, message);
    const char *id = message_id(message.get());
    zvc_log(ZVC_LOG_VERBOSE, "[%s]: envelope to %s", id, argv[0]);

    if (!message->unchecked && smf_count_user(message.get(), argv[0], ZV_WHERE_TO) == 1) {
        zvc_log(ZVC_LOG_ALERTS, "[%s]: skip check this mail because rcpt=%s is <uncheckable> user", id, argv[0]);
        message->unchecked = 1;
    }
    if (!e_add_rcpt(zv_mail_envelope(message->mail), argv[0])) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: %s(%d) - FATAL ERROR: cannot add recipient to list %s", id, kModule, __LINE__,
                argv[0]);
        return fail(ctx, message);
    }
    return store(ctx, message);
}

namespace {

// Once the message has grown past MaxScanSize, its spool file goes and nothing more is
// written: end of message answers as MaxScanSizeAction says, without a scan.
void check_size(smf_message_t *message, const char *id)
{
    const int32_t limit = cfg().scan.max_scan_size;
    if (limit <= 0 || message->oversized || message->spooled <= limit) return;
    message->oversized = 1;
    zvc_log(ZVC_LOG_ALERTS, "[%s]: message is larger than MaxScanSize (%d bytes) - not spooled further, not scanned",
            id, static_cast<int>(limit));
    drop_spool_file(message);
}

}  // namespace

static sfsistat do_header(SMFICTX *ctx, char *name, char *value)
{
    if (name == nullptr) return SMFIS_CONTINUE;
    MessagePtr message(fetch(ctx));
    if (!message) return fail(ctx, message);
    // The scan headers that came with the message are noted first, so that its tagging
    // knows them whatever fails after; a message that cannot note one is not tagged.
    if (cfg().ops.tag_headers && !note_tag_header(message.get(), message_id(message.get()), name, value)) {
        message->failed = 1;  // not carried on to a tagging that would miss this header
        return fail(ctx, message);
    }
    if (message->failed) {
        // Carried on only to be passed at end of message: its seal-like headers are still
        // noted, so that none leaves with it.
        if (is_seal_like(name) && !note_seal_like(message.get(), message_id(message.get()), name, value))
            return fail(ctx, message);
        return store(ctx, message);
    }
    if (!ensure_first_lines(ctx, message.get())) return fail(ctx, message);
    const char *id = message_id(message.get());
    const bool seal_like = is_seal_like(name);
    // A seal would let mail pass unscanned: no part of one ever reaches the log.
    const char *shown = seal_like ? kMasked : value != nullptr ? value : "<NULL>";
    zvc_log(ZVC_LOG_DEBUG, "[%s]: header - %s:%s", id, name, shown);

    if (!message->unchecked && smf_count_user(message.get(), nullptr, ZV_WHERE_TO) == 1) {
        zvc_log(ZVC_LOG_ALERTS, "[%s]: skip check this mail because all addresses is <uncheckable>", id);
        message->unchecked = 1;
    }
    if (seal_like) {
        // Not spooled (nothing the filter stores, quarantines or redirects carries one),
        // removed at end of message; the first seal is kept to be checked there.
        if (!note_seal_like(message.get(), id, name, value)) return fail(ctx, message);
        return store(ctx, message);
    }
    message->header_digest.add(name, value);

    if (value != nullptr && std::strncmp(name, "Subject", 7) == 0 &&
        !zv_mail_set_property(message->mail, ZV_MAIL_SUBJECT, value)) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: no memory to story subject", id);
        return fail(ctx, message);
    }
    const SpoolPiece text = value != nullptr ? SpoolPiece{value} : SpoolPiece{"<NULL>"};
    if (message->oversized) {
        message->spooled += static_cast<off_t>(std::strlen(name) + std::strlen(text.text) + 4);
        return store(ctx, message);
    }
    if (!spool_write_all(message.get(), id, {name, ": ", text, "\r\n"})) return fail(ctx, message);
    check_size(message.get(), id);
    return store(ctx, message);
}

static sfsistat do_eoh(SMFICTX *ctx)
{
    MessagePtr message(fetch(ctx));
    if (!message) return fail(ctx, message);
    if (message->failed) return store(ctx, message);
    if (!ensure_first_lines(ctx, message.get())) return fail(ctx, message);
    const char *id = message_id(message.get());
    zvc_log(ZVC_LOG_VERBOSE, "[%s]: end of headers", id);
    if (message->oversized) {
        message->spooled += 2;
        return store(ctx, message);
    }
    const off_t end = message->spooled;
    const auto *offset = static_cast<const int32_t *>(zv_mail_property(message->mail, ZV_MAIL_HEADERS_OFFSET));
    const off_t length = end - (offset != nullptr ? *offset : 0);
    const int32_t headers_length = static_cast<int32_t>(length);
    if (end < 0 || length < 0 || length > INT32_MAX ||
        !zv_mail_set_property(message->mail, ZV_MAIL_HEADERS_LENGTH, &headers_length)) {
        zvc_log(ZVC_LOG_ERRORS, "[%s]: cannot save headers length", id);
        return fail(ctx, message);
    }
    if (!spool_write(message.get(), id, "\r\n")) return fail(ctx, message);
    check_size(message.get(), id);
    return store(ctx, message);
}

namespace {

// Logs a failed body write; false.
bool body_write_failed(smf_message_t *message, const char *id)
{
    const int err = errno;
    note_spool_error(message, err);
    zvc_log(ZVC_LOG_ERRORS, "[%s]: cannot save message body to temporary file - (%d) %s", id, err, stdlib_error(err));
    return false;
}

// Adds a body chunk to the spool file. The first chunk, small ones while nothing is held
// back, and every chunk on a tmpfs are written as they come (the file then holds the whole
// body so far). From the second on, a large chunk is written with the bytes held back up
// to the last multiple of smf_spool_block within it, and the rest is held back (less than
// a block, as no multiple lies between the file's end and the bytes counted). False on
// failure (logged).
bool spool_body(smf_message_t *message, const char *id, const unsigned char *data, size_t length)
{
    const bool large = length >= smf_spool_block / 2;
    if (message->body_chunks++ > 0 && large && !message->carry && !message->plain_writes) {
        // A tmpfs keeps its files in pages of one size (unless mounted with huge pages):
        // there the alignment would only cost the copy.
        struct statfs fs {};
        if (fstatfs(message->fd, &fs) == 0 && fs.f_type == TMPFS_MAGIC)
            message->plain_writes = 1;
        else
            message->carry.reset(new (std::nothrow) unsigned char[smf_spool_block]);
    }
    if (!message->carry || (message->carried == 0 && !large)) {  // as it comes
        if (!zv_write_all(message->fd, data, length)) return body_write_failed(message, id);
        message->spooled += static_cast<off_t>(length);
        return true;
    }
    const off_t written = message->spooled - static_cast<off_t>(message->carried);
    const off_t end = message->spooled + static_cast<off_t>(length);
    const off_t cut = end - end % static_cast<off_t>(smf_spool_block);
    size_t head = 0;  // bytes of the chunk written now
    if (cut > written) {
        head = static_cast<size_t>(cut - message->spooled);
        if (!zv_write_both(message->fd, message->carry.get(), message->carried, data, head))
            return body_write_failed(message, id);
        message->carried = 0;
    }
    std::memcpy(message->carry.get() + message->carried, data + head, length - head);
    message->carried += length - head;
    message->spooled = end;
    return true;
}

// Writes the body bytes held back (end of message). False on failure (logged).
bool flush_body(smf_message_t *message, const char *id)
{
    if (message->carried == 0 || message->fd < 0) return true;
    if (!zv_write_all(message->fd, message->carry.get(), message->carried)) return body_write_failed(message, id);
    message->carried = 0;
    return true;
}

}  // namespace

static sfsistat do_body(SMFICTX *ctx, unsigned char *data, size_t length)
{
    MessagePtr message(fetch(ctx));
    if (!message) return fail(ctx, message);
    const char *id = message_id(message.get());
    zvc_log(ZVC_LOG_DEBUG, "[%s]: message chunk - %d bytes", id, static_cast<int>(length));
    // Nothing scans an unchecked body, nor that of a message carried on after a processing
    // error; a body that came with a seal is checked against it.
    if (message->unchecked || message->failed) {
        message.release();
        return SMFIS_CONTINUE;
    }
    if (message->seals > 0) message->body_digest.add(data, length);
    if (message->oversized) {
        message->spooled += static_cast<off_t>(length);
        return store(ctx, message);
    }
    if (!spool_body(message.get(), id, data, length)) return fail(ctx, message);
    check_size(message.get(), id);
    return store(ctx, message);
}

// Whether the seal of a message fits it: one seal, made with the key in force, for this
// envelope (sender FilterMail, every recipient one of the sealed ones), these headers and
// this body, and within its time. A seal that does not fit is logged as an alert with the
// check that refused it, and the message is handled like any other.
static bool seal_fits(smf_message_t *message, const char *id, zv_seal_t *seal)
{
    const zv_action_set_t &actions = cfg().actions;
    std::string why;
    uint8_t headers[ZV_SEAL_DIGEST_SIZE], body[ZV_SEAL_DIGEST_SIZE];
    message->header_digest.finish(headers);
    message->body_digest.finish(body);
    std::string sender;
    std::vector<std::string> rcpts;
    zvc::text_ptr filter_mail(zv_strip_angles(actions.filter_address));
    if (message->seals > 1) {
        why = "more than one seal";
    } else if (!filter_mail || !zv_seal_envelope(zv_mail_envelope(message->mail), &sender, &rcpts)) {
        why = "no memory";
    } else if (zv_seal_verify(actions.seal_key, message->seal, static_cast<int64_t>(std::time(nullptr)),
                              filter_mail.get(), sender, rcpts, headers, body, seal, &why)) {
        return true;
    }
    zvc_log(ZVC_LOG_ALERTS, "[%s]: ALERT: seal refused (%s) - message is checked as usual", id, why.c_str());
    return false;
}

// Removes every seal-like header that came with a message about to be let through (the
// highest index of each name first, so that no removal moves the index of another): true,
// or false (logged) when one could not be removed: the message must not leave with it.
static bool strip_seals(SMFICTX *ctx, const smf_message_t *message, const char *id)
{
    for (auto it = message->strip.rbegin(); it != message->strip.rend(); ++it) {
        std::string name = it->first;
        if (!remove_header(ctx, id, name.data(), it->second)) return false;
    }
    if (!message->strip.empty())
        zvc_log(ZVC_LOG_VERBOSE, "[%s]: %zu seal-like header(s) removed", id, message->strip.size());
    return true;
}

static sfsistat do_eom(SMFICTX *ctx)
{
    MessagePtr message(fetch(ctx));
    if (!message) return fail(ctx, message);
    if (message->mail == nullptr) return fail(ctx, message);  // never stored without a record
    // id and from point into the record: used only until the message is released.
    const char *id = message_id(message.get());
    zvc_log(ZVC_LOG_DEBUG, "[%s]: end of message chunks", id);
    // The body's last bytes; a failure here is one of the body's: carried on to its tagging
    // (ProcessingErrors = pass with TagHeaders) or answered as a failure.
    if (!message->failed && !flush_body(message.get(), id) && !carry_to_tagging(message.get())) {
        message->ending = 1;
        return fail(ctx, message);
    }
    message->ending = 1;
    message->carry.reset();
    if (message->fd >= 0) {
        close(message->fd);
        message->fd = -1;
    }

    const char *from = sender_of(message.get());
    if (from == nullptr) from = "unknown";
    sfsistat reply;
    zv_outcome_t outcome;
    int32_t action = ZV_ACTION_PASS;    // for the summary line
    uint32_t scan_status = 0;
    bool scanned = false;               // a daemon answered
    // The filter's own mail, known by its seal alone. A release passes once, by its ticket;
    // the rest passes unscanned with FastNotify, else it is scanned (and never notifies).
    int own = 0;
    bool pass_own = false;
    zv_seal_t seal;
    if (!message->unchecked && !message->failed && message->seals > 0 && seal_fits(message.get(), id, &seal)) {
        own = seal.kind;
        std::string why;
        if (own != ZV_SEAL_RELEASE) {
            zvc_log(ZVC_LOG_INFO, "[%s]: the filter's own mail (%s) from %s, its seal fits%s", id,
                    zv_seal_kind_name(own), from, cfg().actions.fast_notify ? "" : " - checked as FastNotify is off");
            pass_own = cfg().actions.fast_notify != 0;
        } else if (zv_seal_ticket_take(cfg().actions.quarantine.directory, seal, &why)) {
            pass_own = true;
        } else {
            zvc_log(ZVC_LOG_ALERTS, "[%s]: ALERT: release refused (%s) - message is checked as usual", id,
                    why.c_str());
            own = 0;
        }
    }
    if (message->failed || message->unchecked) {
        // Passed unscanned by the deny list, or by ProcessingErrors after a failure of the
        // filter: it leaves without the scan headers it came with, tagged unscanned, so that
        // nobody downstream takes it for scanned.
        zvc_log(ZVC_LOG_INFO, "[%s]: message from %s is passed unscanned %s", id, from,
                message->failed ? "after a processing error" : "by the deny list");
        reply = SMFIS_ACCEPT;
        outcome = message->failed ? ZV_OUTCOME_ERROR : ZV_OUTCOME_SKIP;
        if (cfg().ops.tag_headers && !tag_message(ctx, message.get(), id, "unscanned")) {
            reply = SMFIS_TEMPFAIL;
            outcome = ZV_OUTCOME_TEMPFAIL;
        }
    } else if (pass_own) {
        if (own == ZV_SEAL_RELEASE)
            zvc_log(ZVC_LOG_ALERTS, "[%s]: message from %s released from quarantine (%s) - passed without check",
                    id, from, seal.id.c_str());
        else
            zvc_log(ZVC_LOG_INFO, "[%s]: the filter's own mail (%s) - pass without check", id,
                    zv_seal_kind_name(own));
        reply = SMFIS_ACCEPT;
        outcome = ZV_OUTCOME_SKIP;
        // A released message says so; the filter's own notifications go untagged.
        if (cfg().ops.tag_headers && own == ZV_SEAL_RELEASE && !tag_message(ctx, message.get(), id, "released")) {
            reply = SMFIS_TEMPFAIL;
            outcome = ZV_OUTCOME_TEMPFAIL;
        }
    } else if (message->oversized) {
        action = cfg().scan.oversize_action;
        zv_stats_event(ZV_EVENT_OVERSIZED);
        const char *what = action == ZV_ACTION_PASS     ? "passed unscanned"
                           : action == ZV_ACTION_REJECT ? "rejected"
                                                        : "deferred";
        zvc_log(ZVC_LOG_ALERTS, "[%s]: message from %s of %lld bytes is larger than MaxScanSize - %s", id, from,
                static_cast<long long>(message->spooled), what);
        reply = smf_reply_for_action(action);
        outcome = action == ZV_ACTION_PASS ? ZV_OUTCOME_UNSCANNED : outcome_of(action);
        if (reply == SMFIS_ACCEPT && cfg().ops.tag_headers && !tag_message(ctx, message.get(), id, "unscanned")) {
            reply = SMFIS_TEMPFAIL;
            outcome = ZV_OUTCOME_TEMPFAIL;
        }
    } else {
        zvc_log(ZVC_LOG_VERBOSE, "[%s]: start scanning message from %s ...", id, from);
        uint32_t status = ZV_STATUS_NOT_SCANNED;
        zv_check_info_t info{};
        info.own_mail = own;
        const auto scan_begin = std::chrono::steady_clock::now();
        int32_t code = zv_mail_check_ex(message->mail, &cfg().scan, &cfg().actions,
                                        &cfg().mailer, &status, &info);
        message->scan_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                 scan_begin).count();
        scanned = info.scan_error == 0 && status != ZV_STATUS_NOT_SCANNED;
        scan_status = status;
        // A redirected message is answered with reject; a pass without a scan is the
        // filter's own redirected copy coming back.
        outcome = info.class_action == ZV_ACTION_REDIRECT ? ZV_OUTCOME_REDIRECT : outcome_of(code);
        if (code == ZV_ACTION_PASS && status == ZV_STATUS_NOT_SCANNED) outcome = ZV_OUTCOME_SKIP;
        const char *tag = status_tag(status);
        if (info.scan_error != 0) {
            code = unavailable_action(id, from, info.scan_error, code, &outcome);
            tag = "unscanned";
        }
        reply = smf_reply_for_action(code);
        action = info.class_action == ZV_ACTION_REDIRECT ? ZV_ACTION_REDIRECT : code;
        // The cured body goes back only when the cure was the whole verdict: a class that
        // decided otherwise (rule filter, archive restriction, ...) keeps its reply.
        if (cfg().scan.local_scan && (status & ZVC_RC_CURED) != 0 && code == ZV_ACTION_PASS) {
            zvc_log(ZVC_LOG_VERBOSE, "[%s]: reread and send cured message back to sendmail", id);
            // Falling back to Incureable here only changes the reply: a quarantine or a
            // redirection it names is not carried out any more, so answering with their
            // discard would lose the message. The MTA keeps it and tries again instead.
            const int32_t incurable_action = cfg().actions.incurable_action;
            const sfsistat incurable =
                incurable_action == ZV_ACTION_QUARANTINE || incurable_action == ZV_ACTION_REDIRECT
                    ? SMFIS_TEMPFAIL
                    : smf_reply_for_action(incurable_action);
            if (!zv_mail_reread_headers(message->mail)) {
                zvc_log(ZVC_LOG_ALERTS, "[%s]: cannot re-read message headers", id);
                reply = incurable;
                outcome = outcome_of_reply(incurable);
            } else {
                // The re-read header length ends one byte before the end of the empty
                // line; the body starts right after that line.
                const auto *length =
                    static_cast<const int32_t *>(zv_mail_property(message->mail, ZV_MAIL_HEADERS_LENGTH));
                const off_t offset = static_cast<off_t>(length != nullptr ? *length : 0) + 1;
                if (smf_replace_body_from_file(ctx, zv_mail_path(message->mail), offset) == 0) {
                    reply = SMFIS_ACCEPT;
                    outcome = ZV_OUTCOME_CURE;
                    action = ZV_ACTION_CURE;
                    tag = "cured";
                } else {
                    zvc_log(ZVC_LOG_ALERTS, "[%s]: cannot send cured message back to sendmail - mark as incureable",
                            id);
                    reply = incurable;
                    outcome = outcome_of_reply(incurable);
                }
            }
        }
        if (reply == SMFIS_ACCEPT && cfg().ops.tag_headers && !tag_message(ctx, message.get(), id, tag)) {
            reply = SMFIS_TEMPFAIL;
            outcome = ZV_OUTCOME_TEMPFAIL;
        }
    }
    // Whatever let the message through, no seal-like header goes with it.
    if ((reply == SMFIS_ACCEPT || reply == SMFIS_CONTINUE) && !strip_seals(ctx, message.get(), id)) {
        reply = SMFIS_TEMPFAIL;
        outcome = ZV_OUTCOME_TEMPFAIL;
    }
    zv_stats_outcome(outcome);
    // The reply that differs from the action (a failed tag or cure write-back) decides.
    if (reply == SMFIS_TEMPFAIL) action = ZV_ACTION_TEMPFAIL;
    summarize(message.get(), outcome, action_name(action), &reply, scanned ? &scan_status : nullptr);
    zvc_log(ZVC_LOG_INFO, "[%s]: processing message from %s is over", id, from);

    message.reset();
    if (smfi_setpriv(ctx, nullptr) != MI_SUCCESS) {
        zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: cannot store private data", kModule, __LINE__);
        return smf_error_reply();
    }
    return reply;
}

static sfsistat do_abort(SMFICTX *ctx)
{
    MessagePtr message(static_cast<smf_message_t *>(smfi_getpriv(ctx)));
    if (!message) {
        zvc_log(ZVC_LOG_VERBOSE, "SMTP session is aborted");
        return SMFIS_REJECT;
    }
    const char *from = sender_of(message.get());
    if (from == nullptr) from = "unknown";
    const char *id = message->mail != nullptr
                         ? static_cast<const char *>(zv_mail_property(message->mail, ZV_MAIL_MESSAGE_ID))
                         : nullptr;
    if (id != nullptr)
        zvc_log(ZVC_LOG_ALERTS, "[%s]: message from %s is aborted", id, from);
    else
        zvc_log(ZVC_LOG_ALERTS, "message from %s is aborted", from);
    zv_stats_outcome(ZV_OUTCOME_ABORT);
    summarize(message.get(), ZV_OUTCOME_ABORT, "none", nullptr, nullptr);
    message.reset();
    if (smfi_setpriv(ctx, nullptr) != MI_SUCCESS) {
        zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: cannot store private data", kModule, __LINE__);
        return smf_error_reply();
    }
    return SMFIS_REJECT;
}

static sfsistat do_close(SMFICTX *ctx)
{
    MessagePtr message(static_cast<smf_message_t *>(smfi_getpriv(ctx)));
    if (!message) {
        zvc_log(ZVC_LOG_VERBOSE, "end of SMTP session");
        return SMFIS_ACCEPT;
    }
    const char *id = message->mail != nullptr
                         ? static_cast<const char *>(zv_mail_property(message->mail, ZV_MAIL_MESSAGE_ID))
                         : nullptr;
    if (id != nullptr)
        zvc_log(ZVC_LOG_VERBOSE, "[%s]: end of mail session", id);
    else
        zvc_log(ZVC_LOG_VERBOSE, "end of mail session");
    zv_stats_outcome(ZV_OUTCOME_ABORT);
    message.reset();
    if (smfi_setpriv(ctx, nullptr) != MI_SUCCESS) {
        zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: cannot store private data", kModule, __LINE__);
        return smf_error_reply();
    }
    return SMFIS_ACCEPT;
}

// ---- the callbacks' boundary ----------------------------------------------------------------
//
// No exception may reach libmilter's C frames (it would end the process and every
// connection with it). Inside a callback the message of the slot is held by a MessagePtr
// until the callback puts it back, so unwinding has already released it: the boundary
// only empties the slot, which may still point at it, and answers as for any internal
// failure of that stage.
//
// The boundary also answers the steps the MTA does not wait for (smf_no_reply_steps, as
// negotiated): their callbacks answer continue, or give a final reply early on a failure
// (the message then released as before). That reply is kept for the connection and given
// at its next step that replies, which every later step of the message until then skips.

namespace {

// What one connection negotiated, and a final reply kept from a step without reply.
struct ConnectionSteps {
    unsigned long no_reply = 0;  // the steps of smf_no_reply_steps the MTA does not wait for
    bool pending = false;
    sfsistat reply = SMFIS_CONTINUE;
};

// Per connection, from negotiation to close; only connections that negotiated a step
// without reply have an entry. Guarded by its mutex, held only to look up or change one.
std::mutex g_steps_mutex;
std::unordered_map<const SMFICTX *, ConnectionSteps> g_steps;

// This connection's state for a step (step: its no-reply bit, 0 for a step that always
// replies): whether the step goes without reply, and the kept reply, taken when the step
// replies. A connection without an entry replies at every step.
struct StepState {
    bool no_reply = false;
    bool pending = false;
    sfsistat reply = SMFIS_CONTINUE;
};

StepState step_state(SMFICTX *ctx, unsigned long step)
{
    StepState state;
    std::lock_guard<std::mutex> lock(g_steps_mutex);
    if (g_steps.empty()) return state;
    const auto it = g_steps.find(ctx);
    if (it == g_steps.end()) return state;
    state.no_reply = (it->second.no_reply & step) != 0;
    state.pending = it->second.pending;
    state.reply = it->second.reply;
    if (state.pending && !state.no_reply) it->second.pending = false;  // given now
    return state;
}

// Keeps reply for the connection's next step that replies.
void keep_reply(SMFICTX *ctx, sfsistat reply)
{
    std::lock_guard<std::mutex> lock(g_steps_mutex);
    const auto it = g_steps.find(ctx);
    if (it == g_steps.end()) return;
    it->second.pending = true;
    it->second.reply = reply;
}

// Forgets a kept reply (a new message, an abort); with forget_connection the whole entry
// (the connection ends).
void drop_kept_reply(SMFICTX *ctx, bool forget_connection)
{
    std::lock_guard<std::mutex> lock(g_steps_mutex);
    if (g_steps.empty()) return;
    const auto it = g_steps.find(ctx);
    if (it == g_steps.end()) return;
    if (forget_connection)
        g_steps.erase(it);
    else
        it->second.pending = false;
}

// on_failure for a stage whose failure answers as smf_error_reply says.
constexpr sfsistat kErrorReply = static_cast<sfsistat>(-1);

// Runs the callback of a step that always replies.
template <typename Call>
sfsistat guarded_call(SMFICTX *ctx, const char *stage, sfsistat on_failure, Call call)
{
    try {
        CallbackSettings settings(ctx);
        try {
            return call();
        } catch (const std::exception &e) {
            zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: %s failed - %s", kModule, __LINE__, stage, e.what());
        } catch (...) {
            zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: %s failed", kModule, __LINE__, stage);
        }
        zv_stats_outcome(ZV_OUTCOME_ERROR);
        clear_after_error(ctx);
        return on_failure == kErrorReply ? smf_error_reply() : on_failure;
    } catch (...) {
        // Taking the settings failed (no memory): the start-up settings answer.
        zvc_log(ZVC_LOG_ERRORS, "%s(%d) - FATAL ERROR: %s failed", kModule, __LINE__, stage);
        zv_stats_outcome(ZV_OUTCOME_ERROR);
        clear_after_error(ctx);
        return on_failure == kErrorReply ? smf_error_reply() : on_failure;
    }
}

// Runs the callback of a message step; step is its no-reply bit (0: it always replies). A
// reply kept from an earlier step without reply answers the first step that replies, and
// the message's steps until then are not run (its message was released with that reply).
template <typename Call>
sfsistat guarded(SMFICTX *ctx, const char *stage, sfsistat on_failure, unsigned long step, Call call)
{
    StepState state;
    try {
        state = step_state(ctx, step);
    } catch (...) {
        // The lock failed: answered as a step that replies, with nothing kept.
    }
    if (state.pending) return state.no_reply ? SMFIS_NOREPLY : state.reply;
    const sfsistat reply = guarded_call(ctx, stage, on_failure, call);
    if (!state.no_reply) return reply;
    if (reply != SMFIS_CONTINUE) {
        try {
            keep_reply(ctx, reply);
        } catch (...) {
            // Cannot happen in practice (the lock); the message is released already and
            // its remaining steps find no message, which answers as a failure does.
        }
    }
    return SMFIS_NOREPLY;
}

}  // namespace

smf_settings_ptr smf_settings_snapshot()
{
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    if (g_settings) return g_settings;
    return smf_settings_ptr(smf_settings_ptr(), &smf_settings);  // not owned: lives for ever
}

void smf_install_settings(smf_settings_ptr settings)
{
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings.swap(settings);
    // The old settings go when the last message that took them ends.
}

void smf_set_daemon_names(std::vector<std::string> names) { g_daemon_names = std::move(names); }

void smf_refuse_new_messages() { g_refuse_messages.store(true); }

int64_t smf_wait_for_messages(int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int64_t left = zv_stats_in_progress();
    while (left > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        left = zv_stats_in_progress();
    }
    return left;
}

sfsistat smf_envfrom(SMFICTX *ctx, char **argv)
{
    try {
        drop_kept_reply(ctx, false);  // a message the MTA left without abort took it along
    } catch (...) {
    }
    return guarded(ctx, "envelope from", kErrorReply, 0, [&] { return do_envfrom(ctx, argv); });
}

sfsistat smf_envrcpt(SMFICTX *ctx, char **argv)
{
    return guarded(ctx, "envelope to", kErrorReply, 0, [&] { return do_envrcpt(ctx, argv); });
}

sfsistat smf_data(SMFICTX *ctx)
{
    return guarded(ctx, "data", kErrorReply, SMFIP_NR_DATA, [&] { return do_data(ctx); });
}

sfsistat smf_header(SMFICTX *ctx, char *name, char *value)
{
    return guarded(ctx, "header", kErrorReply, SMFIP_NR_HDR, [&] { return do_header(ctx, name, value); });
}

sfsistat smf_eoh(SMFICTX *ctx)
{
    return guarded(ctx, "end of headers", kErrorReply, SMFIP_NR_EOH, [&] { return do_eoh(ctx); });
}

sfsistat smf_body(SMFICTX *ctx, unsigned char *data, size_t length)
{
    return guarded(ctx, "body", kErrorReply, SMFIP_NR_BODY, [&] { return do_body(ctx, data, length); });
}

sfsistat smf_eom(SMFICTX *ctx)
{
    return guarded(ctx, "end of message", kErrorReply, 0, [&] { return do_eom(ctx); });
}

sfsistat smf_abort(SMFICTX *ctx)
{
    try {
        drop_kept_reply(ctx, false);
    } catch (...) {
    }
    return guarded_call(ctx, "abort", SMFIS_REJECT, [&] { return do_abort(ctx); });
}

sfsistat smf_close(SMFICTX *ctx)
{
    try {
        drop_kept_reply(ctx, true);
    } catch (...) {
    }
    return guarded_call(ctx, "close", SMFIS_ACCEPT, [&] { return do_close(ctx); });
}

unsigned long smf_note_no_reply_steps(SMFICTX *ctx, unsigned long offered)
{
    const unsigned long no_reply = offered & smf_no_reply_steps;
    try {
        std::lock_guard<std::mutex> lock(g_steps_mutex);
        if (no_reply != 0)
            g_steps[ctx] = ConnectionSteps{no_reply, false, SMFIS_CONTINUE};
        else
            g_steps.erase(ctx);
    } catch (...) {
        return 0;  // no memory for the entry: every step replies
    }
    return no_reply;
}
