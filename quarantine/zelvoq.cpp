// zelvoq: the administrator's tool for the quarantine of zelvo-smf: list, show, release,
// delete and purge quarantined messages.
//
// It reads the filter's configuration file with the filter's own reader (Quarantine and
// its naming keys, FilterAccount, FilterMail, Sendmail, NotifyHashSalt), lets only root
// or the filter's account use it (root switches to the filter's account once the file is
// read), and reaches the quarantine only through zq_store. A release hands the message to
// the mailer as the filter's own mail is handed (zv_send_mail: "-i -bm -f FilterMail --
// recipients") with a release seal of zv_seal in front and a one-use release ticket left
// beside the quarantine metadata, by which the filter passes it once without quarantining
// it again.
//
// Ownership: the settings record lives for the whole run and is released before exit;
// descriptors are held by zvc::unique_fd. Threads: single-threaded; no exception leaves
// main.
#include "zq_store.h"
#include "zv_mail.h"
#include "zv_mailsend.h"
#include "zv_options.h"
#include "zv_seal.h"
#include "zvc_log.h"
#include "zvc_text.h"

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <getopt.h>
#include <memory>
#include <new>
#include <pwd.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

// The path that holds until -c or --conf names another; run copies it into the context before it
// looks at the options.
constexpr const char *kDefaultConf = "/etc/zelvo/zelvo_smf.conf";
// A command that works through several entries goes on after a bad one and remembers kExitFailed.
// Status 1 from list, delete or purge can therefore mean that part of the work was done.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a command failed, or some entries were refused
constexpr int kExitUsage = 2;

// Goes to stdout with status 0 when help is asked for, and to stderr with status 2 when the
// command is missing or unknown or a global option is wrong.
const char kUsage[] =
    "usage: zelvoq [-c FILE] COMMAND [OPTIONS] [ARGUMENTS]\n"
    "  list [--older-than DAYS] [--newer-than DAYS] [--sender GLOB] [--recipient GLOB]\n"
    "       [--virus GLOB] [--json]\n"
    "  show ID [--all]\n"
    "  release ID [--to ADDRESS]... [--keep]\n"
    "  delete ID...\n"
    "  purge --older-than DAYS\n"
    "options: -c, --conf FILE  the filter's configuration file (default /etc/zelvo/zelvo_smf.conf)\n"
    "         -h, --help       this text\n";

