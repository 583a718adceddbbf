// refd_match: the EICAR antivirus test string and a matcher that finds it in a byte stream
// fed in pieces of any size.
//
// The matcher keeps only the last 67 bytes it saw, so an occurrence split between two
// pieces is found and memory stays fixed. The test string is assembled at run time from
// two halves, so that neither this program nor its sources carry it in one piece.
// Threads: a matcher belongs to one scanner; eicar_string() may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zvrefd {

// Length of the EICAR test string.
constexpr size_t kEicarLen = 68;
// The virus name zvrefd reports for it.
constexpr const char *kEicarName = "EICAR-Test-File";

// The EICAR test string (68 bytes).
const std::string &eicar_string();

class StreamMatcher {
public:
    StreamMatcher();
    // Feeds the next n bytes; calls found(offset) with the stream offset at which each
    // occurrence begins, in increasing order.
    template <class F> void feed(const uint8_t *p, size_t n, F &&found);
    // Forgets everything (a new stream).
    void reset();

private:
    const uint8_t *pattern_;
    uint8_t tail_[kEicarLen - 1];
    size_t tail_len_ = 0;
    uint64_t consumed_ = 0;
};

template <class F> void StreamMatcher::feed(const uint8_t *p, size_t n, F &&found)
{
    if (n == 0) return;
    // Occurrences that begin in the kept tail and end in this piece.
    if (tail_len_ > 0) {
        uint8_t window[2 * (kEicarLen - 1)];
        size_t head = n < kEicarLen - 1 ? n : kEicarLen - 1;
        std::memcpy(window, tail_, tail_len_);
        std::memcpy(window + tail_len_, p, head);
        size_t wlen = tail_len_ + head;
        for (size_t s = 0; s < tail_len_ && s + kEicarLen <= wlen; ++s) {
            if (window[s] == pattern_[0] && std::memcmp(window + s, pattern_, kEicarLen) == 0)
                found(consumed_ - tail_len_ + s);
        }
    }
    // Occurrences inside this piece.
    const uint8_t *at = p;
    size_t left = n;
    while (left >= kEicarLen) {
        const void *hit = memmem(at, left, pattern_, kEicarLen);
        if (hit == nullptr) break;
        const auto *h = static_cast<const uint8_t *>(hit);
        found(consumed_ + static_cast<uint64_t>(h - p));
        left -= static_cast<size_t>(h - at) + 1;
        at = h + 1;
    }
    // Keep the last 67 bytes of everything seen.
    constexpr size_t keep = kEicarLen - 1;
    if (n >= keep) {
        std::memcpy(tail_, p + n - keep, keep);
        tail_len_ = keep;
    } else {
        size_t from_tail = tail_len_ + n > keep ? keep - n : tail_len_;
        std::memmove(tail_, tail_ + tail_len_ - from_tail, from_tail);
        std::memcpy(tail_ + from_tail, p, n);
        tail_len_ = from_tail + n;
    }
    consumed_ += n;
}

}  // namespace zvrefd
