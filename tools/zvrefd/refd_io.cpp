// refd_io: socket I/O of one zvrefd session (see refd_io.h).
#include "refd_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zvrefd {

namespace {
// Moves bytes between one socket and its session, and reports outcomes as Io values. Reads drain
// the bytes between beg_ and end_ before touching the socket. The read and write paths try the
// socket first and poll only when it would block, so the idle limit and the stop descriptor act
// only during waits and need a non-blocking socket. finish ends the sending side, so it has to
// follow the last write; the destructor does the closing.
constexpr size_t kBufSize = 16384;

using Clock = std::chrono::steady_clock;

// Clamps a passed deadline to 0, since poll takes a negative timeout as no limit. Fractions are
// cut off, so 0.9 ms left counts as expired.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

const char *io_text(Io io)
{
    switch (io) {
    case Io::ok: return "ok";
    case Io::eof: return "peer closed the connection";
    case Io::timeout: return "peer idle too long";
    case Io::error: return "socket error";
    case Io::stopped: return "daemon stopping";
    }
    return "?";
}

Conn::Conn(int fd, int stop_fd, int idle_ms)
    : fd_(fd), stop_fd_(stop_fd), idle_ms_(idle_ms), buf_(new uint8_t[kBufSize])
{
}

Conn::~Conn()
{
    if (fd_ >= 0) ::close(fd_);
}

Io Conn::wait(short events, int timeout_ms)
{
    for (;;) {
        pollfd p[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
        // Without a stop descriptor only the socket entry is passed. An interrupted poll starts
        // again with the full timeout.
        int n = ::poll(p, stop_fd_ >= 0 ? 2 : 1, timeout_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            errno_ = errno;
            return Io::error;
        }
        if (n == 0) return Io::timeout;
        // Tested before the socket, so a stop wins when both are ready. The event is not read, so
        // later waits see it too.
        if (stop_fd_ >= 0 && (p[1].revents & POLLIN) != 0) return Io::stopped;
        // POLLHUP / POLLERR: the next system call on the socket tells what happened.
        return Io::ok;
    }
}

// One recv into buf, waiting (within the idle time) while nothing has arrived yet.
Io Conn::recv_some(void *buf, size_t max, size_t &got)
{
    for (;;) {
        ssize_t n = ::recv(fd_, buf, max, 0);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return Io::ok;
        }
        if (n == 0) return Io::eof;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            errno_ = errno;
            return errno == ECONNRESET ? Io::eof : Io::error;
        }
        // The idle time starts afresh at each wait: it limits the gap between arrivals, not the
        // length of a whole read.
        Io w = wait(POLLIN, idle_ms_ > 0 ? idle_ms_ : -1);
        if (w != Io::ok) return w;
    }
}

Io Conn::fill()
{
    // recv_some sets end_ only on success, so after a failure the buffer counts as empty and
    // offers no old bytes.
    beg_ = end_ = 0;
    return recv_some(buf_.get(), kBufSize, end_);
}

// On failure the bytes already copied are consumed and their number is not reported, so the caller
// cannot resume the read.
Io Conn::read_exact(void *buf, size_t n)
{
    auto *out = static_cast<uint8_t *>(buf);
    while (n > 0) {
        if (beg_ == end_) {
            Io r = fill();
            if (r != Io::ok) return r;
        }
        size_t take = std::min(n, end_ - beg_);
        std::memcpy(out, buf_.get() + beg_, take);
        beg_ += take;
        out += take;
        n -= take;
    }
    return Io::ok;
}

Io Conn::read_u32(uint32_t &value)
{
    uint32_t net = 0;
    Io r = read_exact(&net, sizeof net);
    if (r == Io::ok) value = ntohl(net);
    return r;
}

Io Conn::read_some(void *buf, size_t max, size_t &got)
{
    got = 0;
    if (max == 0) return Io::ok;
    if (beg_ == end_) return recv_some(buf, max, got);  // large reads bypass the buffer
    // Hands out what is buffered without waiting for more: with 30 bytes left and max 100, got is
    // 30.
    got = std::min(max, end_ - beg_);
    std::memcpy(buf, buf_.get() + beg_, got);
    beg_ += got;
    return Io::ok;
}

Io Conn::write_all(const void *buf, size_t n)
{
    const auto *in = static_cast<const uint8_t *>(buf);
    while (n > 0) {
        // MSG_NOSIGNAL makes a vanished peer show up as EPIPE, reported as eof below, instead of
        // raising SIGPIPE.
        ssize_t w = ::send(fd_, in, n, MSG_NOSIGNAL);
        if (w > 0) {
            in += w;
            n -= static_cast<size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            Io r = wait(POLLOUT, idle_ms_ > 0 ? idle_ms_ : -1);
            if (r != Io::ok) return r;
            continue;
        }
        errno_ = errno;
        return (errno == EPIPE || errno == ECONNRESET) ? Io::eof : Io::error;
    }
    return Io::ok;
}

Io Conn::pause(int ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0) return Io::ok;
        pollfd p = {stop_fd_, POLLIN, 0};
        // Only the stop descriptor is watched, so a peer that closes does not end the pause;
        // without that descriptor this is a plain sleep.
        int n = ::poll(&p, stop_fd_ >= 0 ? 1 : 0, left);
        if (n > 0) return Io::stopped;
        if (n < 0 && errno != EINTR) {
            errno_ = errno;
            return Io::error;
        }
    }
}

Io Conn::wait_peer_close(int max_ms)
{
    // One deadline covers the whole loop, so a peer that keeps sending cannot extend it.
    auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    // Buffered input is dropped because buf_ now serves as scratch space for discarded data.
    beg_ = end_ = 0;
    for (;;) {
        int left = ms_left(deadline);
        if (left == 0) return Io::timeout;
        Io w = wait(POLLIN, left);
        if (w != Io::ok) return w;
        ssize_t n = ::recv(fd_, buf_.get(), kBufSize, 0);
        if (n == 0) return Io::eof;
        if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            errno_ = errno;
            return errno == ECONNRESET ? Io::eof : Io::error;
        }
    }
}

void Conn::finish()
{
    ::shutdown(fd_, SHUT_WR);
    // Closing a socket with unread input sends a reset, which can destroy the reply
    // before the client has read it. Without such input the close is immediate;
    // otherwise the input is discarded until the client closes, for a short grace period.
    int unread = 0;
    if (beg_ == end_ && ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0) return;
    // An idle limit of 500 ms gives a grace of 500; none, or one of 5000, gives 2000.
    int grace = idle_ms_ > 0 && idle_ms_ < 2000 ? idle_ms_ : 2000;
    wait_peer_close(grace);
}

}  // namespace zvrefd
