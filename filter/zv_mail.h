// zv_mail: the record of one message (spool file, envelope, scan result, subject,
// message id, header block position) and the envelope of bare addresses.
//
// Ownership: a record owns its path copy, envelope, scan result, subject and message id
// and releases them in zv_mail_destroy. An envelope owns its sender and, unless the list
// was attached with e_attach_rcpts, its recipient list. Texts returned by accessors stay
// owned by the record or envelope; zv_strip_angles returns a new text the caller frees
// with free(). Threads: a record and its envelope are used by one thread at a time.
#pragma once

#include "zvc_strings.h"

#include <cstdint>

struct zvc_result_t;  // the client library's result of one scan

// Sender and recipients of a message, as bare addresses (no angle brackets).
struct zv_envelope_t {
    char *from;                 // owned; null until set; "<>" for the null sender
    int32_t borrowed;           // 1 when recipients belong to someone else
    zvc_strlist_t *recipients;  // null until the first e_add_rcpt or e_attach_rcpts
};

// The record of one message.
struct zv_mail_t {
    zv_envelope_t *envelope;  // owned, present in every live record
    char *path;               // owned spool file path, may be null
    zvc_result_t *result;     // owned scan result, may be null
    char *subject;            // owned, null until set
    int32_t headers_offset;   // where the header block starts in the spool file
    int32_t headers_length;   // bytes of the header block, the empty line excluded
    char *message_id;         // owned MTA queue id, null until set
    int32_t kept;             // 1 once the spool file was moved away (quarantine)
};

// Property selectors of zv_mail_set_property / zv_mail_property.
enum zv_mail_property_t {
    ZV_MAIL_SUBJECT = 0,
    ZV_MAIL_HEADERS_OFFSET = 1,
    ZV_MAIL_HEADERS_LENGTH = 2,
    ZV_MAIL_MESSAGE_ID = 3,
};

// A new record for the spool file at path (copied; may be null), or null.
zv_mail_t *zv_mail_create(const char *path);

// Releases the record; unlinks its spool file when do_unlink is set and the file was not kept.
void zv_mail_destroy(zv_mail_t *mail, int do_unlink);

// The spool file path (null for a null record).
const char *zv_mail_path(const zv_mail_t *mail);

// The envelope (null for a null record).
zv_envelope_t *zv_mail_envelope(const zv_mail_t *mail);

// The scan result (null for a null record or before a scan).
zvc_result_t *zv_mail_result(const zv_mail_t *mail);

// Replaces the scan result (the previous one is freed): 0 only for a null record.
int zv_mail_set_result(zv_mail_t *mail, zvc_result_t *result);

// Sets a property: value is a text for the text selectors, a pointer to an int32_t for
// the header selectors. 1 on success, 0 on failure.
int zv_mail_set_property(zv_mail_t *mail, int selector, const void *value);

// A property: the text (const char *) or a pointer to the stored int32_t; null for a null
// record or an unknown selector.
const void *zv_mail_property(const zv_mail_t *mail, int selector);

// Marks the spool file as moved away so that destroying the record leaves it alone.
void zv_mail_keep_file(zv_mail_t *mail);

// Finds the header block of the (rewritten) spool file again: 1 when found, else 0.
int zv_mail_reread_headers(zv_mail_t *mail);

// A new envelope, with from as sender when given; null on failure.
zv_envelope_t *zv_envelope_create(const char *from);

// Releases the envelope, its sender and its owned recipient list; null is ignored.
void zv_envelope_free(zv_envelope_t *envelope);

// Sets the sender to the bare form of text: 1 or 0.
int e_set_from(zv_envelope_t *envelope, const char *text);

// The sender, or null.
const char *e_get_from(const zv_envelope_t *envelope);

// Appends the bare form of text to the recipients: 1 or 0.
int e_add_rcpt(zv_envelope_t *envelope, const char *text);

// The recipient list, or null.
zvc_strlist_t *e_rcpts(const zv_envelope_t *envelope);

// Number of recipients (0 for a null envelope or list).
int32_t e_rcpt_count(const zv_envelope_t *envelope);

// 1 when text is one of the recipients exactly, else 0.
int e_has_rcpt(const zv_envelope_t *envelope, const char *text);

// Uses someone else's recipient list (never freed here): 0 only for a null envelope.
int e_attach_rcpts(zv_envelope_t *envelope, zvc_strlist_t *list);

// Logs the envelope at level 5 when level is above 4.
void zv_envelope_print(zv_envelope_t *envelope, int level);

// The bare address of text: the part between its first '<' and its last '>', "<>" when
// they are adjacent, else the whole text. A new text to free(), or null.
char *zv_strip_angles(const char *text);

// 1 when text is exactly "\n" or "\r\n", else 0.
int zv_is_empty_line(const char *text);
