// zv_mailscan: the verdict on a stored message, the notification texts and the mail the
// verdict sends.
//
// zv_mail_check scans the spool file through the client library and walks the six
// outcome classes of the status word in a fixed order; the first class whose action is not
// pass decides, and zv_check_result carries out its quarantine or redirection and sends
// its notifications. A message counts as cured only when the daemon rewrote our spool file
// itself (local scan, and the file really changed): a daemon that cured a copy of its own
// (contents sent to it, or a backup daemon) has not cured the message we deliver.
// zv_create_report expands the macros of a template; zv_notify and zv_redirect build the
// envelopes of the filter's own mail and submit it (zv_mailsend).
#include "zv_mailscan.h"

#include "zv_addresses.h"
#include "zv_files.h"
#include "zv_mailsend.h"
#include "zv_notifyq.h"
#include "zv_qmeta.h"
#include "zv_seal.h"
#include "zv_stats.h"
#include "zv_viruses.h"
#include "zvc_err.h"
#include "zvc_ipc.h"
#include "zvc_lib.h"
#include "zvc_log.h"
#include "zvc_owned.h"
#include "zvc_result.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using CText = zvc::text_ptr;

// Status bits of any virus finding (known, unknown, modification).
constexpr uint32_t kVirusBits = 0xE0;

const char *or_null(const char *s) { return s != nullptr ? s : "(null)"; }

int my_pid() { return zvc_log_pid(); }

// ---- cure verification ----

// What identifies the contents of a file for the cure check.
struct FileStamp {
    bool valid = false;
    struct stat st {};
};

FileStamp stamp_file(const char *path)
{
    FileStamp stamp;
    stamp.valid = path != nullptr && stat(path, &stamp.st) == 0;
    return stamp;
}

