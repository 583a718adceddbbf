// milter_load: the load generator of the filter benchmark. It plays sendmail's side of the
// milter protocol (version 6) over a UNIX socket: one connection per message, a complete
// transaction (option negotiation, connect, HELO, MAIL, RCPT, DATA, the headers, end of
// headers, body chunks of at most 65535 bytes, end of message, QUIT), stages that the
// milter negotiated away skipped and stages it does not answer not waited for, as the
// MTA does.
//
// Throughput mode: --concurrency threads each run transactions back to back for --warmup
// plus --seconds; the messages whose final reply arrives inside the measured window are
// counted, and their latencies (MAIL sent to final reply received) give p50/p90/p99. The
// CPU time of the processes named by --pid (from /proc, all threads, exited ones
// included), of this process and of the whole machine is sampled at the start and end of
// the window, so that what other programs ran meanwhile shows; the peak resident size of
// the --pid processes is reset before the run and read after it. One line of JSON goes to
// standard output; --latencies FILE also writes every counted latency (ms, one a line);
// --timeline FILE every transaction with the time it ended (see write_timeline).
// --interval-ms MS paces each connection to one message per MS at most (a steady offered
// load instead of back-to-back messages).
//
// Hold mode (--hold N): N sessions are brought to the body stage (first body chunk
// answered) and held open; "held N" is printed, and after a line (or end of file) on
// standard input every session is aborted and closed. Used to measure memory per live
// connection.
//
// Ownership: every socket is a zvc::unique_fd of the session that opened it. Threads:
// the message and the options are read-only once the workers start; each worker keeps its
// own results, merged after join.
#include "load_report.h"
#include "zvc_owned.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// ---- protocol constants (sendmail's milter protocol, version 6) ----

constexpr uint32_t kVersion = 6;
constexpr uint32_t kMtaActions = 0x1FF;
constexpr uint32_t kMtaProtocol = 0x1FFFFF;  // every step and no-reply flag, no large chunks
constexpr size_t kChunk = 65535;
constexpr uint32_t kMaxPacket = 1u << 24;

enum Flag : uint32_t {
    NOCONNECT = 0x1,
    NOHELO = 0x2,
    NOMAIL = 0x4,
    NORCPT = 0x8,
    NOBODY = 0x10,
    NOHDRS = 0x20,
    NOEOH = 0x40,
    NR_HDR = 0x80,
    NODATA = 0x200,
    NR_CONN = 0x1000,
    NR_HELO = 0x2000,
    NR_MAIL = 0x4000,
    NR_RCPT = 0x8000,
    NR_DATA = 0x10000,
    NR_EOH = 0x40000,
    NR_BODY = 0x80000,
};

// What became of a message, as the MTA would see it.
enum class Outcome { pass, reject, tempfail, discard };

const char *outcome_name(Outcome o)
{
    switch (o) {
    case Outcome::pass:
        return "pass";
    case Outcome::reject:
        return "reject";
    case Outcome::tempfail:
        return "tempfail";
    case Outcome::discard:
        return "discard";
    }
    return "?";
}

struct ProtocolError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- the message ----

struct Message {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // CRLF line ends, as the MTA hands the body over
};

// Reads an RFC 5322 message: headers (continuation lines joined with "\n", as the MTA
// passes folded values) up to the empty line, then the body.
Message read_message(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Message m;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if ((line[0] == ' ' || line[0] == '\t') && !m.headers.empty()) {
            m.headers.back().second += "\n" + line;
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos) throw std::runtime_error("bad header line in " + path);
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        m.headers.emplace_back(line.substr(0, colon), value);
    }
    if (at < text.size()) m.body = text.substr(at);
    return m;
}

// ---- one milter connection ----

// The final reply of a stage, with the outcome it means for the message.
struct Reply {
    char code = 0;
    std::string data;
};

