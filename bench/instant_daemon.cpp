// instant_daemon: a scanning daemon for the filter benchmark that answers every scan at
// once without scanning. It speaks protocol 4.3 on a UNIX socket: for a SCAN request it
// reads the options, the name and the data size (and discards any data sent), for a
// SCANPART request its header and name; then it answers status 0 with empty virus-name,
// report and statistics lists as far as the options ask for them, and closes. Anything
// else closes the connection. So the filter's cost with a daemon that costs nothing can be
// measured.
//
// Usage: instant_daemon /PATH. Prints "ready" once listening; runs until SIGTERM or
// SIGINT, then removes its socket. One thread, non-blocking sockets under epoll; every
// connection's state lives in the map of its descriptor and is freed with it.
#include "zvc_owned.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// What one connection has sent so far and what it still has to send.
struct Request {
    std::string head;         // bytes of the request header read so far
    uint64_t discard = 0;     // data bytes still to be read and thrown away
    bool header_done = false;
    uint32_t options = 0;
};

uint32_t be32_at(const std::string &s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return ntohl(v);
}

// Header bytes needed before the request is known: -1 when it is malformed.
// SCAN: code, options, name length, name, data size. SCANPART: code, offset, length,
// options, name length, name.
long header_size(const std::string &head)
{
    if (head.size() < 4) return 4;
    const uint32_t code = be32_at(head, 0);
    size_t fixed;
    if (code == 1) fixed = 12;
    else if (code == 5) fixed = 20;
    else return -1;
    if (head.size() < fixed) return static_cast<long>(fixed);
    const uint32_t name = be32_at(head, fixed - 4);
    if (name > 4096) return -1;
    return static_cast<long>(fixed + name + (code == 1 ? 4 : 0));
}

// Reads what the connection offers; true when the reply is due, false to wait for more.
// Throws nothing; a malformed request or a closed peer gives error.
bool advance(int fd, Request &r, bool &error)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        if (n <= 0) {
            error = true;
            return false;
        }
        size_t at = 0;
        const auto got = static_cast<size_t>(n);
        while (at < got && !r.header_done) {
            const long need = header_size(r.head);
            if (need < 0) {
                error = true;
                return false;
            }
            const size_t take = std::min(got - at, static_cast<size_t>(need) - r.head.size());
            r.head.append(buffer + at, take);
            at += take;
            // The header is complete when no more bytes are needed than are there.
            const long now = header_size(r.head);
            if (now < 0) {
                error = true;
                return false;
            }
            if (static_cast<size_t>(now) == r.head.size()) {
                r.header_done = true;
                const uint32_t code = be32_at(r.head, 0);
                r.options = be32_at(r.head, code == 1 ? 4 : 12);
                if (code == 1) r.discard = be32_at(r.head, r.head.size() - 4);
            }
        }
        if (r.header_done) {
            const uint64_t rest = got - at;
            r.discard -= std::min(r.discard, rest);
            if (r.discard == 0) return true;
        }
    }
}

// Status 0 and an empty list for each list the options ask for.
void answer(int fd, uint32_t options)
{
    uint32_t words[4];
    size_t n = 0;
    words[n++] = 0;
    for (uint32_t bit : {0x1u, 0x2u, 0x4u})
        if (options & bit) words[n++] = 0;
    const char *p = reinterpret_cast<const char *>(words);
    size_t left = n * 4;
    while (left > 0) {
        ssize_t w = send(fd, p, left, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // a small answer on a fresh socket fits; a gone peer is its business
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] != '/') {
        std::fprintf(stderr, "usage: instant_daemon /SOCKET-PATH\n");
        return 64;
    }
    const std::string path = argv[1];
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "instant_daemon: socket path too long\n");
        return 64;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    zvc::unique_fd signals(signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK));
    zvc::unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    unlink(path.c_str());
    if (!signals.valid() || !listener.valid() ||
        bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener.get(), 1024) != 0) {
        std::fprintf(stderr, "instant_daemon: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    zvc::unique_fd poller(epoll_create1(EPOLL_CLOEXEC));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listener.get();
    epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener.get(), &ev);
    ev.data.fd = signals.get();
    epoll_ctl(poller.get(), EPOLL_CTL_ADD, signals.get(), &ev);
    std::printf("ready\n");
    std::fflush(stdout);

    std::map<int, std::pair<zvc::unique_fd, Request>> connections;
    bool running = true;
    while (running) {
        epoll_event events[64];
        const int n = epoll_wait(poller.get(), events, 64, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == signals.get()) {
                running = false;
            } else if (fd == listener.get()) {
                for (;;) {
                    int c = accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (c < 0) break;
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    epoll_ctl(poller.get(), EPOLL_CTL_ADD, c, &cev);
                    connections[c].first.reset(c);
                }
            } else {
                auto found = connections.find(fd);
                if (found == connections.end()) continue;
                bool error = false;
                if (advance(fd, found->second.second, error)) answer(fd, found->second.second.options);
                else if (!error) continue;
                connections.erase(found);  // closes it, which also takes it out of epoll
            }
        }
    }
    connections.clear();
    unlink(path.c_str());
    return 0;
}
