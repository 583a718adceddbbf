// zv_seal: the seal by which the filter recognises its own mail when it comes back through
// the MTA: notifications and digests, redirected copies, the check mode's test message and
// messages that zelvoq released from the quarantine. Making, checking and stripping seals,
// and the one-use release tickets.
//
// The header X-zelvo-seal carries
//   "1 k=KIND t=TIME n=NONCE [id=QID] r=TAG... mac=HEX"  (or a=TAG instead of the r=TAGs)
// KIND is notify, redirect, check or release; TIME the seconds since the epoch when it was
// made; NONCE 32 hexadecimal digits from getrandom(); QID the quarantine id of a release;
// one TAG (16 hexadecimal digits, keyed with the nonce) per envelope recipient it was sent
// to, of which the message that comes back may have any (for more than ZV_SEAL_MAX_TAGS
// recipients one a=TAG of the whole list, which must come back whole); and an HMAC-SHA256 over the kind, time, nonce, id, the envelope sender (lowercase),
// the tags, a digest of the covered headers and a digest of the body. The fields may be
// folded anywhere between them. The key never leaves the configuration: it is derived from
// NotifyHashSalt, or made at random once per process when that is empty.
//
// Covered headers: every header of the message in order, except trace headers (Received,
// Return-Path), the seal and old markers (zv_seal_strip_name), and the headers the MTAs add
// or rewrite on the way back (Date, Message-ID, X-Authentication-Warning). Each enters as
// its lowercase name, ':', its value without the blanks after the colon and without any CR
// or LF (unfolded), byte for byte otherwise, and a line feed. The body digest is SHA-256
// over the body with every CR before an LF dropped and the line ends at its end removed.
//
// Ownership: plain values and strings; a zv_body_digest_t or zv_header_digest_t is the
// caller's state, used by one thread at a time. The random key is made once, under a
// std::once_flag, and only read afterwards: every function is safe from any thread.
#pragma once

#include "zv_mail.h"

#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

inline constexpr size_t ZV_SEAL_KEY_SIZE = 32;
inline constexpr size_t ZV_SEAL_DIGEST_SIZE = 32;
// The seal header.
inline constexpr const char *ZV_SEAL_HEADER = "X-zelvo-seal";
// How long a seal fits after its time (its time plus this second included), and how far
// its time may lie ahead of the clock.
inline constexpr int64_t ZV_SEAL_VALID_SECONDS = 7 * 24 * 3600;
inline constexpr int64_t ZV_SEAL_SKEW_SECONDS = 3600;
// The longest quarantine id a release seal may carry, and the most recipients a seal
// carries a tag for each (a seal for more carries one tag of the whole list).
inline constexpr size_t ZV_SEAL_MAX_ID = 128;
inline constexpr size_t ZV_SEAL_MAX_TAGS = 100;
// The file name suffix of a release ticket in the quarantine directory.
inline constexpr const char *ZV_SEAL_TICKET_SUFFIX = ".ticket";

// The kinds of the filter's own mail.
enum zv_seal_kind_t { ZV_SEAL_NOTIFY = 1, ZV_SEAL_REDIRECT, ZV_SEAL_CHECK, ZV_SEAL_RELEASE };

// The word of a kind in the seal ("notify", ...), "?" for another value.
const char *zv_seal_kind_name(int kind);

// Derives the key from the salt (NotifyHashSalt) into key.
void zv_seal_derive_key(std::string_view salt, uint8_t key[ZV_SEAL_KEY_SIZE]);

// The random key of this process (made at the first call, kept until the process ends, so
// that a reload keeps it): true, or false when getrandom() failed (key zeroed).
bool zv_seal_random_key(uint8_t key[ZV_SEAL_KEY_SIZE]);

// Whether a header is removed from every message the filter lets through: a name that
// begins with X-zelvo-seal, X-zelvo-hash or X-zelvo-release, in any case.
bool zv_seal_strip_name(std::string_view name);

// Whether a header name is exactly the seal header (any case).
bool zv_seal_is_seal(std::string_view name);

// Whether a header enters the header digest.
bool zv_seal_covered(std::string_view name);

// The canonical body digest, fed in pieces of any size.
class zv_body_digest_t {
public:
    zv_body_digest_t();
    // Adds length bytes of the body.
    void add(const void *data, size_t length);
    // Ends the digest into out; the object is not to be used afterwards.
    void finish(uint8_t out[ZV_SEAL_DIGEST_SIZE]);

private:
    void put(const char *data, size_t length);
    void flush_newlines();
    sha256_ctx ctx_;
    size_t newlines_ = 0;  // line ends held back: they count only when more text follows
    bool cr_ = false;      // a CR held back: dropped when an LF follows
};

