// Test helper: a daemon that answers with scripted bytes, for the wire-level cases the
// reference daemon cannot produce (exact lengths such as 0xFFFFFFFF, counters that
// overflow) and for checking the exact bytes of a request.
//
// It listens on a UNIX socket in its own temporary directory or on an ephemeral loopback
// TCP port, serves one connection at a time on its own thread, reads one request as the
// protocol frames it, records it, and answers with the bytes the reply function gives.
// The reply can be cut after a number of bytes, then the connection is closed or left
// stalled until the client goes away.
//
// A connection counts when the daemon's thread takes it from the listen queue, which can
// be after the client's call has returned. connections() therefore first connects a probe
// of its own and waits until the thread has taken it: the queue is served in order, so
// every connection made before the probe has been counted by then.
#pragma once

#include "tmpdir.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Builder of protocol bytes (integers big-endian).
class Wire {
public:
    Wire &i32(int64_t v);
    Wire &raw(const std::string &bytes);
    Wire &text(const std::string &t);  // counted text
    Wire &texts(const std::vector<std::string> &items);  // counted list of counted texts
    const std::string &bytes() const { return bytes_; }
    operator std::string() const { return bytes_; }

private:
    std::string bytes_;
};

// One request as the daemon received it.
struct ScriptRequest {
    bool complete = false;  // every field (and all announced data) arrived
    int32_t code = 0;
    uint32_t options = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t name_length = 0;
    std::string name;
    uint32_t size = 0;
    std::string data;
};

class ScriptDaemon {
public:
    enum Family { Unix, Tcp };
    // What to do after `cut` bytes of the reply were sent.
    enum After { Close, Stall };

    explicit ScriptDaemon(Family family = Unix);
    ~ScriptDaemon();
    ScriptDaemon(const ScriptDaemon &) = delete;
    ScriptDaemon &operator=(const ScriptDaemon &) = delete;

    // The address specification ("local:/..." or "inet:PORT@127.0.0.1").
    std::string spec() const { return spec_; }

    // Every request is answered with these bytes.
    void reply(const std::string &bytes);
    // Every request is answered with what fn gives for it.
    void reply_with(std::function<std::string(const ScriptRequest &)> fn);
    // Sends only the first `bytes` of each reply, then closes or stalls.
    void cut(size_t bytes, After after);

    std::vector<ScriptRequest> requests() const;
    // The last request recorded; with none, fails the running test and gives an empty one
    // (so that a client that sent nothing fails its test instead of crashing it).
    ScriptRequest last_request() const;
    // Waits (10 s at most) until n requests were recorded, then returns them all.
    std::vector<ScriptRequest> wait_requests(size_t n) const;
    // The connections made so far (probes not counted), once every connection made before
    // this call has been taken from the listen queue. Fails the running test when the
    // daemon does not take its probe within 10 s.
    int connections() const;

    // Data sizes above this are not stored: only their first chunk is kept (in `data`),
    // the request counts as incomplete and the connection is closed without a reply.
    static constexpr uint32_t kStoreLimit = 64u << 20;
    static constexpr uint32_t kKeptChunk = 4096;

private:
    void serve();
    void handle(int fd);

    TempDir dir_;
    std::string spec_;
    Family family_;
    std::string address_;  // socket path (Unix) or port (Tcp), for the probes
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    mutable std::mutex mu_;
    mutable std::condition_variable recorded_;
    std::function<std::string(const ScriptRequest &)> reply_;
    size_t cut_ = SIZE_MAX;
    After after_ = Close;
    std::vector<ScriptRequest> requests_;
    int connections_ = 0;          // guarded by mu_
    mutable int probes_sent_ = 0;  // guarded by mu_
    int probes_taken_ = 0;         // guarded by mu_
    std::thread thread_;
};
