// zv_stats: the filter's operating counters: messages by outcome, messages in progress,
// scans, scan failures, failovers to a backup daemon, notifications sent and failed, the
// notification queue's length, mailer runs and the time ends of message waited for room,
// quarantined messages, messages by policy and outcome, and each daemon's sessions, failures,
// skipped time and state;
// their log line and their file in the Prometheus text exposition format, and the writer
// that produces both at a fixed interval.
//
// Ownership: the counters are process-wide and live as long as the process. Texts handed
// out (zv_stats_log_line, zv_stats_prometheus) are std::strings of the caller. The writer
// is started and stopped by the program's main thread; it owns its thread and a copy of
// the counters file path.
// Threads: counting and zv_stats_snapshot are lock-free (relaxed atomics) and may run on
// any thread at any time; a snapshot is a set of reads, not one instant. The counts by
// policy (names known only at run time) are a table behind a mutex of their own, taken
// once per message. zv_stats_start
// and zv_stats_stop run on the main thread only. The writer's thread blocks every signal,
// so process signals still reach libmilter's signal thread.
#pragma once

#include "zvc_pool.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// What the filter did with a message, each counted once per message.
enum zv_outcome_t : int {
    ZV_OUTCOME_PASS,        // accepted after a scan
    ZV_OUTCOME_CURE,        // accepted with the body the daemon cured
    ZV_OUTCOME_REJECT,      // rejected
    ZV_OUTCOME_QUARANTINE,  // quarantine action (the message is discarded)
    ZV_OUTCOME_DISCARD,     // discarded
    ZV_OUTCOME_REDIRECT,    // rejected, a copy went to RedirectMail
    ZV_OUTCOME_TEMPFAIL,    // temporarily failed: the MTA tries again later
    ZV_OUTCOME_UNSCANNED,   // accepted unscanned because no daemon answered (DaemonUnavailable)
    ZV_OUTCOME_SKIP,        // passed without a scan by rule: deny list, own notification, redirected copy
    ZV_OUTCOME_ERROR,       // the filter's own failure gave the error reply
    ZV_OUTCOME_ABORT,       // the MTA gave the message up before its end
    ZV_OUTCOME_COUNT
};

// Events of the verdict.
enum zv_event_t : int {
    ZV_EVENT_SCAN,           // a scan request sent to the daemon
    ZV_EVENT_SCAN_FAILURE,   // a scan request that failed in the client library
    ZV_EVENT_NOTIFY_SENT,    // a notification the mailer took
    ZV_EVENT_NOTIFY_FAILED,  // a notification that could not be built or submitted
    ZV_EVENT_QUARANTINED,    // a message stored in the quarantine directory
    ZV_EVENT_NOTIFY_WITHHELD,  // a notification not sent because its message was deferred or
                               // is the filter's own mail
    ZV_EVENT_OVERSIZED,        // a message larger than MaxScanSize, not scanned
    ZV_EVENT_NOTIFY_RUN,       // a mailer run of the notification queue (one notification or a digest)
    ZV_EVENT_COUNT
};

// The label of an outcome in the log line and the counters file ("pass", "cure", ...).
const char *zv_outcome_name(zv_outcome_t outcome);

// Counts one message with the outcome.
void zv_stats_outcome(zv_outcome_t outcome);

// Counts one message with the outcome under the name of its policy (the policy list in
// force); takes a lock, safe from any thread.
void zv_stats_policy_outcome(const char *policy, zv_outcome_t outcome);

// Counts one event.
void zv_stats_event(zv_event_t event);

// A message begins / ends (the messages-in-progress gauge).
void zv_stats_message_begin();
void zv_stats_message_end();
// The messages in progress now.
int64_t zv_stats_in_progress();

// The notifications in the notification queue now (the queue-length gauge).
void zv_stats_notify_queued(size_t queued);
// Adds the time an end of message waited for room in the full notification queue.
void zv_stats_notify_waited(uint64_t microseconds);

// The counters at one moment (each read on its own); a snapshot owns its copy of the
// daemons' states.
struct zv_stats_snapshot_t {
    uint64_t outcomes[ZV_OUTCOME_COUNT];
    uint64_t events[ZV_EVENT_COUNT];
    uint64_t failovers;   // sessions served by a backup daemon (the client library's count)
    int64_t in_progress;  // messages between envelope sender and their end
    int64_t notify_queued;     // notifications in the notification queue
    uint64_t notify_wait_us;   // time ends of message waited for room in the queue, in total
    std::vector<zvc_daemon_info_t> daemons;  // each daemon's state and counters (the client library's)
    std::vector<std::pair<std::string, std::array<uint64_t, ZV_OUTCOME_COUNT>>> policies;  // by policy name
};

// Reads every counter into *snapshot (the daemons' list stays empty when memory runs out).
void zv_stats_snapshot(zv_stats_snapshot_t *snapshot);

// The counters as one log line ("zvlib: stats: pass=... quarantined=...").
std::string zv_stats_log_line(const zv_stats_snapshot_t &snapshot);

// The counters in the Prometheus text exposition format (ends with a line feed).
std::string zv_stats_prometheus(const zv_stats_snapshot_t &snapshot);

// Writes text to path through a new file in the same directory renamed into place, so that
// a reader sees the old file or the new one, never a part: 1, or 0 with errno set.
int zv_stats_write_file(const char *path, const std::string &text);

// Whether a counters file can be written at path: a probe file is made in its directory
// and removed again, and path must not be a directory. 1, or 0 with errno set.
int zv_stats_check_file(const char *path);

// Starts the writer: every interval seconds (more than 0) it logs the counters at level
// Alerts and, with a path, writes the counters file, which it also writes at once. 1, or 0
// when the thread cannot be started (logged). Call once, before libmilter starts.
int zv_stats_start(int32_t interval, const char *path);

// Stops a started writer, which logs the counters and writes the file a last time; does
// nothing when no writer runs.
void zv_stats_stop();
