// zv_seal: seals of the filter's own mail (see zv_seal.h), computed with nettle's SHA-256
// and HMAC; nonces and the random key come from getrandom().
#include "zv_seal.h"

#include "zvc_err.h"

#include <nettle/hmac.h>
#include <nettle/memops.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Every hash here starts with a label of its own, so a value computed for one purpose does not fit
// another although the tags and the MAC share one key. Changing a label changes everything
// computed with it, and seals already on their way would no longer verify.
constexpr std::string_view kKeyLabel = "zelvo-smf seal key 1";
constexpr std::string_view kMacLabel = "zelvo-smf seal 1\n";
constexpr std::string_view kTagLabel = "zelvo-smf seal rcpt 1\n";
constexpr std::string_view kSetLabel = "zelvo-smf seal rcpts 1\n";
constexpr size_t kNonceBytes = 16;
// Only the first 8 of the 32 HMAC bytes go into a tag, as 16 digits. With its blank and "r=" a tag
// takes 19 characters, so even 100 recipients add just 1900 characters to the header.
constexpr size_t kTagBytes = 8;
// The header block of a message sealed from a file is held in memory up to this size.
constexpr size_t kMaxHeaderBlock = 4u << 20;
// A seal line is folded before it grows past this many characters.
constexpr size_t kFoldAt = 76;

// Indexed by zv_seal_kind_t, so the order must follow the enum. Slot 0 is the word for an unknown
// kind. These words are sealed into the MAC, so renaming one invalidates the seals that carry it.
const char *const kKinds[] = {"?", "notify", "redirect", "check", "release"};

// Writes two lowercase digits per byte, high half first: 0xa7 becomes "a7". is_hex accepts only
// lowercase, so digits made here can be compared as text with those read from a seal.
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

// Requires exactly length digits and refuses capitals, so a value has just one accepted spelling.
bool is_hex(std::string_view text, size_t length)
{
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    for (char &c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because strncasecmp gets only one length and the views need not
    // end in a zero byte.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool begins_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

void mac_add(hmac_sha256_ctx *ctx, std::string_view text)
{
    hmac_sha256_update(ctx, text.size(), reinterpret_cast<const uint8_t *>(text.data()));
}

// The tag of one recipient under a seal's nonce.
std::string rcpt_tag(const uint8_t key[ZV_SEAL_KEY_SIZE], std::string_view nonce, std::string_view rcpt)
{
    // The nonce enters the HMAC, so the same recipient gets a different tag in every seal, and
    // without the key a tag cannot be matched to an address. The address is lowercased, so a
    // change of case on the way back does no harm.
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, ZV_SEAL_KEY_SIZE, key);
    mac_add(&ctx, kTagLabel);
    mac_add(&ctx, nonce);
    mac_add(&ctx, "\n");
    mac_add(&ctx, lower(rcpt));
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    return hex_of(digest, kTagBytes);
}

// The tag of a whole recipient list under a seal's nonce: over the recipients in lowercase,
// sorted, each once, so that it does not depend on their order.
std::string set_tag(const uint8_t key[ZV_SEAL_KEY_SIZE], std::string_view nonce, const std::vector<std::string> &rcpts)
{
    std::vector<std::string> sorted;
    sorted.reserve(rcpts.size());
    for (const std::string &r : rcpts) sorted.push_back(lower(r));
    std::sort(sorted.begin(), sorted.end());
    // unique only drops neighbours that are equal, so it needs the sort before it, and the sort
    // needs the lowercase form. For example "B@x", "a@x", "b@x" enter the HMAC as "a@x", "b@x".
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, ZV_SEAL_KEY_SIZE, key);
    mac_add(&ctx, kSetLabel);
    mac_add(&ctx, nonce);
    for (const std::string &r : sorted) {
        mac_add(&ctx, "\n");
        mac_add(&ctx, r);
    }
    uint8_t digest[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, digest);
    return hex_of(digest, kTagBytes);
}

