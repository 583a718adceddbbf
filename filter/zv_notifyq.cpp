// zv_notifyq: the notification queue and its submitter threads (see zv_notifyq.h).
#include "zv_notifyq.h"

#include "zv_dfork.h"
#include "zv_mailsend.h"
#include "zv_seal.h"
#include "zv_stats.h"
#include "zvc_log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <strings.h>
#include <string_view>
#include <sys/random.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using EnvelopePtr = std::unique_ptr<zv_envelope_t, decltype(&zv_envelope_free)>;

constexpr size_t kMaxBatch = ZV_NOTIFYQ_MAX_DIGEST;
constexpr size_t kMaxBatchBytes = ZV_NOTIFYQ_MAX_DIGEST_BYTES;
constexpr auto kLinger = std::chrono::milliseconds(ZV_NOTIFYQ_LINGER_MS);
constexpr auto kJoinAfter = std::chrono::milliseconds(ZV_NOTIFYQ_JOIN_MS);


struct Notification {
    EnvelopePtr envelope{nullptr, &zv_envelope_free};
    std::string text;
    std::string about;  // the message it is about, for a failure's log line
    std::string key;    // sender and recipients: notifications with one key share a digest
    std::string program;  // the mailer program and its time limit
    int32_t timeout = 0;
    std::array<uint8_t, ZV_SEAL_KEY_SIZE> seal_key{};  // what it is sealed with when it goes
    Clock::time_point queued_at;  // when it was queued
};

struct Queue {
    std::mutex mutex;
    std::condition_variable work;   // something to send, or the stop
    std::condition_variable room;   // room in the queue, or the stop
    std::condition_variable empty;  // nothing queued and no submitter busy
    std::deque<Notification> items;
    size_t capacity = 0;
    size_t last_batch = 0;  // notifications in the latest batch taken
    int busy = 0;
    bool running = false;
    bool stopping = false;
    std::vector<std::thread> threads;
};

Queue g_queue;

// The envelope as one text: sender, then each recipient, each ended by a line feed.
std::string envelope_key(zv_envelope_t *envelope)
{
    std::string key = e_get_from(envelope);
    key += '\n';
    zvc_strlist_t *rcpts = e_rcpts(envelope);
    zvc_strlist_rewind(rcpts, 0);
    for (const char *r = zvc_strlist_next(rcpts); r != nullptr; r = zvc_strlist_next(rcpts)) {
        key += r;
        key += '\n';
    }
    return key;
}

// The recipients of the envelope for a log line ("a, b").
std::string recipients_of(zv_envelope_t *envelope)
{
    std::string out;
    zvc_strlist_t *rcpts = e_rcpts(envelope);
    zvc_strlist_rewind(rcpts, 0);
    for (const char *r = zvc_strlist_next(rcpts); r != nullptr; r = zvc_strlist_next(rcpts)) {
        if (!out.empty()) out += ", ";
        out += r;
    }
    return out;
}

// Takes the oldest notification and every later one with its key, within the bounds.
// Throws (bad_alloc) only before anything has left the queue: the batch's room is reserved
// first, and moving a notification does not allocate.
std::vector<Notification> take_batch(Queue &q)
{
    std::vector<Notification> batch;
    batch.reserve(std::min(kMaxBatch, q.items.size()));
    batch.push_back(std::move(q.items.front()));
    q.items.pop_front();
    size_t bytes = batch.front().text.size();
    for (auto it = q.items.begin(); it != q.items.end() && batch.size() < kMaxBatch;) {
        if (it->key == batch.front().key && it->program == batch.front().program &&
            it->timeout == batch.front().timeout && bytes + it->text.size() <= kMaxBatchBytes) {
            bytes += it->text.size();
            batch.push_back(std::move(*it));
            it = q.items.erase(it);
        } else {
            ++it;
        }
    }
    return batch;
}

