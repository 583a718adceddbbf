// Test helper: captures what zvc_log writes to the console (standard error).
//
// While a LogCapture lives, file descriptor 2 points at a temporary file; text() returns
// everything written since construction; the destructor restores standard error.
// Construct it only while no other thread writes to standard error.
#pragma once

#include <string>
#include <vector>

class LogCapture {
public:
    // Starts capturing; when level > 0 also calls zvc_log_init("console", level, 0, 0).
    explicit LogCapture(int level = 9);
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything captured so far.
    std::string text() const;
    // The captured lines, without their newlines.
    std::vector<std::string> lines() const;
    // True when some captured line equals `line` exactly.
    bool has_line(const std::string &line) const;
    // True when some captured line contains `part`.
    bool contains(const std::string &part) const;
    // Forgets what was captured so far.
    void clear();

private:
    int saved_fd_ = -1;
    int file_fd_ = -1;
};
