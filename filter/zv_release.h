// zv_release: the marker by which the filter recognises a message that zelvoq released
// from the quarantine. The header X-zelvo-release carries "1 id=ID t=TIME mac=HEX": the
// quarantine id, the time of the release and an HMAC-SHA256, keyed with a key derived from
// NotifyHashSalt, over the id, the time, the message's MIME headers (Content-Type,
// Content-Transfer-Encoding, in order) and a digest of its body. The marker thus only fits
// the message it was made for, and only for ZV_RELEASE_VALID_SECONDS: a marker copied
// onto other content is worthless, and the key never leaves the configuration file.
// The body digest is SHA-256 over the body with every CR before an LF dropped and the
// line ends at its end removed, so that the MTA's line-end conversion on the way back
// does not change it.
//
// Ownership: plain values; a zv_body_digest_t and a zv_release_mac_input_t are the
// caller's state, used by one thread at a time. No shared state.
#pragma once

#include <nettle/sha2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t ZV_RELEASE_KEY_SIZE = 32;
inline constexpr size_t ZV_RELEASE_DIGEST_SIZE = 32;
// The header of the marker.
inline constexpr const char *ZV_RELEASE_HEADER = "X-zelvo-release";
// How long a marker is accepted after its time, and how far its time may lie ahead.
inline constexpr int64_t ZV_RELEASE_VALID_SECONDS = 7 * 24 * 3600;
inline constexpr int64_t ZV_RELEASE_SKEW_SECONDS = 3600;
// The longest quarantine id a marker may carry.
inline constexpr size_t ZV_RELEASE_MAX_ID = 128;

// Derives the release key from the salt (NotifyHashSalt) into key.
void zv_release_key(std::string_view salt, uint8_t key[ZV_RELEASE_KEY_SIZE]);

// The canonical body digest, fed in pieces of any size.
class zv_body_digest_t {
public:
    zv_body_digest_t();
    // Adds length bytes of the body.
    void add(const void *data, size_t length);
    // Ends the digest into out; the object is not to be used afterwards.
    void finish(uint8_t out[ZV_RELEASE_DIGEST_SIZE]);

private:
    void put(const char *data, size_t length);
    void flush_newlines();
    sha256_ctx ctx_;
    size_t newlines_ = 0;  // line ends held back: they count only when more text follows
    bool cr_ = false;      // a CR held back: dropped when an LF follows
};

// Whether a header name is one of the MIME headers the marker covers.
bool zv_release_covers(std::string_view header_name);

// One covered header as the marker sees it, into *line: its lowercase name, ':' and its
// value with every run of blanks and line ends made one blank and the ends trimmed.
// True, or false when memory ran out.
bool zv_release_header_line(std::string_view name, std::string_view value, std::string *line) noexcept;

// Whether id may be a quarantine id in a marker: 1 to ZV_RELEASE_MAX_ID characters of
// letters, digits, '.', '_' and '-', not beginning with '.'.
bool zv_release_id_valid(std::string_view id);

// The marker value for the release of id at time of a message with the covered header
// lines (zv_release_header_line, in order) and body digest; "" when id is not valid or
// memory ran out.
std::string zv_release_mark(const uint8_t key[ZV_RELEASE_KEY_SIZE], std::string_view id, int64_t time,
                            const std::vector<std::string> &headers,
                            const uint8_t body[ZV_RELEASE_DIGEST_SIZE]) noexcept;

// Checks a marker value against the message it came with at time now: true, or false with
// *why set (malformed, expired, made for other content). *id receives the marker's id when
// it could be read.
bool zv_release_verify(const uint8_t key[ZV_RELEASE_KEY_SIZE], std::string_view value, int64_t now,
                       const std::vector<std::string> &headers, const uint8_t body[ZV_RELEASE_DIGEST_SIZE],
                       std::string *id, std::string *why) noexcept;