// Counts and logs the outcome of a batch.
void account(const std::vector<Notification> &batch, bool sent, const char *why)
{
    const std::string to = recipients_of(batch.front().envelope.get());
    for (const Notification &n : batch) {
        zv_stats_event(sent ? ZV_EVENT_NOTIFY_SENT : ZV_EVENT_NOTIFY_FAILED);
        if (!sent)
            zvc_log(ZVC_LOG_ERRORS, "zvlib: notify: notification to %s about %s not sent - %s", to.c_str(),
                    n.about.c_str(), why);
    }
    if (sent && batch.size() > 1)
        zvc_log(ZVC_LOG_INFO, "zvlib: notify: %zu notifications to %s sent as one digest", batch.size(), to.c_str());
}

std::string digest_of(const std::vector<const std::string *> &texts);

// Submits one batch: the notification itself, or the digest of several.
void submit(const std::vector<Notification> &batch)
{
    zv_mailer_settings_t mailer{};
    mailer.sendmail = const_cast<char *>(batch.front().program.c_str());
    mailer.milter_timeout = batch.front().timeout;
    std::string digest;
    const char *text = batch.front().text.c_str();
    if (batch.size() > 1) {
        try {
            std::vector<const std::string *> texts;
            texts.reserve(batch.size());
            for (const Notification &n : batch) texts.push_back(&n.text);
            digest = digest_of(texts);
        } catch (const std::exception &) {
            account(batch, false, "no memory for the digest");
            return;
        }
        text = digest.c_str();
    }
    zv_stats_event(ZV_EVENT_NOTIFY_RUN);
    // What goes to the mailer is sealed, the digest as a whole: it is known for the
    // filter's own mail when it comes back.
    std::string sealed;
    if (!zv_seal_envelope_text(batch.front().seal_key.data(), ZV_SEAL_NOTIFY, batch.front().envelope.get(), text,
                               &sealed)) {
        account(batch, false, "it could not be sealed");
        return;
    }
    const bool sent = zv_send_mail(batch.front().envelope.get(), nullptr, 0, sealed.c_str(), &mailer) == 1;
    account(batch, sent, zv_submit_cancelled() ? "the filter stopped" : "the mailer did not take it");
}

// Whether the queue holds enough that a run should start now: a full digest, or half the
// capacity (the ends of message must not meet a full queue). Called with the lock held.
bool backlog_is_large(const Queue &q) { return q.items.size() >= kMaxBatch || q.items.size() * 2 >= q.capacity; }

// Whether a submitter may start a run on the queued notifications now: when no run is under
// way, at the stop, for a large backlog, or once the oldest has waited kJoinAfter. Called
// with the lock held and something queued.
bool may_start_run(const Queue &q)
{
    return q.busy == 0 || q.stopping || backlog_is_large(q) || Clock::now() >= q.items.front().queued_at + kJoinAfter;
}

void submitter(Queue &q)
{
    std::unique_lock<std::mutex> lock(q.mutex);
    for (;;) {
        q.work.wait(lock, [&] { return !q.items.empty() || q.stopping; });
        if (q.items.empty()) return;  // stopping with nothing left
        if (!may_start_run(q)) {
            // A run is under way: this submitter starts one beside it only when the oldest
            // notification has waited kJoinAfter, or the backlog is large. The one under
            // way takes what is queued when it ends, so runs stay few and large (every run
            // costs the host a mailer process and a delivery) while none waits much longer.
            q.work.wait_until(lock, q.items.front().queued_at + kJoinAfter);
            continue;  // look again: the run may have ended, or the queue changed
        }
        if (q.items.size() > 1 || q.last_batch > 1) {
            // A backlog forms: a moment for more, so that one run carries them. The
            // predicate ends the wait early for a full digest, a half-full queue, the stop,
            // or another submitter that took everything.
            q.work.wait_for(lock, kLinger, [&] { return q.stopping || q.items.empty() || backlog_is_large(q); });
            if (q.items.empty()) {
                if (q.stopping) return;
                continue;
            }
            if (!may_start_run(q)) continue;  // another submitter started a run meanwhile
        }
        std::vector<Notification> batch;
        try {
            batch = take_batch(q);
        } catch (const std::exception &) {
            // Nothing left the queue: try again a moment later.
            q.work.wait_for(lock, std::chrono::milliseconds(100));
            continue;
        }
        ++q.busy;
        q.last_batch = batch.size();
        zv_stats_notify_queued(q.items.size());
        q.room.notify_all();
        lock.unlock();
        try {
            submit(batch);
        } catch (const std::exception &) {
            // Only the accounting's texts allocate after the submission: count what is left.
            for (size_t i = 0; i < batch.size(); ++i) zv_stats_event(ZV_EVENT_NOTIFY_FAILED);
            zvc_log(ZVC_LOG_ERRORS, "zvlib: notify: no memory to account for %zu notifications", batch.size());
        }
        batch.clear();
        lock.lock();
        --q.busy;
        if (q.items.empty() && q.busy == 0) q.empty.notify_all();
    }
}

