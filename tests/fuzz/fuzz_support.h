// fuzz_support: what the libFuzzer targets share: a private scratch directory, logging set
// up once, a reader that takes a fuzz input apart, a count of open descriptors, and a
// scripted daemon that answers the client library with bytes the input chooses.
//
// Ownership: the scratch directory belongs to the process; it is made on first use under
// $TMPDIR (else /tmp) and removed with its contents at exit. Texts and views handed out
// by Input point into the input and live as long as it. A ScriptedDaemon owns its
// socket, its thread and its script; its destructor stops the thread and removes the
// socket file.
// Threads: everything but ScriptedDaemon runs on the fuzzing thread. A ScriptedDaemon
// serves its connections on a thread of its own; set_script and wait_idle are called
// from the fuzzing thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zvfuzz {

// Sets up logging for a target: quiet, unless the environment variable ZVFUZZ_LOG holds
// a log level (9 logs everything to standard error; libFuzzer's -close_fd_mask=2 then
// discards it while the messages are still formatted).
void init_logging();

// Collects what the code under test logs while it lives: logging is set to Debug at the
// first capture and standard error's stream is swapped for a memory stream (sanitizer and
// libFuzzer reports do not use that stream and still reach the terminal). With ZVFUZZ_LOG
// set the collected text is also copied to standard error. One capture at a time, on the
// fuzzing thread, and no other thread may log meanwhile.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Ends the capture (if still running) and gives what was logged.
    const std::string &text();

private:
    FILE *saved_;
    FILE *stream_ = nullptr;
    char *buffer_ = nullptr;
    size_t size_ = 0;
    std::string text_;
};

// The private scratch directory of this process (made on first use, removed at exit).
const std::string &scratch_dir();

// scratch_dir() + "/" + name.
std::string scratch_path(const std::string &name);

// Writes bytes to the file name in the scratch directory (replacing it) and returns its
// path; aborts when the file cannot be written.
std::string write_scratch(const std::string &name, std::string_view bytes);

// Removes every entry of the directory at path (not the directory itself).
void empty_dir(const std::string &path);

// Number of entries of the directory at path (0 when it cannot be read).
size_t count_entries(const std::string &path);

// True when the bytes name a device or kernel file system ("/dev", "/proc", "/sys"):
// targets that read the files an input names skip such inputs.
bool names_system_path(std::string_view bytes);

// A rule-list input: the file up to the first zero byte, then one query per line (at
// most 16 of at most 512 bytes; defaults when the input has no zero byte).
struct ListInput {
    std::string_view file;
    std::vector<std::string> queries;
};
ListInput split_list_input(const uint8_t *data, size_t size, std::vector<std::string> defaults);

// Open descriptors of this process.
int open_descriptors();

// Prints "zvfuzz: <what>" to standard error and aborts: an oracle of a target failed.
[[noreturn]] void fail(const char *what);

// Takes a fuzz input apart front to back. Every read past the end gives zero or empty.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }

    // One byte.
    uint8_t byte();
    // A big-endian 16-bit or 32-bit number.
    uint16_t u16();
    uint32_t u32();
    // A text of length byte() (at most 255 bytes).
    std::string_view short_text();
    // A text of length u16().
    std::string_view text();
    // The bytes up to (not including) the next byte equal to end, which is consumed;
    // all the rest when there is none.
    std::string_view until(char end);
    // All the rest.
    std::string_view rest();

private:
    std::string_view take(size_t n);

    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// A daemon on a UNIX-domain socket in the scratch directory that answers every request of
// the client library with the current script: it reads the whole request (and checks that
// the library framed it well: an unknown request code or a name longer than the library
// sends aborts), optionally cuts a byte range out of the file a local scan names (the
// daemon curing the file in place), writes the reply bytes, ends its sending side and
// waits until the client closes.
class ScriptedDaemon {
public:
    struct Script {
        std::string reply;       // the bytes sent back
        bool cure = false;       // cut [cut_from, cut_from + cut_length) out of a named file
        uint32_t cut_from = 0;
        uint32_t cut_length = 0;
    };

    // Listens on scratch_path(name); aborts when it cannot.
    explicit ScriptedDaemon(const std::string &name = "daemon.sock");
    ~ScriptedDaemon();
    ScriptedDaemon(const ScriptedDaemon &) = delete;
    ScriptedDaemon &operator=(const ScriptedDaemon &) = delete;

    // "local:" and the socket path.
    std::string spec() const { return "local:" + path_; }

    // The script of the connections accepted from now on.
    void set_script(Script script);

    // Waits until no connection is being served and none waits to be accepted.
    void wait_idle();

    // Connections served so far.
    unsigned long served() const;

    // The contents a file was left with by the last cure.
    std::string last_cure() const;

private:
    void run();
    void serve(int fd, const Script &script);
    bool pending() const;

    std::string path_;
    int listener_ = -1;
    int stop_read_ = -1;
    int stop_write_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    Script script_;
    std::string cured_;
    bool busy_ = false;
    unsigned long served_ = 0;
    std::thread thread_;
};

}  // namespace zvfuzz