bool same_time(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// True when the file behind the two stamps was written between them.
bool file_changed(const FileStamp &before, const FileStamp &after)
{
    if (!before.valid || !after.valid) return false;
    return before.st.st_ino != after.st.st_ino || before.st.st_size != after.st.st_size ||
           !same_time(before.st.st_mtim, after.st.st_mtim) || !same_time(before.st.st_ctim, after.st.st_ctim);
}

// The header block of the spool file: every byte before the body (the Return-Path and
// Received lines, the headers and the empty line). A cure counts only when the daemon left
// it as it was: the MTA keeps its own headers and takes back only the body, so a virus the
// daemon removed from a header line would still be delivered. Empty when it cannot be read.
std::string header_block(zv_mail_t *mail)
{
    const auto *offset = static_cast<const int32_t *>(zv_mail_property(mail, ZV_MAIL_HEADERS_OFFSET));
    const auto *length = static_cast<const int32_t *>(zv_mail_property(mail, ZV_MAIL_HEADERS_LENGTH));
    const char *path = zv_mail_path(mail);
    if (offset == nullptr || length == nullptr || path == nullptr || *offset < 0 || *length < 0) return {};
    // The empty line after the headers ("\r\n") belongs to the block.
    const size_t size = static_cast<size_t>(*offset) + static_cast<size_t>(*length) + 2;
    try {
        std::string block(size, '\0');
        if (zv_read_file_part(path, 0, block.data(), block.size()) != 1) return {};
        return block;
    } catch (const std::bad_alloc &) {
        return {};
    }
}

// Puts the header block `head` back at the start of the spool file after a cure that
// changed it: the file then holds the message the MTA still delivers or refuses (its own
// headers, the daemon's body), which the notifications quote and the quarantine keeps.
// The body is what follows the first empty line of the cured file. False when that cannot
// be found or the file cannot be rewritten.
bool restore_header_block(const char *path, const std::string &head)
{
    try {
        zvc::unique_fd fd(open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return false;
        std::string cured(static_cast<size_t>(st.st_size), '\0');
        if (!zv_read_all(fd.get(), cured.data(), cured.size())) return false;
        const std::string_view end = head.ends_with("\r\n\r\n") ? "\r\n\r\n" : "\n\n";
        const size_t at = cured.find(end);
        if (at == std::string::npos) return false;
        const std::string restored = head + cured.substr(at + end.size());
        return lseek(fd.get(), 0, SEEK_SET) == 0 && zv_write_all(fd.get(), restored.data(), restored.size()) &&
               ftruncate(fd.get(), static_cast<off_t>(restored.size())) == 0;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// ---- template expansion ----

// Size of one template read: a 128-byte buffer, so at most 127 characters per chunk.
constexpr int kChunkBuffer = 128;

// Builds the text of one report; every append failure is logged and makes it fail.
class Report {
public:
    bool ok() const { return list_ != nullptr; }
    zvc_strlist_t *list() const { return list_.get(); }

    bool add(std::string_view text)
    {
        if (text.empty()) return true;
        const std::string copy(text);
        if (zvc_strlist_add(list_.get(), copy.c_str()) != 1) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: report: cannot add string <%s> to report", copy.c_str());
            return false;
        }
        return true;
    }
    bool add(const char *text) { return text == nullptr || add(std::string_view(text)); }

    char *join() { return zvc_strlist_join(list_.get(), 0); }

private:
    zvc::strlist_ptr list_{zvc_strlist_new(0)};
};

// Macro names (each with its closing "$"), in the order they are compared.
enum Macro {
    kReport,
    kDaemonReport,
    kVirusList,
    kScanStat,
    kPostmaster,
    kFilterMail,
    kSender,
    kRcpts,
    kSubject,
    kMsgid,
    kFullHeaders,
    kArchiveRecord,
    kPolicy,
    kMacroCount
};

constexpr std::string_view kMacroNames[kMacroCount] = {
    "REPORT$",     "DAEMON_REPORT$", "VIRUS_LIST$", "SCAN_STAT$", "POSTMASTER$",  "FILTER_MAIL$",
    "SENDER$",     "RCPTS$",         "SUBJECT$",    "MSGID$",     "FULLHEADERS$", "ARCHIVE_RECORD$",
    "POLICY$",
};

class Expander {
public:
    Expander(zv_mail_t *mail, const char *qname, const zv_action_set_t *actions, Report &out)
        : mail_(mail), qname_(qname), actions_(actions), out_(out), result_(zv_mail_result(mail))
    {
    }

    // Whether the macro may be used for this message.
    bool available(int macro) const
    {
        switch (macro) {
        case kReport:
        case kDaemonReport:
        case kVirusList:
        case kScanStat:
            return result_ != nullptr;
        case kPostmaster:
            return actions_->administrator_address != nullptr;
        case kFilterMail:
            return actions_->filter_address != nullptr;
        default:
            return true;
        }
    }

    // Appends the replacement of the macro: false on failure (logged).
    bool expand(int macro)
    {
        zv_envelope_t *envelope = zv_mail_envelope(mail_);
        switch (macro) {
        case kReport:
            return obsolete_report();
        case kDaemonReport:
            return out_.add(zvc_result_report(result_));
        case kVirusList:
            return virus_list();
        case kScanStat:
            return scan_stat();
        case kPostmaster:
            return out_.add(actions_->administrator_address);
        case kFilterMail:
            return out_.add(actions_->filter_address);
        case kSender:
            return out_.add(e_get_from(envelope));
        case kRcpts:
            if (zvc_strlist_t *rcpts = e_rcpts(envelope); rcpts != nullptr) {
                if (zvc_strlist_append(out_.list(), rcpts, ", ") != 1) {
                    zvc_log(ZVC_LOG_ERRORS, "zvlib: report: cannot add recipient(s) list to report");
                    return false;
                }
            }
            return true;
        case kSubject: {
            const char *subject = static_cast<const char *>(zv_mail_property(mail_, ZV_MAIL_SUBJECT));
            return out_.add(subject != nullptr ? subject : "[unknown-subject]");
        }
        case kMsgid: {
            const char *id = static_cast<const char *>(zv_mail_property(mail_, ZV_MAIL_MESSAGE_ID));
            return out_.add(id != nullptr ? id : "[unknown-id]");
        }
        case kFullHeaders:
            return full_headers();
        case kArchiveRecord:
            if (qname_ == nullptr) return out_.add("file was not created");
            if (const char *slash = std::strrchr(qname_, '/'); slash != nullptr) return out_.add(slash + 1);
            return out_.add(qname_);
        case kPolicy:
            return out_.add(actions_->policy_name != nullptr ? actions_->policy_name : "default");
        default:
            return true;
        }
    }

private:
    bool virus_names()
    {
        zvc_strlist_t *names = zvc_result_viruses(result_);
        if (names != nullptr && zvc_strlist_append(out_.list(), names, "\n") != 1) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: report: cannot add virus(es) list to report");
            return false;
        }
        return true;
    }

    bool virus_list() { return virus_names() && out_.add("\n"); }

    bool scan_stat()
    {
        CText stats(zvc_stats_text(zvc_result_stats(result_)));
        return out_.add(stats.get());
    }

    bool obsolete_report()
    {
        zvc_log(ZVC_LOG_INFO, "zvlib: report: NOTE: obsolete macros $REPORT$ used, please use $DAEMON_REPORT$, "
                              "$VIRUS_LIST$ and $SCAN_STAT$ instead");
        if (!out_.add("= Zelvo detailed report:\n") || !out_.add(zvc_result_report(result_)) || !out_.add("\n")) {
            return false;
        }
        if (zvc_result_viruses(result_) != nullptr) {
            if (!out_.add("= Following virus(es) has been found:\n") || !virus_names() || !out_.add("\n") ||
                !out_.add("\n")) {
                return false;
            }
        }
        CText stats(zvc_stats_text(zvc_result_stats(result_)));
        if (stats != nullptr) {
            if (!out_.add("= Scanning statistic:\n") || !out_.add(stats.get())) return false;
        }
        return true;
    }

    bool full_headers()
    {
        const auto *offset = static_cast<const int32_t *>(zv_mail_property(mail_, ZV_MAIL_HEADERS_OFFSET));
        const auto *length = static_cast<const int32_t *>(zv_mail_property(mail_, ZV_MAIL_HEADERS_LENGTH));
        const int32_t off = offset != nullptr ? *offset : 0;
        const int32_t len = length != nullptr ? *length : 0;
        zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: create report: headers off=%d len=%d", off, len);
        if (len <= 0) return out_.add("No headers present in original mail\n");
        std::string headers(static_cast<size_t>(len), '\0');
        const char *source = qname_ != nullptr ? qname_ : zv_mail_path(mail_);
        if (!zv_read_file_part(source, off, headers.data(), headers.size())) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: report: cannot read headers to report");
            return false;
        }
        return out_.add(headers);
    }

    zv_mail_t *mail_;
    const char *qname_;
    const zv_action_set_t *actions_;
    Report &out_;
    zvc_result_t *result_;
};

// How the text after a "$" compares with the macro names.
enum class Match { kNone, kMacro, kMaybe };

// Finds the first available macro name that text begins with. kMaybe: text is shorter
// than some available name and could still become it (the chunk ended inside a macro).
Match match_macro(const Expander &expander, std::string_view text, int *macro)
{
    bool maybe = false;
    for (int m = 0; m < kMacroCount; ++m) {
        if (!expander.available(m)) continue;
        const std::string_view name = kMacroNames[m];
        if (text.substr(0, name.size()) == name) {
            *macro = m;
            return Match::kMacro;
        }
        if (text.size() < name.size() && name.substr(0, text.size()) == text) maybe = true;
    }
    return maybe ? Match::kMaybe : Match::kNone;
}

// Expands text into out. Unless at_end, a "$" whose following text could still grow into
// a macro name is left unprocessed: the returned position is where the next chunk must
// continue (text.size() when everything was consumed); -1 on failure.
ssize_t expand_text(Expander &expander, Report &out, std::string_view text, bool at_end)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t dollar = text.find('$', pos);
        if (dollar == std::string_view::npos) {
            if (!out.add(text.substr(pos))) return -1;
            return static_cast<ssize_t>(text.size());
        }
        if (!out.add(text.substr(pos, dollar - pos))) return -1;
        int macro = 0;
        const Match match = match_macro(expander, text.substr(dollar + 1), &macro);
        if (match == Match::kMacro) {
            if (!expander.expand(macro)) return -1;
            pos = dollar + 1 + kMacroNames[macro].size();
        } else if (match == Match::kMaybe && !at_end) {
            return static_cast<ssize_t>(dollar);
        } else {
            if (!out.add("$")) return -1;
            pos = dollar + 1;
        }
    }
    return static_cast<ssize_t>(text.size());
}

