// refd_scan: zvrefd's scanner of one object, fed in pieces of any size.
//
// It searches the raw bytes for the EICAR test string, collects the test directives of the
// object's lines and, in mail mode, searches the decoded base64 / quoted-printable MIME parts
// (refd_mime). It also records the byte ranges a cure cuts out: raw occurrences, virus
// directive lines and infected encoded part bodies. Lines are looked at through their first
// 8 KiB only; longer lines are scanned for the test string in full but cannot carry a
// directive beyond that. Memory is fixed apart from the bounded directive texts and ranges.
// Threads: a Scanner belongs to one session.
#pragma once

#include "refd_directive.h"
#include "refd_match.h"
#include "refd_mime.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zvrefd {

// Longest line prefix looked at for directives and MIME structure.
constexpr size_t kMaxLine = 8192;
// Most cure ranges recorded for one object.
constexpr size_t kMaxRanges = 4096;

class Scanner {
public:
    explicit Scanner(bool mail_mode);
    Scanner(const Scanner &) = delete;
    Scanner &operator=(const Scanner &) = delete;

    // Scans the next n bytes of the object.
    void feed(const uint8_t *p, size_t n);
    // Ends the object.
    void finish();

    // True when the test string was found (raw, or in mail mode in a decoded part).
    bool eicar_found() const { return raw_found_ || mime_.found(); }
    const Directives &directives() const { return directives_; }
    // The ranges a cure removes, sorted and merged.
    std::vector<Range> cure_ranges() const;
    // True when there were more ranges than could be recorded (no cure possible).
    bool ranges_overflow() const { return overflow_ || mime_.overflow(); }
    // Bytes scanned so far.
    uint64_t size() const { return offset_; }

private:
    void dispatch(const uint8_t *p, size_t n, bool complete);
    void end_long_line(uint64_t end);
    void add_range(uint64_t begin, uint64_t end);

    bool mail_;
    uint64_t offset_ = 0;        // bytes fed so far
    uint64_t line_start_ = 0;    // offset of the current line's first byte
    std::unique_ptr<uint8_t[]> line_;
    size_t line_len_ = 0;        // bytes of the current line kept in line_
    bool long_line_ = false;     // the current line went past kMaxLine
    bool long_virus_line_ = false;

    StreamMatcher raw_;
    bool raw_found_ = false;
    MimeScanner mime_;
    Directives directives_;
    std::vector<Range> ranges_;
    bool overflow_ = false;
    bool finished_ = false;
};

}  // namespace zvrefd
