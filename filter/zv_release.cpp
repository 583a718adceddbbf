// zv_release: the release marker (see zv_release.h), computed with nettle's SHA-256 and HMAC.
#include "zv_release.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <new>

namespace {

// Builds a text marker that ties an id and a time to a message's headers and body, and checks such
// a marker later. Both directions go through compute_mac, so maker and checker must supply the
// same input: the key from zv_release_key, header lines from zv_release_header_line in the same
// order, and the digest a zv_body_digest_t gives at finish. Checking splits the value, validates
// id and time, recomputes the MAC and only then looks at the clock.
constexpr std::string_view kKeyLabel = "zelvo-smf release key 1";
constexpr std::string_view kMacLabel = "zelvo-smf release 1\n";

// The digits are lowercase, and zv_release_verify compares text, so a mac written in capitals does
// not match.
std::string hex_of(const uint8_t *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

void compute_mac(const uint8_t key[ZV_RELEASE_KEY_SIZE], std::string_view id, int64_t time,
                 const std::vector<std::string> &headers, const uint8_t body[ZV_RELEASE_DIGEST_SIZE],
                 uint8_t mac[SHA256_DIGEST_SIZE])
{
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, ZV_RELEASE_KEY_SIZE, key);
    // Each part ends in a line feed so that neighbours cannot run together: id "ab" with time 5
    // gives "ab\n5\n". Both callers check the id first, which keeps line feeds out of it.
    const std::string head = std::string(kMacLabel) + std::string(id) + "\n" + std::to_string(time) + "\n";
    hmac_sha256_update(&ctx, head.size(), reinterpret_cast<const uint8_t *>(head.data()));
    for (const std::string &line : headers) {
        hmac_sha256_update(&ctx, line.size(), reinterpret_cast<const uint8_t *>(line.data()));
        hmac_sha256_update(&ctx, 1, reinterpret_cast<const uint8_t *>("\n"));
    }
    // Lines from zv_release_header_line contain a ':', so this one cannot pass for another header,
    // even when there are no headers at all.
    hmac_sha256_update(&ctx, 5, reinterpret_cast<const uint8_t *>("body\n"));
    hmac_sha256_update(&ctx, ZV_RELEASE_DIGEST_SIZE, body);
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, mac);
}

// Takes "name=" and the text up to the next blank off the front of rest.
bool take_field(std::string_view &rest, std::string_view name, std::string_view *value)
{
    if (rest.substr(0, name.size()) != name) return false;
    rest.remove_prefix(name.size());
    // Without a further blank the value is the whole remainder and rest becomes empty. From "id=ab
    // t=5" the value is "ab" and rest "t=5"; a second blank would stay in front and make the next
    // take_field fail.
    const size_t blank = rest.find(' ');
    *value = rest.substr(0, blank);
    rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
    return true;
}

}  // namespace

void zv_release_key(std::string_view salt, uint8_t key[ZV_RELEASE_KEY_SIZE])
{
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, kKeyLabel.size(), reinterpret_cast<const uint8_t *>(kKeyLabel.data()));
    sha256_update(&ctx, 1, reinterpret_cast<const uint8_t *>(""));  // the label's terminator
    sha256_update(&ctx, salt.size(), reinterpret_cast<const uint8_t *>(salt.data()));
    sha256_digest(&ctx, ZV_RELEASE_KEY_SIZE, key);
}

zv_body_digest_t::zv_body_digest_t() { sha256_init(&ctx_); }

void zv_body_digest_t::put(const char *data, size_t length)
{
    sha256_update(&ctx_, length, reinterpret_cast<const uint8_t *>(data));
}

// Hashes the held line ends in blocks of up to 64, so 150 of them take updates of 64, 64 and 22.
// It must run before other bytes are put, or the text would overtake the line ends in front of it.
void zv_body_digest_t::flush_newlines()
{
    static const char lf[64] = {'\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n',
                                '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n', '\n'};
    while (newlines_ > 0) {
        const size_t n = newlines_ < sizeof lf ? newlines_ : sizeof lf;
        put(lf, n);
        newlines_ -= n;
    }
}

// Both held states survive the call, so a CR ending one piece still pairs with an LF starting the
// next. "a\r\nb" and "a\nb" hash alike, while in "a\r\r\n" the first CR is kept as text.
void zv_body_digest_t::add(const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    for (size_t i = 0; i < length; ++i) {
        const char c = p[i];
        if (cr_) {
            cr_ = false;
            if (c != '\n') {
                flush_newlines();
                put("\r", 1);
            }
        }
        if (c == '\r') {
            cr_ = true;
        } else if (c == '\n') {
            ++newlines_;
        } else {
            // A run of ordinary bytes goes in one update.
            size_t j = i;
            while (j < length && p[j] != '\r' && p[j] != '\n') ++j;
            flush_newlines();
            put(p + i, j - i);
            // The loop's ++i then lands on j, the CR or LF that ended the run.
            i = j - 1;
        }
    }
}