// Closes a template stream, logging a failure.
struct TemplateCloser {
    const char *path;
    void operator()(FILE *stream) const
    {
        if (std::fclose(stream) != 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: report: cannot close file %s - %s", path, stdlib_error(errno));
        }
    }
};

// The log text of a deciding class, formatted with pid, path, sender (and status text).
const char *const kClassTexts[6] = {
    "zvlib: scan[%d]: message(%s) sent by %s infected",
    "zvlib: scan[%d]: message(%s) sent by %s probably infected",
    "zvlib: scan[%d]: message(%s) sent by %s rejected by daemon filtering rule",
    "zvlib: scan[%d]: message(%s) sent by %s contain object with archive restrictions",
    "zvlib: scan[%d]: message(%s) sent by %s contains an unchecked objects",
    "zvlib: scan[%d]: message(%s) sent by %s daemon return error (%s) - possible problem with daemon or file",
};

}  // namespace

namespace {

char *create_report(zv_mail_t *mi, const char *tmplpath, const char *qname, const zv_action_set_t *ppso)
{
    Report out;
    if (!out.ok()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: report: no memory for notification");
        return nullptr;
    }
    std::unique_ptr<FILE, TemplateCloser> stream(std::fopen(tmplpath, "re"), TemplateCloser{tmplpath});
    if (stream == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: report: cannot open template %s - %s", tmplpath, stdlib_error(errno));
        return nullptr;
    }
    Expander expander(mi, qname, ppso, out);
    // A chunk ends after 127 characters or a line feed. A macro that the end of a chunk
    // cuts in two is carried over and completed with the next chunk.
    std::string pending;
    char chunk[kChunkBuffer];
    while (std::fgets(chunk, sizeof chunk, stream.get()) != nullptr) {
        pending.append(chunk);
        const ssize_t used = expand_text(expander, out, pending, false);
        if (used < 0) return nullptr;
        pending.erase(0, static_cast<size_t>(used));
    }
    if (std::ferror(stream.get())) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: report: cannot read template %s - %s", tmplpath, stdlib_error(errno));
        return nullptr;
    }
    if (!pending.empty() && expand_text(expander, out, pending, true) < 0) return nullptr;
    return out.join();
}

}  // namespace

