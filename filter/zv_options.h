// zv_options: the filter's settings record and how it is read from the configuration file:
// the sections and keys with their defaults, the name tables (log levels, syslog
// facilities and priorities, file naming modes), the action keywords with the set of
// actions each outcome allows, mail addresses in angle-bracket form, the notification
// sections, and the key of the seals that mark the filter's own mail.
//
// Ownership: zv_load_settings fills a caller-provided zv_settings_t; every text and string
// list it stores belongs to the record until zv_release_settings, and each rule list is a
// reference to a list shared with the other records that load the same unchanged file
// (zv_listshare), given back by zv_release_settings. A failed load leaves nothing
// allocated behind. Texts from zv_set_mailaddr are the caller's to
// free().
// Threads: loading and releasing run once on the main thread (the notification section
// marks are process-wide); afterwards the record is only read, from any thread.
#pragma once

#include "zv_addresses.h"
#include "zv_files.h"
#include "zv_users.h"
#include "zv_viruses.h"
#include "zvc_conf.h"
#include "zvc_pool.h"
#include "zvc_strings.h"
#include "zvc_tls.h"

#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// Action codes.
enum : int32_t {
    ZV_ACTION_CURE = 1,
    ZV_ACTION_PASS = 2,
    ZV_ACTION_REJECT = 3,
    ZV_ACTION_QUARANTINE = 4,
    ZV_ACTION_DISCARD = 5,
    ZV_ACTION_TEMPFAIL = 6,
    ZV_ACTION_CONTINUE = 7,
    ZV_ACTION_REDIRECT = 8,
};

// Allowed sets of the action keys: the letters of the actions each key accepts.
#define ZV_SET_RULE_FILTER "RF?DQ"
#define ZV_SET_EMPTY_FROM "DU"
#define ZV_SET_INCUREABLE "RF?DQ"
#define ZV_SET_INFECTED "RF?DQC"
#define ZV_SET_SUSPICIOUS "PRF?DQ"
#define ZV_SET_SKIP_OBJECT "PRF?Q"
#define ZV_SET_ARCHIVE_RESTRICTION "PRF?Q"
#define ZV_SET_SCANNING_ERRORS "PRF?TQ"
#define ZV_SET_PROCESSING_ERRORS "PRF?TQ"
#define ZV_SET_OVERSIZE "PRT"

struct zv_policy_set_t;

// [DaemonCommunication]
struct zv_daemon_settings_t {
    zvc_strlist_t *addresses;  // Address: primary daemon first, then the backups
    int32_t cache;             // Cache: resolve host names once
    int32_t timeout;           // Timeout: seconds per scan session, 0 for none
    int32_t connect_timeout;   // ConnectTimeout: seconds for a connection attempt, 0: Timeout bounds it
    int32_t selection;         // Selection: ZVC_SELECT_ORDERED (default) or ZVC_SELECT_SPREAD
    int32_t fail_limit;        // FailLimit: failed sessions that mark a daemon, 0 for no health
    int32_t fail_window;       // FailWindow: ... within this many seconds
    int32_t skip_time;         // SkipTime: seconds a marked daemon is skipped
    zvc_strlist_t *local_addresses;  // LocalAddress: backups that read spool files by name, or null
    char *tls_ca_file;         // TlsCAFile: CA the certificates of "tls:" daemons chain to, or null
    char *tls_server_name;     // TlsServerName: name those certificates carry; null: each address's host
    char *tls_certificate;     // TlsCertificate: the filter's client certificate, or null
    char *tls_key;             // TlsKey: its private key, or null
    int32_t tls_session_reuse; // TlsSessionReuse: resume TLS sessions with each daemon
};

// Whether any Address is a "tls:" daemon.
bool zv_daemon_uses_tls(const zv_daemon_settings_t &daemon);

// The client library's TLS settings made from the daemon settings; key_owner is the
// account the filter runs as. The texts stay the daemon settings'.
zvc_tls_config_t zv_daemon_tls(const zv_daemon_settings_t &daemon, uid_t key_owner);

// Whether the backup address spec is one that LocalAddress marks local.
bool zv_daemon_is_local(const zv_daemon_settings_t &daemon, const char *spec);

// The client library's policy made from the daemon settings.
zvc_policy_t zv_daemon_policy(const zv_daemon_settings_t &daemon);

