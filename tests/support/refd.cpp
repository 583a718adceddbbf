// Test helper: zvrefd as a child process (see refd.h).
#include "refd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef ZVREFD_PATH
#define ZVREFD_PATH "zvrefd"
#endif

extern char **environ;

namespace {
// Generous: the daemon starts in milliseconds, but the machine may be loaded.
constexpr int kStartBudgetMs = 30000;
constexpr int kStopBudgetMs = 15000;
// Runs a program under another account (util-linux).
constexpr const char *kSetpriv = "/usr/bin/setpriv";

// Waits for the child to end within budget_ms; returns its status or -1.
int wait_for(pid_t pid, int budget_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // An interrupted wait is retried; any other error, such as ECHILD for a child already
        // reaped, ends the wait with -1.
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// How often part occurs in text (occurrences do not overlap).
size_t count_of(const std::string &text, const std::string &part)
{
    // An empty part matches at every position, so a step of 0 would loop forever. For "aa" in
    // "aaaa" the step is 2: matches at 0 and 2, result 2.
    const size_t step = std::max<size_t>(part.size(), 1);
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + step)) ++n;
    return n;
}
}  // namespace

const std::string &eicar()
{
    static const std::string s = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    return s;
}

std::string RefDaemon::binary() { return ZVREFD_PATH; }

RefDaemon::RefDaemon() : RefDaemon(Config{}) {}

RefDaemon::RefDaemon(const Config &config)
{
    std::vector<std::string> args;
    if (!config.user.empty()) {
        // The account must be able to create the socket and the pid file in the directory.
        const passwd *pw = ::getpwnam(config.user.c_str());
        if (pw == nullptr) throw std::runtime_error("RefDaemon: no account " + config.user);
        if (::access(kSetpriv, X_OK) != 0)
            throw std::runtime_error(std::string("RefDaemon: cannot run ") + kSetpriv + ": " + std::strerror(errno));
        if (::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid) != 0)
            throw std::runtime_error("RefDaemon: cannot hand " + dir_.path() + " to " + config.user + ": " +
                                     std::strerror(errno));
        args = {kSetpriv, "--reuid=" + std::to_string(pw->pw_uid), "--regid=" + std::to_string(pw->pw_gid),
                "--clear-groups"};
    }
    args.insert(args.end(), {binary(), "--watch-stdin"});
    if (config.pidfile) {
        pidfile_ = dir_.file("zvrefd.pid");
        args.insert(args.end(), {"--pidfile", pidfile_});
    }
    for (const std::string &dir : config.serve) args.insert(args.end(), {"--serve-dir", dir});
    args.insert(args.end(), config.extra_args.begin(), config.extra_args.end());
    if (config.local) {
        socket_path_ = dir_.file("zvrefd.sock");
        args.push_back("local:" + socket_path_);
    }
    if (config.inet) args.push_back("inet:0@127.0.0.1");
    log_path_ = dir_.file("zvrefd.log");

    // Standard output: the readiness lines. Standard input: the pipe whose write end only
    // this process holds (close-on-exec, so no other child inherits it).
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("RefDaemon: pipe failed");
    if (::pipe2(in, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        throw std::runtime_error("RefDaemon: pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // The test process may block signals in some threads; the daemon starts with none blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    sigaddset(&dfl, SIGTERM);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(in[0]);
    watch_fd_ = in[1];
    if (rc != 0) {
        ::close(out[0]);
        ::close(watch_fd_);
        watch_fd_ = -1;
        pid_ = 0;
        throw std::runtime_error("RefDaemon: cannot start " + binary() + ": " + std::strerror(rc));
    }

    // Read "listening SPEC" lines until "ready".
    std::string text;
    bool ready = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBudgetMs);
    while (!ready) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {out[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        ready = text.find("ready\n") != std::string::npos;
    }
    ::close(out[0]);
    if (!ready) {
        std::string why = "RefDaemon: zvrefd did not become ready; its log:\n" + log();
        stop();
        throw std::runtime_error(why);
    }
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("listening ", 0) != 0) continue;
        std::string spec = line.substr(10);
        if (spec.rfind("local:", 0) == 0) {
            local_spec_ = spec;
        } else if (spec.rfind("inet:", 0) == 0) {
            inet_spec_ = spec;
            port_ = static_cast<int>(std::strtol(spec.c_str() + 5, nullptr, 10));
        }
    }
}

RefDaemon::~RefDaemon()
{
    // After an explicit stop() pid_ is 0, so judging the exit status is left to whoever called it.
    if (pid_ <= 0) return;
    int status = stop();
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string text = log();
        // Keeps the end of a long log: of 5000 bytes, the first 1000 are replaced by "...".
        if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
        ADD_FAILURE() << "zvrefd did not stop cleanly (wait status " << status << "); its log:\n" << text;
    }
}

// Can block for up to twice kStopBudgetMs. A daemon that needed SIGKILL yields a status that is
// not a normal exit, which the destructor reports as a failure. Clearing pid_ keeps a second call
// from signalling a process id that may have been reused.
int RefDaemon::stop()
{
    int status = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        status = wait_for(pid_, kStopBudgetMs);
        if (status == -1) {
            ::kill(pid_, SIGKILL);
            status = wait_for(pid_, kStopBudgetMs);
        }
        pid_ = 0;
    }
    if (watch_fd_ >= 0) ::close(watch_fd_);
    watch_fd_ = -1;
    return status;
}

std::string RefDaemon::log() const { return read_file(log_path_); }

size_t RefDaemon::wait_log(const std::string &part, size_t n, int budget_ms) const
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    for (;;) {
        // The log is read and counted before the deadline is checked, so even a budget of 0 looks
        // once. A result below n means that time ran out.
        size_t seen = count_of(log(), part);
        if (seen >= n || std::chrono::steady_clock::now() >= deadline) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
