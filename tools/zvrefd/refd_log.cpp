// refd_log: log lines (see refd_log.h).
#include "refd_log.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace zvrefd {

void log_line(const std::string &text)
{
    std::string line = "zvrefd: " + text + "\n";
    size_t done = 0;
    // Normally one pass; a short write continues at done and EINTR retries. Other failures drop
    // the rest of the line silently, as there is nowhere to report them.
    while (done < line.size()) {
        ssize_t w = ::write(2, line.data() + done, line.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += static_cast<size_t>(w);
    }
}

// max counts input bytes, not output length: one escape byte 0x1b becomes the four characters
// \x1b, so the result can be about four times as long.
std::string quoted(std::string_view text, size_t max)
{
    std::string out = "\"";
    size_t n = text.size() < max ? text.size() : max;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as large values and are printed with two
        // hex digits.
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    if (n < text.size()) out += "...";
    out.push_back('"');
    return out;
}

std::string hex(unsigned long value)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%lx", value);
    return buf;
}

}  // namespace zvrefd