// A boundary that none of the texts contains.
std::string boundary_for(const std::vector<const std::string *> &texts)
{
    for (;;) {
        unsigned char random[12] = {};
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            const auto now = Clock::now().time_since_epoch().count();
            std::memcpy(random, &now, sizeof now);
        }
        std::string b = "=_zelvo-digest-";
        static const char hex[] = "0123456789abcdef";
        for (unsigned char c : random) {
            b += hex[c >> 4];
            b += hex[c & 15];
        }
        bool clash = false;
        for (size_t i = 0; i < texts.size() && !clash; ++i) clash = texts[i]->find(b) != std::string::npos;
        if (!clash) return b;
    }
}

// Whether line begins with header name (any case).
bool is_header(std::string_view line, const char *name)
{
    const size_t n = std::strlen(name);
    return line.size() >= n && strncasecmp(line.data(), name, n) == 0;
}

// Calls each(line, in_header) for every line of text (line end included).
template <typename Each>
void for_each_line(const std::string &text, Each each)
{
    bool in_header = true;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + pos, end - pos);
        pos = end;
        if (in_header && (line == "\n" || line == "\r\n")) in_header = false;
        each(line, in_header);
    }
}

// The digest of the texts (see zv_notifyq_digest). The parts lose only whole lines of
// their texts, and a boundary holds no line end, so a boundary that no text contains is
// in no part either.
std::string digest_of(const std::vector<const std::string *> &texts)
{
    std::string head;  // From and To of the first text
    bool copying = false;
    for_each_line(*texts.front(), [&](std::string_view line, bool in_header) {
        if (!in_header) return;
        if (line.empty() || (line[0] != ' ' && line[0] != '\t'))
            copying = is_header(line, "From:") || is_header(line, "To:");
        if (copying) head += line;
    });
    const std::string boundary = boundary_for(texts);
    const std::string count = std::to_string(texts.size());
    std::string out = head;
    out += "Subject: [zelvo-smf] " + count + " notifications\n";
    out += "Auto-Submitted: auto-generated\n";
    out += "MIME-Version: 1.0\n";
    out += "Content-Type: multipart/digest; boundary=\"" + boundary + "\"\n\n";
    out += "This message holds " + count +
           " notifications of the mail filter that were due at the same time, one per part.\n";
    for (const std::string *t : texts) {
        out += "\n--" + boundary + "\n\n";
        out += *t;
        if (!out.empty() && out.back() != '\n') out += '\n';
    }
    out += "\n--" + boundary + "--\n";
    return out;
}

}  // namespace

std::string zv_notifyq_digest(const std::string *texts, size_t count)
{
    std::vector<const std::string *> pointers;
    for (size_t i = 0; i < count; ++i) pointers.push_back(&texts[i]);
    return pointers.empty() ? std::string() : digest_of(pointers);
}

size_t zv_notifyq_capacity(int threads)
{
    const size_t wanted = (static_cast<size_t>(threads > 0 ? threads : 0) + 1) * kMaxBatch;
    return std::max<size_t>(wanted, 1024);
}

bool zv_notifyq_start(int threads, size_t capacity)
{
    Queue &q = g_queue;
    std::unique_lock<std::mutex> lock(q.mutex);
    if (q.running || threads <= 0 || capacity == 0) return false;
    zv_submit_cancel(false);
    q.capacity = capacity;
    q.last_batch = 0;
    q.stopping = false;
    try {
        for (int i = 0; i < threads; ++i) q.threads.emplace_back(submitter, std::ref(q));
    } catch (const std::exception &e) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: notify: cannot start the submitter threads (%s) - notifications are sent in line",
                e.what());
        q.stopping = true;
        q.work.notify_all();
        std::vector<std::thread> started;
        started.swap(q.threads);
        lock.unlock();
        for (std::thread &t : started) t.join();
        return false;
    }
    q.running = true;
    zvc_log(ZVC_LOG_INFO, "set notification submitters = %d, queue of %zu", threads, capacity);
    return true;
}

