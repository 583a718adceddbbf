// zv_reload: reloading the configuration while the filter runs (SIGHUP, `systemctl reload`).
//
// A reload reads the configuration file (with its rule lists; the random seal key stays)
// into a new settings record, exactly as the start does and with the same error messages. A
// file that does not load leaves the running settings in force ("reload ... failed"). The
// settings that only a restart can change (the milter socket and its time limit, the
// account, the spool, the daemons with their selection and health, logging, the counters
// writer, the notification submitters, header tagging) keep their running values, each
// logged as "needs a restart". Then the new record becomes the settings of every message that begins
// afterwards (smf_install_settings); messages in progress finish with the settings they
// began with.
//
// Ownership: the records it makes are shared by the messages that use them and released
// with the last of them. A rule list whose file did not change is not compiled again: the
// new record shares the running one's (zv_listshare); memory of lists released with a
// record is given back to the system (malloc_trim).
// Threads: zv_reload_start and zv_reload_stop on the main thread; the reload runs on a
// thread of its own (or on the caller's, zv_reload_now), one at a time.
#pragma once

#include "zv_options.h"

// Starts the thread that reloads path on every SIGHUP (which stays blocked in every
// thread, so that the thread takes it with sigtimedwait): true, or false (logged).
bool zv_reload_start(const char *path);

// Ends the reload thread (a reload under way finishes first).
void zv_reload_stop();

// Reloads path now, against the running settings: true when new settings were installed.
bool zv_reload_now(const char *path);

// Copies into fresh the values of running that a reload cannot change, logging each one
// that differs as needing a restart: true, or false when memory ran out (fresh is then
// unusable and must be released).
bool zv_keep_restart_settings(const zv_settings_t &running, zv_settings_t *fresh);
