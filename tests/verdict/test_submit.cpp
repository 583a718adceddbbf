// Mail submission: the mailer's exact command line and input (text, file from an offset),
// failures to start it (now reported), a mailer that stops reading, its lower CPU priority,
// the intermediate child started anew, and many submissions from threads at once leaving
// no child and no descriptor behind.
#include "log_capture.h"
#include "verdict_util.h"
#include "zv_dfork.h"
#include "zv_mailsend.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Envelope = std::unique_ptr<zv_envelope_t, decltype(&zv_envelope_free)>;

Envelope make_envelope(const char *from, std::vector<const char *> rcpts)
{
    Envelope ev(zv_envelope_create(from), &zv_envelope_free);
    for (const char *r : rcpts) EXPECT_EQ(e_add_rcpt(ev.get(), r), 1);
    return ev;
}

zv_mailer_settings_t mailer_for(const std::string &program)
{
    // The settings borrow the characters of program and do not copy them, so the string must
    // outlive every use of the settings.
    zv_mailer_settings_t m{};
    m.sendmail = const_cast<char *>(program.c_str());
    return m;
}

TEST(Submit, CommandLineAndTextInput)
{
    CaptureMailer mailer;
    const auto settings = mailer_for(mailer.path());
    // Angle brackets around the sender and the first recipient must be gone from the command line;
    // the address given without them must arrive unchanged.
    auto ev = make_envelope("<zelvo-daemon@example.org>", {"<bob@example.org>", "carol@example.org", "-oQ/tmp"});
    LogCapture cap(5);
    const std::string text = "From: x\nSubject: hi\n\nbody line\n";
    ASSERT_EQ(zv_send_mail(ev.get(), nullptr, 0, text.c_str(), &settings), 1) << cap.text();
    // A return of 1 is not taken as a sign that the mailer has finished, so its run is waited for.
    const auto runs = mailer.wait_runs(1);
    ASSERT_EQ(runs.size(), 1u);
    // A recipient that looks like an option stays a recipient: it comes after "--".
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{mailer.path(), "-i", "-bm", "-fzelvo-daemon@example.org",
                                                      "--", "bob@example.org", "carol@example.org", "-oQ/tmp"}));
    EXPECT_EQ(runs[0].input, text);
    EXPECT_TRUE(cap.has_line("zvlib: mail: send to = bob@example.org")) << cap.text();
    EXPECT_TRUE(cap.has_line("zvlib: mail: envelope: from=zelvo-daemon@example.org")) << cap.text();
}

TEST(Submit, FileFromOffsetAndEmptyInputs)
{
    CaptureMailer mailer;
    const auto settings = mailer_for(mailer.path());
    // "Return-Path: <a@b>" and its line end are 18 + 2 = 20 characters, the offset used in the
    // first case. The whole file has 40, so the third case starts at the end and sends an empty
    // message, which still counts as a success.
    const std::string file = mailer.dir().write("stored", "Return-Path: <a@b>\r\nSubject: s\r\n\r\nbody\r\n");
    struct Case {
        const char *name;
        const char *path;
        off_t offset;
        const char *text;
        std::string expected;
    } cases[] = {
        {"from the headers offset", file.c_str(), 20, nullptr, "Subject: s\r\n\r\nbody\r\n"},
        {"from offset 0", file.c_str(), 0, nullptr, read_file(file)},
        {"offset at the end", file.c_str(), static_cast<off_t>(read_file(file).size()), nullptr, ""},
        {"empty text", nullptr, 0, "", ""},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        auto ev = make_envelope("f@x", {"r@x"});
        ASSERT_EQ(zv_send_mail(ev.get(), c.path, c.offset, c.text, &settings), 1) << c.name;
        // n is incremented here and set back to 0 after the clean-up, so each case waits for
        // exactly one run.
        const auto runs = mailer.wait_runs(++n);
        ASSERT_EQ(runs.size(), n) << c.name;
        bool found = false;
        for (const auto &r : runs) found = found || r.input == c.expected;
        EXPECT_TRUE(found) << c.name;
        // The runs of this test share a directory: clear it for the next case.
        for (const auto &e : std::filesystem::directory_iterator(mailer.dir().path()))
            if (e.path().filename().string().starts_with("mail.")) std::filesystem::remove(e.path());
        n = 0;
    }
}

TEST(Submit, RefusedArguments)
{
    CaptureMailer mailer;
    const auto settings = mailer_for(mailer.path());
    auto ev = make_envelope("f@x", {"r@x"});
    LogCapture cap(2);
    // Path and text exclude each other. Giving both is refused with 0 and a message, while giving
    // neither trips an assertion.
    EXPECT_EQ(zv_send_mail(ev.get(), "/etc/hostname", 0, "text", &settings), 0);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{"zvlib: mail: you cannot send file and text in one call"});
    mailer.settle();
    EXPECT_TRUE(mailer.runs().empty());
    // Null is what counts as missing: an empty text is accepted, as the test above shows.
    EXPECT_DEATH(zv_send_mail(ev.get(), nullptr, 0, nullptr, &settings),
                 "ASSERTION in zv_mailsend\\([0-9]+\\): FATAL ERROR: failed text \\|\\| path");
}