char *zv_create_report(zv_mail_t *mi, const char *tmplpath, const char *qname, const zv_action_set_t *ppso)
{
    ZVC_ASSERT("zv_mailscan", mi != nullptr);
    ZVC_ASSERT("zv_mailscan", tmplpath != nullptr);
    ZVC_ASSERT("zv_mailscan", ppso != nullptr);
    // The expansion grows strings: running out of memory fails this report only.
    try {
        return create_report(mi, tmplpath, qname, ppso);
    } catch (const std::exception &e) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: report: no memory for notification (%s)", e.what());
        return nullptr;
    }
}

namespace {

using EnvelopePtr = std::unique_ptr<zv_envelope_t, decltype(&zv_envelope_free)>;

// Builds the notification for target into *envelope and *text: 1, or 0 on a failure; 1
// with *nobody set when nobody was to be notified.
int build_notification(zv_mail_t *mail, int target, const char *qname, const zv_notify_settings_t *notify,
                       const zv_action_set_t *pactions, EnvelopePtr *out_envelope, CText *out_text, bool *nobody)
{
    EnvelopePtr envelope(zv_envelope_create(pactions->filter_address), &zv_envelope_free);
    if (envelope == nullptr) return 0;
    zv_envelope_t *message = zv_mail_envelope(mail);
    const zv_maddr_list_t *addresses = pactions->unnotifiable_addresses;
    const char *tmpl = nullptr;
    switch (target) {
    case ZV_NOTIFY_SENDER: {
        const char *sender = e_get_from(message);
        if (!maddr_notifiable(addresses, sender, ZV_WHERE_FROM)) {
            zvc_log(ZVC_LOG_INFO, "zvlib: notify: sender %s is un-notificable", or_null(sender));
            *nobody = true;
            return 1;
        }
        if (!e_add_rcpt(envelope.get(), sender)) return 0;
        tmpl = notify->sender_template;
        break;
    }
    case ZV_NOTIFY_ADMIN:
        if (!e_add_rcpt(envelope.get(), pactions->administrator_address)) return 0;
        tmpl = notify->admin_template;
        break;
    case ZV_NOTIFY_RCPTS:
        if (addresses != nullptr) {
            zvc_strlist_t *rcpts = e_rcpts(message);
            int added = 0;
            zvc_strlist_rewind(rcpts, 0);
            for (const char *r = zvc_strlist_next(rcpts); r != nullptr; r = zvc_strlist_next(rcpts)) {
                if (maddr_notifiable(addresses, r, ZV_WHERE_TO)) {
                    if (e_add_rcpt(envelope.get(), r)) ++added;
                } else {
                    zvc_log(ZVC_LOG_INFO, "zvlib: notify: rcpt %s is un-notificable", r);
                }
            }
            if (added == 0) {
                zvc_log(ZVC_LOG_VERBOSE, "zvlib: notify: all recipients is un-notificable");
                *nobody = true;
                return 1;
            }
        } else {
            // A copy, not the message's own list: a queued notification outlives the message.
            zvc_strlist_t *rcpts = e_rcpts(message);
            zvc_strlist_rewind(rcpts, 0);
            for (const char *r = zvc_strlist_next(rcpts); r != nullptr; r = zvc_strlist_next(rcpts))
                if (!e_add_rcpt(envelope.get(), r)) return 0;
        }
        tmpl = notify->rcpts_template;
        break;
    default:
        return 0;
    }
    if (tmpl == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: report: cannot open template (none) - no template file configured");
        return 0;
    }
    CText text(zv_create_report(mail, tmpl, qname, pactions));
    if (text == nullptr) return 0;
    *out_envelope = std::move(envelope);
    *out_text = std::move(text);
    return 1;
}

}  // namespace