// Diagnostics go to stderr so that the listing or JSON on stdout stays clean for a program that
// reads it. The attribute makes the compiler check the arguments against the format; text from
// files or from the user has to go through %s, as in say("%s", ...).
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));
void say(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("zelvoq: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// The settings record, released when the run ends.
struct Settings {
    zv_settings_t s{};
    // Set by run only after zv_load_settings has succeeded. The destructor releases nothing while
    // it is false, so an early return before or during loading leaves the zeroed record alone.
    bool loaded = false;
    ~Settings()
    {
        if (loaded) zv_release_settings(&s);
    }
};

// What every command works with.
struct Context {
    // Declared first and so destroyed last: the directory descriptor in dir is closed before the
    // settings go. Commands use the release key, the mailer record and the filter's address
    // straight from here, so it must outlive the handler's call.
    Settings settings;
    std::string conf_path;
    zq_dir_t dir;
};

// A number of days (not negative, at most 100 years) from text: true, or false.
bool parse_days(const char *text, int64_t *days)
{
    // strtoll reports overflow through errno only, which is why errno is cleared first. "7" gives
    // 7; "", "7d" and "-1" give false and leave *days untouched. With the upper bound, days *
    // 86400 reaches at most 3153600000, too much for a signed 32-bit integer but far inside
    // int64_t, the type the callers calculate in.
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 36500) return false;
    *days = value;
    return true;
}

// Whether an address may be handed to the mailer: printable, without blanks, brackets,
// quotes or separators, not beginning with '-', at most 320 bytes.
bool address_valid(const std::string &address)
{
    if (address.empty() || address.size() > 320 || address[0] == '-') return false;
    for (unsigned char c : address) {
        if (c <= 0x20 || c == 0x7f || std::strchr("<>()[],;:\\\"'`|$", c) != nullptr) return false;
    }
    return true;
}

std::string format_time(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    // Stays "?" when localtime_r cannot convert the value. The formatted text takes 19 characters
    // and its end mark for four-digit years, and is in the local time zone.
    char text[32] = "?";
    if (localtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string join(const std::vector<std::string> &items, const char *separator)
{
    // Items are joined as they stand, with no quoting or escaping; the JSON output uses json_list
    // instead.
    std::string out;
    for (const std::string &item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

std::string json_list(const std::vector<std::string> &items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + zvc_json_string(items[i]);
    return out + "]";
}

// The text of a header block for the terminal (zvc_printable: line ends as line feeds,
// controls and bytes that are not UTF-8 as \xHH).
std::string printable(std::string_view text) { return zvc_printable(text, true); }

// One value on a line of its own (Sender: ...): nothing in it ends the line or reaches
// the terminal as a control.
std::string shown(const std::string &value) { return zvc_printable(value, false); }

// One value of a list entry's columns: bare, or quoted when it holds a blank or anything
// escaped, so that no value shifts the columns; "-" when empty.
std::string column(const std::string &value) { return value.empty() ? "-" : zvc_field(value); }

// A list of values as one column ("-" when empty).
std::string column_list(const std::vector<std::string> &values)
{
    return values.empty() ? "-" : zvc_field_list(values);
}

bool glob_any(const char *pattern, const std::vector<std::string> &values)
{
    for (const std::string &v : values)
        if (fnmatch(pattern, v.c_str(), FNM_CASEFOLD) == 0) return true;
    return false;
}

// The longest header block zelvoq reads into memory.
constexpr size_t kMaxHeaderBlock = 4 * 1024 * 1024;

// Hands the file from offset to its end to each(data, length) in pieces: true, or false
// with errno when it cannot be read.
template <typename Each>
bool each_piece(int fd, int64_t offset, Each each)
{
    // pread with an offset kept here leaves the descriptor's own position alone. The header pass
    // and the digest pass can thus run one after the other on the same descriptor without seeking.
    char buffer[65536];
    off_t at = static_cast<off_t>(offset);
    for (;;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        // A callback that returns false ends the walk early, and that is still a success: true
        // means that no read failed, not that the end of the file was reached.
        if (!each(buffer, static_cast<size_t>(n))) return true;
        at += n;
    }
}

// Where the body begins in text (after the first empty line), or npos.
size_t body_start(std::string_view text);

// Reads the header block of the message that begins at offset (up to and including the
// empty line) into *head: 1, 0 when no empty line comes within kMaxHeaderBlock bytes or
// before the end, -1 when the file cannot be read (errno).
int read_header_block(int fd, int64_t offset, std::string *head)
{
    head->clear();
    size_t end = std::string::npos;
    const bool read = each_piece(fd, offset, [&](const char *data, size_t length) {
        // The whole block is searched again: the empty line may straddle two pieces.
        head->append(data, length);
        end = body_start(*head);
        return end == std::string::npos && head->size() < kMaxHeaderBlock;
    });
    if (!read) return -1;
    // The size is tested only after a whole piece of up to 65536 bytes has been added, so an empty
    // line can be found beyond the limit; that counts as not found. *head then keeps all that was
    // read, and cmd_show still prints it.
    if (end == std::string::npos || end > kMaxHeaderBlock) return 0;
    // Cuts off the body bytes that came along in the last piece. The offset plus head->size() is
    // then exactly where the body begins, and cmd_release relies on this when it starts the
    // digest.
    head->resize(end);
    return 1;
}

size_t body_start(std::string_view text)
{
    // On each turn pos stands at the beginning of a line. In "A: 1\r\n\r\nhi" the first line feed
    // is at 5, so pos becomes 6, finds CR LF there and 8 is returned. An empty line at the very
    // start counts too. If the text ends in the middle of a CR LF pair the answer is npos, and
    // read_header_block asks again with more text.
    size_t pos = 0;
    while (pos < text.size()) {
        if (text.compare(pos, 2, "\r\n") == 0) return pos + 2;
        if (text[pos] == '\n') return pos + 1;
        const size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return std::string_view::npos;
        pos = end + 1;
    }
    return std::string_view::npos;
}

// ---- commands --------------------------------------------------------------------------

int cmd_list(Context &ctx, int argc, char **argv)
{
    int64_t older = -1, newer = -1;
    const char *sender = nullptr, *recipient = nullptr, *virus = nullptr;
    bool json = false;
    static const option options[] = {{"older-than", required_argument, nullptr, 'o'},
                                     {"newer-than", required_argument, nullptr, 'n'},
                                     {"sender", required_argument, nullptr, 's'},
                                     {"recipient", required_argument, nullptr, 'r'},
                                     {"virus", required_argument, nullptr, 'v'},
                                     {"json", no_argument, nullptr, 'j'},
                                     {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "o:n:s:r:v:j", options, nullptr)) != -1;) {
        switch (c) {
        case 'o':
        case 'n':
            if (!parse_days(optarg, c == 'o' ? &older : &newer)) {
                say("list: %s is not a number of days", optarg);
                return kExitUsage;
            }
            break;
        case 's': sender = optarg; break;
        case 'r': recipient = optarg; break;
        case 'v': virus = optarg; break;
        case 'j': json = true; break;
        default: return kExitUsage;
        }
    }
    if (optind != argc) {
        say("list: unexpected argument %s", argv[optind]);
        return kExitUsage;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::vector<std::string> problems;
    const std::vector<zq_entry_t> entries = ctx.dir.list(&problems);
    int status = problems.empty() ? kExitOk : kExitFailed;
    if (json) std::printf("[");
    bool first = true;
    for (const zq_entry_t &e : entries) {
        const bool meta = e.meta_state == 1;
        if (older >= 0 && e.time > now - older * 86400) continue;
        if (newer >= 0 && e.time < now - newer * 86400) continue;
        if (sender != nullptr && fnmatch(sender, e.sender.c_str(), FNM_CASEFOLD) != 0) continue;
        if (recipient != nullptr && !(meta && glob_any(recipient, e.meta.recipients))) continue;
        if (virus != nullptr && !(meta && glob_any(virus, e.meta.viruses))) continue;
        if (e.meta_state < 0) {
            say("%s", e.meta_error.c_str());
            status = kExitFailed;
        }
        const std::string outcome = meta ? e.meta.outcome : e.meta_state < 0 ? "refused" : "-";
        if (json) {
            std::printf("%s\n{\"id\":%s,\"time\":%" PRId64 ",\"sender\":%s,\"recipients\":%s,\"size\":%lld,"
                        "\"class\":%s,\"status\":%u,\"viruses\":%s,\"queue_id\":%s,\"metadata\":%s,\"policy\":%s}",
                        first ? "" : ",", zvc_json_string(e.id).c_str(), e.time, zvc_json_string(e.sender).c_str(),
                        json_list(meta ? e.meta.recipients : std::vector<std::string>{}).c_str(),
                        static_cast<long long>(e.st.st_size), zvc_json_string(outcome).c_str(),
                        meta ? e.meta.status : 0u,
                        json_list(meta ? e.meta.viruses : std::vector<std::string>{}).c_str(),
                        zvc_json_string(meta ? e.meta.queue_id : "").c_str(),
                        meta ? "\"yes\"" : e.meta_state < 0 ? "\"refused\"" : "\"none\"",
                        meta ? zvc_json_string(e.meta.policy).c_str() : "null");
        } else {
            const std::string rcpts = meta ? column_list(e.meta.recipients) : "-";
            const std::string viruses = meta ? column_list(e.meta.viruses) : "-";
            std::printf("%s  %s  %s  %s  %lld  %s  %s  %s\n", format_time(e.time).c_str(), column(e.id).c_str(),
                        column(e.sender).c_str(), rcpts.c_str(), static_cast<long long>(e.st.st_size),
                        column(outcome).c_str(), viruses.c_str(), meta ? column(e.meta.policy).c_str() : "-");
        }
        first = false;
    }
    if (json) std::printf("%s]\n", first ? "" : "\n");
    for (const std::string &p : problems) say("%s", p.c_str());
    return status;
}

int cmd_show(Context &ctx, int argc, char **argv)
{
    bool all = false;
    static const option options[] = {{"all", no_argument, nullptr, 'a'}, {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "a", options, nullptr)) != -1;) {
        if (c != 'a') return kExitUsage;
        all = true;
    }
    if (argc - optind != 1) {
        say("show: one ID expected");
        return kExitUsage;
    }
    zq_entry_t e;
    std::string error;
    zvc::unique_fd fd = ctx.dir.open_file(argv[optind], &e, &error);
    if (!fd.valid()) {
        say("show: %s", error.c_str());
        return kExitFailed;
    }
    if (e.meta_state < 0) {
        say("show: %s", e.meta_error.c_str());
        return kExitFailed;
    }
    std::printf("Id: %s\nQuarantined: %s\nSize: %lld\n", shown(e.id).c_str(), format_time(e.time).c_str(),
                static_cast<long long>(e.st.st_size));
    std::printf("Sender: %s\n", e.sender.empty() ? "-" : shown(e.sender).c_str());
    if (e.meta_state == 1) {
        std::printf("Recipients: %s\nQueue-Id: %s\nClass: %s\nStatus: 0x%x\nViruses: %s\nPolicy: %s\n",
                    shown(join(e.meta.recipients, ", ")).c_str(),
                    e.meta.queue_id.empty() ? "-" : shown(e.meta.queue_id).c_str(), shown(e.meta.outcome).c_str(),
                    e.meta.status, e.meta.viruses.empty() ? "-" : shown(join(e.meta.viruses, ", ")).c_str(),
                    shown(e.meta.policy).c_str());
    } else {
        std::printf("Metadata: none (recipients and verdict unknown)\n");
    }
    std::fputc('\n', stdout);
    if (all) {
        // The whole file, in pieces; a CR that ends a piece waits for the next one, where
        // it may turn out to end a line, and so does the beginning of a UTF-8 sequence
        // that the next piece completes.
        std::string carried;
        const bool read = each_piece(fd.get(), 0, [&](const char *data, size_t length) {
            carried.append(data, length);
            const size_t hold = carried.back() == '\r' ? 1 : zvc_utf8_pending(carried);
            std::fputs(printable(std::string_view(carried).substr(0, carried.size() - hold)).c_str(), stdout);
            carried.erase(0, carried.size() - hold);
            return true;
        });
        std::fputs(printable(carried).c_str(), stdout);
        if (!read) {
            say("show: %s: cannot read - %s", e.id.c_str(), std::strerror(errno));
            return kExitFailed;
        }
        return kExitOk;
    }
    std::string head;
    const int found = read_header_block(fd.get(), e.headers_offset, &head);
    if (found < 0) {
        say("show: %s: cannot read - %s", e.id.c_str(), std::strerror(errno));
        return kExitFailed;
    }
    std::fputs(printable(head).c_str(), stdout);
    if (found == 0) std::printf("\n[no end of the header block within %zu bytes]\n", kMaxHeaderBlock);
    return kExitOk;
}

int cmd_release(Context &ctx, int argc, char **argv)
{
    std::vector<std::string> to;
    bool keep = false;
    static const option options[] = {
        {"to", required_argument, nullptr, 't'}, {"keep", no_argument, nullptr, 'k'}, {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "t:k", options, nullptr)) != -1;) {
        if (c == 't') to.emplace_back(optarg);
        else if (c == 'k') keep = true;
        else return kExitUsage;
    }
    if (argc - optind != 1) {
        say("release: one ID expected");
        return kExitUsage;
    }
    const zv_settings_t &s = ctx.settings.s;
    if (!s.actions.seal_key_salted) {
        say("release: NotifyHashSalt is not set in %s, so the filter could not recognise a released message "
            "and would quarantine it again. Set it in [NotificationOptions] to a long random secret (for "
            "example the output of `openssl rand -hex 32`), restart zelvo-smf, and release again.",
            ctx.conf_path.c_str());
        return kExitFailed;
    }
    zq_entry_t e;
    std::string error;
    zvc::unique_fd fd = ctx.dir.open_file(argv[optind], &e, &error);
    if (!fd.valid()) {
        say("release: %s", error.c_str());
        return kExitFailed;
    }
    if (e.meta_state < 0) {
        say("release: %s", e.meta_error.c_str());
        return kExitFailed;
    }
    // Held until the file is removed or moved aside: two releases of one message cannot
    // both send it.
    if (!zq_dir_t::lock(fd.get(), e.id, &error)) {
        say("release: %s", error.c_str());
        return kExitFailed;
    }
    std::vector<std::string> rcpts = !to.empty() ? to : e.meta_state == 1 ? e.meta.recipients : to;
    if (rcpts.empty()) {
        say("release: %s has no metadata, so its recipients are unknown: name them with --to", e.id.c_str());
        return kExitFailed;
    }
    for (const std::string &r : rcpts) {
        if (!address_valid(r)) {
            say("release: refused recipient address \"%s\" (blanks, brackets, quotes, separators or a leading '-')",
                shown(r).c_str());
            return kExitFailed;
        }
    }
    std::unique_ptr<zv_envelope_t, decltype(&zv_envelope_free)> envelope(
        zv_envelope_create(s.actions.filter_address), &zv_envelope_free);
    if (envelope == nullptr) {
        say("release: no memory");
        return kExitFailed;
    }
    for (const std::string &r : rcpts) {
        if (!e_add_rcpt(envelope.get(), r.c_str())) {
            say("release: no memory");
            return kExitFailed;
        }
    }
    // The seal covers the message as it is in the quarantine file, for this envelope; the
    // ticket beside the metadata lets the filter honour it once.
    std::string seal_line, nonce, sender;
    std::vector<std::string> sealed_rcpts;
    if (!zv_seal_envelope(envelope.get(), &sender, &sealed_rcpts) ||
        !zv_seal_file(s.actions.seal_key, ZV_SEAL_RELEASE, e.id, sender, sealed_rcpts, fd.get(),
                      static_cast<off_t>(e.headers_offset), &seal_line, &nonce)) {
        if (errno != 0) say("release: %s: cannot read - %s", e.id.c_str(), std::strerror(errno));
        else say("release: %s: cannot make the release seal", e.id.c_str());
        return kExitFailed;
    }
    if (!zv_seal_ticket_write(ctx.dir.fd(), e.id, nonce, &error)) {
        say("release: %s: %s", e.id.c_str(), error.c_str());
        return kExitFailed;
    }
    // The mailer reads the file this descriptor holds: no name in the quarantine directory
    // is looked up again.
    const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
    if (!zv_send_mail_headed(envelope.get(), seal_line.c_str(), path.c_str(), static_cast<off_t>(e.headers_offset),
                             &s.mailer)) {
        zv_seal_ticket_remove(ctx.dir.fd(), e.id, nonce);
        say("release: %s: the mailer %s did not accept the message; it stays in the quarantine", e.id.c_str(),
            s.mailer.sendmail);
        return kExitFailed;
    }
    const std::string list = join(rcpts, ", ");
    syslog(LOG_NOTICE, "released %s (from %s) to %s by uid %d", e.id.c_str(), e.sender.c_str(), list.c_str(),
           static_cast<int>(getuid()));
    std::printf("released %s to %s\n", e.id.c_str(), list.c_str());
    if (keep) {
        zq_dir_t released;
        if (!ctx.dir.open_sub(ZQ_RELEASED_DIR, true, &released, &error) ||
            !ctx.dir.move_to(released, e.id, &error)) {
            say("release: %s was released but not moved aside: %s", e.id.c_str(), error.c_str());
            return kExitFailed;
        }
    } else if (!ctx.dir.remove(e.id, &error, false)) {
        say("release: %s was released but not removed: %s", e.id.c_str(), error.c_str());
        return kExitFailed;
    }
    return kExitOk;
}

int cmd_delete(Context &ctx, int argc, char **argv)
{
    static const option options[] = {{nullptr, 0, nullptr, 0}};
    if (getopt_long(argc, argv, "", options, nullptr) != -1) return kExitUsage;  // no options, "--" allowed
    if (argc - optind < 1) {
        say("delete: at least one ID expected");
        return kExitUsage;
    }
    int status = kExitOk;
    // Each id stands on its own: a failure is reported and remembered, and the remaining ones are
    // still deleted.
    for (int i = optind; i < argc; ++i) {
        std::string error;
        if (ctx.dir.remove(argv[i], &error)) {
            syslog(LOG_NOTICE, "deleted %s by uid %d", argv[i], static_cast<int>(getuid()));
        } else {
            say("delete: %s", error.c_str());
            status = kExitFailed;
        }
    }
    return status;
}

// Removes from dir every quarantine file older than cutoff; counts into *removed.
int purge_dir(const zq_dir_t &dir, int64_t cutoff, int *removed)
{
    // Filled by the listing and again by the orphan pass. One message in it is enough for status
    // 1, however many files were removed.
    std::vector<std::string> problems;
    int status = kExitOk;
    for (const zq_entry_t &e : dir.list(&problems)) {
        // A file whose metadata is refused is judged by its own time.
        const int64_t time = e.meta_state == 1 ? e.time : static_cast<int64_t>(e.st.st_mtime);
        // Only what is strictly older goes; a file dated exactly at the cutoff stays. For 30 days
        // the cutoff lies 2592000 seconds before now.
        if (time >= cutoff) continue;
        std::string error;
        if (dir.remove(e.id, &error)) ++*removed;
        else {
            say("purge: %s", error.c_str());
            status = kExitFailed;
        }
    }
    *removed += dir.remove_orphans(cutoff, &problems);
    for (const std::string &p : problems) say("purge: %s", p.c_str());
    return problems.empty() ? status : kExitFailed;
}

int cmd_purge(Context &ctx, int argc, char **argv)
{
    // -1 means that the option is missing, which is refused below, so a bare purge never removes
    // anything. 0 is accepted and puts the cutoff at the present second: everything dated before
    // it is removed.
    int64_t days = -1;
    static const option options[] = {{"older-than", required_argument, nullptr, 'o'}, {nullptr, 0, nullptr, 0}};
    for (int c; (c = getopt_long(argc, argv, "o:", options, nullptr)) != -1;) {
        if (c != 'o' || !parse_days(optarg, &days)) {
            // For an unknown option or a missing argument getopt_long has already printed its own
            // message; only a bad number needs one here.
            if (c == 'o') say("purge: %s is not a number of days", optarg);
            return kExitUsage;
        }
    }
    if (days < 0 || optind != argc) {
        say("purge: --older-than DAYS expected");
        return kExitUsage;
    }
    const int64_t cutoff = static_cast<int64_t>(std::time(nullptr)) - days * 86400;
    int removed = 0;
    int status = purge_dir(ctx.dir, cutoff, &removed);
    zq_dir_t released;
    std::string error;
    struct stat st {};
    // The directory exists only once a release with --keep has made it, so its absence is no
    // error. Links are not followed here: a symbolic link counts as present and goes on to
    // open_sub, which refuses it.
    if (fstatat(ctx.dir.fd(), ZQ_RELEASED_DIR, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (ctx.dir.open_sub(ZQ_RELEASED_DIR, false, &released, &error)) {
            // The same cutoff and the same counter serve both directories, so the total below
            // includes released messages that were kept.
            if (purge_dir(released, cutoff, &removed) != kExitOk) status = kExitFailed;
        } else {
            say("purge: %s", error.c_str());
            status = kExitFailed;
        }
    }
    syslog(LOG_NOTICE, "purge: %d file(s) older than %lld day(s) removed", removed, static_cast<long long>(days));
    std::printf("removed %d file(s) older than %lld day(s)\n", removed, static_cast<long long>(days));
    return status;
}

// Whether the calling user may use the tool, and the uid that owns quarantine files.
bool allowed(const zv_settings_t &s, uid_t *owner)
{
    const char *account = s.scan.filter_account;
    // Stays 0 when no account is configured: then only root may use the tool, and the quarantine
    // files have to belong to root.
    uid_t filter_uid = 0;
    if (account != nullptr && account[0] != '\0') {
        const passwd *pw = getpwnam(account);
        if (pw == nullptr) {
            say("the filter's account %s does not exist", account);
            return false;
        }
        // Copied at once, because getpwnam returns a record that the next lookup may overwrite.
        filter_uid = pw->pw_uid;
    }
    *owner = filter_uid;
    const uid_t uid = getuid();
    if (uid == 0 || uid == filter_uid) return true;
    say("only root or the filter's account (%s) may use zelvoq", account != nullptr && account[0] ? account : "root");
    return false;
}

int run(int argc, char **argv)
{
    Context ctx;
    ctx.conf_path = kDefaultConf;
    static const option options[] = {
        {"conf", required_argument, nullptr, 'c'}, {"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    opterr = 1;
    // The '+' stops the scan at the first word that is no option. Without it GNU getopt would look
    // past the command, and "list --json" would fail here because --json is unknown to this table.
    for (int c; (c = getopt_long(argc, argv, "+c:h", options, nullptr)) != -1;) {
        if (c == 'c') ctx.conf_path = optarg;
        else if (c == 'h') {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else {
            std::fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    if (optind >= argc) {
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    const std::string command = argv[optind];
    using Command = int (*)(Context &, int, char **);
    // The handlers share one signature and get the arguments from the command's name on. An
    // unknown name is found before the configuration is read.
    Command handler = command == "list"      ? cmd_list
                      : command == "show"    ? cmd_show
                      : command == "release" ? cmd_release
                      : command == "delete"  ? cmd_delete
                      : command == "purge"   ? cmd_purge
                                             : nullptr;
    if (handler == nullptr) {
        say("unknown command %s", command.c_str());
        std::fputs(kUsage, stderr);
        return kExitUsage;
    }
    // The command's own options follow its name.
    const int sub_argc = argc - optind;
    // The command's name takes the place of the program name. For "zelvoq -c f show X" optind is
    // 3, so sub_argc is 2 and sub_argv holds "show" and "X".
    char **sub_argv = argv + optind;
    // The configuration names the filter's account, so it is read first; a user who
    // cannot read it gets no further anyway.
    zvc_log_init(nullptr, ZVC_LOG_ERRORS, LOG_MAIL, LOG_INFO);
    if (!zv_load_settings(ctx.conf_path.c_str(), &ctx.settings.s)) {
        say("cannot read the configuration %s", ctx.conf_path.c_str());
        return kExitFailed;
    }
    ctx.settings.loaded = true;
    const zv_settings_t &s = ctx.settings.s;
    uid_t owner = 0;
    // Has to come before the switch of account, as it judges the user who called the tool.
    if (!allowed(s, &owner)) return kExitFailed;
    // Needed only for root with another account configured. From here on the quarantine is opened,
    // files are removed and the mailer is started as that account; open_sub also expects a
    // subdirectory to belong to the account the process runs under.
    if (getuid() == 0 && owner != 0 && !zv_set_account(s.scan.filter_account)) {
        say("cannot switch to the filter's account %s", s.scan.filter_account);
        return kExitFailed;
    }
    // Waits for the settings because the facility comes from them. openlog may keep the pointer to
    // the name, so it must be text that lasts, as a literal does.
    openlog("zelvoq", LOG_PID, s.log.facility);
    if (s.actions.quarantine.directory == nullptr) {
        say("no Quarantine directory is set in %s", ctx.conf_path.c_str());
        return kExitFailed;
    }
    std::string error;
    // owner is kept in the directory object, which compares it with the owner of each file before
    // giving the file out.
    if (!ctx.dir.open(s.actions.quarantine.directory, owner, s.actions.quarantine, &error)) {
        say("%s", error.c_str());
        return kExitFailed;
    }
    // 0 instead of 1 makes glibc start afresh, including its inner position and the '+' mode of
    // the scan in run.
    optind = 0;  // the command's own options: a fresh getopt scan from its argv[1]
    return handler(ctx, sub_argc, sub_argv);
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        const int status = run(argc, argv);
        // stdout is buffered, so a full disk may show only at this point. Without the check a
        // cut-off listing written to a file could still end with status 0.
        if (std::fflush(stdout) != 0) return kExitFailed;
        return status;
    } catch (const std::exception &e) {
        // Failed allocations while texts are built end up here. The objects in run have been
        // destroyed by then, the settings included.
        say("%s", e.what());
    } catch (...) {
        say("unexpected failure");
    }
    return kExitFailed;
}
