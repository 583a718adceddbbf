// Fuzz target: the milter callbacks of zelvo-smf (envelope, headers, body chunks, end of
// message with the cure write-back, abort and close) driven through the libmilter test
// double, with the client library talking to a scripted daemon whose replies (and
// in-place cures of the spool file) come from the input.
//
// The callbacks are called only in orders libmilter can produce: a message starts with the
// envelope sender, recipients follow, then headers, the end of headers, body chunks and
// the end of message; a reply other than "continue" ends the message (a rejected
// recipient only ends itself); abort may come at any time, close ends the connection.
//
// Input: a byte choosing the settings (0: LocalScan with cure, FastNotify, DenyOnOne off;
// 1: contents sent to the daemon, rule filter on, DenyOnOne on, no FastNotify), a byte of
// macro bits (1: no "{i}", 2: no "{_}", 4: "{i}" only from DATA on, as Postfix gives it)
// with two short texts for the macros, then up to
// 64 operations, each a byte and its arguments:
//   0 envelope sender (short text), 1 recipient (short text), 2 header (short name,
//   16-bit counted value), 3 end of headers, 4 body chunk (16-bit counted), 5 end of
//   message (a byte of script bits: 1 cure; 16-bit cut offset, 16-bit cut length, 16-bit
//   counted reply), 6 abort, 7 close and a new connection, 8 knob bits of the double
//   (1 setpriv fails, 2 chgheader fails, 4 replacebody fails), 9 a seal-like header (a
//   byte choosing its name among the seal's and the old markers', in another case or
//   with a suffix) with a secret value and a short text after it.
// Checks: every reply is one libmilter knows; a seal-like value never reaches the log
// (everything is logged, into memory); a message that is let through has every seal-like
// header it came with removed; a body handed back to the MTA is the body of the file as
// the daemon cured it, and the message is then accepted (deferred when a header change it
// needs fails); after close the private-data slot is empty, no spool file is left, no
// descriptor is left open and every daemon session has ended.
#include "fuzz_support.h"
#include "milter_double.h"
#include "zelvo_smf.h"
#include "zv_files.h"
#include "zv_seal.h"
#include "zvc_lib.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace {

// The value of every seal-like header the input adds: it must never reach the log.
constexpr const char *kSecret = "5ea1ed5ec4e7f00d";

zvfuzz::ScriptedDaemon *daemon_ = nullptr;
zv_settings_t variants[2];
char hostname[] = "mx.example.test";
std::string spool_dir;
std::string quarantine_dir;

std::string config(int variant, const std::string &daemon)
{
    const std::string dir = zvfuzz::scratch_dir();
    const bool a = variant == 0;
    std::string c;
    c += "[DaemonCommunication]\nAddress = " + daemon + "\nTimeout = 30\n";
    c += "[Scanning]\nSpool = " + spool_dir + "\nLocalScan = " + (a ? "yes" : "no") +
         "\nDenyList = " ZV_SOURCE_DIR "/etc/deny.list\nDenyOnOne = " + (a ? "no" : "yes") +
         "\nRuleFilter = " + (a ? "no" : "yes") + "\nReportMaxSize = " + (a ? "4096" : "0") + "\n";
    c += "[Logging]\nDebugSpool = no\n";
    c += "[Actions]\nFilterMail = zelvo-daemon@example.org\nAdminMail = postmaster@example.org\n";
    c += "Quarantine = " + quarantine_dir + "\n";
    if (a)
        c += "Infected = cure\nIncureable = quarantine\nSuspicious = reject\nSkipObject = pass\n"
             "ArchiveRestriction = quarantine\nScanningErrors = tempfail\nProcessingErrors = quarantine\n"
             "EmptyFrom = continue\n";
    else
        c += "Infected = quarantine\nIncureable = reject\nSuspicious = discard\nSkipObject = quarantine\n"
             "ArchiveRestriction = pass\nScanningErrors = quarantine\nProcessingErrors = tempfail\n"
             "RuleFilterAlert = discard\nEmptyFrom = discard\n";
    for (const char *section : {"VirusNotifications", "SkipNotifications", "ArchiveRestrictionNotifications",
                                "ErrorNotifications", "RuleFilterNotifications"})
        c += std::string("[") + section + "]\nSenderNotify = no\nAdminNotify = no\nRcptsNotify = no\n";
    // The mailer is never started: every notification is off and no action redirects.
    c += "[Mailer]\nMailSystem = Sendmail\nSendmail = /bin/false\nMilterAddress = local:" + dir + "/milter.sock\n";
    c += std::string("[NotificationOptions]\nFastNotify = ") + (a ? "yes" : "no") + "\nNotifyHashSalt = fuzz-salt\n";
    return c;
}

