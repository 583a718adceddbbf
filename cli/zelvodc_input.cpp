// zelvodc_input: standard input into one geometrically growing buffer.
#include "zelvodc_input.h"

#include "zvc_err.h"
#include "zvc_lib.h"
#include "zvc_log.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace {
constexpr std::size_t FIRST_CAPACITY = 64 * 1024;
constexpr std::size_t MAX_READ = 1024 * 1024;  // one read call at most

// A read that would block on a non-blocking descriptor: wait until it is readable.
void wait_readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
}
}  // namespace

void InputBuffer::reset()
{
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

bool InputBuffer::grow(std::size_t min_free, std::size_t limit)
{
    std::size_t wanted = std::max(capacity_ * 2, FIRST_CAPACITY);
    wanted = std::max(wanted, size_ + min_free);
    wanted = std::min(wanted, limit);
    void *p = std::realloc(data_, wanted);
    if (p == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "No memory for file reading from stdin");
        reset();
        return false;
    }
    data_ = static_cast<char *>(p);
    capacity_ = wanted;
    return true;
}

int32_t InputBuffer::read_all(int fd, std::size_t limit)
{
    reset();
    for (;;) {
        if (size_ == limit) {
            // Full: the input may end exactly here, else it is too long to be sent.
            char probe;
            ssize_t n = read(fd, &probe, 1);
            if (n == 0) return 0;
            if (n > 0) {
                zvc_log(ZVC_LOG_ERRORS, "Input from stdin is too big to scan (more than %zu bytes)", limit);
                reset();
                return ZVC_ERR_BAD_FILE;
            }
        } else {
            if (size_ == capacity_ && !grow(1, limit)) return ZVC_ERR_NO_MEMORY;
            std::size_t want = std::min({capacity_ - size_, limit - size_, MAX_READ});
            ssize_t n = read(fd, data_ + size_, want);
            if (n == 0) return 0;
            if (n > 0) {
                size_ += static_cast<std::size_t>(n);
                continue;
            }
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait_readable(fd);
            continue;
        }
        // A failed read must not pass for the end of the input: what was read is not
        // the whole object, and its verdict would not be the object's.
        zvc_log(ZVC_LOG_ERRORS, "Can not read from stdin: %s", stdlib_error(errno));
        reset();
        return ZVC_ERR_BAD_FILE;
    }
}