class Session {
public:
    explicit Session(const std::string &path)
    {
        sockaddr_un address{};
        if (path.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_.valid()) throw ProtocolError(std::string("socket: ") + std::strerror(errno));
        while (connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (errno == EINTR) continue;
            throw ProtocolError(std::string("connect: ") + std::strerror(errno));
        }
        buffer_.resize(1 << 16);
    }

    uint32_t protocol() const { return protocol_; }

    // Sends one packet: length, command, data (two pieces, so a body chunk is not copied).
    void send(char command, std::string_view a, std::string_view b = {})
    {
        const uint32_t length = static_cast<uint32_t>(a.size() + b.size() + 1);
        unsigned char head[5] = {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                                 static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length),
                                 static_cast<unsigned char>(command)};
        iovec parts[3] = {{head, sizeof head},
                          {const_cast<char *>(a.data()), a.size()},
                          {const_cast<char *>(b.data()), b.size()}};
        int first = 0;
        while (first < 3) {
            msghdr msg{};
            msg.msg_iov = parts + first;
            msg.msg_iovlen = static_cast<size_t>(3 - first);
            ssize_t n = sendmsg(fd_.get(), &msg, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw ProtocolError(std::string("write: ") + std::strerror(errno));
            auto left = static_cast<size_t>(n);
            while (first < 3 && left >= parts[first].iov_len) left -= parts[first++].iov_len;
            if (first < 3) {
                parts[first].iov_base = static_cast<char *>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
        }
    }

    // Receives one packet: its command, its data in data.
    char receive(std::string &data)
    {
        unsigned char head[4];
        fill(head, 4);
        const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
        if (length < 1 || length > kMaxPacket) throw ProtocolError("bad packet length");
        char command;
        fill(&command, 1);
        data.resize(length - 1);
        fill(data.data(), length - 1);
        return command;
    }

    // Reads packets until a final reply; progress is skipped, modifications are allowed at
    // end of message only.
    Reply reply(bool end_of_message)
    {
        Reply r;
        for (;;) {
            r.code = receive(r.data);
            switch (r.code) {
            case 'c': case 'a': case 'r': case 'd': case 't': case 'y': case 's':
                return r;
            case 'p':
                continue;
            case '+': case '-': case '2': case 'b': case 'e': case 'h': case 'i': case 'm': case 'q':
                if (end_of_message) continue;
                [[fallthrough]];
            default:
                throw ProtocolError(std::string("unexpected reply '") + r.code + "'");
            }
        }
    }

    // Option negotiation; keeps the milter's protocol flags.
    void negotiate()
    {
        std::string data = be32(kVersion) + be32(kMtaActions) + be32(kMtaProtocol);
        send('O', data);
        std::string answer;
        if (receive(answer) != 'O' || answer.size() < 12) throw ProtocolError("bad negotiation reply");
        protocol_ = (uint32_t{static_cast<unsigned char>(answer[8])} << 24) |
                    (uint32_t{static_cast<unsigned char>(answer[9])} << 16) |
                    (uint32_t{static_cast<unsigned char>(answer[10])} << 8) | static_cast<unsigned char>(answer[11]);
    }

    // One stage: its macros, its command unless skipped, its reply unless not answered.
    std::optional<Reply> stage(char command, std::string_view macros, uint32_t skip, uint32_t no_reply,
                               std::string_view data, std::string_view more = {})
    {
        if (!macros.empty()) send('D', macros);
        if (protocol_ & skip) return std::nullopt;
        send(command, data, more);
        if (protocol_ & no_reply) return std::nullopt;
        return reply(false);
    }

    static std::string be32(uint32_t v)
    {
        const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
        return std::string(b, 4);
    }

private:
    void fill(void *out, size_t n)
    {
        auto *p = static_cast<char *>(out);
        while (n > 0) {
            if (begin_ == end_) {
                ssize_t got = recv(fd_.get(), buffer_.data(), buffer_.size(), 0);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) throw ProtocolError(std::string("read: ") + std::strerror(errno));
                if (got == 0) throw ProtocolError("milter closed the connection");
                begin_ = 0;
                end_ = static_cast<size_t>(got);
            }
            const size_t take = std::min(n, end_ - begin_);
            std::memcpy(p, buffer_.data() + begin_, take);
            begin_ += take;
            p += take;
            n -= take;
        }
    }

