// Test helper: makes one chosen copy of one chosen text fail, as if memory ran out.
//
// Running out of memory cannot be brought about reliably, so a test program that includes
// this header (in exactly one source file) replaces strdup: while a FailingCopy lives, copy
// number `nth` (from 0) of its text returns null with ENOMEM; every other copy is made as
// usual. Keep such programs apart from the others.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace failing_strdup {
// Plain variables, usable before static constructors have run.
inline const char *text = nullptr;
inline int copies_before_failure = 0;
}  // namespace failing_strdup

extern "C" char *strdup(const char *text) noexcept
{
    if (failing_strdup::text != nullptr && std::strcmp(text, failing_strdup::text) == 0 &&
        failing_strdup::copies_before_failure-- == 0) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// Makes copy number nth of text fail while it lives.
class FailingCopy {
public:
    explicit FailingCopy(const char *text, int nth = 0)
    {
        failing_strdup::copies_before_failure = nth;
        failing_strdup::text = text;
    }
    ~FailingCopy() { failing_strdup::text = nullptr; }
    FailingCopy(const FailingCopy &) = delete;
    FailingCopy &operator=(const FailingCopy &) = delete;
};
