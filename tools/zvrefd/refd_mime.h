// refd_mime: finds the EICAR test string inside the base64 and quoted-printable parts of
// a mail message that arrives line by line.
//
// The message is followed through its MIME structure: headers (with folded lines), the
// boundaries of nested multiparts, embedded message/rfc822 parts. The body of every part
// whose Content-Transfer-Encoding is base64 or quoted-printable is decoded on the fly and
// searched; the byte range of each infected part's body is recorded so that a cure can cut
// it out. Memory is fixed apart from the boundary stack (at most 16 levels) and the list of
// infected bodies (bounded by the caller's limit).
// Threads: one MimeScanner belongs to one scanner.
#pragma once

#include "refd_match.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvrefd {

// A byte range [begin, end) of the scanned object.
struct Range {
    uint64_t begin;
    uint64_t end;
};

// Streaming base64 decoder: skips characters outside the alphabet; padding ends a group.
class Base64Decoder {
public:
    // Decodes n bytes into out (room for n * 3 / 4 + 3 bytes); returns the bytes written.
    size_t decode(const uint8_t *in, size_t n, uint8_t *out);
    void reset() { bits_ = 0, count_ = 0; }

private:
    uint32_t bits_ = 0;
    int count_ = 0;
};

// Streaming quoted-printable decoder: "=XX" escapes and soft line breaks.
class QpDecoder {
public:
    // Decodes n bytes into out (room for n + 3 bytes); returns the bytes written.
    size_t decode(const uint8_t *in, size_t n, uint8_t *out);
    void reset() { state_ = 0, hi_ = 0; }

private:
    int state_ = 0;
    uint8_t hi_ = 0;
};

class MimeScanner {
public:
    // max_ranges: how many infected bodies are recorded at most.
    explicit MimeScanner(size_t max_ranges);

    // The next line: its first bytes (whole line with its end when complete), and the
    // offset of its first byte.
    void line(const uint8_t *p, size_t n, bool complete, uint64_t start);
    // More bytes of an over-long line.
    void line_more(const uint8_t *p, size_t n);
    // End of the message at offset total.
    void finish(uint64_t total);

    // True when some encoded part holds the test string.
    bool found() const { return found_; }
    // Bodies of infected encoded parts.
    const std::vector<Range> &infected_bodies() const { return infected_; }
    // True when more infected bodies were found than could be recorded.
    bool overflow() const { return overflow_; }

private:
    enum class State { headers, leaf, other };
    enum class Encoding { none, base64, qp };
    enum class Header { none, content_type, encoding };

    bool boundary_line(const uint8_t *p, size_t n, uint64_t start);
    void header_line(const uint8_t *p, size_t n, bool complete, uint64_t start);
    void commit_header();
    void end_headers(uint64_t body_start);
    void begin_entity();
    void close_leaf(uint64_t end);
    void decode(const uint8_t *p, size_t n);

    State state_ = State::headers;
    Header header_ = Header::none;
    std::string header_value_;
    std::string content_type_;
    std::string encoding_;
    std::vector<std::string> boundaries_;

    Encoding leaf_encoding_ = Encoding::none;
    uint64_t leaf_start_ = 0;
    bool leaf_infected_ = false;
    Base64Decoder b64_;
    QpDecoder qp_;
    StreamMatcher matcher_;

    bool found_ = false;
    bool overflow_ = false;
    size_t max_ranges_;
    std::vector<Range> infected_;
};

// Parsed Content-Type: lower-case "type/subtype" and the boundary parameter (case kept).
struct ContentType {
    std::string type;
    std::string boundary;
};
ContentType parse_content_type(const std::string &value);

}  // namespace zvrefd
