// zv_mail: the message record and the envelope.
//
// Records and envelopes are plain structures; their texts are malloc'd copies released
// with free(), so that texts handed to callers (zv_strip_angles) follow the same rule.
#include "zv_mail.h"

#include "zvc_err.h"
#include "zvc_log.h"
#include "zvc_result.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <memory>
#include <new>
#include <unistd.h>

namespace {

// Keeps what is known of one message: where its spool file lies, who sent it to whom, what the
// scan found and where its headers sit. Creating a record also creates its envelope; callers then
// fill both through setters that store private copies, with addresses first reduced to bare form.
// The scan result is handed over rather than copied, and a recipient list can be borrowed instead
// of owned. Destroying the record ends it all, and may remove the spool file unless it was marked
// as kept. The header position can be set by the caller or found by reading the file again.
constexpr const char *kModule = "zv_mail";
// Headers named like the seal of the filter's own mail or its old markers (any case, any
// suffix): their values never reach the log. The front end does not spool them at all.
bool is_seal_like(const char *line)
{
    for (const char *prefix : {"X-zelvo-seal", "X-zelvo-hash", "X-zelvo-release"})
        if (strncasecmp(line, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}
constexpr size_t kLineBuffer = 4096;  // header lines are read in pieces of at most 4095 bytes

// Passing a null pointer to %s is undefined, so texts that may be null go through this before they
// are logged.
const char *or_null(const char *s) { return s != nullptr ? s : "(null)"; }

// Covers the early exits of a reader. The result of fclose is dropped here, so code that must know
// whether closing worked has to release the pointer and close the stream itself.
struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The text slot of a text selector, or null.
char **text_slot(zv_mail_t *mail, int selector)
{
    if (selector == ZV_MAIL_SUBJECT) return &mail->subject;
    if (selector == ZV_MAIL_MESSAGE_ID) return &mail->message_id;
    return nullptr;
}

// Knows just two names: anything but the subject selector yields "mess_id". Call it only once
// text_slot has accepted the selector.
const char *property_name(int selector) { return selector == ZV_MAIL_SUBJECT ? "subject" : "mess_id"; }

}  // namespace

// Searches for '<' from the left and '>' from the right, so inner brackets survive: "<<a>>" gives
// "<a>".
char *zv_strip_angles(const char *text)
{
    if (text == nullptr) return nullptr;
    const char *open = std::strchr(text, '<');
    const char *close = std::strrchr(text, '>');
    // Without a proper pair, as in "a@b", "<a" or ">a<", the text is copied unchanged.
    if (open == nullptr || close == nullptr || close < open) return strdup(text);
    // The null sender keeps its brackets; an empty text could not be told from it by callers,
    // which compare the sender with "<>".
    if (close == open + 1) return strdup("<>");
    // For "x <a@b> y" the brackets are at 2 and 6, so 6 - 2 - 1 = 3 characters are copied from
    // position 3: "a@b".
    return strndup(open + 1, static_cast<size_t>(close - open - 1));
}

int zv_is_empty_line(const char *text)
{
    if (text == nullptr) return 0;
    // The whole text must match, so a line holding a blank before its line feed does not count as
    // empty.
    return std::strcmp(text, "\n") == 0 || std::strcmp(text, "\r\n") == 0 ? 1 : 0;
}

// ---- envelope ----

zv_envelope_t *zv_envelope_create(const char *from)
{
    auto *envelope = new (std::nothrow) zv_envelope_t{nullptr, 0, nullptr};
    if (envelope == nullptr) return nullptr;
    // An envelope is returned only with the requested sender in place; a failed copy releases the
    // half-built one.
    if (from != nullptr && !e_set_from(envelope, from)) {
        zv_envelope_free(envelope);
        return nullptr;
    }
    return envelope;
}

void zv_envelope_free(zv_envelope_t *envelope)
{
    if (envelope == nullptr) return;
    std::free(envelope->from);
    // A borrowed list is left to its owner, who must keep it alive for as long as this envelope
    // may use it.
    if (!envelope->borrowed) zvc_strlist_free(envelope->recipients);
    delete envelope;
}

int e_set_from(zv_envelope_t *envelope, const char *text)
{
    zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: e_set_from( %p, %p[%s] )", static_cast<void *>(envelope),
            static_cast<const void *>(text), or_null(text));
    if (envelope == nullptr || text == nullptr) return 0;
    // The new text is made before the old one is freed. So text may point into the stored sender,
    // and running out of memory leaves the old sender in place.
    char *bare = zv_strip_angles(text);
    if (bare == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: no memory in %s(%d)", kModule, __LINE__);
        return 0;
    }
    std::free(envelope->from);
    envelope->from = bare;
    return 1;
}

const char *e_get_from(const zv_envelope_t *envelope) { return envelope != nullptr ? envelope->from : nullptr; }

int e_add_rcpt(zv_envelope_t *envelope, const char *text)
{
    zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: e_add_rcpt( %p, %p[%s] )", static_cast<void *>(envelope),
            static_cast<const void *>(text), or_null(text));
    if (envelope == nullptr || text == nullptr) return 0;
    // An attached list belongs to someone else: never extend it (nor replace it).
    if (envelope->borrowed) return 0;
    // The list is made on first use. If a later step fails, the envelope keeps an empty list, not
    // a null one, which e_rcpt_count must handle alike.
    if (envelope->recipients == nullptr) {
        envelope->recipients = zvc_strlist_new(0);
        if (envelope->recipients == nullptr) return 0;
    }
    char *bare = zv_strip_angles(text);
    if (bare == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: no memory in %s(%d)", kModule, __LINE__);
        return 0;
    }
    // The bare copy is freed right after this call, so the list has to hold a text of its own.
    const int added = zvc_strlist_add(envelope->recipients, bare);
    std::free(bare);
    return added;
}

