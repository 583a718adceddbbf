// Reading standard input into one buffer: whole input over real pipes and files, the
// size limit of a scan request, and read failures that must not pass for the end.
#include "zelvodc_input.h"

#include "log_capture.h"
#include "zvc_log.h"
#include "tmpdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// A pipe whose write end is fed by a thread, so inputs beyond the pipe's capacity work.
class FedPipe {
public:
    explicit FedPipe(std::string content, bool nonblocking_reader = false) : content_(std::move(content))
    {
        int fds[2];
        // A writer whose reader stopped early gets EPIPE instead of ending the test.
        signal(SIGPIPE, SIG_IGN);
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        if (nonblocking_reader) fcntl(read_fd_, F_SETFL, fcntl(read_fd_, F_GETFL) | O_NONBLOCK);
        writer_ = std::thread([this] {
            std::size_t done = 0;
            // Small uneven pieces: the reader sees many short reads (and, when
            // non-blocking, many would-block moments).
            while (done < content_.size()) {
                std::size_t piece = std::min<std::size_t>(content_.size() - done, 1000 + done % 7919);
                ssize_t n = write(write_fd_, content_.data() + done, piece);
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            close(write_fd_);
        });
    }
    ~FedPipe()
    {
        close(read_fd_);  // unblocks a writer whose reader stopped early
        writer_.join();
    }
    int fd() const { return read_fd_; }

private:
    std::string content_;
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::thread writer_;
};

std::string pattern(std::size_t size)
{
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    return s;
}

struct WholeInputCase {
    const char *name;
    std::size_t size;
    bool nonblocking;
};

class ZelvodcInputWhole : public ::testing::TestWithParam<WholeInputCase> {};

TEST_P(ZelvodcInputWhole, ReadsEveryByteInOrder)
{
    const auto &c = GetParam();
    const std::string content = pattern(c.size);
    FedPipe pipe(content, c.nonblocking);
    InputBuffer input;
    LogCapture log(ZVC_LOG_INFO);
    ASSERT_EQ(input.read_all(pipe.fd()), 0);
    ASSERT_EQ(input.size(), content.size());
    if (c.size == 0) {
        EXPECT_EQ(input.data(), nullptr);  // nothing to scan: no buffer at all
    } else {
        EXPECT_EQ(std::string(input.data(), input.size()), content);
    }
    EXPECT_EQ(log.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Sizes, ZelvodcInputWhole,
                         ::testing::Values(WholeInputCase{"empty", 0, false}, WholeInputCase{"one", 1, false},
                                           WholeInputCase{"first_capacity", 64 * 1024, false},
                                           WholeInputCase{"uneven", 3 * 1024 * 1024 + 17, false},
                                           WholeInputCase{"nonblocking", 1024 * 1024 + 5, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ZelvodcInput, ReadsARegularFile)
{
    TempDir dir;
    const std::string content = pattern(200000);
    int fd = open(dir.write("object", content).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    InputBuffer input;
    EXPECT_EQ(input.read_all(fd), 0);
    close(fd);
    EXPECT_EQ(std::string(input.data(), input.size()), content);
}

// Inputs around the limit: exactly the limit is sent; one byte more would be cut, so the
// input is refused instead of being scanned as a prefix.
TEST(ZelvodcInput, LimitIsAllowedButNotExceeded)
{
    struct Case {
        std::size_t size;
        std::size_t limit;
        int32_t rc;
    };
    for (const Case c : {Case{10, 10, 0}, Case{11, 10, -3}, Case{100000, 65536, -3}, Case{65536, 65536, 0}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        FedPipe pipe(pattern(c.size));
        InputBuffer input;
        LogCapture log(ZVC_LOG_INFO);
        EXPECT_EQ(input.read_all(pipe.fd(), c.limit), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(input.size(), c.size);
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(input.data(), nullptr);
            EXPECT_EQ(input.size(), 0u);
            EXPECT_TRUE(log.has_line("Input from stdin is too big to scan (more than " + std::to_string(c.limit) +
                                     " bytes)"))
                << log.text();
        }
    }
}

TEST(ZelvodcInput, ReadFailureIsNotTheEndOfInput)
{
    TempDir dir;
    int directory = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(directory, 0);
    // A descriptor that is not open, as standard input is when the caller closed it.
    const int closed = -1;
    struct Case {
        int fd;
        const char *line;
    };
    for (const Case c : {Case{closed, "Can not read from stdin: Bad file descriptor"},
                         Case{directory, "Can not read from stdin: Is a directory"}}) {
        SCOPED_TRACE(c.line);
        InputBuffer input;
        LogCapture log(ZVC_LOG_INFO);
        EXPECT_EQ(input.read_all(c.fd), -3);
        EXPECT_EQ(input.data(), nullptr);
        EXPECT_TRUE(log.has_line(c.line)) << log.text();
    }
    close(directory);
}

TEST(ZelvodcInput, ReadingAgainStartsOver)
{
    InputBuffer input;
    {
        FedPipe first(pattern(5000));
        ASSERT_EQ(input.read_all(first.fd()), 0);
    }
    FedPipe second("second");
    ASSERT_EQ(input.read_all(second.fd()), 0);
    EXPECT_EQ(std::string(input.data(), input.size()), "second");
}

}  // namespace
