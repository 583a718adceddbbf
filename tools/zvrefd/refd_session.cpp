// refd_session: one connection (see refd_session.h).
#include "refd_session.h"

#include "refd_cure.h"
#include "refd_io.h"
#include "refd_log.h"
#include "refd_reply.h"
#include "refd_scan.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zvrefd {

namespace {
// The request code is the first integer read from a connection, and run() chooses the handler by
// it.
constexpr uint32_t kCmdScan = 1;
constexpr uint32_t kCmdVersion = 2;
constexpr uint32_t kCmdBases = 3;
constexpr uint32_t kCmdId = 4;
constexpr uint32_t kCmdScanPart = 5;

// A cure needs both bits, so the tests compare the masked options with the whole mask: 0x40 alone
// asks for none.
constexpr uint32_t kOptCure = 0x40 | 0x1000;
constexpr uint32_t kOptMail = 0x80000;

// These bits are combined in the reply's status and also serve as codes in its statistics: an
// infected and cured file gives 0x20 | 0x100 = 0x120.
constexpr uint32_t kRcReadError = 0x1;
constexpr uint32_t kRcWriteError = 0x2;
constexpr uint32_t kRcKnownVirus = 0x20;
constexpr uint32_t kRcCured = 0x100;
constexpr uint32_t kRcNotRegular = 0x800;
constexpr uint32_t kRcInvalidCall = 0x8000;

constexpr size_t kChunk = 65536;
constexpr const char *kStreamName = "[stream]";

using Clock = std::chrono::steady_clock;

// An open file descriptor, closed on destruction.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// The search goes on behind the inserted text, so a replacement that itself contains the pattern
// (a file named "{path}") is not expanded again. from must not be empty, or the loop would not
// end.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Serves one request and then ends. The handlers leave their outcome in the string fields while
// they work, so a handler can return at any step and run() still logs how far it got. ctx is held
// by reference and must outlive the object.
class Session {
public:
    // The clock starts here, so the logged time includes waiting for the request to arrive.
    Session(int fd, const std::string &peer, const SessionContext &ctx)
        : ctx_(ctx), conn_(fd, ctx.stop_fd, ctx.opts->idle_ms), peer_(peer), start_(Clock::now())
    {
    }
    void run();

private:
    // Reading the request; false ends the session (the reason is in result_).
    bool read(Io io, const char *what);
    void scan(bool part);
    void query(uint32_t code);
    // Scans [offset, offset + length) of the named file into sc (length UINT64_MAX: all).
    bool scan_file(const std::string &path, uint64_t offset, uint64_t length, bool writable, Scanner &sc,
                   Fd &file);
    // Acts on a fault at the request point; true when the session is over.
    bool request_fault(const Scanner &sc);
    // Sends the answer, then closes, stalls or ends the reply normally.
    void send(const Wire &w, FaultAction after);
    void log();

    const SessionContext &ctx_;
    Conn conn_;
    std::string peer_;
    Clock::time_point start_;
    Clock::time_point answered_{};  // when the reply was out (the close grace is not timed)

    std::string request_ = "-";
    std::string options_;
    std::string object_;
    std::string status_;
    std::string result_ = "ok";