int zv_notify(zv_mail_t *mail, int target, const char *qname, const zv_notify_settings_t *notify,
              const zv_action_set_t *pactions, const zv_mailer_settings_t *psubmit)
{
    // Held from the start: the filter's final stop waits until this notification is sent
    // or logged as not sent.
    const zv_submit_hold_t hold;
    bool nobody = false;
    EnvelopePtr envelope(nullptr, &zv_envelope_free);
    CText text;
    if (build_notification(mail, target, qname, notify, pactions, &envelope, &text, &nobody) && nobody) return 1;
    if (envelope != nullptr && !hold.admitted()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: notify: notification about message(%s) not sent - the filter stopped",
                or_null(zv_mail_path(mail)));
        zv_stats_event(ZV_EVENT_NOTIFY_FAILED);
        return 0;
    }
    if (envelope != nullptr && zv_notifyq_running()) {
        // Sent by a submitter thread, which counts it and logs a failure.
        std::string about;
        try {
            about = std::string("message(") + zv_mail_path(mail) + ") sent by " + or_null(e_get_from(zv_mail_envelope(mail)));
        } catch (const std::exception &) {
        }
        return zv_notifyq_put(envelope.release(), text.release(), std::move(about), psubmit, pactions->seal_key);
    }
    // Sealed, so that it is known for the filter's own mail when it comes back.
    std::string sealed;
    int sent = 0;
    if (envelope != nullptr) {
        if (zv_seal_envelope_text(pactions->seal_key, ZV_SEAL_NOTIFY, envelope.get(), text.get(), &sealed))
            sent = zv_send_mail(envelope.get(), nullptr, 0, sealed.c_str(), psubmit);
        else
            zvc_log(ZVC_LOG_ERRORS, "zvlib: notify: cannot seal the notification - not sent");
    }
    zv_stats_event(sent ? ZV_EVENT_NOTIFY_SENT : ZV_EVENT_NOTIFY_FAILED);
    return sent;
}

int zv_redirect(zv_mail_t *mail, const zv_action_set_t *pactions, const zv_mailer_settings_t *psubmit)
{
    if (pactions->redirect_address == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: redirect: parameter RedirectMail was not specified, so cannot use redirection");
        return 0;
    }
    std::unique_ptr<zv_envelope_t, decltype(&zv_envelope_free)> envelope(
        zv_envelope_create(pactions->filter_address), &zv_envelope_free);
    if (envelope == nullptr) return 0;
    if (!e_add_rcpt(envelope.get(), pactions->redirect_address)) return 0;
    const auto *stored = static_cast<const int32_t *>(zv_mail_property(mail, ZV_MAIL_HEADERS_OFFSET));
    const off_t offset = stored != nullptr ? *stored : 0;
    // The copy goes out sealed: it is known by its seal alone when it comes back.
    std::string line, nonce, sender;
    std::vector<std::string> rcpts;
    zvc::unique_fd file(open(zv_mail_path(mail), O_RDONLY | O_CLOEXEC));
    if (!file.valid() || !zv_seal_envelope(envelope.get(), &sender, &rcpts) ||
        !zv_seal_file(pactions->seal_key, ZV_SEAL_REDIRECT, "", sender, rcpts, file.get(), offset, &line, &nonce)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: redirect: cannot seal the copy of %s - %s", zv_mail_path(mail),
                errno != 0 ? stdlib_error(errno) : "no memory or no randomness");
        return 0;
    }
    file.reset();
    return zv_send_mail_headed(envelope.get(), line.c_str(), zv_mail_path(mail), offset, psubmit);
}

namespace {

// Writes the metadata file beside the quarantine file qpath. A failure is logged and the
// quarantine stands: the message is kept safe either way, and zelvoq still lists a
// quarantine file without metadata from what the file itself says.
void write_quarantine_meta(zv_mail_t *mail, const char *qpath, uint32_t mask, uint32_t status,
                           zvc_strlist_t *viruses, const zv_file_settings_t &quarantine, const char *policy)
{
    std::string error;
    try {
        zv_qmeta_t meta;
        meta.time = static_cast<int64_t>(std::time(nullptr));
        const auto *id = static_cast<const char *>(zv_mail_property(mail, ZV_MAIL_MESSAGE_ID));
        meta.queue_id = id != nullptr ? id : "";
        zv_envelope_t *envelope = zv_mail_envelope(mail);
        const char *from = e_get_from(envelope);
        meta.sender = from != nullptr ? from : "";
        if (zvc_strlist_t *rcpts = e_rcpts(envelope); rcpts != nullptr) {
            zvc_strlist_rewind(rcpts, 0);
            for (const char *r = zvc_strlist_next(rcpts); r != nullptr; r = zvc_strlist_next(rcpts))
                meta.recipients.emplace_back(r);
        }
        meta.outcome = zv_qmeta_class_name(mask);
        meta.status = status;
        if (viruses != nullptr) {
            zvc_strlist_rewind(viruses, 0);
            for (const char *v = zvc_strlist_next(viruses); v != nullptr; v = zvc_strlist_next(viruses))
                meta.viruses.emplace_back(v);
        }
        const auto *offset = static_cast<const int32_t *>(zv_mail_property(mail, ZV_MAIL_HEADERS_OFFSET));
        meta.headers_offset = offset != nullptr ? *offset : 0;
        meta.policy = policy != nullptr ? policy : "default";
        const char *slash = std::strrchr(qpath, '/');
        const std::string dir = slash != nullptr ? std::string(qpath, static_cast<size_t>(slash - qpath)) : ".";
        const char *name = slash != nullptr ? slash + 1 : qpath;
        zvc::unique_fd dirfd(open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dirfd.valid()) {
            error = "cannot open " + dir + " - " + stdlib_error(errno);
        } else if (zv_qmeta_write(dirfd.get(), name, meta, quarantine.permissions, &error)) {
            return;
        }
    } catch (const std::bad_alloc &) {
        error = "no memory";
    }
    zvc_log(ZVC_LOG_ERRORS, "zvlib: quarantine: cannot write metadata of %s - %s", qpath, error.c_str());
}

}  // namespace