// Hands out the list itself, not a copy. Its read position is shared, so a walk with
// zvc_strlist_rewind and zvc_strlist_next is disturbed by another walk over the same list.
zvc_strlist_t *e_rcpts(const zv_envelope_t *envelope)
{
    return envelope != nullptr ? envelope->recipients : nullptr;
}

int32_t e_rcpt_count(const zv_envelope_t *envelope)
{
    if (envelope == nullptr || envelope->recipients == nullptr) return 0;
    return zvc_strlist_count(envelope->recipients);
}

int e_has_rcpt(const zv_envelope_t *envelope, const char *text)
{
    if (envelope == nullptr) return 0;
    // The text is not stripped here: an address added as "<a@b>" is stored as "a@b" and must be
    // asked for in that form.
    return zvc_strlist_contains(envelope->recipients, text);
}

int e_attach_rcpts(zv_envelope_t *envelope, zvc_strlist_t *list)
{
    if (envelope == nullptr) return 0;
    // Frees a list only if the envelope owns it and it is not the one being attached. Attaching
    // the envelope's own list therefore just passes its ownership to the caller.
    if (!envelope->borrowed && envelope->recipients != list) zvc_strlist_free(envelope->recipients);
    envelope->recipients = list;
    // Nothing clears this flag again. From here on e_add_rcpt refuses, even if the attached list
    // is null.
    envelope->borrowed = 1;
    return 1;
}

void zv_envelope_print(zv_envelope_t *envelope, int level)
{
    if (envelope == nullptr || level <= ZVC_LOG_INFO) return;
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: --- print envelope info ---");
    if (envelope->from != nullptr)
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: envelope: from=%s", envelope->from);
    else
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: envelope: from=absent");
    if (envelope->recipients == nullptr) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: envelope: recipient(s) is absent");
        return;
    }
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: envelope: rcpts num = %d",
            static_cast<int>(zvc_strlist_count(envelope->recipients)));
    // Walking moves the list's read position and leaves it at the end, so do not print an envelope
    // in the middle of a walk over its recipients.
    zvc_strlist_rewind(envelope->recipients, 0);
    while (const char *to = zvc_strlist_next(envelope->recipients))
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: envelope: to=%s", to);
}

// ---- mail record ----