    // Outcome of reading the object itself.
    uint32_t error_status_ = 0;
    // Together with error_status_ this goes to the client as a report line and status bits;
    // result_ goes only to the log.
    std::string error_text_;
};

// The I/O has already happened when this is called; it only turns the outcome into a log text.
// Calls chained with || therefore stop reading at the first failure.
bool Session::read(Io io, const char *what)
{
    if (io == Io::ok) return true;
    result_ = std::string("error: ") + io_text(io) + " while reading " + what;
    return false;
}

void Session::run()
{
    uint32_t code = 0;
    Io io = conn_.read_u32(code);
    if (io != Io::ok) {
        result_ = std::string("error: ") + io_text(io) + " before a request";
    } else {
        switch (code) {
        case kCmdScan: scan(false); break;
        case kCmdScanPart: scan(true); break;
        case kCmdVersion:
        case kCmdId:
        case kCmdBases: query(code); break;
        default:
            request_ = std::to_string(code);
            result_ = "error: unknown request code " + std::to_string(code) + ", connection closed";
            break;
        }
    }
    log();
}

void Session::log()
{
    if (ctx_.opts->quiet) return;
    // A default time point means no reply went out; the time then runs up to now.
    Clock::time_point end = answered_ == Clock::time_point{} ? Clock::now() : answered_;
    double ms = std::chrono::duration<double, std::milli>(end - start_).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.3fms", ms);
    std::string line = "peer=" + peer_ + " request=" + request_;
    if (!options_.empty()) line += " options=" + options_;
    if (!object_.empty()) line += " object=" + object_;
    line += " status=" + (status_.empty() ? std::string("-") : status_);
    line += std::string(" time=") + took + " result=" + result_;
    log_line(line);
}

// True means an answer can be given, even when the file could not be read: the reason is then in
// error_status_ and error_text_. False means the daemon is stopping and no reply follows. The
// descriptor stays open in file because scan() cures through it.
bool Session::scan_file(const std::string &path, uint64_t offset, uint64_t length, bool writable, Scanner &sc,
                        Fd &file)
{
    // The name comes off the wire with a length and may hold a zero byte. A C string would end
    // there, so "a", zero, "b" would open "a" while the log and report show another name.
    if (path.find('\0') != std::string::npos) {
        error_status_ = kRcInvalidCall;
        error_text_ = "invalid name";
        return true;
    }
    const Served &served = ctx_.opts->served;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before the regular-file test
    // below can reject it.
    const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    bool refused = false;
    file.fd = open_served(served, path, flags | (writable ? O_RDWR : O_RDONLY), error_text_, refused);
    // A file that cannot be opened for writing is still scanned; the cure later sees the read-only
    // descriptor and reports it. errno is meaningful only when the open was not refused, so
    // refused is tested first. A missing file is not tried again.
    if (file.fd < 0 && writable && !refused && errno != ENOENT)
        file.fd = open_served(served, path, flags | O_RDONLY, error_text_, refused);
    if (file.fd < 0) {
        // A name outside the served directories is a request the daemon does not serve.
        error_status_ = refused ? kRcInvalidCall : kRcReadError;
        // A refusal is also shown in the log, although the client still gets a complete reply.
        if (refused) result_ = error_text_;
        return true;
    }
    // Drops the message of a failed read-write attempt; otherwise the report would carry an error
    // for a file that the second attempt opened.
    error_text_.clear();
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_status_ = kRcNotRegular;
        error_text_ = "not a regular file";
        return true;
    }
    auto buf = std::make_unique<uint8_t[]>(kChunk);
    uint64_t pos = offset;
    uint64_t left = length;
    // An offset of 100 and a length of 70000 ask for 65536 bytes at 100, then 4464 at 65636. A
    // whole file starts with UINT64_MAX left and ends at the zero-byte read.
    while (left > 0) {
        // Looked at before each chunk, so a long file holds up the daemon's stop by about one read
        // and its scan.
        if (ctx_.stopping->load()) {
            result_ = "error: daemon stopping during the scan";
            return false;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, left));
        ssize_t got = ::pread(file.fd, buf.get(), want, static_cast<off_t>(pos));
        if (got < 0) {
            if (errno == EINTR) continue;
            error_status_ = kRcReadError;
            error_text_ = std::string("read error: ") + std::strerror(errno);
            return true;
        }
        if (got == 0) break;  // end of file: a range past it is scanned as far as it goes
        sc.feed(buf.get(), static_cast<size_t>(got));
        pos += static_cast<uint64_t>(got);
        left -= static_cast<uint64_t>(got);
    }
    return true;
}

// For sent data this runs after each piece, so a directive can end the session before the rest has
// been read. A file is checked only once, after the scan is finished. On true the caller returns
// without a reply.
bool Session::request_fault(const Scanner &sc)
{
    const Directives &d = sc.directives();
    if (d.fault == FaultAction::none || d.fault_point != FaultPoint::request) return false;
    if (d.fault == FaultAction::stall) {
        Io io = conn_.wait_peer_close(kMaxStallMs);
        result_ = std::string("fault: stalled while reading the request, then ") + io_text(io);
    } else {
        result_ = "fault: closed while reading the request";
    }
    return true;
}

