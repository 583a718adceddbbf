// refd_mime: MIME structure and decoded-part search (see refd_mime.h).
#include "refd_mime.h"

#include <algorithm>
#include <cctype>
#include <strings.h>

namespace zvrefd {

namespace {
constexpr size_t kMaxDepth = 16;
constexpr size_t kMaxHeaderValue = 4096;
constexpr size_t kMaxBoundary = 200;
constexpr size_t kChunk = 4096;

// Value of each byte in the base64 alphabet: 0 to 63, kPad for "=", kSkip for the rest.
constexpr uint8_t kPad = 64;
constexpr uint8_t kSkip = 255;
// Filled at compile time. Alphabet values stay below 64, so one comparison with kPad separates
// them from padding and from skipped bytes such as line ends.
struct Base64Table {
    uint8_t value[256];
    constexpr Base64Table() : value()
    {
        for (int c = 0; c < 256; ++c) value[c] = kSkip;
        for (int c = 'A'; c <= 'Z'; ++c) value[c] = static_cast<uint8_t>(c - 'A');
        for (int c = 'a'; c <= 'z'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 26);
        for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0' + 52);
        value[static_cast<unsigned char>('+')] = 62;
        value[static_cast<unsigned char>('/')] = 63;
        value[static_cast<unsigned char>('=')] = kPad;
    }
};
constexpr Base64Table kBase64;

int hex_value(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_ws(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lower(std::string s)
{
    // The cast to unsigned char is required: std::tolower is undefined for negative values other
    // than EOF, which a plain char from 0x80 up could be.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trimmed(const std::string &s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && is_ws(static_cast<uint8_t>(s[b]))) ++b;
    while (e > b && is_ws(static_cast<uint8_t>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Length of the line without its "\n" or "\r\n".
size_t content_length(const uint8_t *p, size_t n)
{
    if (n > 0 && p[n - 1] == '\n') --n;
    if (n > 0 && p[n - 1] == '\r') --n;
    return n;
}
}  // namespace

// bits_ and count_ carry an unfinished group from call to call, so the input may be cut anywhere.
// A call can therefore yield up to two bytes more than it reads: with three characters pending,
// one more produces three bytes.
size_t Base64Decoder::decode(const uint8_t *in, size_t n, uint8_t *out)
{
    size_t w = 0;
    size_t i = 0;
    while (i < n) {
        // Whole groups of four alphabet characters at a group boundary (the bulk of a
        // part's body) go in one step.
        if (count_ == 0) {
            while (i + 4 <= n) {
                const uint32_t a = kBase64.value[in[i]], b = kBase64.value[in[i + 1]], c = kBase64.value[in[i + 2]],
                               d = kBase64.value[in[i + 3]];
                // Values below 64 use only the low six bits, so their OR also stays below 64; one
                // "=" or skipped byte lifts it to 64 or more and sends the group to the slower
                // path below.
                if ((a | b | c | d) >= kPad) break;
                // "TWFu" has the values 19, 22, 5 and 46, which combine to 0x4d616e, the bytes
                // "Man".
                const uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
                out[w++] = static_cast<uint8_t>(group >> 16);
                out[w++] = static_cast<uint8_t>(group >> 8);
                out[w++] = static_cast<uint8_t>(group);
                i += 4;
            }
            if (i == n) break;
        }
        const uint8_t v = kBase64.value[in[i++]];
        if (v == kPad) {
            // Padding ends the group: flush what it holds.
            if (count_ == 2) out[w++] = static_cast<uint8_t>(bits_ >> 4);
            else if (count_ == 3) {
                out[w++] = static_cast<uint8_t>(bits_ >> 10);
                out[w++] = static_cast<uint8_t>(bits_ >> 2);
            }
            bits_ = 0;
            count_ = 0;
            continue;
        }
        if (v == kSkip) continue;
        bits_ = (bits_ << 6) | v;
        if (++count_ == 4) {
            out[w++] = static_cast<uint8_t>(bits_ >> 16);
            out[w++] = static_cast<uint8_t>(bits_ >> 8);
            out[w++] = static_cast<uint8_t>(bits_);
            bits_ = 0;
            count_ = 0;
        }
    }
    return w;
}

// state_ and hi_ persist between calls, so an escape cut by a piece border still decodes: "=4"
// then "1" gives 4 * 16 + 1 = 65, "A". Held-back characters can make the output two bytes longer
// than the input of that call.
size_t QpDecoder::decode(const uint8_t *in, size_t n, uint8_t *out)
{
    // States: 0 plain, 1 after "=", 2 after "=" and one hex digit, 3 after "=" and blanks
    // or "\r" (a soft line break ends at the next "\n").
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = in[i];
        switch (state_) {
        case 0:
            if (c == '=') state_ = 1;
            else out[w++] = c;
            break;
        case 1:
            if (hex_value(c) >= 0) {
                // Kept as the character rather than its value, so that state 2 can put it out
                // unchanged when no second hex digit follows.
                hi_ = c;
                state_ = 2;
            } else if (c == '\n') {
                state_ = 0;
            } else if (c == '\r' || c == ' ' || c == '\t') {
                state_ = 3;
            } else {
                out[w++] = '=';
                out[w++] = c;
                state_ = 0;
            }
            break;
        case 2:
            if (hex_value(c) >= 0) {
                out[w++] = static_cast<uint8_t>(hex_value(hi_) * 16 + hex_value(c));
                state_ = 0;
            } else {
                out[w++] = '=';
                out[w++] = hi_;
                state_ = 0;
                // The byte that broke the escape may itself begin a new one, so "=4=41" decodes to
                // "=4A".
                if (c == '=') state_ = 1;
                else out[w++] = c;
            }
            break;
        default:
            if (c == '\n') state_ = 0;
            else if (c != '\r' && c != ' ' && c != '\t') {
                state_ = 0;
                if (c == '=') state_ = 1;
                else out[w++] = c;
            }
            break;
        }
    }
    return w;
}

// The type and parameter names are lowercased for comparison, but the boundary keeps its case
// because boundary_line compares it byte by byte. The first non-empty boundary wins.
ContentType parse_content_type(const std::string &value)
{
    ContentType ct;
    size_t semi = value.find(';');
    ct.type = lower(trimmed(value.substr(0, semi)));
    // At the top of each round i is the index of a ';', or npos when no parameter is left.
    size_t i = semi;
    while (i != std::string::npos && i < value.size()) {
        ++i;  // past ';'
        size_t eq = value.find('=', i);
        if (eq == std::string::npos) break;
        std::string name = lower(trimmed(value.substr(i, eq - i)));
        size_t v = eq + 1;
        while (v < value.size() && is_ws(static_cast<uint8_t>(value[v]))) ++v;
        std::string val;
        if (v < value.size() && value[v] == '"') {
            ++v;
            while (v < value.size() && value[v] != '"') {
                if (value[v] == '\\' && v + 1 < value.size()) ++v;
                val.push_back(value[v++]);
            }
            // The search resumes at the closing quote, so a ';' inside the quotes belongs to the
            // value: boundary="a;b" yields a;b.
            i = value.find(';', v);
        } else {
            size_t end = value.find(';', v);
            val = trimmed(value.substr(v, end == std::string::npos ? std::string::npos : end - v));
            i = end;
        }
        if (name == "boundary" && ct.boundary.empty()) ct.boundary = val;
    }
    return ct;
}

MimeScanner::MimeScanner(size_t max_ranges) : max_ranges_(max_ranges) {}

// start is the stream offset of the line, and n includes its line end. Returns true when the line
// was a delimiter and has been fully handled.
bool MimeScanner::boundary_line(const uint8_t *p, size_t n, uint64_t start)
{
    if (boundaries_.empty() || n < 2 || p[0] != '-' || p[1] != '-') return false;
    // Searches from the innermost multipart outwards, so an outer delimiter also ends inner
    // multiparts that were never closed.
    for (size_t k = boundaries_.size(); k-- > 0;) {
        const std::string &b = boundaries_[k];
        if (n < 2 + b.size() || std::memcmp(p + 2, b.data(), b.size()) != 0) continue;
        size_t rest = 2 + b.size();
        bool closing = false;
        if (n >= rest + 2 && p[rest] == '-' && p[rest + 1] == '-') {
            closing = true;
            rest += 2;
        }
        bool only_ws = true;
        for (size_t i = rest; i < n; ++i) only_ws = only_ws && is_ws(p[i]);
        // Anything but blanks after the delimiter means another string that merely starts the
        // same: with boundary "b", the line "--bc" is no match.
        if (!only_ws) continue;
        // This boundary ends the current part and any deeper multipart.
        close_leaf(start);
        // Drops the deeper boundaries but keeps entry k, since more parts of that multipart may
        // follow; a closing "--b--" then removes it as well, and the text after it is ignored.
        boundaries_.resize(k + 1);
        if (closing) {
            boundaries_.pop_back();
            state_ = State::other;
        } else {
            begin_entity();
        }
        return true;
    }
    return false;
}

// Used for each new part and for an embedded message. The old type and encoding must be cleared,
// or a part without those headers would inherit them.
void MimeScanner::begin_entity()
{
    state_ = State::headers;
    header_ = Header::none;
    header_value_.clear();
    content_type_.clear();
    encoding_.clear();
}

// A value is complete only once the next header or the end of the headers shows that no folded
// line follows, so it is collected in header_value_ and stored here.
void MimeScanner::commit_header()
{
    if (header_ == Header::content_type) content_type_ = header_value_;
    else if (header_ == Header::encoding) encoding_ = header_value_;
    header_ = Header::none;
    header_value_.clear();
}

// start is the stream offset of p. Of the headers only the two that decide how the body is treated
// are collected; the others leave header_ at none, which also makes their folded lines ignored.
void MimeScanner::header_line(const uint8_t *p, size_t n, bool complete, uint64_t start)
{
    size_t len = complete ? content_length(p, n) : n;
    if (len == 0) {
        // The body begins after the empty line, hence start + n.
        end_headers(start + n);
        return;
    }
    auto append = [this](const uint8_t *from, size_t count) {
        // Room falls to 0 at 4096 collected bytes; what follows in that header is dropped, so long
        // folding cannot grow memory.
        size_t room = kMaxHeaderValue - std::min(kMaxHeaderValue, header_value_.size());
        header_value_.append(reinterpret_cast<const char *>(from), std::min(room, count));
    };
    if (p[0] == ' ' || p[0] == '\t') {
        // A folded continuation of the header before.
        if (header_ != Header::none) append(p, len);
        return;
    }
    commit_header();
    const auto *colon = static_cast<const uint8_t *>(std::memchr(p, ':', len));
    if (colon == nullptr) {
        // Not a header: the headers ended without an empty line and this is body.
        end_headers(start);
        // Handled again in the new state, because the line may be body text or the first delimiter
        // of the multipart just opened. After an embedded message's type this can come back here
        // once more; the cleared content type then makes it a leaf, so the recursion ends.
        line(p, n, complete, start);
        return;
    }
    std::string_view name(reinterpret_cast<const char *>(p), static_cast<size_t>(colon - p));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name.size() == 12 && strncasecmp(name.data(), "Content-Type", 12) == 0) header_ = Header::content_type;
    else if (name.size() == 25 && strncasecmp(name.data(), "Content-Transfer-Encoding", 25) == 0)
        header_ = Header::encoding;
    else return;
    append(colon + 1, len - static_cast<size_t>(colon + 1 - p));
}

// Chooses what follows the headers: parts, an embedded message's headers, or a leaf body.
void MimeScanner::end_headers(uint64_t body_start)
{
    commit_header();
    ContentType ct = parse_content_type(content_type_);
    // A multipart without a usable boundary, or one inside 16 open ones, falls through and is
    // handled as a leaf, which bounds the stack of boundaries.
    if (ct.type.rfind("multipart/", 0) == 0 && !ct.boundary.empty() && ct.boundary.size() <= kMaxBoundary &&
        boundaries_.size() < kMaxDepth) {
        boundaries_.push_back(ct.boundary);
        state_ = State::other;  // preamble
        return;
    }
    if (ct.type == "message/rfc822") {
        begin_entity();  // the embedded message's own headers follow
        return;
    }
    std::string enc = lower(trimmed(encoding_));
    leaf_encoding_ = enc == "base64" ? Encoding::base64 : enc == "quoted-printable" ? Encoding::qp : Encoding::none;
    leaf_start_ = body_start;
    leaf_infected_ = false;
    // Decoders and matcher start afresh, so neither a pending group nor a match can run over from
    // the part before.
    b64_.reset();
    qp_.reset();
    matcher_.reset();
    state_ = State::leaf;
}

// Records the half-open range from leaf_start_ to end for an encoded part with a match. Past
// max_ranges_ only overflow_ is set, while found_ still tells that something matched. state_ is
// left for the caller to change.
void MimeScanner::close_leaf(uint64_t end)
{
    if (state_ == State::leaf && leaf_encoding_ != Encoding::none && leaf_infected_) {
        if (infected_.size() < max_ranges_) infected_.push_back({leaf_start_, end});
        else overflow_ = true;
    }
    leaf_encoding_ = Encoding::none;
    leaf_infected_ = false;
}

void MimeScanner::decode(const uint8_t *p, size_t n)
{
    // The decoders can return up to two bytes more than they read, left over from the previous
    // call; the extra 8 bytes hold them.
    uint8_t out[kChunk + 8];
    while (n > 0) {
        size_t take = std::min(n, kChunk);
        size_t got = leaf_encoding_ == Encoding::base64 ? b64_.decode(p, take, out) : qp_.decode(p, take, out);
        // The matcher sees decoded bytes and keeps its tail between calls, so a string spread over
        // several encoded lines is still found.
        matcher_.feed(out, got, [this](uint64_t) {
            leaf_infected_ = true;
            found_ = true;
        });
        p += take;
        n -= take;
    }
}

void MimeScanner::line(const uint8_t *p, size_t n, bool complete, uint64_t start)
{
    // Tested before the state, so a delimiter also ends a part still in its headers. An incomplete
    // line is never taken for one, as its end is unknown.
    if (complete && boundary_line(p, n, start)) return;
    switch (state_) {
    case State::headers: header_line(p, n, complete, start); break;
    case State::leaf:
        if (leaf_encoding_ != Encoding::none) decode(p, n);
        break;
    case State::other: break;
    }
}

// Adds bytes without a boundary or header check, so only an encoded leaf uses them; in the headers
// state they are ignored.
void MimeScanner::line_more(const uint8_t *p, size_t n)
{
    if (state_ == State::leaf && leaf_encoding_ != Encoding::none) decode(p, n);
}

// No delimiter is needed to end the last leaf: its range runs to total, so a truncated message is
// still reported.
void MimeScanner::finish(uint64_t total)
{
    if (state_ == State::headers) commit_header();
    close_leaf(total);
    state_ = State::other;
}

}  // namespace zvrefd
