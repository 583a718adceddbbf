// Client library benchmark, against the reference daemon on loopback.
//
// 1. Large file: the time to scan a file of --size MiB (default 256) through the library
//    (contents streamed in 4096-byte chunks) over a UNIX socket and over TCP, against the
//    time to push the same file through the same kind of socket to a plain sink that
//    discards it, with 1 MiB reads and writes: the ratio says what the protocol, the
//    chunking and the daemon's scanning cost on top of the machine's copying limit. The
//    same push with 4096-byte writes shows how much of that the chunk size alone costs.
// 2. Small files: scans per second of a 2 KiB file with 1, 8 and 64 client threads
//    through one started library, over both socket kinds.
// 3. TLS: the same figures through a private HAProxy on loopback in front of the daemon,
//    once as a plain TCP proxy and once terminating TLS with client-certificate
//    verification (certificates made with the openssl command at run time), with TLS
//    sessions resumed and with a full handshake per scan. The ratios to the direct TCP
//    figures and to the plain proxy say what TLS itself costs.
// Every figure is the best of --runs runs. The peak resident size is printed before and
// after the large scans, so that a library holding the object in memory would show.
#include "refd.h"
#include "tmpdir.h"
#include "zvc_lib.h"
#include "zvc_log.h"
#include "zvc_tls.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <csignal>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBig = 1 << 20;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long peak_rss_kib()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void write_file(const std::string &path, size_t bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path);
    std::vector<char> block(kBig);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    for (size_t done = 0; done < bytes;) {
        size_t n = std::min(block.size(), bytes - done);
        if (write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("write failed");
        done += n;
    }
    close(fd);
}

// A listening socket that accepts one connection at a time and discards what it reads.
class Sink {
public:
    explicit Sink(bool tcp, const TempDir &dir)
    {
        if (tcp) {
            fd_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof sa;
            bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len);
            std::memcpy(&addr_, &sa, sizeof sa);
            addr_len_ = sizeof sa;
        } else {
            fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un sa{};
            sa.sun_family = AF_UNIX;
            std::string path = dir.file("sink.sock");
            std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
            bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
            std::memcpy(&addr_, &sa, sizeof sa);
            addr_len_ = sizeof sa;
        }
        if (listen(fd_, 8) != 0) throw std::runtime_error("sink listen failed");
        family_ = tcp ? AF_INET : AF_UNIX;
    }
    ~Sink() { close(fd_); }

    // Pushes the file through a fresh connection with reads and writes of `block` bytes;
    // returns the seconds until the sink has read the last byte.
    double push(const std::string &path, size_t block)
    {
        std::atomic<size_t> received{0};
        std::thread reader([&] {
            int c = accept(fd_, nullptr, nullptr);
            std::vector<char> buf(kBig);
            ssize_t n;
            size_t total = 0;
            while ((n = read(c, buf.data(), buf.size())) > 0) total += static_cast<size_t>(n);
            received = total;
            close(c);
        });
        auto start = Clock::now();
        int s = socket(family_, SOCK_STREAM, 0);
        if (connect(s, reinterpret_cast<sockaddr *>(&addr_), addr_len_) != 0) throw std::runtime_error("connect");
        int f = open(path.c_str(), O_RDONLY);
        std::vector<char> buf(block);
        ssize_t n;
        while ((n = read(f, buf.data(), buf.size())) > 0) {
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(s, buf.data() + off, static_cast<size_t>(n - off));
                if (w <= 0) throw std::runtime_error("sink write failed");
                off += w;
            }
        }
        close(f);
        close(s);
        reader.join();
        return seconds_since(start);
    }

private:
    int fd_ = -1;
    int family_ = AF_UNIX;
    sockaddr_storage addr_{};
    socklen_t addr_len_ = 0;
};

// Seconds of one library scan of the file's contents; aborts the run on failure.
double scan_once(const std::string &path)
{
    auto start = Clock::now();
    zvc_result_t *r = nullptr;
    int32_t rc = zvc_scanfile(path.c_str(), static_cast<uint32_t>(path.size()), 0, 0x1, &r, 0);
    double s = seconds_since(start);
    if (rc != 0 || zvc_result_status(r) != 0) {
        std::fprintf(stderr, "bench: scan failed: %d %s\n", rc, zvc_error_text(rc));
        std::exit(1);
    }
    zvc_result_free(r);
    return s;
}

// Scans per second with `threads` threads scanning path for about `seconds` seconds.
double scans_per_second(const std::string &path, int threads, double seconds)
{
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> pool;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                zvc_result_t *r = nullptr;
                int32_t rc = zvc_scanfile(path.c_str(), static_cast<uint32_t>(path.size()), 0, 0x7, &r, 0);
                if (rc == 0)
                    ++done;
                else
                    ++failed;
                zvc_result_free(r);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : pool) t.join();
    double elapsed = seconds_since(start);
    if (failed > 0) {
        std::fprintf(stderr, "bench: %ld scans failed\n", failed.load());
        std::exit(1);
    }
    return static_cast<double>(done.load()) / elapsed;
}