bool known_reply(sfsistat r)
{
    return r == SMFIS_CONTINUE || r == SMFIS_REJECT || r == SMFIS_DISCARD || r == SMFIS_ACCEPT ||
           r == SMFIS_TEMPFAIL;
}

// The body of a cured spool file as the MTA is to get it: everything after the first empty
// line ("\n" or "\r\n" at the start of a line), or nothing when there is none. The header
// block length of a file that begins with the empty line "\n" counts as 1, so there the
// body starts one byte later.
std::string cured_body(const std::string &file)
{
    size_t end = file.size();  // the position after the empty line, or the end of the file
    for (size_t line = 0; line < file.size();) {
        const size_t feed = file.find('\n', line);
        if (feed == std::string::npos) break;
        const size_t length = feed - line;
        if (length == 0 || (length == 1 && file[line] == '\r')) {
            end = feed + 1;
            break;
        }
        line = feed + 1;
    }
    const size_t offset = (end - 1 == 0 ? 1 : end - 1) + 1;
    return offset <= file.size() ? file.substr(offset) : std::string();
}

// Where the message of a connection stands, as libmilter tracks it.
enum class Stage { kNone, kMail, kRcpt, kHeaders, kBody };

class Connection {
public:
    Connection(std::string_view id, std::string_view relay, uint8_t macro_bits) : id_(id), bits_(macro_bits)
    {
        if ((macro_bits & 5) == 0) ctx_.macros["{i}"] = id_;
        if ((macro_bits & 2) == 0) ctx_.macros["{_}"] = std::string(relay);
    }

    void envfrom(std::string_view from)
    {
        if (stage_ != Stage::kNone) return;  // a new message only after the last one ended
        std::string sender(from);
        std::string size = "SIZE=10";
        char *argv[] = {sender.data(), size.data(), nullptr};
        seal_like_ = 0;
        const sfsistat r = check(smf_envfrom(&ctx_, argv));
        stage_ = r == SMFIS_CONTINUE ? Stage::kMail : Stage::kNone;
    }

    void envrcpt(std::string_view rcpt)
    {
        if (stage_ != Stage::kMail && stage_ != Stage::kRcpt) return;
        std::string text(rcpt);
        char *argv[] = {text.data(), nullptr};
        const sfsistat r = check(smf_envrcpt(&ctx_, argv));
        if (r == SMFIS_CONTINUE)
            stage_ = Stage::kRcpt;
        else if (r == SMFIS_ACCEPT || r == SMFIS_DISCARD)
            stage_ = Stage::kNone;  // a rejected recipient ends only itself
    }

    // DATA, as the MTA sends it after the last recipient: with "{i}" under bit 4.
    bool data()
    {
        if (stage_ != Stage::kRcpt) return true;
        if ((bits_ & 5) == 4) ctx_.macros["{i}"] = id_;
        if (check(smf_data(&ctx_)) == SMFIS_CONTINUE) return true;
        stage_ = Stage::kNone;
        return false;
    }