void compute_mac(const uint8_t key[ZV_SEAL_KEY_SIZE], const zv_seal_t &seal, std::string_view sender,
                 const std::vector<std::string> &tags, const uint8_t headers[ZV_SEAL_DIGEST_SIZE],
                 const uint8_t body[ZV_SEAL_DIGEST_SIZE], uint8_t mac[SHA256_DIGEST_SIZE])
{
    // Both make_value and zv_seal_verify come through here, so the order and separators of the
    // fields are part of the seal format. The line feeds keep neighbouring fields apart: without
    // them id "ab" with sender "c" would hash like id "a" with sender "bc".
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, ZV_SEAL_KEY_SIZE, key);
    mac_add(&ctx, kMacLabel);
    mac_add(&ctx, zv_seal_kind_name(seal.kind));
    mac_add(&ctx, "\n");
    mac_add(&ctx, std::to_string(seal.time));
    mac_add(&ctx, "\n");
    mac_add(&ctx, seal.nonce);
    mac_add(&ctx, "\n");
    mac_add(&ctx, seal.id);
    mac_add(&ctx, "\n");
    mac_add(&ctx, lower(sender));
    mac_add(&ctx, "\n");
    // The tags enter as they stand in the seal, prefix "r=" or "a=" included and in that order,
    // not the recipients themselves. So a message that returns for only some of its recipients
    // still yields the same MAC.
    for (const std::string &tag : tags) {
        mac_add(&ctx, tag);
        mac_add(&ctx, "\n");
    }
    mac_add(&ctx, "h\n");
    // The two digests go in as raw bytes. They have a fixed length, so they need no separator
    // after them.
    hmac_sha256_update(&ctx, ZV_SEAL_DIGEST_SIZE, headers);
    mac_add(&ctx, "b\n");
    hmac_sha256_update(&ctx, ZV_SEAL_DIGEST_SIZE, body);
    hmac_sha256_digest(&ctx, SHA256_DIGEST_SIZE, mac);
}

