// Test client that speaks the daemon protocol byte by byte over a real socket.
//
// It exists so that zvrefd can be driven exactly (including malformed requests) without the
// client library. Every read waits at most the client's budget, so a daemon that does not
// answer fails the test instead of hanging it. A WireClient owns its socket.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class WireClient {
public:
    // Connects to "local:/path" or "inet:PORT@HOST"; throws std::runtime_error on failure.
    explicit WireClient(const std::string &spec, int budget_ms = 20000);
    ~WireClient();
    WireClient(const WireClient &) = delete;
    WireClient &operator=(const WireClient &) = delete;

    // Sends a big-endian 32-bit word / raw bytes; false when the daemon is gone.
    bool send_int(uint32_t value);
    bool send_bytes(const std::string &bytes);
    // Reads one word / exactly n bytes; false on end of stream, error or budget exhausted.
    bool read_int(int32_t &value);
    bool read_bytes(size_t n, std::string &out);
    // Reads a counted list of counted texts.
    bool read_text_list(std::vector<std::string> &out);
    // True when the daemon closes the connection (with no more data) within the budget.
    bool closed_by_peer(int budget_ms);
    // Bytes that arrive within ms, until the peer closes or ms pass.
    std::string drain(int ms);
    void shutdown_write();
    // UNIX-domain sockets only: true once the daemon has read everything sent so far
    // (nothing left in the socket's queue) within budget_ms.
    bool wait_consumed(int budget_ms = 20000);
    int fd() const { return fd_; }

private:
    bool wait_readable();
    int fd_ = -1;
    int budget_ms_;
};

// Wire encoding helpers: a big-endian 32-bit word, and a counted text.
std::string be32(uint32_t value);
std::string counted(const std::string &text);

// A decoded scan reply.
struct ScanResult {
    bool ok = false;  // the whole reply arrived and the daemon closed after it
    int32_t status = 0;
    std::vector<std::string> viruses;
    std::vector<std::string> report;
    std::vector<std::pair<int32_t, int32_t>> stats;
};

// Reads a scan reply for the options (0x1 viruses, 0x2 report, 0x4 statistics).
ScanResult read_scan_reply(WireClient &c, uint32_t options);
// SCAN with the data sent by the client (name may be empty).
ScanResult scan_data(const std::string &spec, uint32_t options, const std::string &name, const std::string &data);
// SCAN by name with data size 0: the daemon reads the file itself.
ScanResult scan_local(const std::string &spec, uint32_t options, const std::string &path);
// SCANPART of length bytes from offset of the named file.
ScanResult scan_part(const std::string &spec, uint32_t offset, uint32_t length, uint32_t options,
                     const std::string &path);