namespace {

// zv_check_result for a message that own says is the filter's own mail (a zv_seal_kind_t
// of a fitting seal) or not (0).
int32_t check_result(zv_mail_t *mail, uint32_t mask, int32_t action, const zv_notify_settings_t *notify,
                     const zv_action_set_t *pactions, const zv_mailer_settings_t *psubmit, int own)
{
    if (action == ZV_ACTION_PASS) return ZV_ACTION_PASS;
    zvc_result_t *result = zv_mail_result(mail);
    const uint32_t status = static_cast<uint32_t>(zvc_result_status(result));
    zvc_strlist_t *viruses = zvc_result_viruses(result);
    if ((status & mask) == 0) return ZV_ACTION_PASS;

    const int pid = my_pid();
    const char *path = or_null(zv_mail_path(mail));
    const char *sender = or_null(e_get_from(zv_mail_envelope(mail)));
    if (mask == ZV_MASK_VIRUS && (status & ZVC_RC_CURED) != 0) {
        zvc_log(ZVC_LOG_INFO, "zvlib: scan[%d]: message(%s) sent by %s has been cured", pid, path, sender);
        return ZV_ACTION_PASS;
    }

    int32_t code = action;
    // Only viruses that the virus list holds back everywhere keep a message out of the
    // quarantine and from being redirected.
    const bool held_back = (status & kVirusBits) != 0 && !virus_quarantinable(pactions->unnotifiable_viruses, viruses);
    if (action == ZV_ACTION_REDIRECT && own == ZV_SEAL_REDIRECT) {
        // The filter's own redirected copy on its way to RedirectMail: another copy would
        // come back the same way without end. It goes on to the collector.
        zvc_log(ZVC_LOG_INFO, "zvlib: scan[%d]: message(%s) sent by %s is a redirected copy - delivered to %s", pid,
                path, sender, or_null(pactions->redirect_address));
        code = ZV_ACTION_PASS;
    } else if (action == ZV_ACTION_REDIRECT) {
        code = ZV_ACTION_REJECT;
        if (held_back) {
            zvc_log(ZVC_LOG_INFO,
                    "zvlib: scan[%d]: message(%s) sent by %s has NOT been redirected because contains only "
                    "non-quarantinable viruses",
                    pid, path, sender);
        } else if (!zv_redirect(mail, pactions, psubmit)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: message(%s) sent by %s was not redirected", pid, path, sender);
        }
    }

    CText qname;
    if (action == ZV_ACTION_QUARANTINE && pactions->quarantine.directory == nullptr && !held_back) {
        // Without a quarantine directory the message would be discarded and kept nowhere:
        // that is a quarantine that failed.
        zvc_log(ZVC_LOG_ERRORS,
                "zvlib: scan[%d]: message(%s) sent by %s was not quarantined - no Quarantine directory is set", pid,
                path, sender);
        code = ZV_ACTION_REJECT;
    } else if (action == ZV_ACTION_QUARANTINE) {
        if (held_back) {
            zvc_log(ZVC_LOG_INFO,
                    "zvlib: scan[%d]: message(%s) sent by %s has NOT been quarantined because contains only "
                    "non-quarantinable viruses",
                    pid, path, sender);
        } else {
            qname.reset(zv_quarantine_file(&pactions->quarantine, zv_mail_path(mail), pactions->quarantine_move));
            if (qname != nullptr) {
                zvc_log(ZVC_LOG_ALERTS, "zvlib: scan[%d]: message(%s) sent by %s has been stored in archive %s", pid,
                        path, sender, qname.get());
                zvc_result_set_quarantine(result, qname.get());
                zv_mail_keep_file(mail);
                zv_stats_event(ZV_EVENT_QUARANTINED);
                write_quarantine_meta(mail, qname.get(), mask, status, viruses, pactions->quarantine,
                                      pactions->policy_name);
            } else {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: message(%s) sent by %s was not quarantined", pid, path,
                        sender);
                code = ZV_ACTION_REJECT;
            }
        }
    }