bool fill_random(uint8_t *data, size_t length)
{
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full. On false the buffer may be partly filled and must not be used.
    while (got < length) {
        const ssize_t n = getrandom(data + got, length - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int kind_of(std::string_view word)
{
    // The search starts at the first real kind, so the word "?" gives 0 like any unknown word.
    for (int k = ZV_SEAL_NOTIFY; k <= ZV_SEAL_RELEASE; ++k)
        if (word == kKinds[k]) return k;
    return 0;
}

// The header block of a message split into headers: each(name, value) for every header
// (value without the blanks after the colon, continuation lines included). Returns where
// the body begins (after the empty line; the end of block when there is none). A line
// that is neither a header nor a continuation ends the block and begins the body.
template <typename Each>
size_t for_each_header(std::string_view block, Each each)
{
    // pos stands at the start of a header line on every round. The views given to each point into
    // block, which zv_seal_text relies on to compute their offsets in the message.
    size_t pos = 0;
    while (pos < block.size()) {
        size_t end = block.find('\n', pos);
        end = end == std::string_view::npos ? block.size() : end + 1;
        std::string_view line = block.substr(pos, end - pos);
        if (line == "\n" || line == "\r\n") return end;
        const size_t colon = line.find(':');
        // A line that starts with a blank can only get here as the very first line, since later
        // ones are taken as continuations below. Such a line, or one without a name before a
        // colon, is returned as the start of the body.
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return pos;
        // Continuation lines belong to this header.
        size_t next = end;
        while (next < block.size() && (block[next] == ' ' || block[next] == '\t')) {
            size_t more = block.find('\n', next);
            next = more == std::string_view::npos ? block.size() : more + 1;
        }
        std::string_view name = block.substr(pos, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        // colon counts from pos, so it is also the length of the untrimmed name. For "To: a\n" at
        // 0, colon is 2 and next is 6, which gives the 3 characters " a\n". The blank after the
        // colon and the line ends are still there; zv_header_digest_t::add drops them.
        each(name, block.substr(pos + colon + 1, next - pos - colon - 1));
        pos = next;
    }
    return pos;
}

// The seal header line for value, folded between fields.
std::string seal_line(const std::string &value)
{
    std::string out = std::string(ZV_SEAL_HEADER) + ":";
    size_t line = out.size();
    size_t start = 0;
    while (start < value.size()) {
        size_t blank = value.find(' ', start);
        if (blank == std::string::npos) blank = value.size();
        const std::string_view field(value.data() + start, blank - start);
        // The second condition keeps the first field on the line of the header name. A field is
        // never split, so an id longer than the limit gets a line of its own. On a continuation
        // line four tags fit exactly: the tab and 18 characters make 19, and three more of 19 each
        // reach 76, which is not past the limit.
        if (line + 1 + field.size() > kFoldAt && line > std::strlen(ZV_SEAL_HEADER) + 1) {
            // The tab makes the new line a continuation of the header. It replaces the blank
            // between two fields, and zv_seal_verify splits at either.
            out += "\n\t";
            line = 1;
        } else {
            out += ' ';
            ++line;
        }
        out += field;
        line += field.size();
        start = blank + 1;
    }
    out += '\n';
    return out;
}

std::string make_value(const uint8_t key[ZV_SEAL_KEY_SIZE], const zv_seal_t &seal, std::string_view sender,
                       const std::vector<std::string> &rcpts, const uint8_t headers[ZV_SEAL_DIGEST_SIZE],
                       const uint8_t body[ZV_SEAL_DIGEST_SIZE])
{
    const bool release = seal.kind == ZV_SEAL_RELEASE;
    // An unknown kind has the name "?", for which kind_of gives 0. A release must carry a valid id
    // and the other kinds none: a notify with an id is refused because release is false while the
    // id is there. A failed zv_seal_nonce leaves an empty nonce, which is_hex refuses here.
    if (kind_of(zv_seal_kind_name(seal.kind)) == 0 || seal.time < 0 || !is_hex(seal.nonce, 2 * kNonceBytes) ||
        release != !seal.id.empty() || (release && !zv_seal_id_valid(seal.id)) || rcpts.empty())
        return {};
    // A tag per recipient (any of them may come back alone), or for many recipients one
    // tag of the whole list (which then has to come back as it was).
    std::vector<std::string> tags;
    // Exactly 100 recipients still get a tag each; from 101 on there is a single "a=" tag. The raw
    // count decides, before duplicates are dropped.
    if (rcpts.size() > ZV_SEAL_MAX_TAGS) {
        tags.push_back("a=" + set_tag(key, seal.nonce, rcpts));
    } else {
        tags.reserve(rcpts.size());
        for (const std::string &r : rcpts) tags.push_back("r=" + rcpt_tag(key, seal.nonce, r));
    }
    uint8_t mac[SHA256_DIGEST_SIZE];
    compute_mac(key, seal, sender, tags, headers, body, mac);
    // The order of the fields is fixed, because zv_seal_verify takes them one after the other in
    // just this order. No field may contain a blank, as that would split it.
    std::string out = std::string("1 k=") + zv_seal_kind_name(seal.kind) + " t=" + std::to_string(seal.time) +
                      " n=" + seal.nonce;
    if (release) out += " id=" + seal.id;
    for (const std::string &t : tags) out += " " + t;
    out += " mac=" + hex_of(mac, sizeof mac);
    return out;
}

}  // namespace

const char *zv_seal_kind_name(int kind)
{
    return kind >= ZV_SEAL_NOTIFY && kind <= ZV_SEAL_RELEASE ? kKinds[kind] : kKinds[0];
}

void zv_seal_derive_key(std::string_view salt, uint8_t key[ZV_SEAL_KEY_SIZE])
{
    sha256_ctx ctx;
    // The key is the SHA-256 of the label, a zero byte and the salt, so the same salt gives the
    // same key after a restart and on another host. The zero byte marks where the label ends.
    sha256_init(&ctx);
    sha256_update(&ctx, kKeyLabel.size(), reinterpret_cast<const uint8_t *>(kKeyLabel.data()));
    sha256_update(&ctx, 1, reinterpret_cast<const uint8_t *>(""));  // the label's terminator
    sha256_update(&ctx, salt.size(), reinterpret_cast<const uint8_t *>(salt.data()));
    sha256_digest(&ctx, ZV_SEAL_KEY_SIZE, key);
}

bool zv_seal_random_key(uint8_t key[ZV_SEAL_KEY_SIZE])
{
    static std::once_flag once;
    static uint8_t random_key[ZV_SEAL_KEY_SIZE];
    static bool made = false;
    // The attempt is made once per process. If it fails, made stays false and every later call
    // returns false too, with no second try.
    std::call_once(once, [] { made = fill_random(random_key, sizeof random_key); });
    if (!made) {
        std::memset(key, 0, ZV_SEAL_KEY_SIZE);
        return false;
    }
    std::memcpy(key, random_key, ZV_SEAL_KEY_SIZE);
    return true;
}

bool zv_seal_strip_name(std::string_view name)
{
    return begins_nocase(name, "X-zelvo-seal") || begins_nocase(name, "X-zelvo-hash") ||
           begins_nocase(name, "X-zelvo-release");
}

bool zv_seal_is_seal(std::string_view name) { return equal_nocase(name, ZV_SEAL_HEADER); }

bool zv_seal_covered(std::string_view name)
{
    for (std::string_view skipped : {"Received", "Return-Path", "Date", "Message-ID", "X-Authentication-Warning"})
        if (equal_nocase(name, skipped)) return false;
    // A seal cannot cover itself, as its header is added after the digest is made. The old markers
    // are left out as well, so stripping them does not change the digest.
    return !zv_seal_strip_name(name);
}

zv_body_digest_t::zv_body_digest_t() { sha256_init(&ctx_); }

void zv_body_digest_t::put(const char *data, size_t length)
{
    sha256_update(&ctx_, length, reinterpret_cast<const uint8_t *>(data));
}

void zv_body_digest_t::flush_newlines()
{
    // Held line ends are hashed in blocks of up to 64 instead of one by one: 150 of them go as 64,
    // 64 and 22.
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

void zv_body_digest_t::add(const void *data, size_t length)
{
    const char *p = static_cast<const char *>(data);
    for (size_t i = 0; i < length; ++i) {
        const char c = p[i];
        // A CR is judged only when the next byte is known, which may come in a later call; hence
        // cr_ is a member. Before an LF it vanishes, otherwise it is text, and the line ends held
        // before it must be hashed first to keep the order.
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
            // Line ends are only counted, since they are hashed when text follows. "a\r\nb\n\n" is
            // hashed as "a\nb", whatever pieces it comes in.
            ++newlines_;
        } else {
            // A run of ordinary bytes goes in one update.
            size_t j = i;
            while (j < length && p[j] != '\r' && p[j] != '\n') ++j;
            flush_newlines();
            put(p + i, j - i);
            // The loop adds one again, so the next round looks at the CR or LF that ended the run.
            // j is past i here because the byte at i is an ordinary one.
            i = j - 1;
        }
    }
}

void zv_body_digest_t::finish(uint8_t out[ZV_SEAL_DIGEST_SIZE])
{
    // A CR as the last byte of the body has no LF after it and so counts as text, together with
    // the line ends before it.
    if (cr_) {
        flush_newlines();
        put("\r", 1);
        cr_ = false;
    }
    // The line ends still held are dropped here, so a body of nothing but line ends has the same
    // digest as an empty one.
    newlines_ = 0;
    sha256_digest(&ctx_, ZV_SEAL_DIGEST_SIZE, out);
}

zv_header_digest_t::zv_header_digest_t() { sha256_init(&ctx_); }

void zv_header_digest_t::add(std::string_view name, const char *value)
{
    add(name, value != nullptr ? std::string_view(value) : std::string_view());
}

void zv_header_digest_t::add(std::string_view name, std::string_view value)
{
    // Callers may pass every header they meet, as those not covered are left out here and leave no
    // trace in the digest.
    if (!zv_seal_covered(name)) return;
    for (char c : name) {
        const auto l = static_cast<uint8_t>(std::tolower(static_cast<unsigned char>(c)));
        sha256_update(&ctx_, 1, &l);
    }
    sha256_update(&ctx_, 1, reinterpret_cast<const uint8_t *>(":"));
    size_t start = 0;
    while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) ++start;
    // Unfolded: every CR and LF dropped, everything else byte for byte.
    for (size_t i = start; i < value.size();) {
        size_t j = i;
        while (j < value.size() && value[j] != '\r' && value[j] != '\n') ++j;
        if (j > i) sha256_update(&ctx_, j - i, reinterpret_cast<const uint8_t *>(value.data() + i));
        i = j + 1;
    }
    sha256_update(&ctx_, 1, reinterpret_cast<const uint8_t *>("\n"));
}

void zv_header_digest_t::finish(uint8_t out[ZV_SEAL_DIGEST_SIZE]) { sha256_digest(&ctx_, ZV_SEAL_DIGEST_SIZE, out); }

std::string zv_seal_nonce() noexcept
{
    try {
        uint8_t random[kNonceBytes];
        if (!fill_random(random, sizeof random)) return {};
        return hex_of(random, sizeof random);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

bool zv_seal_id_valid(std::string_view id)
{
    // The id becomes part of a file name in zv_seal_ticket_name, so it must not hold a slash or
    // begin with a dot. It is also one field of the seal, so it must not hold a blank.
    if (id.empty() || id.size() > ZV_SEAL_MAX_ID || id[0] == '.') return false;
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

std::string zv_seal_make(const uint8_t key[ZV_SEAL_KEY_SIZE], const zv_seal_t &seal, std::string_view sender,
                         const std::vector<std::string> &rcpts, const uint8_t headers[ZV_SEAL_DIGEST_SIZE],
                         const uint8_t body[ZV_SEAL_DIGEST_SIZE]) noexcept
{
    try {
        return make_value(key, seal, sender, rcpts, headers, body);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

bool zv_seal_verify(const uint8_t key[ZV_SEAL_KEY_SIZE], std::string_view value, int64_t now,
                    std::string_view filter_mail, std::string_view sender, const std::vector<std::string> &rcpts,
                    const uint8_t headers[ZV_SEAL_DIGEST_SIZE], const uint8_t body[ZV_SEAL_DIGEST_SIZE],
                    zv_seal_t *seal, std::string *why) noexcept
{
    try {
        *seal = zv_seal_t{};
        // The fields, split at any blank or line end (the MTA may fold the header).
        std::vector<std::string_view> fields;
        for (size_t pos = 0; pos < value.size();) {
            while (pos < value.size() && std::strchr(" \t\r\n", value[pos]) != nullptr) ++pos;
            size_t end = pos;
            while (end < value.size() && std::strchr(" \t\r\n", value[end]) == nullptr) ++end;
            if (end > pos) fields.push_back(value.substr(pos, end - pos));
            pos = end;
            // The longest valid seal has 106 fields: the version, k, t, n, id, 100 tags and the
            // mac. Stopping at 109 bounds the work on an overlong header, which then fails as
            // malformed.
            if (fields.size() > ZV_SEAL_MAX_TAGS + 8) break;
        }
        size_t at = 0;
        // Takes the next field if it begins with name and gives the rest of it. On a mismatch the
        // position stays, so "a=" can be tried first and "r=" after it. The empty name takes any
        // field whole.
        auto take = [&](std::string_view name, std::string_view *out) {
            if (at >= fields.size() || fields[at].substr(0, name.size()) != name) return false;
            *out = fields[at++].substr(name.size());
            return true;
        };
        std::string_view version, kind, time_text, nonce, id, mac;
        if (!take("", &version) || version != "1") {
            *why = "not a seal of version 1";
            return false;
        }
        std::vector<std::string> tags;
        bool ok = take("k=", &kind) && take("t=", &time_text) && take("n=", &nonce);
        int64_t time = -1;
        if (ok) {
            // from_chars stops at the first character that is no digit, so the end is compared
            // too: "12x" is refused. A number too large sets ec, and a negative one fails the test
            // for zero.
            const auto [end, ec] = std::from_chars(time_text.data(), time_text.data() + time_text.size(), time);
            ok = ec == std::errc{} && end == time_text.data() + time_text.size() && time >= 0 &&
                 kind_of(kind) != 0 && is_hex(nonce, 2 * kNonceBytes);
        }
        if (ok && kind_of(kind) == ZV_SEAL_RELEASE) ok = take("id=", &id) && zv_seal_id_valid(id);
        std::string_view tag;
        const bool whole_list = ok && take("a=", &tag);
        if (whole_list) {
            ok = is_hex(tag, 2 * kTagBytes);
            tags.push_back("a=" + std::string(tag));
        }
        // The loop can take one tag more than allowed, the 101st, and the size check below then
        // refuses the seal.
        while (ok && !whole_list && tags.size() <= ZV_SEAL_MAX_TAGS && take("r=", &tag)) {
            ok = is_hex(tag, 2 * kTagBytes);
            tags.push_back("r=" + std::string(tag));
        }
        // The last condition refuses a seal with anything after its mac.
        ok = ok && !tags.empty() && tags.size() <= ZV_SEAL_MAX_TAGS && take("mac=", &mac) &&
             is_hex(mac, 2 * SHA256_DIGEST_SIZE) && at == fields.size();
        if (!ok) {
            *why = "malformed seal";
            return false;
        }
        if (!equal_nocase(sender, filter_mail)) {
            *why = "the envelope sender is not FilterMail";
            return false;
        }
        if (rcpts.empty()) {
            *why = "the message has no envelope recipient";
            return false;
        }
        // The tags come from the message and are not proven yet at this point; the MAC further
        // down covers them. Comparing the envelope first lets *why name the mismatch more
        // precisely.
        if (whole_list && tags[0] != "a=" + set_tag(key, nonce, rcpts)) {
            *why = "the envelope recipients are not the ones the seal was made for";
            return false;
        }
        // Each envelope recipient needs its tag in the seal, but not the reverse: a seal for a@x
        // and b@x fits a message that comes back for b@x alone. With a whole-list tag the loop
        // runs over an empty list, as that tag was compared above.
        for (const std::string &r : whole_list ? std::vector<std::string>{} : rcpts) {
            const std::string t = "r=" + rcpt_tag(key, nonce, r);
            bool found = false;
            for (const std::string &sealed : tags) found = found || sealed == t;
            if (!found) {
                *why = "envelope recipient " + r + " is not one the seal was made for";
                return false;
            }
        }
        zv_seal_t read;
        read.kind = kind_of(kind);
        read.time = time;
        // read keeps copies, because the fields are views into the caller's value.
        read.nonce = nonce;
        read.id = id;
        uint8_t expected[SHA256_DIGEST_SIZE];
        compute_mac(key, read, sender, tags, headers, body, expected);
        const std::string expected_hex = hex_of(expected, sizeof expected);
        // memeql_sec takes the same time wherever the first difference lies. It gets one length
        // for both sides, which holds because is_hex has required 64 digits of mac.
        if (!memeql_sec(expected_hex.data(), mac.data(), expected_hex.size())) {
            *why = "the seal was made for other headers or another body, or with another key";
            return false;
        }
        // The time is judged only after the MAC has shown that it is the sealed one. Since it is
        // then at most an hour ahead, the subtraction below cannot overflow for a normal clock.
        if (time > now + ZV_SEAL_SKEW_SECONDS) {
            *why = "the seal is dated in the future";
            return false;
        }
        // An age of exactly 604800 seconds still passes; one second more is expired.
        if (now - time > ZV_SEAL_VALID_SECONDS) {
            *why = "the seal has expired";
            return false;
        }
        *seal = std::move(read);
        return true;
    } catch (const std::bad_alloc &) {
        *why = "no memory to check the seal";
        return false;
    }
}

namespace {

// The value of a seal of kind made now, with a fresh nonce (also given in *nonce), over the
// two finished digests: empty when it cannot be made.
std::string seal_now(const uint8_t key[ZV_SEAL_KEY_SIZE], int kind, std::string_view id, std::string_view sender,
                     const std::vector<std::string> &rcpts, zv_header_digest_t &header_digest,
                     zv_body_digest_t &body_digest, std::string *nonce)
{
    uint8_t headers[ZV_SEAL_DIGEST_SIZE], body[ZV_SEAL_DIGEST_SIZE];
    // Finishing spends both digest objects, so a caller cannot add to them or seal a second time
    // with them.
    header_digest.finish(headers);
    body_digest.finish(body);
    zv_seal_t seal;
    seal.kind = kind;
    seal.time = static_cast<int64_t>(::time(nullptr));
    seal.nonce = zv_seal_nonce();
    seal.id = id;
    *nonce = seal.nonce;
    return make_value(key, seal, sender, rcpts, headers, body);
}

}  // namespace

bool zv_seal_text(const uint8_t key[ZV_SEAL_KEY_SIZE], int kind, std::string_view id, std::string_view sender,
                  const std::vector<std::string> &rcpts, std::string_view text, std::string *sealed) noexcept
{
    try {
        zv_header_digest_t header_digest;
        std::string kept;  // the header block without seals and old markers
        size_t previous = 0;
        const size_t body_start = for_each_header(text, [&](std::string_view name, std::string_view value) {
            // The views point into text, so the difference of the pointers is the offset of the
            // header; its value runs to the end of its last continuation line.
            const size_t begin = static_cast<size_t>(name.data() - text.data());
            const size_t end = static_cast<size_t>(value.data() + value.size() - text.data());
            if (zv_seal_strip_name(name)) {
                // Copies what lies between the previous stripped header and this one, then skips
                // this one. Headers that stay are copied in one piece, byte for byte, when the
                // next stripped header or the end of the block is reached.
                kept.append(text.substr(previous, begin - previous));
                previous = end;
                return;
            }
            header_digest.add(name, value);
        });
        kept.append(text.substr(previous, body_start - previous));
        zv_body_digest_t body_digest;
        body_digest.add(text.data() + body_start, text.size() - body_start);
        std::string nonce_made;
        const std::string value = seal_now(key, kind, id, sender, rcpts, header_digest, body_digest, &nonce_made);
        if (value.empty()) return false;
        // The seal line goes in front of all other headers. The digest leaves it out, so adding it
        // does not disturb what was sealed.
        std::string out = seal_line(value);
        out += kept;
        out.append(text.substr(body_start));
        *sealed = std::move(out);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// On false errno tells the cause: the one of lseek or read, EFBIG for a header block that is too
// large, ENOMEM, or 0 when no seal could be made. The read position of fd is moved and not
// restored.
bool zv_seal_file(const uint8_t key[ZV_SEAL_KEY_SIZE], int kind, std::string_view id, std::string_view sender,
                  const std::vector<std::string> &rcpts, int fd, off_t offset, std::string *line,
                  std::string *nonce) noexcept
{
    try {
        errno = 0;
        if (lseek(fd, offset, SEEK_SET) != offset) return false;
        std::string block;          // the header block, until its end is found
        bool in_headers = true;
        zv_header_digest_t header_digest;
        zv_body_digest_t body_digest;
        char buffer[16384];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (in_headers) {
                block.append(buffer, static_cast<size_t>(n));
                // The block ends at the first empty line, or at the end of the file.
                const size_t lf = block.find("\n\n");
                // The whole block is searched again after each read, so an empty line split
                // between two reads is found.
                const size_t crlf = block.find("\n\r\n");
                // A message that begins with an empty line has no headers, and neither search
                // above need find that line.
                const bool starts_empty = block.rfind("\n", 0) == 0 || block.rfind("\r\n", 0) == 0;
                // A read of 0 bytes means the file ended without an empty line; the block is then
                // processed as it is.
                if (lf == std::string::npos && crlf == std::string::npos && !starts_empty && n > 0) {
                    if (block.size() > kMaxHeaderBlock) {
                        errno = EFBIG;
                        return false;
                    }
                    continue;
                }
                const size_t body_start =
                    for_each_header(block, [&](std::string_view name, std::string_view value) {
                        header_digest.add(name, value);
                    });
                // The last read usually brought in some of the body too. This part is hashed here,
                // and the later reads go straight to the digest.
                body_digest.add(block.data() + body_start, block.size() - body_start);
                block.clear();
                in_headers = false;
            } else if (n > 0) {
                body_digest.add(buffer, static_cast<size_t>(n));
            }
            if (n == 0) break;
        }
        std::string nonce_made;
        const std::string value = seal_now(key, kind, id, sender, rcpts, header_digest, body_digest, &nonce_made);
        // Clears what an interrupted read may have left in errno, so that a failure to make the
        // seal is reported as 0.
        errno = 0;
        if (value.empty()) return false;
        *line = seal_line(value);
        *nonce = nonce_made;
        return true;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

bool zv_seal_envelope(const zv_envelope_t *envelope, std::string *sender, std::vector<std::string> *rcpts) noexcept
{
    try {
        const char *from = envelope != nullptr ? e_get_from(envelope) : nullptr;
        if (from == nullptr) return false;
        *sender = from;
        rcpts->clear();
        zvc_strlist_t *list = e_rcpts(envelope);
        // Without a list *rcpts stays empty and the result is still true; making a seal for it
        // then fails, since make_value wants at least one recipient.
        if (list != nullptr) {
            zvc_strlist_rewind(list, 0);
            for (const char *r = zvc_strlist_next(list); r != nullptr; r = zvc_strlist_next(list)) rcpts->emplace_back(r);
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool zv_seal_envelope_text(const uint8_t key[ZV_SEAL_KEY_SIZE], int kind, const zv_envelope_t *envelope,
                           std::string_view text, std::string *sealed) noexcept
{
    std::string sender;
    std::vector<std::string> rcpts;
    // The id is empty, so the release kind always fails here. No try block is needed, as the two
    // calls catch a lack of memory themselves.
    return zv_seal_envelope(envelope, &sender, &rcpts) && zv_seal_text(key, kind, "", sender, rcpts, text, sealed);
}

std::string zv_seal_ticket_name(std::string_view id, std::string_view nonce)
{
    // For id "Q1" the name is "Q1.", the 32 digits of the nonce and ".ticket". The id and nonce
    // are not checked here; the functions that open or remove the file do that first.
    return std::string(id) + "." + std::string(nonce) + ZV_SEAL_TICKET_SUFFIX;
}

bool zv_seal_ticket_write(int dirfd, std::string_view id, std::string_view nonce, std::string *error) noexcept
{
    try {
        if (!zv_seal_id_valid(id) || !is_hex(nonce, 2 * kNonceBytes)) {
            *error = "invalid release ticket";
            return false;
        }
        const std::string name = zv_seal_ticket_name(id, nonce);
        // The ticket is an empty file, as only its name matters. O_EXCL makes the call fail when
        // the name exists already, so a ticket is never made twice at the same time.
        const int fd = openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            *error = "cannot create the release ticket " + name + " - " + stdlib_error(errno);
            return false;
        }
        const bool synced = fsync(fd) == 0;
        close(fd);
        if (!synced) {
            *error = "cannot write the release ticket " + name + " - " + stdlib_error(errno);
            // A ticket that could not be synced is removed again, so a failed call leaves none to
            // be consumed. The message is built first because unlinkat may change errno.
            unlinkat(dirfd, name.c_str(), 0);
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        *error = "no memory";
        return false;
    }
}

bool zv_seal_ticket_remove(int dirfd, std::string_view id, std::string_view nonce) noexcept
{
    try {
        // The checks come first, so an invalid id or nonce never reaches unlinkat.
        return zv_seal_id_valid(id) && is_hex(nonce, 2 * kNonceBytes) &&
               unlinkat(dirfd, zv_seal_ticket_name(id, nonce).c_str(), 0) == 0;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool zv_seal_ticket_take(const char *dir, const zv_seal_t &seal, std::string *why) noexcept
{
    try {
        if (dir == nullptr) {
            *why = "no Quarantine directory is set, so no release ticket can be found";
            return false;
        }
        // The seal is checked again, although zv_seal_verify checks the id of a release, because
        // its id and nonce go into a path and a seal of another kind has an empty id.
        if (!zv_seal_id_valid(seal.id) || !is_hex(seal.nonce, 2 * kNonceBytes)) {
            *why = "the seal names no valid release ticket";
            return false;
        }
        const std::string path = std::string(dir) + "/" + zv_seal_ticket_name(seal.id, seal.nonce);
        // Removing the name is the consumption: of two messages with the same seal only one
        // removes it.
        if (unlink(path.c_str()) == 0) return true;
        *why = errno == ENOENT ? "its release ticket is used up (the release was honoured before) or was never made"
                               : std::string("cannot remove its release ticket - ") + stdlib_error(errno);
        return false;
    } catch (const std::bad_alloc &) {
        *why = "no memory";
        return false;
    }
}
