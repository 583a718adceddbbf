// Test client of the daemon protocol (see wire_client.h).
#include "wire_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Connects to a daemon over a Unix-domain or IPv4 stream socket, sends hand-built requests and
// decodes scan replies. The scan functions each open a fresh connection, send the request as one
// string of big-endian words and counted texts, then pass the socket to read_scan_reply. The
// budget given to the constructor limits each single wait for the socket, not a whole exchange.
// The options in the request must be the ones given to read_scan_reply, because the decoder picks
// the parts to read from them alone. A result is ok only once the peer has also closed the
// connection.
WireClient::WireClient(const std::string &spec, int budget_ms) : budget_ms_(budget_ms)
{
    if (spec.rfind("local:", 0) == 0) {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::string path = spec.substr(6);
        std::strncpy(sun.sun_path, path.c_str(), sizeof sun.sun_path - 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&sun), sizeof sun) != 0)
            throw std::runtime_error("cannot connect to " + spec + ": " + std::strerror(errno));
    } else if (spec.rfind("inet:", 0) == 0) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        size_t at = spec.find('@');
        sin.sin_port = htons(static_cast<uint16_t>(std::stoi(spec.substr(5, at - 5))));
        if (::inet_pton(AF_INET, spec.substr(at + 1).c_str(), &sin.sin_addr) != 1)
            throw std::runtime_error("not a dotted address: " + spec);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof sin) != 0)
            throw std::runtime_error("cannot connect to " + spec + ": " + std::strerror(errno));
    } else {
        throw std::runtime_error("unknown address " + spec);
    }
}

WireClient::~WireClient()
{
    if (fd_ >= 0) ::close(fd_);
}

bool WireClient::send_bytes(const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        pollfd p = {fd_, POLLOUT, 0};
        if (::poll(&p, 1, budget_ms_) <= 0) return false;
        // MSG_DONTWAIT sends what fits and returns, so a large block cannot wait past the budget;
        // the loop then polls again. MSG_NOSIGNAL turns a write to a closed connection into an
        // error instead of a SIGPIPE that would end the test process.
        ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

bool WireClient::send_int(uint32_t value)
{
    uint32_t net = htonl(value);
    return send_bytes(std::string(reinterpret_cast<const char *>(&net), 4));
}

bool WireClient::wait_readable()
{
    pollfd p = {fd_, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, budget_ms_);
    while (n < 0 && errno == EINTR);
    return n > 0;
}

bool WireClient::read_bytes(size_t n, std::string &out)
{
    out.clear();
    char buf[4096];
    while (out.size() < n) {
        if (!wait_readable()) return false;
        // The cap at the missing bytes keeps the next field in the socket. For n = 5000 the first
        // call asks for 4096 bytes and a later one for at most what is left.
        ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out.append(buf, static_cast<size_t>(r));
    }
    return true;
}

bool WireClient::read_int(int32_t &value)
{
    std::string b;
    if (!read_bytes(4, b)) return false;
    uint32_t net;
    std::memcpy(&net, b.data(), 4);
    value = static_cast<int32_t>(ntohl(net));
    return true;
}

bool WireClient::read_text_list(std::vector<std::string> &out)
{
    out.clear();
    int32_t count = 0;
    if (!read_int(count)) return false;
    for (int32_t i = 0; i < count; ++i) {
        int32_t len = 0;
        std::string text;
        // The sign test must precede the cast, since -1 would become a huge size_t. The upper
        // bound of 16777216 bytes stops a wild length before anything is read for it.
        if (!read_int(len) || len < 0 || len > (1 << 24) || !read_bytes(static_cast<size_t>(len), text)) return false;
        out.push_back(text);
    }
    return true;
}

bool WireClient::closed_by_peer(int budget_ms)
{
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, budget_ms) <= 0) return false;
    char c;
    ssize_t r = ::recv(fd_, &c, 1, 0);
    // A byte that arrives gives false and is consumed by this check. A reset counts as closed too.
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

std::string WireClient::drain(int ms)
{
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The time left is worked out anew each round, so ms limits the whole drain and not each
        // wait.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p = {fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

// Only the sending half ends: the peer sees end of stream while its reply can still be read.
void WireClient::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool WireClient::wait_consumed(int budget_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
    for (;;) {
        int queued = 0;
        if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return false;
        if (queued == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ::poll(nullptr, 0, 2);
    }
}

ScanResult read_scan_reply(WireClient &c, uint32_t options)
{
    ScanResult r;
    if (!c.read_int(r.status)) return r;
    if ((options & 0x1) && !c.read_text_list(r.viruses)) return r;
    if ((options & 0x2) && !c.read_text_list(r.report)) return r;
    if (options & 0x4) {
        int32_t n = 0;
        if (!c.read_int(n)) return r;
        for (int32_t i = 0; i < n; ++i) {
            int32_t code = 0;
            int32_t count = 0;
            if (!c.read_int(code) || !c.read_int(count)) return r;
            r.stats.emplace_back(code, count);
        }
    }
    // Bytes after the last expected part make this false, so an overlong reply is not ok either.
    r.ok = c.closed_by_peer(20000);
    return r;
}

std::string be32(uint32_t v)
{
    // be32(5) gives the bytes 0, 0, 0, 5. The explicit length 4 keeps the zero bytes, at which a C
    // string would end.
    uint32_t net = htonl(v);
    return std::string(reinterpret_cast<const char *>(&net), 4);
}

std::string counted(const std::string &text) { return be32(static_cast<uint32_t>(text.size())) + text; }

namespace {
std::string be(uint32_t v) { return be32(v); }
}  // namespace

ScanResult scan_data(const std::string &spec, uint32_t options, const std::string &name, const std::string &data)
{
    WireClient c(spec);
    std::string req = be(1) + be(options) + be(static_cast<uint32_t>(name.size())) + name +
                      be(static_cast<uint32_t>(data.size())) + data;
    if (!c.send_bytes(req)) return {};
    return read_scan_reply(c, options);
}

ScanResult scan_local(const std::string &spec, uint32_t options, const std::string &path)
{
    WireClient c(spec);
    if (!c.send_bytes(be(1) + be(options) + be(static_cast<uint32_t>(path.size())) + path + be(0))) return {};
    return read_scan_reply(c, options);
}

ScanResult scan_part(const std::string &spec, uint32_t offset, uint32_t length, uint32_t options,
                     const std::string &path)
{
    WireClient c(spec);
    // Offset and length come before the options here, while the other two requests have the
    // options as their second word.
    if (!c.send_bytes(be(5) + be(offset) + be(length) + be(options) + be(static_cast<uint32_t>(path.size())) + path))
        return {};
    return read_scan_reply(c, options);
}
