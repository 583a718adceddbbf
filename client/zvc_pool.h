// zvc_pool: the daemons of the address list seen as a pool: in which order one session
// tries them (the selection policy), which daemons are passed over for a while after they
// failed (health), which of them may read the client's files by name, and counters per
// daemon.
//
// Policies: "ordered" walks the list from the primary for every session; "spread" starts
// each session at the next healthy daemon in turn and fails over through the rest of the
// list in order. Health (both policies): a daemon that failed fail_limit sessions within
// fail_window_ms is skipped for skip_ms; after that one session probes it, and the daemon
// is healthy again when that session succeeds. A connection attempt that times out (its
// budget is connect_ms, at most the session's) marks the daemon at once. Skipped daemons are still tried last, after
// every healthy one failed, so a session finds a daemon whenever one answers. A fail_limit
// of 0 turns health off: every session walks the whole list in policy order.
//
// Ownership: the pool owns one record per address-list entry (created by zvc_pool_track,
// released by zvc_pool_reset); records are never removed before the reset, so a record
// pointer stays valid while the library is started. Plans are the caller's values.
// Threads: zvc_pool_track, zvc_pool_set_policy and zvc_pool_reset run on the main thread
// while no session runs. zvc_pool_plan, zvc_pool_outcome and zvc_pool_info may run on any
// number of threads: one mutex guards the health state and is held only for bookkeeping,
// never across network I/O; the counters are atomics.
#pragma once

#include "zvc_addrlist.h"

#include <cstdint>
#include <string>
#include <vector>

// Selection policies.
enum : int32_t {
    ZVC_SELECT_ORDERED = 0,
    ZVC_SELECT_SPREAD = 1,
};

// Health states of a daemon.
enum : int32_t {
    ZVC_DAEMON_UP = 0,       // healthy: taken in policy order
    ZVC_DAEMON_SKIPPED = 1,  // failed too often: tried only after every healthy daemon
    ZVC_DAEMON_PROBING = 2,  // its skip time ended: one session is probing it now
};

// How sessions choose daemons.
struct zvc_policy_t {
    int32_t selection;       // ZVC_SELECT_ORDERED or ZVC_SELECT_SPREAD
    int32_t fail_limit;      // failed sessions that mark a daemon; 0: health off
    int64_t fail_window_ms;  // ... within this many milliseconds (more than 0)
    int64_t skip_ms;         // how long a marked daemon is skipped (more than 0)
    int64_t connect_ms;      // budget of one connection attempt, 0 to 14400000; 0: the session's
                             // own budget (never more than that)
};

// What one daemon did since the library started, and its state now.
struct zvc_daemon_info_t {
    std::string name;     // the address specification it was added with
    int32_t state;        // ZVC_DAEMON_UP, _SKIPPED or _PROBING
    int32_t local;        // 1: may read the client's files by name
    uint64_t sessions;    // sessions opened with it (connected)
    uint64_t failures;    // failed sessions: refused or timed-out connects, failed requests
    uint64_t skipped_ms;  // time spent skipped or probing, the current stretch included
};

struct zvc_pool_record_t;

// One daemon of a session's plan, in the order to try.
struct zvc_pool_choice_t {
    const zvc_addrlist_entry_t *entry;
    zvc_pool_record_t *record;
    bool probe;  // this session is the one probe of a daemon whose skip time ended
    bool local;  // the daemon may read the client's files by name
};

// The policy the library starts with: ordered, health off (every session walks the list
// from the primary, nothing remembered).
zvc_policy_t zvc_pool_default_policy();

// Whether policy holds values the pool accepts.
bool zvc_pool_policy_valid(const zvc_policy_t &policy);

// Sets the policy (valid, see above).
void zvc_pool_set_policy(const zvc_policy_t &policy);

// Makes records for the entries of list that have none yet, named spec (with "#2", "#3"
// ... for the further entries of one pid file), marked local when local is true. The very
// first entry of the list is local unless it is a TLS daemon.
// false when memory ran out (logged).
bool zvc_pool_track(zvc_addrlist_t *list, const char *spec, bool local);

// Forgets every record and resets the policy to the default.
void zvc_pool_reset();

// The daemons to try for one session, in order. With local_first, the daemons that may
// read the client's files by name come before the others (each group in policy order).
// A probe choice must be reported with zvc_pool_outcome (or zvc_pool_release_probe when
// the session never tried it). Empty when out of memory.
std::vector<zvc_pool_choice_t> zvc_pool_plan(bool local_first);

// Reports how a session with the chosen daemon ended: connected says whether it opened,
// ok whether the whole request succeeded (a failure that was not the daemon's, such as a
// file the client could not read, is reported as ok).
void zvc_pool_outcome(const zvc_pool_choice_t &choice, bool connected, bool ok);

// Reports a connection attempt that got no answer within its budget: a failure that marks
// the daemon at once (with health on), as a black hole would cost every further session
// the same wait.
void zvc_pool_connect_timed_out(const zvc_pool_choice_t &choice);

// The budget of one connection attempt for a session whose budget is session_budget: the
// policy's connect budget, never more than the session's (-1: no limit).
int32_t zvc_pool_connect_budget(int32_t session_budget);

// The daemon at index of the list as a choice that is no probe: true, or false when
// there is no such daemon.
bool zvc_pool_choose(size_t index, zvc_pool_choice_t *choice);

// Gives back a probe the session did not use.
void zvc_pool_release_probe(const zvc_pool_choice_t &choice);

// The daemons in list order with their counters and states.
std::vector<zvc_daemon_info_t> zvc_pool_info();

// The text of a daemon state ("up", "skipped", "probing").
const char *zvc_pool_state_name(int32_t state);