void zv_body_digest_t::finish(uint8_t out[ZV_RELEASE_DIGEST_SIZE])
{
    // A CR still held has no LF after it, so it is text, and the line ends before it count too.
    // Line ends after the last text are discarded: "a\n\n" gives the digest of "a".
    if (cr_) {
        flush_newlines();
        put("\r", 1);
        cr_ = false;
    }
    newlines_ = 0;
    sha256_digest(&ctx_, ZV_RELEASE_DIGEST_SIZE, out);
}

bool zv_release_covers(std::string_view name)
{
    auto equal = [&](std::string_view other) {
        if (name.size() != other.size()) return false;
        for (size_t i = 0; i < name.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(name[i])) != other[i]) return false;
        return true;
    };
    return equal("content-type") || equal("content-transfer-encoding");
}

bool zv_release_header_line(std::string_view name, std::string_view value, std::string *line) noexcept
{
    try {
        std::string out;
        for (char c : name) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += ':';
        const size_t value_start = out.size();
        bool blank = false;
        for (char c : value) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                blank = true;
                continue;
            }
            // A run of blanks is written only once another character follows, which drops a
            // trailing run; the size test drops a leading one. " a \r\n b " becomes "a b".
            if (blank && out.size() > value_start) out += ' ';
            blank = false;
            out += c;
        }
        *line = std::move(out);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool zv_release_id_valid(std::string_view id)
{
    if (id.empty() || id.size() > ZV_RELEASE_MAX_ID || id[0] == '.') return false;
    // No blank can pass, which matters because a blank ends the field in take_field.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

std::string zv_release_mark(const uint8_t key[ZV_RELEASE_KEY_SIZE], std::string_view id, int64_t time,
                            const std::vector<std::string> &headers,
                            const uint8_t body[ZV_RELEASE_DIGEST_SIZE]) noexcept
{
    try {
        if (!zv_release_id_valid(id) || time < 0) return {};
        uint8_t mac[SHA256_DIGEST_SIZE];
        compute_mac(key, id, time, headers, body, mac);
        return "1 id=" + std::string(id) + " t=" + std::to_string(time) + " mac=" + hex_of(mac, sizeof mac);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

bool zv_release_verify(const uint8_t key[ZV_RELEASE_KEY_SIZE], std::string_view value, int64_t now,
                       const std::vector<std::string> &headers, const uint8_t body[ZV_RELEASE_DIGEST_SIZE],
                       std::string *id, std::string *why) noexcept
{
    try {
        // Filled in below before the MAC is checked, so after a false return it is only what the
        // marker claims.
        id->clear();
        // Blanks around the value are the MTA's, not the marker's.
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' ||
                                  value.back() == '\n'))
            value.remove_suffix(1);
        std::string_view rest, id_text, time_text, mac_text;
        if (value.substr(0, 2) != "1 ") {
            *why = "not a release marker of version 1";
            return false;
        }
        rest = value.substr(2);
        if (!take_field(rest, "id=", &id_text) || !take_field(rest, "t=", &time_text) ||
            !take_field(rest, "mac=", &mac_text) || !rest.empty()) {
            *why = "malformed release marker";
            return false;
        }
        if (!zv_release_id_valid(id_text)) {
            *why = "release marker with an invalid id";
            return false;
        }
        *id = id_text;
        int64_t time = 0;
        // from_chars takes no leading blank or plus sign and reports overflow through ec. The end
        // test refuses "12x"; a minus sign does parse, hence the test for a negative time.
        const auto [end, ec] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), time);
        if (ec != std::errc{} || end != time_text.data() + time_text.size() || time < 0) {
            *why = "release marker with an invalid time";
            return false;
        }
        // memeql_sec below reads 64 characters from both texts, so the length has to be settled
        // first.
        if (mac_text.size() != 2 * SHA256_DIGEST_SIZE) {
            *why = "release marker with a malformed mac";
            return false;
        }
        uint8_t expected[SHA256_DIGEST_SIZE];
        compute_mac(key, id_text, time, headers, body, expected);
        const std::string expected_hex = hex_of(expected, sizeof expected);
        // The comparison takes the same time wherever the texts differ, so it does not tell how
        // many leading digits were right.
        if (!memeql_sec(expected_hex.data(), mac_text.data(), expected_hex.size())) {
            *why = "release marker made for other content or with another key";
            return false;
        }
        // With now at 10000, a time up to 13600 passes.
        if (time > now + ZV_RELEASE_SKEW_SECONDS) {
            *why = "release marker dated in the future";
            return false;
        }
        // An age of exactly 604800 seconds still passes, and so does the negative age of a time
        // slightly ahead of now.
        if (now - time > ZV_RELEASE_VALID_SECONDS) {
            *why = "release marker expired";
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}
