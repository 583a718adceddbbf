// refd_directive: the test directives that script zvrefd's answer to one object.
//
// A directive is a line of the object that begins with "X-ZV-Test:" (any case), so a mail
// header can carry it. The rest of the line is a keyword and its argument, see
// docs/zvrefd.md. Directives accumulate in a Directives record owned by the scanner of the
// object; the record is bounded (items per list and stored bytes) whatever the object holds.
// Threads: plain values, used by one session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zvrefd {

// What a fault does when the reply reaches its point.
enum class FaultAction { none, close, stall, hugelen };
// Where a fault strikes.
enum class FaultPoint { request, status, in_status, viruses, report, stats };
// The three lists of a scan reply, in reply order.
enum ListId { kListViruses = 0, kListReport = 1, kListStats = 2 };

// One statistics item: a status code and a number of objects.
struct StatItem {
    int32_t code;
    int32_t count;
};

// Everything the directives of one object asked for.
struct Directives {
    std::optional<uint32_t> status;        // "status": the status word, verbatim
    std::vector<std::string> viruses;      // "virus": detections
    std::vector<std::string> reports;      // "report" / "report-raw": the report lines
    std::vector<StatItem> stats;           // "stat": the statistics items
    std::optional<int32_t> count[3];       // "count": a count of zero or less sent instead of a list
    int delay_ms = 0;                      // "delay": wait before the status word
    FaultAction fault = FaultAction::none; // "fault"
    FaultPoint fault_point = FaultPoint::status;
    bool cure_fail = false;                // "cure fail"
    size_t stored_bytes = 0;               // bytes kept in the texts above
    unsigned ignored = 0;                  // malformed directives and those over the limits
    std::string first_ignored;             // the first of them (shortened), for the log
};

// Limits of one object's directives.
constexpr size_t kMaxDirectiveItems = 256;   // per list
constexpr size_t kMaxDirectiveBytes = 65536; // texts of all lists together
constexpr int kMaxDelayMs = 600000;

// Kind of a line, as far as the scanner cares.
enum class LineKind { plain, directive, virus_directive };

// Parses one line (line end already removed) into d; tells whether it was a directive and
// whether that directive declared a virus (a cure removes such lines).
LineKind parse_directive_line(std::string_view line, Directives &d);

// Decodes the escapes \n \r \t \\ and \xHH; any other backslash stays as it is.
std::string unescape(std::string_view text);

// Reads a 32-bit number: decimal (optionally signed) or 0x-prefixed hexadecimal.
bool parse_number(std::string_view text, int64_t min, int64_t max, int64_t &value);

}  // namespace zvrefd