// The request is read in wire order: offset and length (part only), options, name length, name,
// then the data size (whole scans only) and the data. The reads must keep this order, since the
// fields carry no tags.
void Session::scan(bool part)
{
    request_ = part ? "SCANPART" : "SCAN";
    uint32_t offset = 0;
    uint32_t length = 0;
    if (part && (!read(conn_.read_u32(offset), "the offset") || !read(conn_.read_u32(length), "the length"))) return;
    uint32_t options = 0;
    uint32_t name_len = 0;
    if (!read(conn_.read_u32(options), "the options")) return;
    options_ = hex(options);
    if (!read(conn_.read_u32(name_len), "the name length")) return;
    // Checked before the string is allocated, since the length is the peer's and could ask for up
    // to 4 GiB.
    if (name_len > kMaxNameLength) {
        result_ = "error: absurd name length " + std::to_string(name_len) + ", connection closed";
        return;
    }
    std::string name(name_len, '\0');
    if (name_len > 0 && !read(conn_.read_exact(name.data(), name_len), "the name")) return;
    uint32_t size = 0;
    if (!part && !read(conn_.read_u32(size), "the data size")) return;

    const std::string object = name.empty() ? std::string(kStreamName) : name;
    // A name with a size of zero asks for a local file; a name with data is only a label for that
    // data. No name and no data is an empty stream.
    bool by_name = part || (!name.empty() && size == 0);
    if (part) object_ = quoted(object) + " range=" + std::to_string(offset) + "+" + std::to_string(length);
    else if (by_name) object_ = quoted(object) + " local";
    else object_ = quoted(object) + " size=" + std::to_string(size);

    // Decides whether the file is opened for writing. It is false for ranges and sent data even
    // when the options ask for a cure, which is then answered with a reason.
    bool cure_wanted = (options & kOptCure) == kOptCure && by_name && !part;
    auto sc = std::make_unique<Scanner>((options & kOptMail) != 0);
    Fd file;
    if (part && name.empty()) {
        error_status_ = kRcInvalidCall;
        error_text_ = "no file named";
    } else if (by_name) {
        if (!scan_file(name, part ? offset : 0, part ? length : UINT64_MAX, cure_wanted, *sc, file)) return;
    } else {
        auto buf = std::make_unique<uint8_t[]>(kChunk);
        uint32_t left = size;
        while (left > 0) {
            size_t got = 0;
            if (!read(conn_.read_some(buf.get(), std::min<size_t>(left, kChunk), got), "the data")) return;
            sc->feed(buf.get(), got);
            left -= static_cast<uint32_t>(got);
            if (request_fault(*sc)) return;
        }
    }
    sc->finish();
    // The first check for a file, and for sent data the one that sees directives completed only by
    // the end of the object.
    if (request_fault(*sc)) return;
    const Directives &d = sc->directives();

    // The detections, the cure and the computed answer.
    std::vector<std::string> names;
    if (sc->eicar_found()) names.emplace_back(kEicarName);
    names.insert(names.end(), d.viruses.begin(), d.viruses.end());
    uint32_t status = error_status_;
    std::vector<std::string> report;
    if (!error_text_.empty()) report.push_back(object + ": " + error_text_ + "\n");
    // A read error part way keeps what was found before it: 0x1 | 0x20 = 0x21. The cure below is
    // then skipped, because the object was not seen whole.
    if (!names.empty()) status |= kRcKnownVirus;
    for (const std::string &n : names) report.push_back(object + ": infected: " + n + "\n");
    bool cured = false;
    std::string note;
    if (!names.empty() && error_status_ == 0 && (options & kOptCure) == kOptCure) {
        std::string why;
        // The order matters: this first case also covers sent data, for which file holds no
        // descriptor to inspect or cut.
        if (!cure_wanted) why = part ? "a byte range cannot be cured" : "data sent by the client cannot be cured";
        else if (d.cure_fail) why = "cure refused by directive";
        else if (sc->ranges_overflow()) why = "too many infected parts";
        else if ((::fcntl(file.fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
            // The descriptor's access mode shows that scan_file had to fall back to read-only.
            // Only this case and a failed cut set the write-error bit; the other reasons leave it
            // clear.
            why = "file not writable";
            status |= kRcWriteError;
        } else if (!cut_ranges(file.fd, sc->cure_ranges(), why)) {
            status |= kRcWriteError;
        } else {
            cured = true;
        }
        if (cured) {
            status |= kRcCured;
            report.push_back(object + ": cured\n");
            note = " cured";
        } else {
            report.push_back(object + ": cure failed: " + why + "\n");
            note = " cure-failed";
        }
    }
    std::vector<StatItem> stats;
    if (error_status_ != 0) stats.push_back({static_cast<int32_t>(error_status_), 1});
    // Counts names, not objects: the test string plus one directive virus gives (0x20, 2), and
    // (0x100, 2) as well once cured.
    if (!names.empty()) stats.push_back({static_cast<int32_t>(kRcKnownVirus), static_cast<int32_t>(names.size())});
    if (cured) stats.push_back({static_cast<int32_t>(kRcCured), static_cast<int32_t>(names.size())});
    // With neither an error nor a detection the object is counted once under status 0, so the
    // computed list is not empty.
    if (stats.empty()) stats.push_back({0, 1});

    // What the directives script replaces what was computed.
    ScanReply reply;
    // Each field is replaced on its own: a scripted status still goes out with the names actually
    // detected. names is moved from here on, so its size has to be used before this point.
    reply.status = d.status ? *d.status : status;
    reply.viruses = std::move(names);
    if (!d.reports.empty()) {
        for (const std::string &line : d.reports) reply.report.push_back(replace_all(line, "{path}", object));
    } else {
        reply.report = std::move(report);
    }
    reply.stats = d.stats.empty() ? std::move(stats) : d.stats;
    for (int i = 0; i < 3; ++i) reply.count[i] = d.count[i];
    status_ = hex(reply.status);
    if (d.ignored > 0)
        note += " ignored-directives=" + std::to_string(d.ignored) + " first=" + quoted(d.first_ignored, 80);

    // The pause comes after the cure, so a session that ends here may already have changed the
    // file although no reply is sent.
    if (d.delay_ms > 0) {
        Io io = conn_.pause(d.delay_ms);
        if (io != Io::ok) {
            result_ = std::string("error: ") + io_text(io) + " during the delay" + note;
            return;
        }
    }
    send(encode_scan_reply(reply, options, d.fault, d.fault_point), d.fault);
    // Appended after send() because that may overwrite result_; a normal cure logs "ok cured".
    result_ += note;
}

void Session::query(uint32_t code)
{
    const Options &o = *ctx_.opts;
    Wire w;
    // Used only if the encoded answer is marked as faulted. The partial and hugelen modes end with
    // a close, since their damage is already in the bytes.
    FaultAction after = o.query_fault == QueryFault::stall ? FaultAction::stall : FaultAction::close;
    switch (code) {
    case kCmdVersion:
        request_ = "VERSION";
        w = encode_version(o.version, o.query_fault);
        break;
    case kCmdId:
        request_ = "ID";
        w = encode_id(o.id, o.query_fault);
        break;
    default:
        request_ = "BASES";
        w = encode_bases(o.bases, o.query_fault);
        break;
    }
    send(w, after);
}

void Session::send(const Wire &w, FaultAction after)
{
    // A fault may strike before the first byte, in which case nothing is written and only its
    // action follows.
    size_t n = w.faulted ? w.cut : w.bytes.size();
    Io io = n > 0 ? conn_.write_all(w.bytes.data(), n) : Io::ok;
    if (io != Io::ok) {
        result_ = std::string("error: ") + io_text(io) + " while sending the reply";
        return;
    }
    // Taken before the closing or stalling below, so the logged time leaves that wait out.
    answered_ = Clock::now();
    if (!w.faulted) {
        conn_.finish();
        return;
    }
    // n counts what was really sent, giving a log text such as "fault: closed after 12 of the
    // reply's bytes".
    std::string where = std::to_string(n) + " of the reply's bytes";
    if (after == FaultAction::stall) {
        io = conn_.wait_peer_close(kMaxStallMs);
        result_ = "fault: stalled after " + where + ", then " + io_text(io);
    } else {
        result_ = std::string("fault: ") + (after == FaultAction::hugelen ? "huge length" : "closed") + " after " +
                  where;
    }
}
}  // namespace

// Runs the whole session on the calling thread and returns once it is logged, so ctx and what it
// points to must stay valid until then.
void serve_connection(int fd, const std::string &peer, const SessionContext &ctx)
{
    Session s(fd, peer, ctx);
    s.run();
}

}  // namespace zvrefd