    zvc::unique_fd fd_;
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0;
    uint32_t protocol_ = 0;
};

// A NUL-terminated piece of a packet.
std::string z(std::string_view s) { return std::string(s) + '\0'; }

// A macro packet for the stage of command: command, then name and value pairs.
std::string macros(char command, std::initializer_list<std::pair<const char *, std::string>> pairs)
{
    std::string out(1, command);
    for (const auto &[name, value] : pairs) out += z(name) + z(value);
    return out;
}

// What a final reply means for the message.
Outcome outcome_of(const Reply &r)
{
    switch (r.code) {
    case 'a': case 'c':
        return Outcome::pass;
    case 'd':
        return Outcome::discard;
    case 't':
        return Outcome::tempfail;
    case 'y':
        return !r.data.empty() && r.data[0] == '4' ? Outcome::tempfail : Outcome::reject;
    default:
        return Outcome::reject;
    }
}

bool final_before_end(const std::optional<Reply> &r) { return r && r->code != 'c'; }

// The parts of every transaction that do not change between messages.
struct Script {
    std::string socket;
    Message message;
    std::string connect_macros = macros('C', {{"j", "mta.example.test"},
                                              {"_", "client.example.net [192.0.2.1]"},
                                              {"{daemon_name}", "MTA"}});
    std::string connect_data = z("client.example.net") + "4" + std::string("\x61\xA8", 2) + z("192.0.2.1");
    std::string helo_data = z("client.example.net");
    std::string sender = "<sender@example.net>";
    std::string rcpt = "<rcpt@example.org>";
    std::string rcpt_macros = macros('R', {{"{rcpt_addr}", "rcpt@example.org"}});
    std::string rcpt_data = z(rcpt);
    std::vector<std::string> header_data;

    void prepare()
    {
        for (const auto &[name, value] : message.headers) header_data.push_back(z(name) + z(value));
    }
};

// Runs one session up to the body stage. Returns a final reply that came before end of
// message (the transaction then is over), or nothing. body_limit: how many body bytes to
// send (all of them for a whole transaction).
std::optional<Reply> run_until_body(Session &s, const Script &sc, const std::string &queue_id, Clock::time_point *mail_sent,
                                    size_t body_limit)
{
    s.negotiate();
    auto r = s.stage('C', sc.connect_macros, NOCONNECT, NR_CONN, sc.connect_data);
    if (final_before_end(r)) return r;
    r = s.stage('H', {}, NOHELO, NR_HELO, sc.helo_data);
    if (final_before_end(r)) return r;
    if (mail_sent != nullptr) *mail_sent = Clock::now();
    r = s.stage('M', macros('M', {{"i", queue_id}, {"{mail_addr}", "sender@example.net"}}), NOMAIL, NR_MAIL,
                z(sc.sender));
    if (final_before_end(r)) return r;
    r = s.stage('R', sc.rcpt_macros, NORCPT, NR_RCPT, sc.rcpt_data);
    if (final_before_end(r)) return r;
    r = s.stage('T', {}, NODATA, NR_DATA, {});
    if (final_before_end(r)) return r;
    for (const std::string &h : sc.header_data) {
        r = s.stage('L', {}, NOHDRS, NR_HDR, h);
        if (final_before_end(r)) return r;
    }
    r = s.stage('N', {}, NOEOH, NR_EOH, {});
    if (final_before_end(r)) return r;
    const std::string &body = sc.message.body;
    const size_t limit = std::min(body.size(), body_limit);
    for (size_t at = 0; at < limit; at += kChunk) {
        r = s.stage('B', {}, NOBODY, NR_BODY, std::string_view(body).substr(at, std::min(kChunk, limit - at)));
        if (r && r->code == 's') break;  // the milter wants no more body
        if (final_before_end(r)) return r;
    }
    return std::nullopt;
}

