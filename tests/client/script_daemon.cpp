/*
 * Plays the daemon's side of the wire protocol for client tests: one thread accepts connections on
 * a Unix or loopback TCP socket, one at a time, records what was asked and sends a scripted
 * answer, whole or cut short. Wire builds such answers from big-endian numbers and length-prefixed
 * texts. The test and the serving thread share the script, the recorded requests and the counters
 * under mu_, and recorded_ wakes a waiting test. The script is read when a request is recorded, so
 * a test sets it before its client sends. A byte in the stop pipe ends the thread's waits.
 */
#include "script_daemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The value is cut to its low 32 bits and sent in network byte order: 3 becomes 00 00 00 03 and -3
// becomes FF FF FF FD. The wide parameter lets a test pass unsigned lengths such as 0xFFFFFFFF as
// well.
Wire &Wire::i32(int64_t v)
{
    uint32_t n = htonl(static_cast<uint32_t>(v));
    bytes_.append(reinterpret_cast<const char *>(&n), 4);
    return *this;
}

Wire &Wire::raw(const std::string &bytes)
{
    bytes_ += bytes;
    return *this;
}

Wire &Wire::text(const std::string &t)
{
    i32(static_cast<int64_t>(t.size()));
    return raw(t);
}

// A count comes first, then the texts with their own lengths: "a" and "bc" give 4 + 5 + 6 = 15
// bytes.
Wire &Wire::texts(const std::vector<std::string> &items)
{
    i32(static_cast<int64_t>(items.size()));
    for (const auto &t : items) text(t);
    return *this;
}

namespace {
// The request code of a probe; no test request uses it.
constexpr uint32_t kProbeCode = 0x5E771E00;
}  // namespace

ScriptDaemon::ScriptDaemon(Family family) : family_(family)
{
    if (pipe(stop_pipe_) != 0) throw std::runtime_error("pipe failed");
    if (family == Unix) {
        std::string path = dir_.file("daemon.sock");
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The copy stops one byte short of the zeroed array, so the path stays terminated.
        std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            throw std::runtime_error("unix bind failed");
        spec_ = "local:" + path;
        address_ = path;
    } else {
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port was left 0, so the kernel picks a free one at bind, and getsockname is needed
        // to learn which.
        socklen_t len = sizeof sa;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
            getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
            throw std::runtime_error("tcp bind failed");
        address_ = std::to_string(ntohs(sa.sin_port));
        spec_ = "inet:" + address_ + "@127.0.0.1";
    }
    if (listen(listen_fd_, 64) != 0) throw std::runtime_error("listen failed");
    reply_ = [](const ScriptRequest &) { return Wire().i32(0).bytes(); };
    // The thread starts last because serve uses the sockets, the pipe and reply_ at once. Clients
    // can connect as soon as the constructor returns, since the socket is already listening.
    thread_ = std::thread([this] { serve(); });
}

ScriptDaemon::~ScriptDaemon()
{
    (void)!write(stop_pipe_[1], "x", 1);
    // The stop byte is never read, so it stays visible to whichever poll the thread reaches next.
    // The descriptors are closed after the join because the thread uses them until then.
    thread_.join();
    close(listen_fd_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

void ScriptDaemon::reply(const std::string &bytes)
{
    reply_with([bytes](const ScriptRequest &) { return bytes; });
}

void ScriptDaemon::reply_with(std::function<std::string(const ScriptRequest &)> fn)
{
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(fn);
}

void ScriptDaemon::cut(size_t bytes, After after)
{
    std::lock_guard<std::mutex> lock(mu_);
    cut_ = bytes;
    after_ = after;
}

std::vector<ScriptRequest> ScriptDaemon::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

ScriptRequest ScriptDaemon::last_request() const
{
    std::lock_guard<std::mutex> lock(mu_);
    if (requests_.empty()) {
        // back() on an empty vector is undefined, so the test is marked as failed and gets a
        // default request instead.
        ADD_FAILURE() << "the daemon has recorded no request";
        return {};
    }
    return requests_.back();
}

std::vector<ScriptRequest> ScriptDaemon::wait_requests(size_t n) const
{
    std::unique_lock<std::mutex> lock(mu_);
    // After 10 seconds the wait gives up without a failure, so the result may hold fewer than n
    // requests; it may also hold more.
    recorded_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
    return requests_;
}

// Connects as a probe and waits until the daemon has taken it. Connections are served in the order
// they were queued, so those made before the probe have been counted by then, while the probe
// itself is not.
int ScriptDaemon::connections() const
{
    int fd = -1;
    if (family_ == Unix) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, address_.c_str(), sizeof sa.sun_path - 1);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
    } else {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address_)));
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        ADD_FAILURE() << "ScriptDaemon: the probe cannot connect to " << spec_ << ": " << std::strerror(errno);
        std::lock_guard<std::mutex> lock(mu_);
        return connections_;
    }
    const uint32_t code = htonl(kProbeCode);
    const bool sent = send(fd, &code, sizeof code, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof code);
    std::unique_lock<std::mutex> lock(mu_);
    // Probes are numbered under the lock: the third one waits until three have been taken, so an
    // earlier probe cannot satisfy it.
    const int mine = sent ? ++probes_sent_ : 0;
    const bool taken =
        sent && recorded_.wait_for(lock, std::chrono::seconds(10), [&] { return probes_taken_ >= mine; });
    close(fd);
    if (!taken) ADD_FAILURE() << "ScriptDaemon: the daemon did not take the probe within 10 s";
    return connections_;
}

