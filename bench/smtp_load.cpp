// smtp_load: the SMTP load generator of the MTA benchmark. --concurrency threads send
// --count messages in all to an SMTP server on loopback, each as one transaction (EHLO,
// MAIL, RCPT, DATA, the message dot-stuffed, the final dot) and times it from sending
// MAIL to the final reply after the message. Unlike a client that stops at the first
// refusal, it goes on after any 4xx or 5xx: on a new connection per message (the
// default, as Postfix's smtp-source does), or with --reuse on the same connection after
// RSET. Nothing is pipelined.
//
// One line of JSON goes to standard output: messages done, seconds from the first
// connection to the last final reply, messages per second, p50/p90/p99/max latency, the
// count of each final reply code ("250", "554"; a refusal of MAIL, RCPT or DATA as
// "RCPT 550" and so on) with the text of the first refusal, connections made, errors (a connection lost or a reply that is not SMTP) and the
// first error's text. --latencies FILE writes every latency (ms, one a line).
//
// Ownership: each worker owns its connection (zvc::unique_fd) and its results; the
// message and options are read-only once the workers start, and the next message number
// is an atomic counter; the results are merged after join.
#include "load_report.h"
#include "zvc_owned.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string message_path;
    std::string sender = "load@example.org";
    std::string rcpt;
    std::string helo = "load.example.org";
    int concurrency = 1;
    long count = 1;
    bool reuse = false;
    int timeout_s = 120;
    std::string latencies_path;
};

struct SmtpError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The message as it goes on the wire after DATA: CRLF line ends, lines that begin with a
// dot doubled, the terminating dot line appended.
std::string wire_message(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
        at = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && line.front() == '.') out += '.';
        out += line;
        out += "\r\n";
    }
    out += ".\r\n";
    return out;
}

// One SMTP connection: sends commands whole, reads replies (multi-line ones joined) and
// gives their three-digit code.
class Connection {
public:
    Connection(const Options &o)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(o.port));
        if (inet_pton(AF_INET, o.host.c_str(), &address.sin_addr) != 1) throw std::runtime_error("bad address " + o.host);
        fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_.valid()) throw SmtpError(std::string("socket: ") + std::strerror(errno));
        timeval tv{o.timeout_s, 0};
        setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        while (connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            if (errno == EINTR) continue;
            throw SmtpError(std::string("connect: ") + std::strerror(errno));
        }
    }

    void send(std::string_view data)
    {
        while (!data.empty()) {
            ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SmtpError(std::string("send: ") + std::strerror(errno));
            data.remove_prefix(static_cast<size_t>(n));
        }
    }

    // The code of the next complete reply (the last line of a multi-line one).
    int reply()
    {
        for (;;) {
            std::string line = next_line();
            if (line.size() < 3 || line[0] < '1' || line[0] > '5' || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
                line[2] > '9')
                throw SmtpError("not an SMTP reply: " + line.substr(0, 80));
            if (line.size() > 3 && line[3] == '-') continue;
            last_ = line;
            return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        }
    }

    // The last line of the last reply.
    const std::string &last() const { return last_; }

    int command(std::string_view text)
    {
        send(text);
        return reply();
    }

