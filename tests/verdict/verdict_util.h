// Helpers of the verdict and submission tests: a capture mailer in a temporary directory,
// settings records built in code, and stored messages made the way the milter front end
// stores them.
#pragma once

#include "tmpdir.h"
#include "zv_mail.h"
#include "zv_options.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// One recorded run of the capture mailer.
struct Captured {
    std::vector<std::string> args;  // the program path first
    std::string input;              // its standard input

    // Argument i, or a text that no expectation matches when the mailer got fewer (a
    // wrong command line fails the test instead of reading past the list).
    std::string arg(size_t i) const { return i < args.size() ? args[i] : "<no argument " + std::to_string(i) + ">"; }
    std::string last_arg() const { return args.empty() ? "<no arguments>" : args.back(); }
};

// The capture mailer copied into a directory of its own.
class CaptureMailer {
public:
    CaptureMailer()
    {
        path_ = dir_.file("mailer");
        std::filesystem::copy_file(ZV_CAPTURE_MAILER, path_);
    }
    const std::string &path() const { return path_; }
    const TempDir &dir() const { return dir_; }

    // Makes later runs exit with code (after recording).
    void exit_with(int code) const { dir_.write("exit_code", std::to_string(code) + "\n"); }

    // The completed runs so far, sorted by their arguments (runs are asynchronous).
    std::vector<Captured> runs() const
    {
        std::vector<Captured> out;
        for (const auto &entry : std::filesystem::directory_iterator(dir_.path())) {
            const std::string name = entry.path().filename();
            if (!name.starts_with("mail.") || !name.ends_with(".args")) continue;
            Captured c;
            const std::string stem = entry.path().string().substr(0, entry.path().string().size() - 5);
            std::string args = read_file(entry.path());
            for (size_t at = 0; at < args.size();) {
                const size_t nl = args.find('\n', at);
                c.args.push_back(args.substr(at, nl - at));
                at = nl + 1;
            }
            c.input = read_file(stem + ".in");
            out.push_back(std::move(c));
        }
        std::sort(out.begin(), out.end(), [](const Captured &a, const Captured &b) { return a.args < b.args; });
        return out;
    }

    // Waits (bounded) until n runs have completed; returns them.
    std::vector<Captured> wait_runs(size_t n) const
    {
        for (int i = 0; i < 3000; ++i) {
            auto r = runs();
            if (r.size() >= n) return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return runs();
    }

    // For checks that nothing was sent: waits until no mailer of ours can still be
    // starting (the capture script leaves its temporary files only while it runs).
    void settle() const
    {
        for (int i = 0; i < 300; ++i) {
            bool busy = false;
            for (const auto &entry : std::filesystem::directory_iterator(dir_.path()))
                if (entry.path().filename().string().starts_with(".capture.")) busy = true;
            if (!busy) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

private:
    TempDir dir_;
    std::string path_;
};

// The number of open descriptors of this process.
inline int open_fds()
{
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The process ids of this process's children (zombies included).
inline std::vector<pid_t> child_pids()
{
    std::vector<pid_t> out;
    const std::string me = std::to_string(getpid());
    for (const auto &e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string stat = read_file(e.path().string() + "/stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        // "pid (comm) state ppid ..."
        const size_t at = close + 4;
        const size_t end = stat.find(' ', at);
        if (stat.substr(at, end - at) == me) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// Adopts orphaned descendants while it lives (the detached mailers and what they run); at
// its end kills and reaps every child left.
class Adopter {
public:
    Adopter() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }
    ~Adopter()
    {
        // A killed shell may leave its own child to us: repeat until none is left.
        for (int round = 0; round < 100; ++round) {
            const auto pids = child_pids();
            if (pids.empty()) break;
            for (pid_t pid : pids) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    }
    Adopter(const Adopter &) = delete;
    Adopter &operator=(const Adopter &) = delete;
};