// A mailer that cannot be executed is a failed submission, whatever the message size, and
// leaves no process behind.
TEST(Submit, MailerThatCannotBeExecuted)
{
    TempDir dir;
    const std::string not_exec = dir.write("not-executable", "#!/bin/sh\nexit 0\n");
    const std::string missing = dir.file("missing");
    struct Case {
        std::string program;
        // The execution error of the child has to reach the caller as this errno value. A
        // directory gives EACCES, like a file without execute permission.
        int error;
    } cases[] = {{missing, ENOENT}, {not_exec, EACCES}, {dir.path(), EACCES}};
    for (const auto &c : cases) {
        const auto settings = mailer_for(c.program);
        auto ev = make_envelope("f@x", {"r@x"});
        LogCapture cap(2);
        // Counted after the log capture exists, so that a descriptor held by the capture is part
        // of both counts.
        const int fds_before = open_fds();
        // Four characters fit into the pipe's buffer, so writing them can succeed with nobody
        // reading. The call must still return 0, which means that a successful write is not enough
        // to report success.
        EXPECT_EQ(zv_send_mail(ev.get(), nullptr, 0, "tiny", &settings), 0) << c.program;
        EXPECT_TRUE(cap.has_line("zvlib: mail: cannot execv() for " + c.program + " - (" + std::to_string(c.error) +
                                 ") " + strerror(c.error)))
            << cap.text();
        EXPECT_TRUE(cap.has_line("zvlib: mail: cannot run submitter " + c.program)) << cap.text();
        EXPECT_EQ(open_fds(), fds_before);
        // A child that has ended but was not waited for would still be a child of this process, so
        // this checks the reaping too.
        EXPECT_TRUE(child_pids().empty());
    }
}

// A mailer that exits without reading a message larger than the pipe's buffer: the write
// fails (and the broken pipe does not end this process).
TEST(Submit, MailerThatStopsReading)
{
    CaptureMailer mailer;
    mailer.dir().write("no_read", "");
    const auto settings = mailer_for(mailer.path());
    auto ev = make_envelope("f@x", {"r@x"});
    // 1 << 20 is 1048576 characters, far more than the usual 65536 of a Linux pipe. The write
    // cannot finish without a reader and fails once the mailer has exited.
    const std::string big(1 << 20, 'x');
    LogCapture cap(2);
    EXPECT_EQ(zv_send_mail(ev.get(), nullptr, 0, big.c_str(), &settings), 0);
    EXPECT_TRUE(cap.has_line("zvlib: mail: cannot write message to submitter " + mailer.path())) << cap.text();
    // 32 is EPIPE. Reaching this line at all shows that SIGPIPE did not end the process.
    EXPECT_TRUE(cap.contains("(32) Broken pipe")) << cap.text();
}