// [Scanning]
struct zv_scan_settings_t {
    int32_t heuristic;           // HeuristicAnalysis
    char *prefix_path;           // PrefixPath, or null
    uint32_t strip_path;         // StripPath
    uint32_t report_flags;       // ZVC_OPT_REPORT (IncludeReport) | ZVC_OPT_CODES (IncludeStats)
    int32_t report_max_size;     // ReportMaxSize
    int32_t local_scan;          // LocalScan
    int32_t rule_filter;         // RuleFilter or SpamFilter
    zv_file_settings_t spool;    // Spool, SpoolFilenamesPrefix, SpoolFilesMode, SpoolFilenamesMode
    int32_t deny_on_one;         // DenyOnOne
    zv_user_list_t *deny_list;   // loaded from DenyList, or null
    char *filter_account;        // FilterAccount, or null
    int32_t max_scan_size;       // MaxScanSize: bytes a message may have to be scanned, 0: no limit
    int32_t oversize_action;     // MaxScanSizeAction: ZV_ACTION_PASS, _REJECT or _TEMPFAIL
    char *policy_list;           // PolicyList: the rule list choosing policies, or null
    int32_t policy_mix;          // PolicyMix: ZV_POLICY_MIX_DEFER (default) or _STRICTEST
    int32_t unscanned;           // 1 in the view of a policy with Scan = no: passed unscanned
};

// [Logging]
struct zv_log_settings_t {
    int32_t level;        // Level, as a log level code
    int32_t debug_spool;  // DebugSpool
    int32_t facility;     // SyslogFacility, as a syslog facility value
    int32_t priority;     // SyslogPriority, as a syslog priority value
    int32_t summary_json; // SummaryFormat: 1 for json, 0 for text
};

// One notification section: who is notified, from which template files.
struct zv_notify_settings_t {
    int32_t sender_notify;   // SenderNotify
    int32_t admin_notify;    // AdminNotify
    int32_t rcpts_notify;    // RcptsNotify
    char *rcpts_template;    // RcptsTemplate, or null
    char *admin_template;    // AdminTemplate, or null
    char *sender_template;   // SenderTemplate, or null
};

// [Actions], the notification sections and [NotificationOptions].
struct zv_action_set_t {
    int32_t rule_filter_action;          // RuleFilterAlert (or SpamFilterAlert)
    int32_t empty_from_action;           // EmptyFrom
    int32_t incurable_action;            // Incureable
    int32_t suspicious_action;           // Suspicious
    int32_t infected_action;             // Infected
    int32_t skip_object_action;          // SkipObject
    int32_t archive_restriction_action;  // ArchiveRestriction (or MailbombObject)
    int32_t scanning_errors_action;      // ScanningErrors
    int32_t processing_errors_action;    // ProcessingErrors
    char *administrator_address;         // AdminMail, in angle brackets
    char *filter_address;                // FilterMail, in angle brackets
    char *redirect_address;              // RedirectMail, in angle brackets, or null
    zv_virus_list_t *unnotifiable_viruses;      // from UnnotificableVirusesList, or null
    zv_maddr_list_t *unnotifiable_addresses;    // from UnnotificableAddressesList, or null
    zv_file_settings_t quarantine;       // Quarantine (directory may be null) and its keys
    int32_t quarantine_move;             // always 1: quarantined spool files are moved
    zv_notify_settings_t virus_notifications;
    zv_notify_settings_t skip_notifications;
    zv_notify_settings_t archive_restriction_notifications;
    zv_notify_settings_t error_notifications;
    zv_notify_settings_t rule_filter_notifications;  // all zero without the section
    int32_t fast_notify;                 // FastNotify: the filter's sealed mail passes unscanned
    uint8_t seal_key[32];                // key of the seals of the filter's own mail (zv_seal)
    int32_t seal_key_salted;             // 1: derived from NotifyHashSalt (zelvoq has it too),
                                         // 0: the random key of this process
    const char *policy_name;             // the policy these actions belong to ("default" for
                                         // the record's own); not owned
};

// [Mailer]
struct zv_mailer_settings_t {
    char *mail_system;                  // MailSystem
    char *sendmail;                     // Sendmail: path of the mailer program
    char *milter_address;               // MilterAddress: libmilter connection specification
    int32_t milter_timeout;             // MilterTimeout
    int32_t milter_debug_level;         // MilterDebugLevel
    int32_t milter_pended_connections;  // MilterPendedConnections
    int32_t notify_submitters;          // NotifySubmitters: threads that submit notifications,
                                        // 0: submitted in line at end of message
};

// The default of NotifySubmitters, from the machine: half its processors online, from 2 to 8.
int32_t zv_default_notify_submitters();

// [Operations] (optional; without it every field has its default).
struct zv_ops_settings_t {
    int32_t daemon_unavailable;  // DaemonUnavailable: ZV_ACTION_REJECT (default), _TEMPFAIL or _PASS
    int32_t tag_headers;         // TagHeaders: add the scan headers to passed and cured messages
    int32_t stats_interval;      // StatsInterval: seconds between counter reports, 0 for none
    char *stats_file;            // StatsFile: absolute path of the counters file, or null
};

// The whole configuration of the filter.
struct zv_settings_t {
    zv_daemon_settings_t daemon;
    zv_scan_settings_t scan;
    zv_log_settings_t log;
    zv_action_set_t actions;
    zv_mailer_settings_t mailer;
    zv_ops_settings_t ops;
    zv_policy_set_t *policies;  // the [Policy NAME] sections and PolicyList, or null (zv_policy)
};

// One entry of a name table; a table ends with an entry whose name is null.
struct zv_name_t {
    const char *name;
    int32_t code;
};