bool zv_notifyq_running()
{
    std::lock_guard<std::mutex> lock(g_queue.mutex);
    return g_queue.running && !g_queue.stopping;
}

int zv_notifyq_put(zv_envelope_t *envelope, char *text, std::string about, const zv_mailer_settings_t *mailer,
                   const uint8_t *seal_key)
{
    Queue &q = g_queue;
    Notification n;
    n.envelope.reset(envelope);
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    const char *why = nullptr;
    try {
        n.text = text != nullptr ? text : "";
        n.about = std::move(about);
        n.key = envelope_key(envelope);
        n.program = mailer != nullptr && mailer->sendmail != nullptr ? mailer->sendmail : "";
        n.timeout = mailer != nullptr ? mailer->milter_timeout : 0;
        if (seal_key != nullptr) std::memcpy(n.seal_key.data(), seal_key, ZV_SEAL_KEY_SIZE);
        owned.reset();
        n.queued_at = Clock::now();
        std::unique_lock<std::mutex> lock(q.mutex);
        Clock::time_point end;
        const bool limited = zv_submit_end(n.timeout, &end);
        const auto ready = [&] { return q.stopping || !q.running || q.items.size() < q.capacity; };
        bool full = false;
        if (!ready()) {
            // The end of message waits for room: counted, for the operating counters.
            const auto begin = Clock::now();
            full = limited ? !q.room.wait_until(lock, end, ready) : (q.room.wait(lock, ready), false);
            zv_stats_notify_waited(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count()));
        }
        if (full) {
            why = "the notification queue stayed full";
        } else if (q.stopping || !q.running) {
            why = "the filter stopped";
        } else {
            const bool was_empty = q.items.empty();
            q.items.push_back(std::move(n));
            zv_stats_notify_queued(q.items.size());
            // A submitter needs waking only for a first notification (to send it, or to time
            // its wait beside a run under way) or a backlog that has become large; the others
            // wait with time limits of their own. Waking one at every notification would
            // switch threads thousands of times a second in an outbreak, beside the mail.
            if (was_empty || backlog_is_large(q)) q.work.notify_one();
            return 1;
        }
    } catch (const std::exception &) {
        why = "no memory for the notification";
    }
    zv_stats_event(ZV_EVENT_NOTIFY_FAILED);
    zvc_log(ZVC_LOG_ERRORS, "zvlib: notify: notification about %s not sent - %s", n.about.c_str(), why);
    return 0;
}

size_t zv_notifyq_stop(int seconds)
{
    Queue &q = g_queue;
    std::unique_lock<std::mutex> lock(q.mutex);
    if (!q.running) return 0;
    const size_t pending = q.items.size() + static_cast<size_t>(q.busy);
    if (pending > 0)
        zvc_log(ZVC_LOG_INFO, "waiting up to %d s for %zu notifications to be submitted", seconds, pending);
    const bool drained = q.empty.wait_for(lock, std::chrono::seconds(seconds > 0 ? seconds : 0),
                                          [&] { return q.items.empty() && q.busy == 0; });
    q.stopping = true;
    std::deque<Notification> left;
    left.swap(q.items);
    zv_stats_notify_queued(0);
    if (!drained) zv_submit_cancel(true);  // the submissions still running end now
    q.work.notify_all();
    q.room.notify_all();
    std::vector<std::thread> threads;
    threads.swap(q.threads);
    lock.unlock();
    for (std::thread &t : threads) t.join();
    for (const Notification &n : left) {
        zv_stats_event(ZV_EVENT_NOTIFY_FAILED);
        try {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: notify: notification to %s about %s not sent - the filter stopped",
                    recipients_of(n.envelope.get()).c_str(), n.about.c_str());
        } catch (const std::exception &) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: notify: notification about %s not sent - the filter stopped",
                    n.about.c_str());
        }
    }
    lock.lock();
    q.running = false;
    return left.size();
}