// One complete transaction: the outcome and the latency from MAIL to the final reply.
std::pair<Outcome, double> transaction(const Script &sc, const std::string &queue_id)
{
    Session s(sc.socket);
    Clock::time_point start = Clock::now();
    std::optional<Reply> early = run_until_body(s, sc, queue_id, &start, SIZE_MAX);
    Reply final_reply;
    if (early) {
        final_reply = *early;
    } else {
        s.send('E', {});
        final_reply = s.reply(true);
    }
    const double latency = std::chrono::duration<double>(Clock::now() - start).count();
    try {
        s.send('Q', {});
    } catch (const ProtocolError &) {
        // a milter that closed after its final reply has ended the transaction all the same
    }
    return {outcome_of(final_reply), latency};
}

// ---- /proc ----

// utime + stime of a process in seconds (every thread, exited ones included), or -1.
double cpu_seconds(const std::string &pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(in, text)) return -1;
    size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the command: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Name:  N kB" line of /proc/PID/status, in KiB, or -1.
long status_kib(const std::string &pid, const std::string &name)
{
    std::ifstream in("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// CPU seconds the whole machine spent busy so far (every state but idle and I/O wait).
double machine_busy_seconds()
{
    std::ifstream in("/proc/stat");
    std::string cpu;
    unsigned long long v, busy = 0;
    in >> cpu;
    for (int i = 0; i < 8 && in >> v; ++i)
        if (i != 3 && i != 4) busy += v;  // fields 4 and 5: idle, iowait
    return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resets the peak resident size of a process to its current one.
void reset_peak(const std::string &pid)
{
    std::ofstream out("/proc/" + pid + "/clear_refs");
    out << "5\n";
}

// ---- the run ----

struct Options {
    std::string socket, message_path, expect = "any", latencies_path, timeline_path;
    int concurrency = 1, hold = 0;
    double seconds = 3, warmup = 1;
    double interval_ms = 0;  // each connection begins a message at most this often (0: back to back)
    std::vector<std::pair<std::string, std::string>> pids;  // name, pid
};

struct Done {
    Clock::time_point at;
    double latency;
    Outcome outcome;
};

struct Worker {
    std::vector<Done> done;
    std::vector<Clock::time_point> failed_at;  // when each transaction that failed ended
    long errors = 0;
    std::string first_error;
};

bool expected(const std::string &expect, Outcome o)
{
    if (expect == "pass") return o == Outcome::pass;
    if (expect == "reject") return o == Outcome::reject;
    return o == Outcome::pass || o == Outcome::reject;
}

using bench::json_text;
using bench::percentile;

// Every transaction of the run, warm-up included, one a line in the order they ended:
// seconds from the start when it ended, its latency in ms, its outcome ("error" for a
// transaction that failed, latency then 0).
void write_timeline(const std::string &path, Clock::time_point start, const std::vector<Worker> &workers)
{
    std::vector<std::pair<double, std::string>> lines;
    auto since = [&](Clock::time_point t) { return std::chrono::duration<double>(t - start).count(); };
    char text[96];
    for (const Worker &w : workers) {
        for (const Done &d : w.done) {
            std::snprintf(text, sizeof text, "%.4f %.3f %s", since(d.at), d.latency * 1e3, outcome_name(d.outcome));
            lines.emplace_back(since(d.at), text);
        }
        for (Clock::time_point t : w.failed_at) {
            std::snprintf(text, sizeof text, "%.4f 0 error", since(t));
            lines.emplace_back(since(t), text);
        }
    }
    std::sort(lines.begin(), lines.end());
    std::ofstream out(path);
    for (const auto &l : lines) out << l.second << '\n';
    if (!out) throw std::runtime_error("cannot write " + path);
}

int run_throughput(const Options &o, const Script &sc)
{
    for (const auto &p : o.pids) reset_peak(p.second);
    const Clock::time_point start = Clock::now();
    const Clock::time_point window_start = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
    const Clock::time_point window_end = window_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<Worker> workers(static_cast<size_t>(o.concurrency));
    std::vector<std::thread> threads;
    for (int t = 0; t < o.concurrency; ++t) {
        threads.emplace_back([&, t] {
            Worker &w = workers[static_cast<size_t>(t)];
            char id[32];
            const auto interval = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, std::milli>(o.interval_ms));
            Clock::time_point next = Clock::now();
            for (long n = 0; Clock::now() < window_end; ++n) {
                if (o.interval_ms > 0) {
                    // Paced: one message per interval; one held up does not cause a burst.
                    std::this_thread::sleep_until(next);
                    next = std::max(Clock::now(), next + interval);
                    if (Clock::now() >= window_end) break;
                }
                std::snprintf(id, sizeof id, "B%02dQ%06ld", t, n);
                try {
                    auto [outcome, latency] = transaction(sc, id);
                    w.done.push_back({Clock::now(), latency, outcome});
                } catch (const std::exception &e) {
                    w.failed_at.push_back(Clock::now());
                    if (w.errors++ == 0) w.first_error = e.what();
                }
            }
        });
    }
    // CPU of every process over the window, sampled from here.
    std::map<std::string, double> cpu_start, cpu_end;
    std::this_thread::sleep_until(window_start);
    const Clock::time_point sampled_start = Clock::now();
    for (const auto &p : o.pids) cpu_start[p.first] = cpu_seconds(p.second);
    cpu_start["load"] = cpu_seconds("self");
    const double busy_start = machine_busy_seconds();
    std::this_thread::sleep_until(window_end);
    for (const auto &p : o.pids) cpu_end[p.first] = cpu_seconds(p.second);
    cpu_end["load"] = cpu_seconds("self");
    const double busy_end = machine_busy_seconds();
    const Clock::time_point sampled_end = Clock::now();
    for (std::thread &t : threads) t.join();

    std::vector<double> latencies;
    std::map<std::string, long> outcomes;
    long errors = 0, unexpected = 0, total = 0;
    std::string first_error;
    for (const Worker &w : workers) {
        errors += w.errors;
        if (first_error.empty()) first_error = w.first_error;
        total += static_cast<long>(w.done.size());
        for (const Done &d : w.done) {
            if (d.at < window_start || d.at > window_end) continue;
            latencies.push_back(d.latency);
            ++outcomes[outcome_name(d.outcome)];
            if (!expected(o.expect, d.outcome)) ++unexpected;
        }
    }
    std::sort(latencies.begin(), latencies.end());
    if (!o.latencies_path.empty()) {
        std::ofstream out(o.latencies_path);
        for (double l : latencies) out << l * 1e3 << '\n';
        if (!out) throw std::runtime_error("cannot write " + o.latencies_path);
    }
    if (!o.timeline_path.empty()) write_timeline(o.timeline_path, start, workers);
    const double window = std::chrono::duration<double>(window_end - window_start).count();
    const double cpu_window = std::chrono::duration<double>(sampled_end - sampled_start).count();
    const auto count = static_cast<double>(latencies.size());
    std::printf("{\"messages\": %zu, \"total_messages\": %ld, \"window\": %.3f, \"mps\": %.2f, ", latencies.size(), total,
                window, count / window);
    std::printf("\"p50_ms\": %.3f, \"p90_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, ", percentile(latencies, 0.5) * 1e3,
                percentile(latencies, 0.9) * 1e3, percentile(latencies, 0.99) * 1e3,
                latencies.empty() ? 0.0 : latencies.back() * 1e3);
    std::printf("\"errors\": %ld, \"unexpected\": %ld, \"first_error\": %s, \"outcomes\": {", errors, unexpected,
                json_text(first_error).c_str());
    const char *sep = "";
    for (const auto &[name, n] : outcomes) {
        std::printf("%s\"%s\": %ld", sep, name.c_str(), n);
        sep = ", ";
    }
    // CPU per process over the sampled window, scaled to the counting window.
    std::printf("}, \"cpu_seconds\": {");
    sep = "";
    for (const auto &[name, before] : cpu_start) {
        const double used = cpu_end[name] - before;
        std::printf("%s\"%s\": %.4f", sep, name.c_str(), before < 0 || cpu_end[name] < 0 ? -1.0 : used * window / cpu_window);
        sep = ", ";
    }
    std::printf("}, \"machine_busy_seconds\": %.4f, \"peak_rss_kib\": {", (busy_end - busy_start) * window / cpu_window);
    sep = "";
    for (const auto &p : o.pids) {
        std::printf("%s\"%s\": %ld", sep, p.first.c_str(), status_kib(p.second, "VmHWM"));
        sep = ", ";
    }
    std::printf("}}\n");
    return 0;
}

int run_hold(const Options &o, const Script &sc)
{
    std::vector<std::unique_ptr<Session>> held;
    long errors = 0;
    std::string first_error;
    for (int i = 0; i < o.hold; ++i) {
        try {
            auto s = std::make_unique<Session>(sc.socket);
            char id[32];
            std::snprintf(id, sizeof id, "H%06d", i);
            if (run_until_body(*s, sc, id, nullptr, kChunk)) throw ProtocolError("final reply before the body");
            held.push_back(std::move(s));
        } catch (const std::exception &e) {
            if (errors++ == 0) first_error = e.what();
        }
    }
    std::printf("held %zu\n", held.size());
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);
    for (auto &s : held) {
        try {
            s->send('A', {});
            s->send('Q', {});
        } catch (const std::exception &) {
            // the milter dropped it already: closing is all that is left
        }
    }
    held.clear();
    std::printf("{\"held\": %d, \"errors\": %ld, \"first_error\": %s}\n", o.hold - static_cast<int>(errors), errors,
                json_text(first_error).c_str());
    return errors == 0 ? 0 : 1;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: milter_load --socket PATH --message FILE [--concurrency N] [--seconds S] [--warmup S]\n"
                 "                   [--expect pass|reject|any] [--pid NAME=PID]... [--latencies FILE] [--timeline FILE] [--interval-ms MS] [--hold N]\n");
    std::exit(64);
}