    void header(std::string_view name, std::string_view value)
    {
        if (stage_ != Stage::kRcpt && stage_ != Stage::kHeaders) return;
        if (!data()) return;
        std::string n(name), v(value);
        const sfsistat r = check(smf_header(&ctx_, n.data(), v.data()));
        stage_ = r == SMFIS_CONTINUE ? Stage::kHeaders : Stage::kNone;
        if (r == SMFIS_CONTINUE && zv_seal_strip_name(n)) ++seal_like_;
    }

    void eoh()
    {
        if (stage_ != Stage::kRcpt && stage_ != Stage::kHeaders) return;
        if (!data()) return;
        stage_ = check(smf_eoh(&ctx_)) == SMFIS_CONTINUE ? Stage::kBody : Stage::kNone;
    }

    void body(std::string_view chunk)
    {
        if (stage_ != Stage::kBody) return;
        std::string c(chunk);
        if (check(smf_body(&ctx_, reinterpret_cast<unsigned char *>(c.data()), c.size())) != SMFIS_CONTINUE)
            stage_ = Stage::kNone;
    }

    void eom()
    {
        if (stage_ != Stage::kBody) return;
        daemon_->wait_idle();  // a session of an earlier message may still be ending
        const size_t bodies = ctx_.bodies.size();
        const size_t changes = ctx_.header_changes.size();
        const sfsistat r = check(smf_eom(&ctx_));
        stage_ = Stage::kNone;
        if (ctx_.bodies.size() > bodies + 1) zvfuzz::fail("milter: the body was replaced more than once");
        if (ctx_.bodies.size() == bodies + 1) {
            // Accepted, unless a header change the message needs (removing a seal-like
            // header, the tag) failed: then it is deferred, as any message would be.
            const bool deferred_on_header = ctx_.fail_chgheader && r == SMFIS_TEMPFAIL;
            if (r != SMFIS_ACCEPT && !ctx_.fail_replacebody && !deferred_on_header)
                zvfuzz::fail("milter: a replaced body not accepted");
            if (ctx_.bodies.back() != cured_body(daemon_->last_cure()))
                zvfuzz::fail("milter: the body handed back is not the cured file's body");
        }
        if (r == SMFIS_ACCEPT || r == SMFIS_CONTINUE) {
            int removed = 0;
            for (size_t i = changes; i < ctx_.header_changes.size(); ++i)
                if (ctx_.header_changes[i].null_value && zv_seal_strip_name(ctx_.header_changes[i].name)) ++removed;
            if (removed != seal_like_) zvfuzz::fail("milter: a message let through keeps a seal-like header");
        }
        if (ctx_.priv != nullptr) zvfuzz::fail("milter: the slot still holds a message after end of message");
    }

    void abort()
    {
        check(smf_abort(&ctx_));
        stage_ = Stage::kNone;
        if (ctx_.priv != nullptr) zvfuzz::fail("milter: the slot still holds a message after abort");
    }

    void knobs(uint8_t bits)
    {
        ctx_.fail_store = (bits & 1) != 0;
        ctx_.fail_chgheader = (bits & 2) != 0;
        ctx_.fail_replacebody = (bits & 4) != 0;
    }

    // The end of the connection: close always runs, with the double working again.
    void close()
    {
        knobs(0);
        check(smf_close(&ctx_));
        stage_ = Stage::kNone;
        if (ctx_.priv != nullptr) zvfuzz::fail("milter: the slot still holds a message after close");
    }

private:
    static sfsistat check(sfsistat r)
    {
        if (!known_reply(r)) zvfuzz::fail("milter: a reply libmilter does not know");
        return r;
    }