// Runs a shell command; aborts the run when it fails.
void must(const std::string &command)
{
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "bench: failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// A free loopback port (bound and released; HAProxy binds it next).
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

bool connectable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

// HAProxy in front of the daemon's TCP port: a plain TCP frontend and a TLS one that
// verifies client certificates, with a CA, server and client certificate made here.
class Proxy {
public:
    Proxy(const TempDir &dir, const std::string &backend) : dir_(dir)
    {
        const std::string d = dir.file("");
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        const std::string q = " >/dev/null 2>&1";
        must("cd " + d + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca" + q);
        for (const char *leaf : {"server", "client"}) {
            const std::string n = leaf;
            must("cd " + d + " && openssl req" + ec + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=localhost" +
                 " -addext subjectAltName=DNS:localhost" + q + " && openssl x509 -req -in " + n +
                 ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -copy_extensions copy -days 2 -out " + n + ".crt" +
                 q + " && chmod 600 " + n + ".key");
        }
        must("cd " + d + " && cat server.crt server.key > server.pem");
        plain_port = free_port();
        tls_port = free_port();
        const std::string cfg = dir.file("haproxy.cfg");
        FILE *f = std::fopen(cfg.c_str(), "w");
        std::fprintf(f,
                     "global\n    maxconn 4096\n\ndefaults\n    mode tcp\n    timeout connect 5s\n"
                     "    timeout client 60s\n    timeout server 60s\n\n"
                     "frontend plain\n    bind 127.0.0.1:%d\n    default_backend refd\n\n"
                     "frontend tls\n    bind 127.0.0.1:%d ssl crt %s ca-file %s verify required\n"
                     "    default_backend refd\n\nbackend refd\n    server refd %s\n",
                     plain_port, tls_port, dir.file("server.pem").c_str(), dir.file("ca.pem").c_str(),
                     backend.c_str());
        std::fclose(f);
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("haproxy", "haproxy", "-db", "-f", cfg.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 3000 && !(connectable(plain_port) && connectable(tls_port)); ++i) usleep(10000);
        if (!connectable(tls_port)) throw std::runtime_error("haproxy did not start");
    }
    ~Proxy()
    {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    // Sets the library's TLS settings (with or without session reuse).
    void setup_tls(bool reuse) const
    {
        const std::string ca = dir_.file("ca.pem"), crt = dir_.file("client.crt"), key = dir_.file("client.key");
        zvc_tls_config_t c;
        c.ca_file = ca.c_str();
        c.cert_file = crt.c_str();
        c.key_file = key.c_str();
        c.reuse_sessions = reuse ? 1 : 0;
        c.key_owner = geteuid();
        if (zvc_tls_setup(&c) != 0) std::exit(1);
    }
    int plain_port = 0;
    int tls_port = 0;

private:
    const TempDir &dir_;
    pid_t pid_ = -1;
};

// One way to reach the daemon in the TLS part of the benchmark.
struct Route {
    const char *name;
    std::string spec;
    int tls;  // 0 plain, 1 TLS with session reuse, 2 TLS with a full handshake each time
};

}  // namespace

int main(int argc, char **argv)
{
    size_t size_mib = 256;
    int runs = 3;
    double small_seconds = 2.0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--size=", 0) == 0) size_mib = std::strtoul(a.c_str() + 7, nullptr, 10);
        else if (a.rfind("--runs=", 0) == 0) runs = std::atoi(a.c_str() + 7);
        else if (a.rfind("--seconds=", 0) == 0) small_seconds = std::atof(a.c_str() + 10);
        else {
            std::fprintf(stderr, "usage: bench_client [--size=MiB] [--runs=N] [--seconds=S]\n");
            return 2;
        }
    }
    if (size_mib == 0 || size_mib >= 4096 || runs < 1) {
        std::fprintf(stderr, "bench: --size must be 1..4095 MiB, --runs at least 1\n");
        return 2;
    }

    zvc_log_init("console", 2, 0, 0);
    RefDaemon::Config config;
    config.extra_args = {"--quiet"};
    RefDaemon refd(config);
    TempDir dir;
    const std::string big = dir.file("big.bin");
    const std::string small = dir.file("small.eml");
    write_file(big, size_mib << 20);
    write_file(small, 2048);

    std::printf("Client library benchmark (reference daemon on loopback, best of %d)\n\n", runs);
    std::printf("Large file: %zu MiB, contents streamed in 4096-byte chunks\n", size_mib);
    std::printf("  %-6s %10s %8s | %10s %8s %6s | %12s %8s %6s\n", "socket", "library s", "MiB/s", "sink 1MiB",
                "MiB/s", "ratio", "sink 4KiB s", "MiB/s", "ratio");
    long rss_before = peak_rss_kib();
    for (bool tcp : {false, true}) {
        Sink sink(tcp, dir);
        const std::string spec = tcp ? refd.inet_spec() : refd.local_spec();
        if (zvc_startup(0x0403, spec.c_str(), 0, 0) != 0) return 1;
        double lib = 1e9, raw = 1e9, small_writes = 1e9;
        for (int r = 0; r < runs; ++r) {
            lib = std::min(lib, scan_once(big));
            raw = std::min(raw, sink.push(big, kBig));
            small_writes = std::min(small_writes, sink.push(big, 4096));
        }
        zvc_cleanup();
        zvc_log_init("console", 2, 0, 0);
        double mib = static_cast<double>(size_mib);
        std::printf("  %-6s %10.3f %8.1f | %10.3f %8.1f %6.2f | %12.3f %8.1f %6.2f\n", tcp ? "tcp" : "unix", lib,
                    mib / lib, raw, mib / raw, lib / raw, small_writes, mib / small_writes, lib / small_writes);
    }
    std::printf("  peak resident size: %ld KiB before the large scans, %ld KiB after\n\n", rss_before,
                peak_rss_kib());

    std::printf("Small files: 2 KiB, options 0x7, %.1f s per figure\n", small_seconds);
    std::printf("  %-6s %8s %14s\n", "socket", "threads", "scans/s");
    for (bool tcp : {false, true}) {
        const std::string spec = tcp ? refd.inet_spec() : refd.local_spec();
        if (zvc_startup(0x0403, spec.c_str(), 0, 0) != 0) return 1;
        for (int threads : {1, 8, 64}) {
            double best = 0;
            for (int r = 0; r < runs; ++r) best = std::max(best, scans_per_second(small, threads, small_seconds));
            std::printf("  %-6s %8d %14.0f\n", tcp ? "tcp" : "unix", threads, best);
        }
        zvc_cleanup();
        zvc_log_init("console", 2, 0, 0);
    }

    const std::string backend = refd.inet_spec().substr(5);  // "port@host"
    const std::string port = backend.substr(0, backend.find('@'));
    Proxy proxy(dir, "127.0.0.1:" + port);
    const std::vector<Route> routes = {
        {"tcp", refd.inet_spec(), 0},
        {"proxy", "inet:" + std::to_string(proxy.plain_port) + "@127.0.0.1", 0},
        {"tls", "tls:" + std::to_string(proxy.tls_port) + "@localhost", 1},
        {"tls-full", "tls:" + std::to_string(proxy.tls_port) + "@localhost", 2},
    };
    std::printf("\nTLS: HAProxy on loopback (plain TCP proxy, and TLS with client certificates; tls resumes\n"
                "sessions, tls-full makes a full handshake per scan); ratios to direct tcp and to the proxy\n");
    std::printf("  %-9s %12s %8s %8s %8s\n", "route", "large s", "MiB/s", "/tcp", "/proxy");
    double large[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < routes.size(); ++i) {
        if (routes[i].tls != 0) proxy.setup_tls(routes[i].tls == 1);
        if (zvc_startup(0x0403, routes[i].spec.c_str(), 0, 0) != 0) return 1;
        double best = 1e9;
        for (int r = 0; r < runs; ++r) best = std::min(best, scan_once(big));
        large[i] = best;
        zvc_cleanup();
        zvc_log_init("console", 2, 0, 0);
        std::printf("  %-9s %12.3f %8.1f %8.2f %8.2f\n", routes[i].name, best, static_cast<double>(size_mib) / best,
                    best / large[0], large[1] > 0 ? best / large[1] : 1.0);
    }
    std::printf("  %-9s %8s %12s %8s %8s\n", "route", "threads", "scans/s", "/tcp", "/proxy");
    for (int threads : {1, 8, 64}) {
        double rate[4] = {0, 0, 0, 0};
        for (size_t i = 0; i < routes.size(); ++i) {
            if (routes[i].tls != 0) proxy.setup_tls(routes[i].tls == 1);
            if (zvc_startup(0x0403, routes[i].spec.c_str(), 0, 0) != 0) return 1;
            for (int r = 0; r < runs; ++r) rate[i] = std::max(rate[i], scans_per_second(small, threads, small_seconds));
            zvc_cleanup();
            zvc_log_init("console", 2, 0, 0);
            std::printf("  %-9s %8d %12.0f %8.2f %8.2f\n", routes[i].name, threads, rate[i], rate[i] / rate[0],
                        rate[1] > 0 ? rate[i] / rate[1] : 1.0);
        }
    }
    zvc_tls_teardown();
    return 0;
}