Options parse(int argc, char **argv)
{
    Options o;
    bench::Args args(argc, argv, usage);
    auto value = [&] { return args.value(); };
    for (std::string arg; args.next(arg);) {
        if (arg == "--socket") o.socket = value();
        else if (arg == "--message") o.message_path = value();
        else if (arg == "--concurrency") o.concurrency = std::stoi(value());
        else if (arg == "--seconds") o.seconds = std::stod(value());
        else if (arg == "--warmup") o.warmup = std::stod(value());
        else if (arg == "--expect") o.expect = value();
        else if (arg == "--latencies") o.latencies_path = value();
        else if (arg == "--timeline") o.timeline_path = value();
        else if (arg == "--interval-ms") o.interval_ms = std::stod(value());
        else if (arg == "--hold") o.hold = std::stoi(value());
        else if (arg == "--pid") {
            std::string v = value();
            size_t eq = v.find('=');
            if (eq == std::string::npos) usage();
            o.pids.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else usage();
    }
    if (o.socket.empty() || o.message_path.empty() || o.concurrency < 1 || o.seconds <= 0 || o.warmup < 0 ||
        o.interval_ms < 0)
        usage();
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        Options o = parse(argc, argv);
        Script sc;
        sc.socket = o.socket;
        sc.message = read_message(o.message_path);
        sc.prepare();
        return o.hold > 0 ? run_hold(o, sc) : run_throughput(o, sc);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "milter_load: %s\n", e.what());
        return 1;
    }
}
