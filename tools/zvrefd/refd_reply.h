// refd_reply: the bytes of zvrefd's answers, with a scripted fault cut in.
//
// Every answer is built completely in memory first (its size is bounded by the directive
// limits and the daemon's options); `cut` then tells how much of it goes out before the
// fault's action (close, stall) takes over. The encoding is the daemon protocol's:
// big-endian 32-bit integers, counted texts and counted lists.
// Threads: plain values.
#pragma once

#include "refd_directive.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zvrefd {

// The scan reply before encoding.
struct ScanReply {
    uint32_t status = 0;
    std::vector<std::string> viruses;
    std::vector<std::string> report;
    std::vector<StatItem> stats;
    std::optional<int32_t> count[3];  // a count of zero or less sent instead of a list
};

// Encoded answer: the bytes to send, and when a fault strikes, how many of them go out
// before its action (the action is the caller's).
struct Wire {
    std::vector<uint8_t> bytes;
    bool faulted = false;  // a fault point was reached
    size_t cut = 0;        // bytes sent before the fault's action when faulted
};

// The scan reply for the request's options (0x1 viruses, 0x2 report, 0x4 statistics) with
// the fault (action, point) built in. A fault whose list the reply does not carry, or at the
// request point, does not change the reply.
Wire encode_scan_reply(const ScanReply &reply, uint32_t options, FaultAction action, FaultPoint point);

// How a daemon query answer is damaged ("--query-fault").
enum class QueryFault { none, close, partial, hugelen, stall };

// One base of the bases answer.
struct Base {
    std::string name;
    int32_t records;
};

// The query answers; with a fault, bytes holds the damaged answer (faulted is set and cut
// is the whole of it; the caller closes or stalls afterwards).
Wire encode_version(int32_t version, QueryFault fault);
Wire encode_id(const std::string &id, QueryFault fault);
Wire encode_bases(const std::vector<Base> &bases, QueryFault fault);

}  // namespace zvrefd