    // A deferred message is not decided: the MTA offers it again, and every retry would
    // notify again. The filter's own mail (sealed: a notification quoting what triggered
    // it, a redirected copy) never causes a notification: each would be a new message to
    // scan, and the notifications would multiply without end. Unsealed mail from FilterMail
    // is anybody's and notifies as any other.
    const char *withheld = action == ZV_ACTION_TEMPFAIL ? "is deferred"
                           : own != 0                   ? "is the filter's own mail"
                                                        : nullptr;
    if (withheld != nullptr) {
        const int targets = (notify->rcpts_notify ? 1 : 0) + (notify->admin_notify ? 1 : 0) +
                            (notify->sender_notify && std::strcmp(sender, "<>") != 0 ? 1 : 0);
        zvc_log(ZVC_LOG_INFO, "zvlib: scan[%d]: message(%s) sent by %s %s - %d notification(s) withheld", pid, path,
                sender, withheld, targets);
        for (int i = 0; i < targets; ++i) zv_stats_event(ZV_EVENT_NOTIFY_WITHHELD);
        return code;
    }

    const zv_virus_list_t *virus_list = pactions->unnotifiable_viruses;
    if (notify->rcpts_notify && virus_notifiable(virus_list, viruses, ZV_NOTIFY_RCPTS)) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: scan[%d]: send notify to recipients", pid);
        if (!zv_notify(mail, ZV_NOTIFY_RCPTS, qname.get(), notify, pactions, psubmit)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: message(%s) sent by %s cannot send notify to recipients", pid,
                    path, sender);
        }
    }
    if (notify->admin_notify && virus_notifiable(virus_list, viruses, ZV_NOTIFY_ADMIN)) {
        const char *admin = or_null(pactions->administrator_address);
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: scan[%d]: send notify to admin %s", pid, admin);
        if (!zv_notify(mail, ZV_NOTIFY_ADMIN, qname.get(), notify, pactions, psubmit)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: message(%s) sent by %s cannot send notify to admin on %s", pid,
                    path, sender, admin);
        }
    }
    if (notify->sender_notify && std::strcmp(sender, "<>") != 0 &&
        virus_notifiable(virus_list, viruses, ZV_NOTIFY_SENDER)) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: scan[%d]: send notify to sender %s", pid, sender);
        if (!zv_notify(mail, ZV_NOTIFY_SENDER, qname.get(), notify, pactions, psubmit)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: message(%s) sent by %s cannot send notify to sender %s", pid,
                    path, sender, sender);
        }
    }
    return code;
}

}  // namespace

int32_t zv_check_result(zv_mail_t *mail, uint32_t mask, int32_t action, const zv_notify_settings_t *notify,
                        const zv_action_set_t *pactions, const zv_mailer_settings_t *psubmit)
{
    return check_result(mail, mask, action, notify, pactions, psubmit, 0);
}

int32_t zv_mail_check(zv_mail_t *mail, const zv_scan_settings_t *pscan, const zv_action_set_t *pactions,
                      const zv_mailer_settings_t *psubmit, uint32_t *pstatus)
{
    return zv_mail_check_ex(mail, pscan, pactions, psubmit, pstatus, nullptr);
}

