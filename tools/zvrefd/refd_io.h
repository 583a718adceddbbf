// refd_io: socket I/O of one zvrefd session.
//
// A Conn owns one connected, non-blocking stream socket and closes it when destroyed.
// Every wait watches, besides the socket, the daemon's stop descriptor (readable once the
// daemon shuts down) and the idle budget: a peer that neither sends nor takes data for
// that long ends the session. Reads are buffered in one fixed 16 KiB buffer, so a session
// holds no more than that whatever the peer announces.
// Threads: a Conn belongs to the one session thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zvrefd {

// Outcome of an I/O step.
enum class Io { ok, eof, timeout, error, stopped };

// A short text for an outcome ("peer closed the connection", ...).
const char *io_text(Io io);

class Conn {
public:
    // Takes ownership of fd; idle_ms 0 means no idle limit.
    Conn(int fd, int stop_fd, int idle_ms);
    ~Conn();
    Conn(const Conn &) = delete;
    Conn &operator=(const Conn &) = delete;

    // Reads exactly n bytes.
    Io read_exact(void *buf, size_t n);
    // Reads one big-endian 32-bit word.
    Io read_u32(uint32_t &value);
    // Reads between 1 and max bytes; got tells how many.
    Io read_some(void *buf, size_t max, size_t &got);
    // Writes all n bytes.
    Io write_all(const void *buf, size_t n);
    // Waits ms milliseconds (ends early only when the daemon stops).
    Io pause(int ms);
    // Discards input until the peer closes (eof), the daemon stops or max_ms pass (timeout).
    Io wait_peer_close(int max_ms);
    // Ends the reply: no more writes; when unread input is pending, waits briefly for the
    // peer to close so that the close does not become a reset that destroys the reply.
    void finish();
    // errno of the last failed system call.
    int last_errno() const { return errno_; }

private:
    Io wait(short events, int timeout_ms);
    Io fill();
    Io recv_some(void *buf, size_t max, size_t &got);

    int fd_;
    int stop_fd_;
    int idle_ms_;
    int errno_ = 0;
    std::unique_ptr<uint8_t[]> buf_;
    size_t beg_ = 0;
    size_t end_ = 0;
};

}  // namespace zvrefd