void ScriptDaemon::serve()
{
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        close(fd);
    }
}

namespace {
// Reads exactly n bytes unless the peer closes or the stop pipe fires.
bool read_exact(int fd, int stop, void *buf, size_t n)
{
    size_t done = 0;
    while (done < n) {
        // Watching the stop pipe as well lets the destructor end the thread even while a client is
        // connected and silent.
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return false;
        ssize_t r = read(fd, static_cast<char *>(buf) + done, n - done);
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool read_u32(int fd, int stop, uint32_t *v)
{
    uint32_t n;
    if (!read_exact(fd, stop, &n, 4)) return false;
    *v = ntohl(n);
    return true;
}

bool read_str(int fd, int stop, uint32_t n, std::string *out)
{
    // The length comes from the client and can claim up to 4 GiB, so it is checked before memory
    // is reserved. Returning false marks the request as incomplete.
    if (n > ScriptDaemon::kStoreLimit) {
        // Keep the first chunk as a sign that the data began to arrive; the rest is not read.
        out->assign(ScriptDaemon::kKeptChunk, '\0');
        if (!read_exact(fd, stop, out->data(), out->size())) out->clear();
        return false;
    }
    out->assign(n, '\0');
    return n == 0 || read_exact(fd, stop, out->data(), n);
}
}  // namespace

void ScriptDaemon::handle(int fd)
{
    const int stop = stop_pipe_[0];
    ScriptRequest req;
    uint32_t v = 0;
    bool ok = read_u32(fd, stop, &v);
    if (ok && v == kProbeCode) {
        // A probe of connections(): taken, not counted.
        {
            std::lock_guard<std::mutex> lock(mu_);
            ++probes_taken_;
        }
        recorded_.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A client that closes without sending a code is counted too, and is recorded below as an
        // incomplete request with code 0.
        ++connections_;
    }
    req.code = static_cast<int32_t>(v);
    // The chain stops at the first field that fails, leaving the later ones at their defaults. For
    // codes other than 1 and 5 nothing is read after the code, and the request counts as complete.
    if (ok && req.code == 1) {
        ok = read_u32(fd, stop, &req.options) && read_u32(fd, stop, &req.name_length) &&
             read_str(fd, stop, req.name_length, &req.name) && read_u32(fd, stop, &req.size) &&
             read_str(fd, stop, req.size, &req.data);
    } else if (ok && req.code == 5) {
        ok = read_u32(fd, stop, &req.offset) && read_u32(fd, stop, &req.length) && read_u32(fd, stop, &req.options) &&
             read_u32(fd, stop, &req.name_length) && read_str(fd, stop, req.name_length, &req.name);
    }
    req.complete = ok;
    std::function<std::string(const ScriptRequest &)> fn;
    size_t cut;
    After after;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // The request is recorded before the answer goes out, so a client that has its answer
        // finds it in requests(). The function is copied here and called without the lock, so it
        // may use this object's methods that lock mu_.
        requests_.push_back(req);
        fn = reply_;
        cut = cut_;
        after = after_;
    }
    recorded_.notify_all();
    if (!ok) return;
    std::string out = fn(req);
    // With a cut of 6, an answer of 8 bytes ends after 6; a shorter answer is not changed.
    if (out.size() > cut) out.resize(cut);
    size_t done = 0;
    while (done < out.size()) {
        ssize_t w = send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
    if (cut != SIZE_MAX && after == Stall) {
        // Keep the connection open, sending nothing, until the client gives up.
        char sink[256];
        // Whatever the client still sends is discarded until it closes or the daemon stops. Other
        // connections wait in the queue meanwhile.
        while (read_exact(fd, stop, sink, 1)) {
        }
    }
}