int32_t zv_mail_check_ex(zv_mail_t *mail, const zv_scan_settings_t *pscan, const zv_action_set_t *pactions,
                         const zv_mailer_settings_t *psubmit, uint32_t *pstatus, zv_check_info_t *info)
{
    zv_check_info_t ignored{};
    if (info == nullptr) info = &ignored;
    const int own = info->own_mail;
    *info = zv_check_info_t{};
    info->own_mail = own;
    ZVC_ASSERT("zv_mailscan", mail != nullptr);
    ZVC_ASSERT("zv_mailscan", pscan != nullptr);
    ZVC_ASSERT("zv_mailscan", pactions != nullptr);
    ZVC_ASSERT("zv_mailscan", psubmit != nullptr);
    ZVC_ASSERT("zv_mailscan", pstatus != nullptr);
    *pstatus = ZV_STATUS_NOT_SCANNED;

    const int pid = my_pid();
    const char *spool = zv_mail_path(mail);
    const char *path = or_null(spool);
    zv_envelope_t *envelope = zv_mail_envelope(mail);
    const char *from = e_get_from(envelope);
    const char *sender = or_null(from);

    if (from != nullptr && std::strcmp(from, "<>") == 0 && pactions->empty_from_action != ZV_ACTION_CONTINUE) {
        zvc_log(ZVC_LOG_ALERTS, "zvlib: scan[%d]: message(%s) sent by %s contain EmptyFrom that is not allowed", pid,
                path, sender);
        return pactions->empty_from_action;
    }

    const bool cure = pactions->infected_action == ZV_ACTION_CURE;
    uint32_t options = cure ? (ZVC_OPT_MAIL | ZVC_OPT_VIRUSES | ZVC_OPT_CURE | ZVC_OPT_FILTER_CURE)
                            : (ZVC_OPT_MAIL | ZVC_OPT_VIRUSES);
    options |= pscan->report_flags & (ZVC_OPT_REPORT | ZVC_OPT_CODES);
    if (pscan->heuristic) options |= ZVC_OPT_HEURISTIC;
    if (pscan->rule_filter) options |= ZVC_OPT_RULES;

    CText daemon_path(zv_normalize_path(spool, pscan->local_scan, pscan->prefix_path, pscan->strip_path));
    if (daemon_path == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: path converting of filename(%s) failed", pid, path);
        return ZV_ACTION_REJECT;
    }

    const FileStamp before = stamp_file(spool);
    // Only a cure may change our spool file: its header block is kept to compare.
    const std::string headers_before = cure && pscan->local_scan ? header_block(mail) : std::string();
    zvc_result_t *result = nullptr;
    zv_stats_event(ZV_EVENT_SCAN);
    const int32_t rc = zvc_scanfile(daemon_path.get(), static_cast<uint32_t>(std::strlen(daemon_path.get())),
                                    pscan->local_scan, options, &result, static_cast<uint32_t>(pscan->report_max_size));
    daemon_path.reset();
    uint32_t status = static_cast<uint32_t>(zvc_result_status(result));
    *pstatus = status;
    zv_mail_set_result(mail, result);
    if (rc != 0 && zvc_no_descriptor()) {
        // The host's shortage, not the daemon's or the message's: the MTA tries it again.
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: message(%s) sent by %s: no file descriptor left for the daemon "
                "connection - deferred", pid, path, sender);
        zv_stats_event(ZV_EVENT_SCAN_FAILURE);
        return ZV_ACTION_TEMPFAIL;
    }
    if (rc != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: scanfile(%s) failed (%s) - possible problem with client or daemon",
                pid, path, zvc_error_text(rc));
        zv_stats_event(ZV_EVENT_SCAN_FAILURE);
        info->scan_error = rc;
        return ZV_ACTION_REJECT;
    }

    // "Cured" counts only for our own spool file, rewritten by the daemon in place, and
    // only when the cure left the header block alone: the MTA takes back the body alone.
    if (result != nullptr && (status & ZVC_RC_CURED) != 0) {
        const char *why = nullptr;
        bool headers_changed = false;
        if (!(pscan->local_scan && file_changed(before, stamp_file(spool)))) {
            why = "the daemon did not cure the spool file";
        } else if (headers_before.empty() || header_block(mail) != headers_before) {
            why = "the cure changed the message headers, which the MTA keeps";
            headers_changed = true;
        }
        if (why != nullptr) {
            zvc_log(ZVC_LOG_ALERTS, "zvlib: scan[%d]: message(%s) sent by %s reported as cured, but %s - not cured",
                    pid, path, sender, why);
            if (headers_changed && !headers_before.empty() && !restore_header_block(spool, headers_before)) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: scan[%d]: message(%s) sent by %s: its headers could not be put back",
                        pid, path, sender);
            }
            status &= ~static_cast<uint32_t>(ZVC_RC_CURED);
            result->status = static_cast<int32_t>(status);
            *pstatus = status;
        }
    }

    zvc_log(ZVC_LOG_VERBOSE, "zvlib: scan: daemon return %#x message(%s) sent by %s", status, path, sender);

    struct Class {
        uint32_t mask;
        int32_t action;
        const zv_notify_settings_t *notify;
    };
    const Class classes[6] = {
        {ZV_MASK_VIRUS, cure ? pactions->incurable_action : pactions->infected_action,
         &pactions->virus_notifications},
        {ZV_MASK_SUSPICIOUS, pactions->suspicious_action, &pactions->virus_notifications},
        {ZV_MASK_RULE_FILTER, pactions->rule_filter_action, &pactions->rule_filter_notifications},
        {ZV_MASK_ARCHIVE, pactions->archive_restriction_action, &pactions->archive_restriction_notifications},
        {ZV_MASK_SKIPPED, pactions->skip_object_action, &pactions->skip_notifications},
        {ZV_MASK_ERROR, pactions->scanning_errors_action, &pactions->error_notifications},
    };
    // The notifications and the redirected copy of this message share one MilterTimeout.
    const zv_submit_deadline_t submit_deadline(psubmit->milter_timeout);
    for (int i = 0; i < 6; ++i) {
        const int32_t code = check_result(mail, classes[i].mask, classes[i].action, classes[i].notify, pactions,
                                          psubmit, own);
        if (code == ZV_ACTION_PASS) continue;
        info->class_action = classes[i].action;
        if (i == 5) {
            zvc_log(ZVC_LOG_ALERTS, kClassTexts[i], pid, path, sender, zvc_rc_text(static_cast<int32_t>(status)));
        } else {
            zvc_log(ZVC_LOG_ALERTS, kClassTexts[i], pid, path, sender);
        }
        return code;
    }
    zvc_log(ZVC_LOG_INFO, "zvlib: scan[%d]: message(%s) sent by %s is passed", pid, path, sender);
    return ZV_ACTION_PASS;
}