// The digest of the covered headers, fed one header at a time in the message's order.
class zv_header_digest_t {
public:
    zv_header_digest_t();
    // Adds one header as the MTA gives it (value null: no value); headers that are not
    // covered are left out here.
    void add(std::string_view name, const char *value);
    void add(std::string_view name, std::string_view value);
    // Ends the digest into out; the object is not to be used afterwards.
    void finish(uint8_t out[ZV_SEAL_DIGEST_SIZE]);

private:
    sha256_ctx ctx_;
};

// What a seal says about the message it was made for.
struct zv_seal_t {
    int kind = 0;
    int64_t time = 0;
    std::string nonce;  // 32 hexadecimal digits
    std::string id;     // the quarantine id of a release, else empty
};

// A new nonce (32 hexadecimal digits from getrandom()), or "" when there is no randomness.
std::string zv_seal_nonce() noexcept;

// Whether id may be the quarantine id of a release seal: 1 to ZV_SEAL_MAX_ID characters of
// letters, digits, '.', '_' and '-', not beginning with '.'.
bool zv_seal_id_valid(std::string_view id);

// The seal value for seal, made for the envelope sender and recipients (bare addresses)
// and the two digests; "" when a field is not valid or memory ran out.
std::string zv_seal_make(const uint8_t key[ZV_SEAL_KEY_SIZE], const zv_seal_t &seal, std::string_view sender,
                         const std::vector<std::string> &rcpts, const uint8_t headers[ZV_SEAL_DIGEST_SIZE],
                         const uint8_t body[ZV_SEAL_DIGEST_SIZE]) noexcept;

// Checks a seal value against the message it came with at time now: its envelope (bare
// sender and recipients) and digests, and that the sender is filter_mail (bare, any case).
// True with *seal filled, or false with *why saying which check refused it (never any part
// of the value).
bool zv_seal_verify(const uint8_t key[ZV_SEAL_KEY_SIZE], std::string_view value, int64_t now,
                    std::string_view filter_mail, std::string_view sender, const std::vector<std::string> &rcpts,
                    const uint8_t headers[ZV_SEAL_DIGEST_SIZE], const uint8_t body[ZV_SEAL_DIGEST_SIZE],
                    zv_seal_t *seal, std::string *why) noexcept;

// Seals a message text the filter submits (header lines, an empty line, the body; line
// ends LF or CRLF): *sealed receives the seal header line (folded, LF line ends) followed
// by text without any seal or old marker header it held. kind and id as in zv_seal_t.
// True, or false (no randomness, malformed envelope, no memory).
bool zv_seal_text(const uint8_t key[ZV_SEAL_KEY_SIZE], int kind, std::string_view id, std::string_view sender,
                  const std::vector<std::string> &rcpts, std::string_view text, std::string *sealed) noexcept;

// The seal header line (LF line ends) for the message in the open file fd from offset to
// its end, which the filter submits preceded by that line (redirect, release); *nonce
// receives the seal's nonce. True, or false with errno set by a failed read (0 otherwise).
bool zv_seal_file(const uint8_t key[ZV_SEAL_KEY_SIZE], int kind, std::string_view id, std::string_view sender,
                  const std::vector<std::string> &rcpts, int fd, off_t offset, std::string *line,
                  std::string *nonce) noexcept;

// The bare sender and recipients of envelope into *sender and *rcpts: true, or false (no
// memory, no sender).
bool zv_seal_envelope(const zv_envelope_t *envelope, std::string *sender, std::vector<std::string> *rcpts) noexcept;

// zv_seal_text for the sender and recipients of envelope (no id).
bool zv_seal_envelope_text(const uint8_t key[ZV_SEAL_KEY_SIZE], int kind, const zv_envelope_t *envelope,
                           std::string_view text, std::string *sealed) noexcept;

// The name of the release ticket of quarantine id for a seal with nonce.
std::string zv_seal_ticket_name(std::string_view id, std::string_view nonce);

// Leaves the release ticket of id and nonce in the directory dirfd (mode 0600, not
// replacing one): true, or false with *error.
bool zv_seal_ticket_write(int dirfd, std::string_view id, std::string_view nonce, std::string *error) noexcept;

// Removes the release ticket of id and nonce from the directory dirfd (zelvoq undoing a
// release whose mailer failed): true when it was there.
bool zv_seal_ticket_remove(int dirfd, std::string_view id, std::string_view nonce) noexcept;

// Consumes the release ticket of a release seal in the quarantine directory dir: true when
// this call removed it (exactly one caller can), false with *why (used already, never made,
// the directory cannot be reached).
bool zv_seal_ticket_take(const char *dir, const zv_seal_t &seal, std::string *why) noexcept;