    std::string id_;  // the queue id the MTA gives
    uint8_t bits_;    // the macro bits
    SMFICTX ctx_;
    Stage stage_ = Stage::kNone;
    int seal_like_ = 0;  // seal-like headers the message came with
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zvfuzz::init_logging();  // until the first LogCapture sets Debug
    spool_dir = zvfuzz::scratch_path("spool");
    quarantine_dir = zvfuzz::scratch_path("quarantine");
    if (mkdir(spool_dir.c_str(), 0700) != 0 || mkdir(quarantine_dir.c_str(), 0700) != 0)
        zvfuzz::fail("milter: cannot make the spool and quarantine directories");
    static zvfuzz::ScriptedDaemon d;
    daemon_ = &d;
    for (int v = 0; v < 2; ++v) {
        const std::string path = zvfuzz::write_scratch("zelvo_smf.conf", config(v, d.spec()));
        if (zv_load_settings(path.c_str(), &variants[v]) != 1) zvfuzz::fail("milter: cannot load the settings");
    }
    smf_hostname = hostname;
    if (zvc_startup(ZVC_PROTOCOL_VERSION, d.spec().c_str(), 30, 0) != ZVC_OK)
        zvfuzz::fail("milter: cannot start the client library");
    std::atexit([] {
        zvc_cleanup();
        std::memset(static_cast<void *>(&smf_settings), 0, sizeof smf_settings);
        for (zv_settings_t &s : variants) zv_release_settings(&s);
        smf_hostname = nullptr;
    });
    return 0;
}

// The files (not the subdirectories) under the spool directory.
static size_t spool_files_left(const std::string &dir)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_directory(ec)) ++n;
    return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zvfuzz::Input in(data, size);
    const int variant = in.byte() & 1;
    smf_settings = variants[variant];
    const uint8_t macro_bits = in.byte();
    const std::string_view id = in.short_text();
    const std::string_view relay = in.short_text();

    const int descriptors = zvfuzz::open_descriptors();
    zvfuzz::LogCapture log;
    {
        Connection c(id, relay, macro_bits);
        for (int op = 0; op < 64 && !in.empty(); ++op) {
            switch (in.byte() % 10) {
            case 0:
                c.envfrom(in.short_text());
                break;
            case 1:
                c.envrcpt(in.short_text());
                break;
            case 2: {
                const std::string_view name = in.short_text();
                c.header(name, in.text());
                break;
            }
            case 3:
                c.eoh();
                break;
            case 4:
                c.body(in.text());
                break;
            case 5: {
                zvfuzz::ScriptedDaemon::Script script;
                script.cure = (in.byte() & 1) != 0;
                script.cut_from = in.u16();
                script.cut_length = in.u16();
                script.reply = std::string(in.text());
                daemon_->set_script(std::move(script));
                c.eom();
                break;
            }
            case 6:
                c.abort();
                break;
            case 7:
                c.close();
                c = Connection(id, relay, macro_bits);
                break;
            case 8:
                c.knobs(in.byte());
                break;
            default: {
                static const char *const names[] = {"X-zelvo-seal", "x-ZELVO-seal", "X-zelvo-seal-2",
                                                    "X-zelvo-hash", "X-zelvo-release", "X-Zelvo-Release-Old"};
                const uint8_t which = in.byte();
                c.header(names[which % 6], std::string("1 k=notify n=") + kSecret + std::string(in.short_text()));
                break;
            }
            }
        }
        c.close();
    }
    // A seal would let mail pass unscanned: no value of a seal-like header reaches the log
    // (unless the input itself carries it, in a header the log may show).
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    if (input.find(kSecret) == std::string_view::npos && log.text().find(kSecret) != std::string::npos)
        zvfuzz::fail("milter: the log shows the value of a seal-like header");
    daemon_->wait_idle();
    // The emptied files kept for reuse go as at the stop; then no file may be left in the
    // spool or its subdirectories.
    zv_spool_pool_clear(false);
    if (spool_files_left(spool_dir) != 0) zvfuzz::fail("milter: a spool file was left behind");
    zvfuzz::empty_dir(quarantine_dir);
    if (zvfuzz::open_descriptors() != descriptors) zvfuzz::fail("milter: a descriptor was left open");
    return 0;
}