private:
    std::string next_line()
    {
        for (;;) {
            size_t end = buffer_.find('\n', start_);
            if (end != std::string::npos) {
                std::string line = buffer_.substr(start_, end - start_);
                start_ = end + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            char chunk[4096];
            ssize_t n = recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw SmtpError(std::string("recv: ") + std::strerror(errno));
            if (n == 0) throw SmtpError("connection closed by the server");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    zvc::unique_fd fd_;
    std::string buffer_;
    size_t start_ = 0;
    std::string last_;
};

struct Worker {
    std::vector<double> latencies;  // seconds
    std::map<std::string, long> replies;
    long connections = 0;
    long errors = 0;
    std::string first_error;
    std::string first_refusal;
};

struct Script {
    std::string ehlo, mail, rcpt, message;
};

// The reply that decided a transaction: its code, and the command it answered unless it
// is the reply to the message itself.
struct Decided {
    int code;
    const char *step;  // "" for the end of the message, else "MAIL", "RCPT" or "DATA"
};

// One transaction on c from MAIL on.
Decided transaction(Connection &c, const Script &sc)
{
    int code = c.command(sc.mail);
    if (code != 250) return {code, "MAIL"};
    code = c.command(sc.rcpt);
    if (code != 250 && code != 251) return {code, "RCPT"};
    code = c.command("DATA\r\n");
    if (code != 354) return {code, "DATA"};
    return {c.command(sc.message), ""};
}

void run_worker(const Options &o, const Script &sc, std::atomic<long> &next, Worker &w)
{
    std::unique_ptr<Connection> c;
    while (next.fetch_add(1) < o.count) {
        try {
            if (!c) {
                c = std::make_unique<Connection>(o);
                ++w.connections;
                if (c->reply() != 220) throw SmtpError("no 220 greeting");
                if (c->command(sc.ehlo) != 250) throw SmtpError("EHLO refused");
            }
            const Clock::time_point start = Clock::now();
            const auto [code, step] = transaction(*c, sc);
            w.latencies.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            ++w.replies[*step ? std::string(step) + " " + std::to_string(code) : std::to_string(code)];
            if (code >= 400 && w.first_refusal.empty()) w.first_refusal = c->last();
            if (code == 421) {
                c.reset();  // the server closes the connection
            } else if (!o.reuse) {
                c->send("QUIT\r\n");
                c.reset();
            } else if (code != 250) {
                if (c->command("RSET\r\n") != 250) throw SmtpError("RSET refused");
            }
        } catch (const std::exception &e) {
            c.reset();
            if (w.errors++ == 0) w.first_error = e.what();
        }
    }
    if (c) {
        try {
            c->command("QUIT\r\n");
        } catch (const std::exception &) {
            // the server may close first: nothing left to do
        }
    }
}

int run(const Options &o)
{
    Script sc;
    sc.ehlo = "EHLO " + o.helo + "\r\n";
    sc.mail = "MAIL FROM:<" + o.sender + ">\r\n";
    sc.rcpt = "RCPT TO:<" + o.rcpt + ">\r\n";
    sc.message = wire_message(o.message_path);

    std::atomic<long> next{0};
    std::vector<Worker> workers(static_cast<size_t>(o.concurrency));
    const Clock::time_point start = Clock::now();
    {
        std::vector<std::jthread> threads;
        for (auto &w : workers) threads.emplace_back([&] { run_worker(o, sc, next, w); });
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> latencies;
    std::map<std::string, long> replies;
    long connections = 0, errors = 0;
    std::string first_error, first_refusal;
    for (const Worker &w : workers) {
        latencies.insert(latencies.end(), w.latencies.begin(), w.latencies.end());
        for (const auto &[code, n] : w.replies) replies[code] += n;
        connections += w.connections;
        errors += w.errors;
        if (first_error.empty()) first_error = w.first_error;
        if (first_refusal.empty()) first_refusal = w.first_refusal;
    }
    std::sort(latencies.begin(), latencies.end());
    if (!o.latencies_path.empty()) {
        std::ofstream out(o.latencies_path);
        for (double l : latencies) out << l * 1e3 << '\n';
        if (!out) throw std::runtime_error("cannot write " + o.latencies_path);
    }
    std::printf("{\"messages\": %zu, \"seconds\": %.3f, \"mps\": %.2f, ", latencies.size(), seconds,
                seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0.0);
    std::printf("\"p50_ms\": %.3f, \"p90_ms\": %.3f, \"p99_ms\": %.3f, \"max_ms\": %.3f, ",
                bench::percentile(latencies, 0.5) * 1e3, bench::percentile(latencies, 0.9) * 1e3,
                bench::percentile(latencies, 0.99) * 1e3, latencies.empty() ? 0.0 : latencies.back() * 1e3);
    std::printf("\"replies\": {");
    const char *sep = "";
    for (const auto &[code, n] : replies) {
        std::printf("%s%s: %ld", sep, bench::json_text(code).c_str(), n);
        sep = ", ";
    }
    std::printf("}, \"first_refusal\": %s, \"connections\": %ld, \"errors\": %ld, \"first_error\": %s}\n",
                bench::json_text(first_refusal).c_str(), connections, errors, bench::json_text(first_error).c_str());
    return 0;
}

[[noreturn]] void usage()
{
    std::fprintf(stderr,
                 "usage: smtp_load --port PORT --message FILE --rcpt ADDRESS [--host 127.0.0.1] [--from ADDRESS]\n"
                 "                 [--helo NAME] [--concurrency N] [--count N] [--reuse] [--timeout S] [--latencies FILE]\n");
    std::exit(64);
}

Options parse(int argc, char **argv)
{
    Options o;
    bench::Args args(argc, argv, usage);
    auto value = [&] { return args.value(); };
    for (std::string arg; args.next(arg);) {
        if (arg == "--host") o.host = value();
        else if (arg == "--port") o.port = std::stoi(value());
        else if (arg == "--message") o.message_path = value();
        else if (arg == "--from") o.sender = value();
        else if (arg == "--rcpt") o.rcpt = value();
        else if (arg == "--helo") o.helo = value();
        else if (arg == "--concurrency") o.concurrency = std::stoi(value());
        else if (arg == "--count") o.count = std::stol(value());
        else if (arg == "--reuse") o.reuse = true;
        else if (arg == "--timeout") o.timeout_s = std::stoi(value());
        else if (arg == "--latencies") o.latencies_path = value();
        else usage();
    }
    if (o.port <= 0 || o.port > 65535 || o.message_path.empty() || o.rcpt.empty() || o.concurrency < 1 || o.count < 1 ||
        o.timeout_s < 1)
        usage();
    return o;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(parse(argc, argv));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "smtp_load: %s\n", e.what());
        return 1;
    }
}
