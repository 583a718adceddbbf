// Shared pieces of the fuzz targets; see fuzz_support.h.
#include "fuzz_support.h"

#include "zvc_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace zvfuzz {

namespace {

// The scratch directory, removed when the process ends normally. A target that crashes
// leaves it behind: scripts/fuzz points TMPDIR at a directory of its own and removes that.
class Scratch {
public:
    Scratch()
    {
        const char *base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so
        // the template must be a writable string, and afterwards tmpl holds the real name.
        std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zvfuzz-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) fail("cannot make the scratch directory");
        // The canonical path: the filter hands the daemon spool paths through realpath.
        char *real = realpath(tmpl.c_str(), nullptr);
        path_ = real != nullptr ? real : tmpl;
        std::free(real);
    }
    ~Scratch()
    {
        // Passing an error code keeps remove_all from reporting a failed removal by exception,
        // which would end the process if it left a destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// Longest name the client library sends in a request.
constexpr uint32_t kMaxName = 1024;

// Waits until fd is ready for events or the hang limit passes: true when ready.
bool wait_for(int fd, short events)
{
    pollfd p{fd, events, 0};
    for (;;) {
        // The limit is 60 seconds per poll call, and an interrupted call starts it afresh. A
        // hang-up or socket error also makes poll return above zero, so true can mean that the
        // next read or send will report the failure.
        const int n = poll(&p, 1, 60 * 1000);
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Reads exactly n bytes: false at the end of the stream, on an error or a stall.
bool read_exactly(int fd, void *bytes, size_t n)
{
    auto *p = static_cast<char *>(bytes);
    while (n > 0) {
        if (!wait_for(fd, POLLIN)) return false;
        const ssize_t got = read(fd, p, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool read_u32(int fd, uint32_t *value)
{
    uint32_t wire = 0;
    if (!read_exactly(fd, &wire, sizeof wire)) return false;
    *value = ntohl(wire);
    return true;
}

// Reads and drops n bytes.
bool skip(int fd, uint32_t n)
{
    char buffer[4096];
    while (n > 0) {
        // For n = 5000 the loop reads 4096 bytes and then 904.
        const size_t piece = n < sizeof buffer ? n : sizeof buffer;
        if (!read_exactly(fd, buffer, piece)) return false;
        n -= static_cast<uint32_t>(piece);
    }
    return true;
}

// Writes all bytes; false when the client went away.
bool write_all(int fd, const char *bytes, size_t n)
{
    while (n > 0) {
        if (!wait_for(fd, POLLOUT)) return false;
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a plain write would
        // raise SIGPIPE and by default kill the fuzzing process.
        const ssize_t put = send(fd, bytes, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

// Cuts a byte range out of the file at path in place (same inode, the file shrinks), as
// a daemon that cures the file it was asked to scan, and gives the new contents. Only files
// of the scratch directory.
std::string cut_file(const std::string &path, uint32_t from, uint32_t length)
{
    const std::string &dir = scratch_dir();
    // The slash is part of the compared prefix, so a sibling such as /tmp/zvfuzz-abc2/x does not
    // pass for a file of /tmp/zvfuzz-abc.
    if (path.compare(0, dir.size() + 1, dir + "/") != 0 || path.find("/../") != std::string::npos) return {};
    // One read-write descriptor serves for reading, truncating and rewriting, which is what keeps
    // the inode. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string contents;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) contents.append(buffer, static_cast<size_t>(n));
    // erase throws when the start lies past the end, hence the check; a length that is too large
    // is clamped. With 10 bytes, from 8 and length 100 leave the first 8, while from 12 leaves all
    // 10.
    if (from < contents.size()) contents.erase(from, length);
    // Truncating does not move the file offset, which still stands where the read loop ended.
    // Without the seek the new contents would follow a gap of zero bytes.
    if (ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0) {
        size_t done = 0;
        while (done < contents.size()) {
            const ssize_t put = write(fd, contents.data() + done, contents.size() - done);
            if (put <= 0) break;
            done += static_cast<size_t>(put);
        }
    }
    close(fd);
    return contents;
}

}  // namespace

void init_logging()
{
    int level = ZVC_LOG_QUIET;
    // Text that does not start with a number gives level 0, since atoi reports no error.
    if (const char *text = std::getenv("ZVFUZZ_LOG"); text != nullptr) level = std::atoi(text);
    zvc_log_init("console", level, 0, 0);
}

LogCapture::LogCapture() : saved_(stderr)
{
    // The static initialiser runs once per process, so the logger is set up at the first capture
    // and later ones just swap the stream. This replaces the level chosen by init_logging.
    static const bool debug = [] {
        zvc_log_init("console", ZVC_LOG_DEBUG, 0, 0);
        return true;
    }();
    (void)debug;
    stream_ = open_memstream(&buffer_, &size_);
    // stderr is swapped after this check, so the failure message still goes to the real stream.
    if (stream_ == nullptr) fail("cannot open a memory stream for the log");
    stderr = stream_;
}

LogCapture::~LogCapture()
{
    // Ending the capture first restores stderr and closes the memory stream; the buffer belongs to
    // that stream until then and must not be freed earlier.
    text();
    std::free(buffer_);
}

const std::string &LogCapture::text()
{
    if (stream_ != nullptr) {
        // The order matters: stderr is put back before the stream it pointed to is closed, and
        // buffer_ and size_ are brought up to date by fclose, so they are read after it. A null
        // stream_ marks the capture as ended, and later calls return the stored text.
        stderr = saved_;
        std::fclose(stream_);
        stream_ = nullptr;
        text_.assign(buffer_ != nullptr ? buffer_ : "", size_);
        if (std::getenv("ZVFUZZ_LOG") != nullptr) std::fwrite(text_.data(), 1, text_.size(), stderr);
    }
    return text_;
}

const std::string &scratch_dir()
{
    // Built on the first call and destroyed at normal exit. The ScriptedDaemon constructor calls
    // this function, so a daemon with static lifetime is destroyed before the directory that holds
    // its socket.
    static Scratch scratch;
    return scratch.path();
}

std::string scratch_path(const std::string &name) { return scratch_dir() + "/" + name; }

std::string write_scratch(const std::string &name, std::string_view bytes)
{
    const std::string path = scratch_path(name);
    FILE *f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) fail("cannot write a scratch file");
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may reach the file no earlier than fclose, so its result counts as much as
    // that of fwrite. The write result is kept in ok so that the stream is closed in both cases.
    if (std::fclose(f) != 0 || !ok) fail("cannot write a scratch file");
    return path;
}

void empty_dir(const std::string &path)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(path, ec))
        std::filesystem::remove_all(entry.path(), ec);
}

size_t count_entries(const std::string &path)
{
    size_t n = 0;
    std::error_code ec;
    // The error-code forms keep the walk from throwing. An error midway ends the loop and gives
    // the entries counted up to then.
    for (auto it = std::filesystem::directory_iterator(path, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

bool names_system_path(std::string_view bytes)
{
    // The names are searched for at every position, not just at the start of a path, so
    // "/home/system.list" is also a hit because it contains "/sys".
    for (std::string_view dir : {"/dev", "/proc", "/sys"})
        if (bytes.find(dir) != std::string_view::npos) return true;
    return false;
}

ListInput split_list_input(const uint8_t *data, size_t size, std::vector<std::string> defaults)
{
    constexpr size_t kMaxQueries = 16;
    constexpr size_t kMaxQuery = 512;
    const std::string_view all(reinterpret_cast<const char *>(data), size);
    const size_t zero = all.find('\0');
    // Here and below, file is a view into data and must not outlive it; the queries are copies.
    if (zero == std::string_view::npos) return {all, std::move(defaults)};
    ListInput out{all.substr(0, zero), {}};
    std::string_view rest = all.substr(zero + 1);
    // The bytes "R", zero, "x\n\ny" give the file "R" and the queries "x", "" and "y". An empty
    // line is kept as an empty query, but a newline at the very end adds none.
    while (!rest.empty() && out.queries.size() < kMaxQueries) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The remainder of an overlong line is dropped; it does not become a query of its own.
        out.queries.emplace_back(line.substr(0, kMaxQuery));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

int open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) fail("cannot list /proc/self/fd");
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

void fail(const char *what)
{
    // While a LogCapture is running, stderr is its memory stream, so this line lands there and the
    // sanitizer report below is the one that gets out.
    std::fprintf(stderr, "zvfuzz: %s\n", what);
    // Also through the sanitizer's report channel, which -close_fd_mask=2 keeps open.
    const std::string summary = std::string("zvfuzz: ") + what;
    __sanitizer_report_error_summary(summary.c_str());
    std::abort();
}

// ---- Input ----------------------------------------------------------------------------------

std::string_view Input::take(size_t n)
{
    // The other readers all end up here, so this clamp is what keeps them inside the input: a
    // length prefix larger than the remaining bytes yields a shorter text.
    if (n > left()) n = left();
    std::string_view out(reinterpret_cast<const char *>(data_) + pos_, n);
    pos_ += n;
    return out;
}

uint8_t Input::byte()
{
    std::string_view b = take(1);
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}

uint16_t Input::u16()
{
    // The high byte is read in its own statement because the operands of | have no fixed
    // evaluation order. Bytes 0x12 0x34 give 0x1234; a lone 0x12 at the end gives 0x1200.
    const uint16_t hi = byte();
    return static_cast<uint16_t>(hi << 8 | byte());
}

uint32_t Input::u32()
{
    const uint32_t hi = u16();
    return hi << 16 | u16();
}

std::string_view Input::short_text() { return take(byte()); }

std::string_view Input::text() { return take(u16()); }

std::string_view Input::until(char end)
{
    std::string_view all(reinterpret_cast<const char *>(data_) + pos_, left());
    const size_t at = all.find(end);
    if (at == std::string_view::npos) return rest();
    std::string_view out = take(at);
    // Drops the terminator: until(',') on "ab,c" returns "ab" and leaves "c".
    take(1);
    return out;
}

std::string_view Input::rest() { return take(left()); }

// ---- ScriptedDaemon -------------------------------------------------------------------------

ScriptedDaemon::ScriptedDaemon(const std::string &name) : path_(scratch_path(name))
{
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) fail("scripted daemon: socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero, hence >= and the extra byte in the copy
    // below.
    if (path_.size() >= sizeof address.sun_path) fail("scripted daemon: socket path too long");
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    // bind fails when the name already exists, for example as a socket file left from earlier.
    unlink(path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener_, 16) != 0)
        fail("scripted daemon: bind");
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) fail("scripted daemon: pipe");
    stop_read_ = pipe_fds[0];
    stop_write_ = pipe_fds[1];
    // The thread starts last because run() uses the listener and the pipe at once, without a lock.
    thread_ = std::thread([this] { run(); });
}

ScriptedDaemon::~ScriptedDaemon()
{
    const char stop = 's';
    // The byte makes the pipe readable and wakes run() from its endless poll. run() looks at the
    // pipe between connections, so the join waits for one still being served, and the descriptors
    // are closed after it because the thread uses them until then.
    if (write(stop_write_, &stop, 1) != 1) std::perror("zvfuzz: scripted daemon: stop");
    thread_.join();
    close(listener_);
    close(stop_read_);
    close(stop_write_);
    unlink(path_.c_str());
}

void ScriptedDaemon::set_script(Script script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A connection already being served keeps the copy that run() took before accepting it.
    script_ = std::move(script);
}

std::string ScriptedDaemon::last_cure() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cured_;
}

unsigned long ScriptedDaemon::served() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return served_;
}

bool ScriptedDaemon::pending() const
{
    pollfd p{listener_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void ScriptedDaemon::wait_idle()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // run() sets busy_ under this mutex before it accepts, so a connection shows up either as
    // pending or as busy, with no gap between the two.
    while (busy_ || pending()) {
        if (std::chrono::steady_clock::now() > limit) fail("scripted daemon: a connection did not end");
        // The wait is timed because a change in pending() brings no notification; it also lets the
        // time limit be checked again. The mutex is released meanwhile, which run() needs to make
        // progress.
        idle_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

void ScriptedDaemon::run()
{
    for (;;) {
        pollfd p[2] = {{listener_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail("scripted daemon: poll");
        }
        // A stop request wins over a connection that is waiting at the same moment.
        if (p[1].revents != 0) return;
        if (p[0].revents == 0) continue;
        Script script;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = true;
            script = script_;
        }
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            serve(fd, script);
            // Closed before busy_ is cleared, so once wait_idle returns, open_descriptors no
            // longer counts this connection.
            close(fd);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
            ++served_;
        }
        idle_.notify_all();
    }
}

void ScriptedDaemon::serve(int fd, const Script &script)
{
    uint32_t code = 0;
    if (!read_u32(fd, &code)) return;
    std::string name;
    uint32_t size = 0;
    auto read_name = [&]() {
        uint32_t length = 0;
        if (!read_u32(fd, &length)) return false;
        // Checked before the resize, so a bad length aborts the target instead of causing a huge
        // allocation.
        if (length > kMaxName) fail("scripted daemon: the library sent a name longer than it allows");
        name.resize(length);
        return read_exactly(fd, name.data(), length);
    };
    uint32_t ignored = 0;
    switch (code) {
    case 1:  // SCAN: options, name, size, data
        // The order of the calls is the order of the fields on the wire. A failed read ends the
        // connection without a reply.
        if (!read_u32(fd, &ignored) || !read_name() || !read_u32(fd, &size) || !skip(fd, size)) return;
        break;
    case 2:  // VERSION
    case 3:  // BASES
    case 4:  // ID
        break;
    case 5:  // SCANPART: offset, length, options, name
        if (!read_u32(fd, &ignored) || !read_u32(fd, &ignored) || !read_u32(fd, &ignored) || !read_name()) return;
        break;
    default:
        fail("scripted daemon: the library sent an unknown request code");
    }
    // A scan request with a name and no data refers to a file on disk, which is the case that can
    // be cured. The cut comes before the reply, so the client finds the file already changed when
    // the answer arrives.
    if (script.cure && code == 1 && size == 0 && !name.empty()) {
        std::string cured = cut_file(name, script.cut_from, script.cut_length);
        std::lock_guard<std::mutex> lock(mutex_);
        cured_ = std::move(cured);
    }
    if (!write_all(fd, script.reply.data(), script.reply.size())) return;
    // Gives the client an end of stream after the scripted bytes, so a reply shorter than it
    // expects ends its read instead of leaving it waiting.
    shutdown(fd, SHUT_WR);
    // Until the client closes: whatever it still sends is dropped.
    char buffer[256];
    while (wait_for(fd, POLLIN)) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
    }
}

}  // namespace zvfuzz