// A submission given up while the mailer still runs and time is left (the message could not
// be written whole): the mailer is killed before its input is closed, so a mailer that
// takes whatever it read up to end of file as the message never submits the cut copy. The
// same cut input, closed without giving up, is taken by this mailer as a whole message.
TEST(Submit, AbandonedSubmissionIsKilledBeforeItsInputIsClosed)
{
    const std::string cut = "Subject: cut\r\n\r\nthe first half of the bo";
    for (const bool abandon : {true, false}) {
        SCOPED_TRACE(abandon ? "abandoned" : "closed");
        CaptureMailer mailer;
        Adopter adopter;  // takes the capture script's cat, which outlives the killed shell
        std::string program = mailer.path();
        char *argv[] = {program.data(), nullptr};
        zv_child_t child;
        ASSERT_GT(zv_popen(program.c_str(), argv, &child), 0);
        ASSERT_EQ(write(child.input, cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
        LogCapture cap(2);
        // Returns once the mailer has ended (its end is reported before the release).
        EXPECT_EQ(zv_pclose(&child, abandon, 60000), abandon ? -1 : 0) << cap.text();
        const auto runs = abandon ? mailer.runs() : mailer.wait_runs(1);
        if (abandon) {
            EXPECT_TRUE(runs.empty()) << "a cut copy was submitted: " << runs.front().input;
        } else {
            ASSERT_EQ(runs.size(), 1u);
            EXPECT_EQ(runs[0].input, cut);
        }
    }
}

// The mailer runs ZV_MAILER_NICE steps nicer than the filter, and what it starts inherits
// that: a shell reports the nice of the command it runs.
TEST(Submit, MailerRunsNicerThanTheFilter)
{
    TempDir dir;
    const std::string out = dir.file("nice");
    std::string shell = "/bin/sh", flag = "-c", script = "cat >/dev/null; nice >" + out;
    char *argv[] = {shell.data(), flag.data(), script.data(), nullptr};
    zv_child_t child;
    ASSERT_GT(zv_popen(shell.c_str(), argv, &child), 0);
    EXPECT_EQ(zv_pclose(&child, false, 60000), 0);
    errno = 0;
    const int ours = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    EXPECT_EQ(read_file(out), std::to_string(std::min(ours + ZV_MAILER_NICE, 19)) + "\n");
}

// The intermediate child is the filter's executable started anew (posix_spawn), not a fork
// that would share the filter's memory for as long as the mailer runs.
TEST(Submit, IntermediateIsStartedAfreshNotForked)
{
    CaptureMailer mailer;
    std::string program = mailer.path();
    char *argv[] = {program.data(), nullptr};
    zv_child_t child;
    ASSERT_GT(zv_popen(program.c_str(), argv, &child), 0);
    EXPECT_EQ(read_file("/proc/" + std::to_string(child.intermediate) + "/comm"), "zelvo-submit\n");
    EXPECT_EQ(zv_pclose(&child, false, 60000), 0);
    EXPECT_EQ(mailer.wait_runs(1).size(), 1u);
}

// zv_wait returns 0 for exit code 0 alone; another code, a signal or a failed wait gives -1, and
// the log line tells them apart.
TEST(Submit, WaitReportsHowTheChildEnded)
{
    struct Case {
        const char *name;
        int how;  // exit code, or -signal
        int result;
        const char *line;
    } cases[] = {
        {"exit 0", 0, 0, "exited normally"},
        {"exit 71", 71, -1, "exited abnormally (by exitcode)"},
        {"killed", -9, -1, "exited abnormally (by status)"},
    };
    for (const auto &c : cases) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // For -9 this raises signal 9, which cannot be caught, so the _exit below is not
            // reached.
            if (c.how < 0) raise(-c.how);
            // _exit skips exit handlers and the flushing of buffers copied from the parent, so
            // test output is not printed twice.
            _exit(c.how);
        }
        LogCapture cap(9);
        EXPECT_EQ(zv_wait(pid, "submitter"), c.result) << c.name;
        EXPECT_TRUE(cap.has_line("zvlib: runner: submitter[" + std::to_string(pid) + "] " + c.line)) << cap.text();
    }
    LogCapture cap(2);
    // A process is not its own child, so the wait itself fails here.
    EXPECT_EQ(zv_wait(getpid(), "submitter"), -1);
    EXPECT_TRUE(cap.contains("zvlib: runner: wait for submitter[")) << cap.text();
}

// Submissions from many threads at once: each mailer gets exactly its own message (no
// mailer holds another submission's pipe open), no child is left, no descriptor leaks.
TEST(Submit, ConcurrentSubmissions)
{
    CaptureMailer mailer;
    const auto settings = mailer_for(mailer.path());
    // Taken before the inner block opens its log capture. The block closes again before the second
    // count, so the capture does not disturb the comparison.
    const int fds_before = open_fds();
    constexpr int kThreads = 32;
    std::atomic<int> sent{0};
    {
        LogCapture cap(0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            // i is copied because the loop goes on changing it. The rest is captured by reference,
            // which holds because all threads are joined before the block ends.
            threads.emplace_back([&, i] {
                auto ev = make_envelope("f@x", {("r" + std::to_string(i) + "@x").c_str()});
                // Each message has its own number and filler letter; for 27 it is 'a' + 1, a 'b'.
                // At 100000 characters it exceeds the usual pipe buffer, so a submission has to
                // wait for its mailer to read, and the threads overlap.
                const std::string text = "message " + std::to_string(i) + "\n" + std::string(100000, 'a' + i % 26);
                if (zv_send_mail(ev.get(), nullptr, 0, text.c_str(), &settings) == 1) ++sent;
            });
        }
        for (auto &t : threads) t.join();
    }
    EXPECT_EQ(sent.load(), kThreads);
    const auto runs = mailer.wait_runs(kThreads);
    ASSERT_EQ(runs.size(), static_cast<size_t>(kThreads));
    // The runs can finish in any order, so the expected text is worked out from the recipient that
    // each run received.
    for (const auto &r : runs) {
        ASSERT_EQ(r.args.size(), 6u);
        // Argument 5 is the recipient, after the program, three options and "--". For "r27@x" the
        // "@" is at 3, so two characters from position 1 give "27".
        const std::string i = r.args[5].substr(1, r.args[5].find('@') - 1);
        EXPECT_EQ(r.input, "message " + i + "\n" + std::string(100000, 'a' + std::stoi(i) % 26));
    }
    EXPECT_EQ(open_fds(), fds_before);
    EXPECT_TRUE(child_pids().empty());
}

}  // namespace
