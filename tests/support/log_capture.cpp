/*
 * Points descriptor 2 at an unlinked temporary file and reads that file back on demand. The
 * constructor keeps a duplicate of the old descriptor for the destructor to put back, and the
 * query methods all build on text(). Stderr is flushed before each switch, read or truncation.
 */
#include "log_capture.h"

#include "zvc_log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

LogCapture::LogCapture(int level)
{
    std::fflush(stderr);
    char name[] = "/tmp/zv-logcapture-XXXXXX";
    file_fd_ = mkstemp(name);
    if (file_fd_ < 0) throw std::runtime_error("mkstemp failed");
    unlink(name);
    saved_fd_ = dup(2);
    dup2(file_fd_, 2);
    if (level > 0) zvc_log_init("console", level, 0, 0);
}

LogCapture::~LogCapture()
{
    std::fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    close(file_fd_);
}

std::string LogCapture::text() const
{
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    off_t pos = 0;
    ssize_t n;
    // pread leaves the file offset alone. Descriptor 2 shares that offset, so a plain read would
    // move where the next log line lands.
    while ((n = pread(file_fd_, buf, sizeof buf, pos)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        pos += n;
    }
    return out;
}

std::vector<std::string> LogCapture::lines() const
{
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool LogCapture::has_line(const std::string &line) const
{
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
}

bool LogCapture::contains(const std::string &part) const { return text().find(part) != std::string::npos; }

void LogCapture::clear()
{
    std::fflush(stderr);
    if (ftruncate(file_fd_, 0) != 0) throw std::runtime_error("ftruncate failed");
    // Truncating does not move the shared offset; without this the next write would leave zero
    // bytes in front.
    lseek(file_fd_, 0, SEEK_SET);
}
