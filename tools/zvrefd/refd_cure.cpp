// refd_cure: in-place removal of byte ranges (see refd_cure.h).
#include "refd_cure.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zvrefd {

namespace {
constexpr size_t kBuf = 65536;

// Moves the bytes [from, to) of the file to offset dst (dst <= from); to = UINT64_MAX means
// up to the end of the file. Advances dst past what was written.
bool move_span(int fd, uint64_t from, uint64_t to, uint64_t &dst, uint8_t *buf, std::string &error)
{
    while (from < to) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(kBuf, to - from));
        ssize_t got = ::pread(fd, buf, want, static_cast<off_t>(from));
        if (got < 0) {
            if (errno == EINTR) continue;
            error = std::string("read failed: ") + std::strerror(errno);
            return false;
        }
        if (got == 0) return true;  // end of file
        size_t done = 0;
        while (done < static_cast<size_t>(got)) {
            ssize_t w = ::pwrite(fd, buf + done, static_cast<size_t>(got) - done, static_cast<off_t>(dst + done));
            if (w < 0) {
                if (errno == EINTR) continue;
                error = std::string("write failed: ") + std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(w);
        }
        from += static_cast<uint64_t>(got);
        dst += static_cast<uint64_t>(got);
    }
    return true;
}
}  // namespace

bool cut_ranges(int fd, const std::vector<Range> &ranges, std::string &error)
{
    if (ranges.empty()) return true;
    auto buf = std::make_unique<uint8_t[]>(kBuf);
    uint64_t dst = ranges.front().begin;
    for (size_t i = 0; i < ranges.size(); ++i) {
        uint64_t from = ranges[i].end;
        uint64_t to = i + 1 < ranges.size() ? ranges[i + 1].begin : UINT64_MAX;
        if (!move_span(fd, from, to, dst, buf.get(), error)) return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::string("stat failed: ") + std::strerror(errno);
        return false;
    }
    // A range may reach past the end when the file shrank since it was scanned.
    if (static_cast<uint64_t>(st.st_size) > dst && ::ftruncate(fd, static_cast<off_t>(dst)) != 0) {
        error = std::string("truncate failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace zvrefd