zv_mail_t *zv_mail_create(const char *path)
{
    // The values are matched to the fields by position; a field added to or moved in zv_mail_t
    // needs the same change here.
    auto *mail = new (std::nothrow) zv_mail_t{nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0};
    if (mail == nullptr) return nullptr;
    mail->envelope = zv_envelope_create(nullptr);
    if (mail->envelope == nullptr) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: cannot create envelope");
        delete mail;
        return nullptr;
    }
    // A record without a file is valid: destroying it unlinks nothing, and rereading its headers
    // fails with EINVAL.
    if (path == nullptr) return mail;
    mail->path = strdup(path);
    if (mail->path == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: no memory for mail-struct");
        zv_envelope_free(mail->envelope);
        delete mail;
        return nullptr;
    }
    return mail;
}

void zv_mail_destroy(zv_mail_t *mail, int do_unlink)
{
    if (mail == nullptr) return;
    zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: detete (unlink = %d, path = %s)", do_unlink, or_null(mail->path));
    // This must come before the path is freed. A failed unlink is only logged, and the record is
    // released all the same.
    if (mail->path != nullptr && do_unlink && !mail->kept) {
        const int pid = zvc_log_pid();
        if (unlink(mail->path) != 0) {
            // Saved at once, since later calls may overwrite errno.
            const int err = errno;
            zvc_log(ZVC_LOG_ERRORS, "zvlib[%d]: mail: cannot unlink %s - %s", pid, mail->path, stdlib_error(err));
        } else {
            zvc_log(ZVC_LOG_DEBUG, "zvlib[%d]: mail: file %s unlinked", pid, mail->path);
        }
    }
    std::free(mail->path);
    zv_envelope_free(mail->envelope);
    zvc_result_free(mail->result);
    std::free(mail->subject);
    std::free(mail->message_id);
    delete mail;
}

const char *zv_mail_path(const zv_mail_t *mail) { return mail != nullptr ? mail->path : nullptr; }

zv_envelope_t *zv_mail_envelope(const zv_mail_t *mail) { return mail != nullptr ? mail->envelope : nullptr; }

zvc_result_t *zv_mail_result(const zv_mail_t *mail) { return mail != nullptr ? mail->result : nullptr; }

int zv_mail_set_result(zv_mail_t *mail, zvc_result_t *result)
{
    if (mail == nullptr) return 0;
    // The record takes ownership of result. Setting the stored pointer again must not free it, or
    // the record would keep a dangling pointer; a null result just clears the old one.
    if (mail->result != result) zvc_result_free(mail->result);
    mail->result = result;
    return 1;
}

int zv_mail_set_property(zv_mail_t *mail, int selector, const void *value)
{
    // A null value is refused, so a property cannot be cleared this way.
    if (mail == nullptr || value == nullptr) return 0;
    if (char **slot = text_slot(mail, selector)) {
        const char *name = property_name(selector);
        const char *text = static_cast<const char *>(value);
        // Copy first: the new value may be the stored one.
        char *copy = strdup(text);
        if (*slot != nullptr) {
            zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: free previous %s = %s", name, *slot);
            std::free(*slot);
            *slot = nullptr;
        }
        // The previous text is already gone at this point, so a failed copy leaves the property
        // unset.
        if (copy == nullptr) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: no memory for %s property", name);
            return 0;
        }
        const size_t n = std::strlen(copy);
        // Removes a single trailing line feed, so "Hi\n" is stored as "Hi"; the length test keeps
        // an empty text from being indexed at -1.
        if (n > 0 && copy[n - 1] == '\n') copy[n - 1] = '\0';
        *slot = copy;
        zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: %s = %s", name, copy);
        return 1;
    }
    if (selector == ZV_MAIL_HEADERS_OFFSET) {
        mail->headers_offset = *static_cast<const int32_t *>(value);
        zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: headers offset = %d", static_cast<int>(mail->headers_offset));
    } else if (selector == ZV_MAIL_HEADERS_LENGTH) {
        mail->headers_length = *static_cast<const int32_t *>(value);
        zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: headers length = %d", static_cast<int>(mail->headers_length));
    }
    return 1;
}

const void *zv_mail_property(const zv_mail_t *mail, int selector)
{
    if (mail == nullptr) return nullptr;
    switch (selector) {
    case ZV_MAIL_SUBJECT:
        return mail->subject;
    case ZV_MAIL_MESSAGE_ID:
        return mail->message_id;
    case ZV_MAIL_HEADERS_OFFSET:
        // Points into the record: the value follows later changes and the pointer dies with the
        // record. Unlike the texts, it is not null before a value was set; it then points to 0.
        return &mail->headers_offset;
    case ZV_MAIL_HEADERS_LENGTH:
        return &mail->headers_length;
    default:
        return nullptr;
    }
}