// Name tables: log levels, syslog facilities, syslog priorities, file naming modes.
extern const zv_name_t zv_level_names[];
extern const zv_name_t zv_facility_names[];
extern const zv_name_t zv_priority_names[];
extern const zv_name_t zv_naming_names[];

// Number of sections of the configuration file (the table has one more, ending, entry).
inline constexpr int ZV_SECTION_COUNT = 14;

// Loads the configuration file at path into settings: 1, or 0 (nothing left allocated).
int zv_load_settings(const char *path, zv_settings_t *settings);

// Releases everything a successful zv_load_settings stored; the record is zero afterwards.
void zv_release_settings(zv_settings_t *settings);

// Fills sections (ZV_SECTION_COUNT + 1 entries) with the section table of settings.
void zv_settings_sections(zv_settings_t *settings, zvc_conf_section_t *sections);

// Finds the first entry of table that value is a case-insensitive beginning of:
// 1 and its code in *result, or 0.
int zv_name_lookup(const char *value, const zv_name_t *table, int32_t *result);

// Stores in *action the code of the keyword text begins with when set allows it: 1, or 0.
int zv_set_action(const char *text, const char *set, int32_t *action);

// Stores in *address a new copy of text, put in angle brackets unless it has a ">": 1 or 0.
int zv_set_mailaddr(const char *text, char **address);

// The letter of an action code in allowed sets and the action dump ('?' when unknown).
char zv_action_letter(int32_t action);

// Logs the actions of the set, by letter, at level Verbose.
void zv_print_actions(const zv_action_set_t *actions);

// Logs the [Operations] settings at level Verbose.
void zv_print_operations(const zv_ops_settings_t *ops);

// Section callbacks of the configuration reader. data is the part of the record the
// section table names; every read callback returns 1 on success and 0 on failure, leaving
// nothing of its own allocated on failure; every release callback frees and clears.
int zv_read_daemon(FILE *stream, int *line, const char *section, void *data);
void zv_release_daemon(const char *section, void *data);
int zv_read_scanning(FILE *stream, int *line, const char *section, void *data);
void zv_release_scanning(const char *section, void *data);
int zv_read_logging(FILE *stream, int *line, const char *section, void *data);
void zv_release_logging(const char *section, void *data);
int zv_read_actions(FILE *stream, int *line, const char *section, void *data);
void zv_release_actions(const char *section, void *data);
int zv_read_notifications(FILE *stream, int *line, const char *section, void *data);
void zv_release_notifications(const char *section, void *data);
int zv_read_mailer(FILE *stream, int *line, const char *section, void *data);
void zv_release_mailer(const char *section, void *data);
int zv_read_notification_options(FILE *stream, int *line, const char *section, void *data);
void zv_release_notification_options(const char *section, void *data);
int zv_read_operations(FILE *stream, int *line, const char *section, void *data);
void zv_release_operations(const char *section, void *data);

// The keyword of a DaemonUnavailable code ("reject", "tempfail", "accept"; "?" otherwise).
const char *zv_unavailable_name(int32_t action);

// ---------------------------------------------------------------------------------------
// Command line, account switch and configuration check mode (zv_options_check.cpp).
// They run once on the main thread, before libmilter starts its threads.
// ---------------------------------------------------------------------------------------

// What the command line says about running the filter beyond its configuration file.
struct zv_run_options_t {
    int32_t foreground;   // --foreground: do not detach, keep standard error
    const char *pidfile;  // --pidfile=PATH, or null; lives as long as the process
    const char *conf;     // the configuration file read (a reload reads it again)
};

// Reads the command line and the configuration file into settings: 1 when the filter is
// to run, 0 when it must not (the caller ends with status 64). Help, version and check
// mode end the process here.
int zv_read_options(int argc, char **argv, zv_settings_t *settings);

// The run options found by zv_read_options (all zero before it ran).
const zv_run_options_t *zv_run_options();

// Switches the process to the account name (null or empty: keeps the current one):
// 1 when it now runs under that account, 0 on failure (logged).
int zv_set_account(const char *name);

// Makes the client library's TLS context when an Address is a "tls:" daemon, reading the
// client key now (so before the filter gives up root); the key file may belong to root or
// to FilterAccount. 1 (also when no daemon uses TLS), or 0 on failure (logged).
int zv_setup_tls(const zv_settings_t *settings);

// Tests settings against the daemons, the spool and quarantine directories, the templates,
// the counters file and the mailer program: 1 when every test passed, else 0.
int check_conf(zv_settings_t *settings);

// Warns (level Alerts) about every action that is quarantine while no Quarantine directory
// is set: such a message is rejected, as a quarantine that failed.
void zv_warn_quarantine(const zv_settings_t *settings);

// Blocks (how = SIG_BLOCK) or unblocks (SIG_UNBLOCK) the signals that stop the filter,
// SIGTERM, SIGHUP and SIGINT, for the calling thread and the threads it starts later.
void zv_mask_stop_signals(int how);
