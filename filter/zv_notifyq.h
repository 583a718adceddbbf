// zv_notifyq: sends the filter's notifications from a few submitter threads, so that the
// end of a message does not wait for the mailer, which takes a good part of a second per
// run and is the bottleneck when a virus outbreak makes every other message notify.
//
// A connection thread builds a notification (envelope and text) and queues it. The queue
// is bounded: when it is full the caller waits for room, never drops, for at most the time
// its message's submissions have (zv_submit_deadline_t, else MilterTimeout). A submitter
// takes the oldest notification together with every other queued one for the same
// envelope (same sender, same recipients, same mailer program and time limit; up to
// ZV_NOTIFYQ_MAX_DIGEST notifications and ZV_NOTIFYQ_MAX_DIGEST_BYTES of text): one alone
// goes to the mailer as it was built, sealed (zv_seal); several go in one mailer run as a MIME digest
// (multipart/digest) whose parts are the notifications, each complete. While a backlog
// forms (more than one notification queued, or the last run carried several), a submitter
// that finds work waits a moment (at most ZV_NOTIFYQ_LINGER_MS) for more before its run,
// unless a full digest or half the queue's capacity is waiting already: fewer, larger
// runs keep up with an outbreak, while a lone notification on a quiet host goes at once.
// While one run is under way another submitter starts one beside it only when the oldest
// queued notification has waited ZV_NOTIFYQ_JOIN_MS or a large backlog waits: each run
// costs the host a mailer process and a delivery, CPU the mail in flight needs.
// The capacity (zv_notifyq_capacity) holds a full digest for every submitter and one more. Every notification
// is counted once as sent or failed; a failed one is logged with the message it was about.
// At the stop (zv_notifyq_stop) the queue takes no more and the submitters work on until it
// is empty or the time is up; then the submissions in progress end (the mailer is killed
// before its input closes, so it never submits a cut copy) and every notification still
// queued is logged as not sent and counted failed.
//
// Ownership: the queue owns what it holds (zv_notifyq_put takes the envelope and text and
// copies the mailer settings it needs).
// Threads: zv_notifyq_put and zv_notifyq_running from any thread; start and stop from the
// main thread, start before the connection threads run and stop after they are done.
#pragma once

#include "zv_mail.h"
#include "zv_options.h"

#include <cstddef>
#include <string>

// A digest holds at most this many notifications and about this many bytes of their texts.
constexpr size_t ZV_NOTIFYQ_MAX_DIGEST = 1000;
constexpr size_t ZV_NOTIFYQ_MAX_DIGEST_BYTES = 4u << 20;
// The longest wait of a submitter for more notifications while a backlog forms.
constexpr int ZV_NOTIFYQ_LINGER_MS = 50;
// While a run is under way, how long the oldest queued notification waits before a second
// submitter starts a run beside it (unless the backlog is large).
constexpr int ZV_NOTIFYQ_JOIN_MS = 250;

// The queue capacity for threads submitters: a full digest for each of them and one more
// (at least 1024), so that every submitter can carry a full digest while the next forms.
size_t zv_notifyq_capacity(int threads);

// Starts threads submitters over a queue of at most capacity notifications: true, or false
// (logged; notifications are then submitted in line by their connection threads).
bool zv_notifyq_start(int threads, size_t capacity);

// Whether notifications go through the queue.
bool zv_notifyq_running();

// Queues a notification for envelope with text; both are taken over whatever happens.
// about names the message it is about, for the log line of a failure; mailer is copied
// (the program and its time limit of the message's settings). Waits while the queue is
// full, within the time the caller's message has for its submissions: 1 queued, 0 not
// (logged and counted failed). What is sent is sealed with seal_key (ZV_SEAL_KEY_SIZE bytes).
int zv_notifyq_put(zv_envelope_t *envelope, char *text, std::string about, const zv_mailer_settings_t *mailer,
                   const uint8_t *seal_key);

// Stops the queue: waits up to seconds for it to empty, then ends the submissions still
// running and fails the notifications still queued (each logged). Returns how many were
// not sent for the stop. The queue may be started again afterwards.
size_t zv_notifyq_stop(int seconds);

// The digest the submitters send for several notifications to one envelope: the
// notifications' texts as its parts, the first one's From/To lines as its own. Exposed for
// tests.
std::string zv_notifyq_digest(const std::string *texts, size_t count);
