// refd_scan: the scanner of one object (see refd_scan.h).
#include "refd_scan.h"

#include <algorithm>
#include <cstring>

namespace zvrefd {

// Cuts the fed pieces into lines while the raw matcher sees the same bytes unsplit. Lines go to
// the directive parser and, in mail mode, to the MIME scanner too; a line that outgrows the buffer
// is dispatched once by its prefix and the rest goes only to the MIME scanner. Calls to feed must
// come in object order and be followed by finish, which flushes the last line; feed does nothing
// after that. Ranges from raw hits, directives and MIME bodies meet in cure_ranges.
Scanner::Scanner(bool mail_mode) : mail_(mail_mode), line_(new uint8_t[kMaxLine]), mime_(kMaxRanges) {}

void Scanner::add_range(uint64_t begin, uint64_t end)
{
    if (ranges_.size() < kMaxRanges) ranges_.push_back({begin, end});
    else overflow_ = true;
}

void Scanner::dispatch(const uint8_t *p, size_t n, bool complete)
{
    size_t len = n;
    // The line end is hidden from the directive parser, but n still includes it, so the recorded
    // range removes the whole line.
    if (complete && len > 0 && p[len - 1] == '\n') --len;
    if (complete && len > 0 && p[len - 1] == '\r') --len;
    LineKind kind = parse_directive_line(std::string_view(reinterpret_cast<const char *>(p), len), directives_);
    if (kind == LineKind::virus_directive) {
        // The end of an over-long line is not known yet, so its range waits for end_long_line.
        if (complete) add_range(line_start_, line_start_ + n);
        else long_virus_line_ = true;
    }
    if (mail_) mime_.line(p, n, complete, line_start_);
}

void Scanner::end_long_line(uint64_t end)
{
    if (long_virus_line_) add_range(line_start_, end);
    long_virus_line_ = false;
    long_line_ = false;
}

void Scanner::feed(const uint8_t *p, size_t n)
{
    if (finished_ || n == 0) return;
    raw_.feed(p, n, [this](uint64_t at) {
        raw_found_ = true;
        add_range(at, at + kEicarLen);
    });
    size_t i = 0;
    while (i < n) {
        const auto *nl = static_cast<const uint8_t *>(std::memchr(p + i, '\n', n - i));
        size_t seg_end = nl != nullptr ? static_cast<size_t>(nl - p) + 1 : n;
        size_t take = seg_end - i;
        if (long_line_) {
            // The rest of an over-long line: only the decoder wants it.
            if (mail_) mime_.line_more(p + i, take);
            i = seg_end;
            if (nl != nullptr) {
                end_long_line(offset_ + i);
                line_start_ = offset_ + i;
            }
            continue;
        }
        bool ends = nl != nullptr;
        // A line of exactly kMaxLine bytes counts as whole only if its newline is among them. 8192
        // bytes without one take the other branch at once, so line_len_ stays below kMaxLine
        // between calls.
        if (line_len_ + take < kMaxLine || (ends && line_len_ + take == kMaxLine)) {
            if (ends && line_len_ == 0) {
                dispatch(p + i, take, true);  // a whole line inside this piece: no copy
            } else {
                std::memcpy(line_.get() + line_len_, p + i, take);
                line_len_ += take;
                if (ends) dispatch(line_.get(), line_len_, true);
            }
            i = seg_end;
            if (ends) {
                line_len_ = 0;
                line_start_ = offset_ + i;
            }
        } else {
            size_t room = kMaxLine - line_len_;
            std::memcpy(line_.get() + line_len_, p + i, room);
            i += room;
            dispatch(line_.get(), kMaxLine, false);
            line_len_ = 0;
            long_line_ = true;
        }
    }
    // Must stay after the loop: inside it, offset_ + i is the object offset of p[i].
    offset_ += n;
}

void Scanner::finish()
{
    if (finished_) return;
    finished_ = true;
    // The last line may lack a newline. It is dispatched as complete, so a directive there still
    // counts.
    if (long_line_) end_long_line(offset_);
    else if (line_len_ > 0) dispatch(line_.get(), line_len_, true);
    line_len_ = 0;
    if (mail_) mime_.finish(offset_);
}

std::vector<Range> Scanner::cure_ranges() const
{
    std::vector<Range> all = ranges_;
    const auto &bodies = mime_.infected_bodies();
    all.insert(all.end(), bodies.begin(), bodies.end());
    std::sort(all.begin(), all.end(), [](const Range &a, const Range &b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const Range &r : all) {
        if (r.end <= r.begin) continue;
        // Overlapping and touching ranges join: [0, 10), [5, 20) and [20, 30) become [0, 30).
        if (!merged.empty() && r.begin <= merged.back().end) merged.back().end = std::max(merged.back().end, r.end);
        else merged.push_back(r);
    }
    return merged;
}

}  // namespace zvrefd
