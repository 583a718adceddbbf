// zelvo_smf: the milter front end of the mail filter zelvo-smf: the per-message callbacks
// that libmilter calls (envelope, headers, body, end of message, abort, close), the
// per-message data they keep in the connection's private-data slot, the start-up of the
// program (settings, host name, account, detaching, the client library, registration)
// and the milter registration record.
//
// Ownership: smf_settings and smf_hostname are filled once on the main thread before
// smfi_main and only read afterwards. An smf_message_t belongs to its connection: it is
// created at the envelope sender and released at end of message, abort or close (or on
// the callback that gives a final reply early), together with its mail record and, under
// the release rule, its spool file. An early final reply of a step the MTA does not wait
// for outlives the message: it is kept per connection until the next step that replies.
// Threads: libmilter calls the callbacks of one connection one after the other on that
// connection's thread and runs connections in parallel; a message is touched by one
// thread only, the shared state is read-only.
#pragma once

#include "zv_mail.h"
#include "zv_options.h"
#include "zv_seal.h"

#include <libmilter/mfapi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

// The filter name, also written into the Received line of every spool file.
#define SMF_FILTER_NAME "Zelvo Sendmail filter 4.29.12f"

// The headers of header tagging: which filter scanned the message on which host, and
// what came of it ("clean", "cured", "suspicious", "unscanned").
#define SMF_SCANNED_HEADER "X-Virus-Scanned"
#define SMF_STATUS_HEADER "X-Virus-Status"
// The version text of the start and stop messages and of --version.
#define SMF_VERSION "4.29.12f"

// Settings shared by the messages that began under them (a reload installs new ones).
using smf_settings_ptr = std::shared_ptr<const zv_settings_t>;

// The unit the spool file's body writes end on: file systems that cache a file in pages
// of several sizes (ext4, XFS) keep a file written in such pieces in large pages, which
// costs them much less per byte to fill and to free than small pieces at uneven offsets
// (not done on a tmpfs, whose pages have one size).
inline constexpr size_t smf_spool_block = 64 * 1024;

// The per-message data of one connection (value-initialise it: smf_message_t{}).
struct smf_message_t {
    int fd;               // open spool file, or -1
    off_t spooled;        // bytes written to it so far (its position, without asking); of an
                          // oversized message, the bytes it would have
    int first_lines;      // 1: its Return-Path and Received lines are written
    struct stat st;       // filled only when a spool write fails
    zv_mail_t *mail;      // owned mail record, null until created
    int users;            // senders and recipients looked up in the deny list
    int uncheckable;      // how many of them the deny list marks uncheckable
    int counted;          // 1: counted among the messages in progress until released
    int oversized;        // 1: larger than MaxScanSize: its spool file is gone, nothing more is
                          // written, end of message answers by MaxScanSizeAction
    int unchecked;        // 1: the deny list passes the message unscanned, and it goes on to
                          // end of message only to be tagged (TagHeaders)
    int failed;           // 1: a processing error befell the message; with TagHeaders and
                          // ProcessingErrors = pass it goes on (its spool file gone) to end
                          // of message only to be tagged unscanned
    int ending;           // 1: end of message has begun
    int spool_full;       // 1: its spool file could not be made or written for want of room
                          // (ENOSPC, EDQUOT): the message is deferred whatever ProcessingErrors says
    // Body bytes counted in spooled but not yet written: from the second large body chunk
    // on, every write to the spool file ends at a multiple of smf_spool_block, and the
    // rest waits here for the next chunk or end of message (a message of one chunk, or of
    // small chunks, has none).
    int body_chunks;                         // body chunks spooled so far
    int plain_writes;                        // 1: the spool is a tmpfs: nothing held back
    std::unique_ptr<unsigned char[]> carry;  // smf_spool_block bytes once made
    size_t carried;                          // bytes waiting in carry
    // Header tagging ([Operations] TagHeaders): copies of the filter's scan headers that
    // came with the message, removed at end of message by their index among the headers
    // of the same name (counted without regard to case, from 1).
    int status_headers;            // X-Virus-Status headers seen: every one is removed
    int scanned_headers;           // X-Virus-Scanned headers seen
    std::vector<int> own_scanned;  // indices of those that name this filter: removed
    smf_settings_ptr settings;     // the settings in force when the message began
    // For the summary line: the sending host, the envelope sender as given, the bytes of
    // the spool file's two first lines (not part of the message), the scan's time.
    std::string relay;
    std::string sender;
    off_t first_bytes;
    long long scan_ms = -1;
    // The filter's own mail (zv_seal): the seal headers seen and the value of the first,
    // the digests a seal is checked against (the body's only once a seal was seen), and
    // every header named like a seal or an old marker, to be removed from the message when
    // it is let through: its name as given and its index among the headers of that name
    // (counted without regard to case, from 1).
    int seals;
    std::string seal;
    zv_header_digest_t header_digest;
    zv_body_digest_t body_digest;
    std::vector<std::pair<std::string, int>> strip;
};