void zv_mail_keep_file(zv_mail_t *mail)
{
    // The stored path stays as it was, though the file may no longer be there. That is why a
    // report reads the headers from the quarantine name when it has one.
    if (mail != nullptr) mail->kept = 1;
}

// Reads line by line up to the first empty line and derives the length from the file position
// there. On failure the old length stays, but the offset may already be 0.
int zv_mail_reread_headers(zv_mail_t *mail)
{
    if (mail == nullptr) return 0;
    std::unique_ptr<char[]> line(new (std::nothrow) char[kLineBuffer]);
    if (!line) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: %s(%d) no memory for buffer", kModule, __LINE__);
        return 0;
    }
    FilePtr file(mail->path != nullptr ? std::fopen(mail->path, "re") : nullptr);
    if (!file) {
        // With a null path fopen was never called and errno would be stale, so EINVAL stands in.
        const int err = mail->path != nullptr ? errno : EINVAL;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot open mailfile %s - %s", or_null(mail->path),
                stdlib_error(err));
        return 0;
    }
    bool read_line = false;
    bool found_end = false;
    bool line_start = true;  // the piece read next begins a line
    bool in_hash_header = false;  // the piece belongs to a seal-like header
    int result = 1;
    while (std::fgets(line.get(), static_cast<int>(kLineBuffer), file.get()) != nullptr) {
        if (!read_line) {
            // The header block is taken to begin with the first byte of the file; an empty file
            // leaves the old offset alone.
            mail->headers_offset = 0;
            read_line = true;
        }
        // A seal-like header (and its folded lines) never reaches the log.
        if (line_start) in_hash_header = is_seal_like(line.get()) ||
                                         (in_hash_header && (line.get()[0] == ' ' || line.get()[0] == '\t'));
        if (in_hash_header)
            zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: parse headerline: (a seal-like header): ***");
        else
            zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: parse headerline: %s", line.get());
        // Only a whole line can be the empty line: the rest of a long line that was read
        // in pieces ("\n" or "\r\n" after 4095 bytes) is not.
        const bool empty = line_start && zv_is_empty_line(line.get());
        const size_t n = std::strlen(line.get());
        // A piece without a final line feed was cut by the buffer or by the end of the file, so
        // the next piece continues the same line.
        line_start = n > 0 && line.get()[n - 1] == '\n';
        if (!empty) continue;
        const long pos = std::ftell(file.get());
        if (pos < 0) {
            const int err = errno;
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: cannot get filepos - %s", stdlib_error(err));
            result = 0;
            break;
        }
        // The position is just past the empty line, and the 1 takes off its line feed: "A: b\n\n"
        // gives 6 - 0 - 1 = 5. A file that starts with "\n" would give 0 and is recorded as 1.
        long length = pos - mail->headers_offset - 1;
        mail->headers_length = static_cast<int32_t>(length == 0 ? 1 : length);
        found_end = true;
        break;
    }
    // The file ended without an empty line, so all of it is taken as headers. This counts as
    // success.
    if (result && !found_end && read_line) {
        const long pos = std::ftell(file.get());
        if (pos < 0) {
            const int err = errno;
            zvc_log(ZVC_LOG_VERBOSE, "zvlib: mail: cannot get filepos - %s", stdlib_error(err));
            result = 0;
        } else {
            zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: message seems to have empty body");
            long length = pos - mail->headers_offset - 1;
            mail->headers_length = static_cast<int32_t>(length == 0 ? 1 : length);
            found_end = true;
        }
    }
    // Reached when not even one line could be read, as with an empty file.
    if (result && !found_end) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: mail: parse envelope error (s=%d.r=%d.h=%d)", read_line ? 1 : 0,
                read_line ? 1 : 0, 0);
        result = 0;
    }
    line.reset();
    // Released from the smart pointer so that it is closed once and the outcome can be checked; a
    // failed close turns the result into 0, though the position found stays stored.
    if (std::fclose(file.release()) != 0) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: mail: cannot close mailfile %s - %s", mail->path, stdlib_error(err));
        result = 0;
    }
    return result;
}
