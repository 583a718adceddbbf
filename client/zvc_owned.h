// zvc_owned: RAII owners for what the plain interfaces hand out: texts allocated with
// malloc, string lists, and open descriptors. Header only. An owner releases what it holds
// when it goes out of scope; like the object it holds, it is used by one thread at a time.
#pragma once

#include "zvc_strings.h"

#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <utility>

namespace zvc {

// Releases with free().
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
// A text allocated with malloc (or strdup).
using text_ptr = std::unique_ptr<char, free_deleter>;

// Releases with zvc_strlist_free().
struct strlist_deleter {
    void operator()(zvc_strlist_t *list) const { zvc_strlist_free(list); }
};
// A string list.
using strlist_ptr = std::unique_ptr<zvc_strlist_t, strlist_deleter>;

// An open descriptor (or -1), closed with its owner.
class unique_fd {
public:
    explicit unique_fd(int fd = -1) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes what is held and takes fd.
    void reset(int fd = -1)
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    // Closes now: 0, or -1 with errno.
    int close() { return ::close(release()); }

private:
    int fd_;
};

}  // namespace zvc
