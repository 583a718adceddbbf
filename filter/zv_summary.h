// zv_summary: the one log line that says what became of a message, for log analysers.
//
// Text form: "summary:" followed by key=value pairs in a fixed order (id, relay, from,
// rcpts, size, scan_ms, daemon, status, viruses, outcome, action, reply, code, policy). A value
// that is empty or holds a blank, '=', '"', '\' or a character that zvc_text escapes
// (controls C0 and C1, U+2028, U+2029, bytes that are not UTF-8) is written in double
// quotes with '"' and '\' escaped by a backslash and each byte of such a character as
// \xHH, so that a hostile sender or virus name never breaks the line (for a Unicode-aware
// reader either) or forges a key. viruses is a comma-separated list; a comma inside a
// name is written \x2c.
// JSON form: one object with the same keys (numbers as numbers, viruses as an array),
// texts JSON-escaped (the same characters as \uXXXX, bytes that are not UTF-8 as \u00HH).
// A key without a value ("-" in text, null in JSON): scan_ms, daemon and status when no
// scan answered, viruses when none were found.
//
// Ownership: the record points at the caller's texts; the returned strings are the caller's.
// Threads: plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the summary line reports about one message.
struct zv_summary_t {
    const char *id = nullptr;       // queue id
    const char *relay = nullptr;    // the sending host as the MTA named it
    const char *sender = nullptr;   // envelope sender
    int rcpts = 0;                  // number of envelope recipients
    long long size = 0;             // bytes received (headers and body)
    long long scan_ms = -1;         // time of the scan, -1 without one
    const char *daemon = nullptr;   // the daemon that answered, null without one
    bool has_status = false;        // whether status holds the daemon's status word
    uint32_t status = 0;
    std::vector<std::string> viruses;
    const char *outcome = nullptr;  // outcome class ("pass", "quarantine", ...)
    const char *action = nullptr;   // the action taken ("pass", "reject", ...)
    const char *reply = nullptr;    // the milter reply ("accept", "reject", "tempfail", "discard", "none")
    int code = 0;                   // the SMTP code the MTA answers by default (250, 451, 550), 0 for none
    const char *policy = nullptr;   // the message's policy; null: "default"
};

// The line in text form.
std::string zv_summary_text(const zv_summary_t &summary);

// The line in JSON form.
std::string zv_summary_json(const zv_summary_t &summary);
