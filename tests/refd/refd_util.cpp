// Helpers of the zvrefd tests (see refd_util.h).
#include "refd_util.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs zvrefd as a child process and watches it from outside, through its output files, its exit
// status and /proc. Spawned keeps pid_ positive until the child has been reaped and sets it to 0
// afterwards; its signals and waits depend on that. The timed waits poll every 5 ms against a
// steady-clock deadline, except log_has, which leaves the waiting to wait_log.
extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;
}

bool log_has(const RefDaemon &d, const std::string &needle, int budget_ms)
{
    return d.wait_log(needle, 1, budget_ms) >= 1;
}

Spawned::Spawned(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {RefDaemon::binary()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2];
    // Close-on-exec keeps the write end out of the child; if the child held a copy, closing
    // stdin_fd_ would never give it end of file. The copy made on descriptor 0 below does survive
    // the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, dir_.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, dir_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    stdin_fd_ = in[1];
    if (rc != 0) {
        // A constructor that throws gets no destructor call, so the pipe has to be closed here.
        pid_ = 0;
        close_stdin();
        throw std::runtime_error("cannot start zvrefd");
    }
}

Spawned::~Spawned()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_stdin();
}

void Spawned::close_stdin()
{
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

bool Spawned::ended()
{
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = status;
    // A reaped pid can be reused, so clearing it keeps later calls from signalling an unrelated
    // process.
    pid_ = 0;
    return true;
}

int Spawned::wait_exit(int budget_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
    while (!ended()) {
        if (Clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // status_ is still -1 here, so a repeated call returns -1 too.
            pid_ = 0;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_ != -1 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool Spawned::wait_ready(int budget_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
    for (;;) {
        if (out().find("ready\n") != std::string::npos) return true;
        if (ended() || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Spawned::stop()
{
    // kill() with pid 0 would signal the test's own process group, hence the check.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return wait_exit();
}

std::string Spawned::out() const { return read_file(dir_.file("out")); }
std::string Spawned::err() const { return read_file(dir_.file("err")); }

namespace {
// The field is matched with its colon: for "Threads:" the line "Threads: 7" gives 7. Other lines
// are skipped whole, and a missing file or field gives 0.
long status_field(pid_t pid, const std::string &field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == field) {
            long v = 0;
            in >> v;
            return v;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return 0;
}
}  // namespace

long rss_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

long thread_count(pid_t pid) { return status_field(pid, "Threads:"); }

bool wait_threads(pid_t pid, long n, int budget_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(budget_ms);
    for (;;) {
        if (thread_count(pid) >= n) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