// The process-wide settings record and local host name (read-only while smfi_main runs).
extern zv_settings_t smf_settings;
extern char *smf_hostname;

// The registration record handed to smfi_register.
extern struct smfiDesc smf_filter_desc;

// The settings that a message beginning now takes: the last ones installed, else
// smf_settings. Safe from any thread.
smf_settings_ptr smf_settings_snapshot();

// Makes settings those of every message that begins from now on; messages in progress keep
// theirs. Safe from any thread.
void smf_install_settings(smf_settings_ptr settings);

// The addresses of the daemons in the order of the configuration (the primary first), for
// the summary line. Called once before smfi_main.
void smf_set_daemon_names(std::vector<std::string> names);

// The milter reply for an action code.
sfsistat smf_reply_for_action(int32_t code);

// The reply to the front end's own failures (spool file, memory, private-data slot): the
// reply for ProcessingErrors, except that quarantine and redirect, which nothing has
// carried out, answer SMFIS_TEMPFAIL so that the message is not lost, and so does pass
// under TagHeaders when the message cannot be carried on to its tagging: no message is
// accepted untagged, with the scan headers it came with.
sfsistat smf_error_reply();

// Counts a sender (kind ZV_WHERE_FROM) or recipient (ZV_WHERE_TO) against the deny list:
// 1 when the message is to be passed unchecked, else 0. With a null address: 1 when every
// counted address was uncheckable.
int smf_count_user(smf_message_t *message, const char *address, int kind);

// Closes the spool file, destroys the mail record (unlinking the spool file under the
// release rule) and frees the message; null is ignored. The slot is not touched.
void smf_message_release(smf_message_t *message);

// Hands the file at path from offset to its end to the MTA as the new body: 0, or -1
// with errno of the failing step.
int smf_replace_body_from_file(SMFICTX *ctx, const char *path, off_t offset);

// The callbacks.
sfsistat smf_envfrom(SMFICTX *ctx, char **argv);
sfsistat smf_envrcpt(SMFICTX *ctx, char **argv);
sfsistat smf_data(SMFICTX *ctx);
sfsistat smf_header(SMFICTX *ctx, char *name, char *value);
sfsistat smf_eoh(SMFICTX *ctx);
sfsistat smf_body(SMFICTX *ctx, unsigned char *data, size_t length);
sfsistat smf_eom(SMFICTX *ctx);
sfsistat smf_abort(SMFICTX *ctx);
sfsistat smf_close(SMFICTX *ctx);
// Option negotiation (libmilter's xxfi_negotiate): the actions of smf_filter_desc, no
// callback for the steps it has none for, and, where the MTA offers them, no reply to
// DATA, headers, end of headers and body chunks (smf_no_reply_steps).
sfsistat smf_negotiate(SMFICTX *ctx, unsigned long actions, unsigned long steps, unsigned long, unsigned long,
                       unsigned long *want_actions, unsigned long *want_steps, unsigned long *want2,
                       unsigned long *want3);

// Notes for the connection which of smf_no_reply_steps it goes without reply to: those of
// offered (0 when none, or no memory). A final reply that one of them gives early is
// given at the connection's next step that replies, end of message at the latest. Safe
// from any thread.
unsigned long smf_note_no_reply_steps(SMFICTX *ctx, unsigned long offered);

// The protocol steps the filter asks the MTA not to wait for a reply to, where offered.
inline constexpr unsigned long smf_no_reply_steps = SMFIP_NR_DATA | SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY;

// The stop: every later envelope sender is answered SMFIS_TEMPFAIL ("try again later"),
// so that no message begins while the filter ends.
void smf_refuse_new_messages();

// Waits up to seconds for the messages in progress to end; how many are still in progress.
int64_t smf_wait_for_messages(int seconds);

// Removes the spool files of the messages still in progress (a stop that does not wait
// for them any longer); kept with DebugSpool.
void smf_remove_spool_files_in_progress();

// Detaches into the background: the child's pid in the parent, 0 in the detached child,
// -1 on failure (logged).
int smf_daemonize();

// The program: start-up, smfi_main and shutdown; returns the exit status.
int smf_main(int argc, char **argv);
