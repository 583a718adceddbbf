// zvrefd: the project's reference scanning daemon.
//
// Listens on the addresses of its command line, serves every connection on a thread of
// its own (one request per connection), and stops cleanly on SIGTERM, SIGINT or SIGHUP:
// it stops accepting, tells the sessions to end, waits for them, and removes its socket
// files and pid file. With --watch-stdin it stops the same way when its standard input
// reaches end of file, so a daemon whose parent holds the other end of a pipe ends with
// that parent however the parent ends. When it is ready it prints one "listening <spec>"
// line per address and then "ready" on standard output; log lines go to standard error.
#include "refd_listen.h"
#include "refd_log.h"
#include "refd_options.h"
#include "refd_session.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace zvrefd;

namespace {
constexpr size_t kThreadStack = 1024 * 1024;

std::atomic<int> g_active{0};
int g_slot_fd = -1;  // written by every session that ends

struct SessionStart {
    int fd;
    std::string peer;
    const SessionContext *ctx;
};

void *session_thread(void *arg)
{
    std::unique_ptr<SessionStart> s(static_cast<SessionStart *>(arg));
    serve_connection(s->fd, s->peer, *s->ctx);
    s.reset();
    g_active.fetch_sub(1);
    uint64_t one = 1;
    ssize_t ignored = ::write(g_slot_fd, &one, sizeof one);
    (void)ignored;
    return nullptr;
}

std::string peer_name(const sockaddr_storage &ss, const Listener &l)
{
    if (ss.ss_family == AF_INET) {
        const auto &sin = reinterpret_cast<const sockaddr_in &>(ss);
        char host[INET_ADDRSTRLEN] = "?";
        ::inet_ntop(AF_INET, &sin.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(sin.sin_port));
    }
    return l.spec();
}

// Accepts what is waiting on one listener, as long as sessions are free.
void accept_from(const Listener &l, const SessionContext &ctx, int max_sessions)
{
    while (g_active.load() < max_sessions) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(l.fd(), reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                log_line(std::string("accept on ") + l.spec() + " failed: " + std::strerror(errno));
                // Out of descriptors or similar: the connection stays queued; pause so
                // that the listener, still readable, does not make the loop spin.
                ::poll(nullptr, 0, 100);
            }
            return;
        }
        auto *start = new SessionStart{fd, peer_name(ss, l), &ctx};
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, kThreadStack);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        g_active.fetch_add(1);
        int rc = pthread_create(&tid, &attr, session_thread, start);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            g_active.fetch_sub(1);
            log_line("peer=" + start->peer + " error: cannot start a session thread: " + std::strerror(rc) +
                     ", connection closed");
            ::close(fd);
            delete start;
        }
    }
}

// Standard input is readable: reads (and drops) what is there; true at end of file or
// when it cannot be read.
bool stdin_ended()
{
    char buf[512];
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) return false;
    return n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

void print_ready(const std::vector<Listener> &listeners)
{
    std::string out;
    for (const Listener &l : listeners) out += "listening " + l.spec() + "\n";
    out += "ready\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}
}  // namespace

int main(int argc, char **argv)
{
    Options opts;
    std::string error;
    switch (parse_options(argc, argv, opts, error)) {
    case ParseResult::help: std::fputs(usage_text(), stdout); return 0;
    case ParseResult::error:
        std::fprintf(stderr, "zvrefd: %s\n%s", error.c_str(), usage_text());
        return 64;
    case ParseResult::ok: break;
    }
    for (const std::string &warning : opts.warnings) log_line(warning);

    // Checked before any descriptor is made, which could otherwise become descriptor 0.
    if (opts.watch_stdin && ::fcntl(0, F_GETFD) < 0) {
        std::fprintf(stderr, "zvrefd: --watch-stdin: standard input is not open\n");
        return 1;
    }

    // Signals: SIGPIPE ignored (a peer that goes away makes a write fail); the stop
    // signals are taken through a signalfd, blocked in every thread.
    std::signal(SIGPIPE, SIG_IGN);
    // An ignored signal is discarded even while blocked, so one ignored by the parent
    // (dispositions survive exec) would never reach the signalfd.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    int sig_fd = ::signalfd(-1, &stop_signals, SFD_CLOEXEC);
    int stop_fd = ::eventfd(0, EFD_CLOEXEC);
    g_slot_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sig_fd < 0 || stop_fd < 0 || g_slot_fd < 0) {
        std::fprintf(stderr, "zvrefd: cannot set up event descriptors: %s\n", std::strerror(errno));
        return 1;
    }

    std::vector<Listener> listeners;
    for (const std::string &spec : opts.addresses) {
        ListenAddress addr;
        Listener l;
        if (!parse_listen_address(spec, addr, error) || !l.open(addr, error)) {
            log_line("cannot listen on " + spec + ": " + error);
            return 1;
        }
        listeners.push_back(std::move(l));
    }
    if (!opts.pidfile.empty() && !write_pidfile(opts.pidfile, listeners, error)) {
        log_line(error);
        return 1;
    }
    for (const Listener &l : listeners) log_line("listening on " + l.spec());
    print_ready(listeners);

    std::atomic<bool> stopping{false};
    SessionContext ctx{&opts, stop_fd, &stopping};
    // Fixed entries of the poll set: signals, freed slots and, when watched, standard input.
    const size_t fixed = opts.watch_stdin ? 3 : 2;
    for (;;) {
        std::vector<pollfd> fds = {{sig_fd, POLLIN, 0}, {g_slot_fd, POLLIN, 0}};
        if (opts.watch_stdin) fds.push_back({0, POLLIN, 0});
        bool room = g_active.load() < opts.max_sessions;
        if (room)
            for (const Listener &l : listeners) fds.push_back({l.fd(), POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_line(std::string("poll failed: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            signalfd_siginfo si{};
            ssize_t got = ::read(sig_fd, &si, sizeof si);
            log_line("signal " + std::to_string(got == sizeof si ? static_cast<int>(si.ssi_signo) : 0) +
                     ", stopping");
            break;
        }
        if (opts.watch_stdin && fds[2].revents != 0 && stdin_ended()) {
            log_line("standard input closed, stopping");
            break;
        }
        if (fds[1].revents != 0) {
            uint64_t v;
            ssize_t got = ::read(g_slot_fd, &v, sizeof v);
            (void)got;
        }
        for (size_t i = fixed; i < fds.size(); ++i)
            if (fds[i].revents != 0) accept_from(listeners[i - fixed], ctx, opts.max_sessions);
    }

    // Stop: no new connections, sessions told to end, then wait for them.
    for (Listener &l : listeners) l.close();
    stopping.store(true);
    uint64_t one = 1;
    ssize_t w = ::write(stop_fd, &one, sizeof one);
    (void)w;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_active.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p = {g_slot_fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
            uint64_t v;
            ssize_t got = ::read(g_slot_fd, &v, sizeof v);
            (void)got;
        }
    }
    if (!opts.pidfile.empty()) ::unlink(opts.pidfile.c_str());
    int left = g_active.load();
    if (left > 0) {
        log_line("stopped with " + std::to_string(left) + " sessions still running");
        std::_Exit(1);
    }
    log_line("stopped");
    // stop_fd and g_slot_fd stay open until the process exits: a detached session thread
    // that has just lowered g_active may still be about to write to g_slot_fd, and a
    // closed (or reused) descriptor there would be a race.
    ::close(sig_fd);
    return 0;
}
