// refd_session: one zvrefd connection: read one request, scan or answer the query, send
// the reply (with any scripted delay or fault), and log one line about it.
//
// The session owns its socket, its buffers (16 KiB socket buffer, 64 KiB data buffer, the
// scanner's fixed state) and the file it scans; all are released when it returns.
// Threads: every session runs on a thread of its own; what it shares (options, the stop
// descriptor and flag) is read-only.
#pragma once

#include "refd_options.h"

#include <atomic>
#include <string>

namespace zvrefd {

// What sessions share with the daemon.
struct SessionContext {
    const Options *opts = nullptr;
    int stop_fd = -1;                        // readable once the daemon stops
    const std::atomic<bool> *stopping = nullptr;
};

// Serves one accepted connection (takes ownership of fd).
void serve_connection(int fd, const std::string &peer, const SessionContext &ctx);

// Longest object name accepted in a request.
constexpr uint32_t kMaxNameLength = 4096;
// Longest time a stalled session waits for its peer to give up.
constexpr int kMaxStallMs = 600000;

}  // namespace zvrefd
