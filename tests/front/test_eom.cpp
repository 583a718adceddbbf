// End of message, abort and close through the libmilter double against the reference
// daemon: the verdict's replies, the filter's own notification passing back through it,
// the cure write-back (the exact body handed back, and only when the cure was the whole
// verdict), the body replacement itself, the MaxScanSize boundary, interrupted messages, and
// connections on several threads at once.
#include "front_fixture.h"
#include "log_capture.h"
#include "zv_options.h"
#include "zv_seal.h"
#include "zvc_owned.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

// Every fsync of this process is counted: the spool file is a working copy and is never
// synced; only a quarantined message is (its file and its directory, then its metadata
// file and the directory again).
std::atomic<int> g_fsyncs{0};

extern "C" int fsync(int fd)
{
    using Fsync = int (*)(int);
    static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
    ++g_fsyncs;
    return real(fd);
}

namespace {

const std::string kVirusBody = "X-ZV-Test: virus Test.Front.A\r\n";

// The header lines and the body of a message text with "\n" line ends.
Message parse_message(const std::string &text, const std::string &from, const std::string &rcpt)
{
    Message m;
    m.from = from;
    m.rcpts = {rcpt};
    m.headers.clear();
    const size_t end = text.find("\n\n");
    const std::string head = text.substr(0, end);
    size_t at = 0;
    while (at < head.size()) {
        size_t nl = head.find('\n', at);
        if (nl == std::string::npos) nl = head.size();
        const std::string line = head.substr(at, nl - at);
        if ((line.starts_with(" ") || line.starts_with("\t")) && !m.headers.empty()) {
            // A folded line belongs to the header before it, as the MTA hands it over.
            *m.headers.back().second += "\n" + line;
            at = nl + 1;
            continue;
        }
        const size_t colon = line.find(':');
        std::string value = colon + 1 < line.size() ? line.substr(colon + 1) : "";
        if (value.starts_with(" ")) value.erase(0, 1);
        m.headers.push_back({line.substr(0, colon), value});
        at = nl + 1;
    }
    m.body = {end == std::string::npos ? "" : text.substr(end + 2)};
    return m;
}

}  // namespace

using FrontEom = FrontTest;

// ---- the verdict's replies --------------------------------------------------------------------

TEST_F(FrontEom, VerdictReplies)
{
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> actions;  // [Actions] keys
        std::string body;
        sfsistat reply;
        size_t quarantined;
        size_t mailed;  // messages handed to the mailer
        int fsyncs = 0;  // the quarantine file, its metadata file and the directory after each
    };
    const Case cases[] = {
        {"clean", {}, "Hello.\r\n", SMFIS_ACCEPT, 0, 0},
        {"virus, quarantine", {}, kVirusBody, SMFIS_DISCARD, 1, 0, 4},
        {"virus, reject", {{"Infected", "reject"}}, kVirusBody, SMFIS_REJECT, 0, 0},
        {"virus, discard", {{"Infected", "discard"}}, kVirusBody, SMFIS_DISCARD, 0, 0},
        // A redirected message is rejected towards the sender; its copy went to RedirectMail.
        {"virus, redirect",
         {{"Infected", "redirect"}, {"RedirectMail", "quarantine@example.org"}},
         kVirusBody,
         SMFIS_REJECT,
         0,
         1},
        {"rule filter, reject", {{"RuleFilterAlert", "reject"}}, "X-ZV-Test: status 0x20000\r\n", SMFIS_REJECT, 0, 0},
        {"scanning error, tempfail",
         {{"ScanningErrors", "tempfail"}},
         "X-ZV-Test: status 0x1\r\n",
         SMFIS_TEMPFAIL,
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Conf conf;
            for (const auto &[key, value] : c.actions) conf.set("Actions", key, value);
            ASSERT_TRUE(configure(conf));
            LogCapture log(5);
            SMFICTX ctx = make_ctx("QV");
            Message m;
            m.body = {c.body};
            g_fsyncs = 0;
            EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", c.reply})) << log.text();
            EXPECT_EQ(g_fsyncs, c.fsyncs);
            EXPECT_EQ(ctx.priv, nullptr);
            EXPECT_TRUE(ctx.bodies.empty());
            EXPECT_TRUE(ctx.header_changes.empty());
            const std::vector<std::string> q = quarantine_files();
            ASSERT_EQ(q.size(), c.quarantined);
            // The quarantine holds the spool file as it was written.
            if (!q.empty()) {
                EXPECT_TRUE(read_file(quarantine_dir() + "/" + q[0]).starts_with("Return-Path: alice@example.org\r\n"));
            }
            ASSERT_EQ(wait_mails(c.mailed), c.mailed);
            if (c.mailed > 0) {
                // The redirected copy is sealed and starts at the header block: the seal, the
                // Received line onwards.
                EXPECT_TRUE(mails()[0].starts_with("X-zelvo-seal: 1 k=redirect t=")) << mails()[0];
                EXPECT_NE(mails()[0].find("\nReceived: from relay.example.net\r\n"), std::string::npos) << mails()[0];
                EXPECT_TRUE(mails()[0].ends_with("Subject: hello\r\n\r\n" + kVirusBody));
            }
            EXPECT_TRUE(log.has_line("[QV]: processing message from alice@example.org is over"));
            clear_outputs();
        }
        next_case();
        if (HasFailure()) return;
    }
}

// DebugSpool keeps the spool file of a scanned message.
TEST_F(FrontEom, DebugSpoolKeepsTheSpoolFile)
{
    ASSERT_TRUE(configure(Conf().set("Logging", "DebugSpool", "yes")));
    SMFICTX ctx = make_ctx("QD");
    EXPECT_EQ(deliver(ctx, Message{}), (Outcome{"eom", SMFIS_ACCEPT}));
    const std::vector<std::string> kept = spool_files();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(read_file(spool_dir() + "/" + kept[0]).ends_with("Subject: hello\r\n\r\nHello, Bob.\r\n"));
    std::filesystem::remove(spool_dir() + "/" + kept[0]);
}

// A large body reaches the spool file whole and in order whatever its chunks' sizes:
// full chunks (written up to block boundaries, the rest held back), small chunks between
// them, a chunk larger than a block, and a last short one written at end of message.
TEST_F(FrontEom, LargeBodyInChunksOfAnySizeIsSpooledWhole)
{
    ASSERT_TRUE(configure(Conf().set("Logging", "DebugSpool", "yes")));
    SMFICTX ctx = make_ctx("QL");
    Message m;
    m.body.clear();
    std::string body;
    size_t n = 0;
    for (const size_t size : {65535, 65535, 100, 65535, 40000, 140000, 65536, 3}) {
        std::string chunk;
        for (size_t i = 0; i < size; ++i) chunk += static_cast<char>('a' + (n++ % 23));
        body += chunk;
        m.body.push_back(chunk);
    }
    EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", SMFIS_ACCEPT}));
    const std::vector<std::string> kept = spool_files();
    ASSERT_EQ(kept.size(), 1u);
    const std::string file = read_file(spool_dir() + "/" + kept[0]);
    EXPECT_EQ(file.substr(file.find("\r\n\r\n") + 4), body);
    std::filesystem::remove(spool_dir() + "/" + kept[0]);
}

// The administrator's notification of a quarantined message carries a seal; when it comes
// back through the filter it passes unscanned and loses the seal.
TEST_F(FrontEom, OwnNotificationPassesBackUnscanned)
{
    const std::string tmpl = dir_.write("admin.tmpl",
                                        "From: $FILTER_MAIL$\n"
                                        "To: $POSTMASTER$\n"
                                        "Subject: virus in message $MSGID$\n"
                                        "\n"
                                        "Viruses: $VIRUS_LIST$"
                                        "X-ZV-Test: virus Test.In.Notification\n");
    ASSERT_TRUE(configure(
        Conf().set("VirusNotifications", "AdminNotify", "yes").set("VirusNotifications", "AdminTemplate", tmpl)));
    SMFICTX first = make_ctx("QN1");
    Message m;
    m.body = {kVirusBody};
    ASSERT_EQ(deliver(first, m), (Outcome{"eom", SMFIS_DISCARD}));
    ASSERT_EQ(wait_mails(1), 1u);
    const std::string notification = mails()[0];
    ASSERT_TRUE(notification.starts_with("X-zelvo-seal: 1 k=notify t=")) << notification;
    const std::string seal = notification.substr(0, notification.find("\nFrom: "));

    LogCapture log(9);
    SMFICTX back = make_ctx("QN2");
    const Message again = parse_message(notification, "<filter@example.org>", "<postmaster@example.org>");
    EXPECT_EQ(deliver(back, again), (Outcome{"eom", SMFIS_ACCEPT})) << log.text();
    ASSERT_EQ(back.header_changes.size(), 1u);
    EXPECT_EQ(back.header_changes[0].name, "X-zelvo-seal");
    EXPECT_TRUE(back.header_changes[0].null_value);
    EXPECT_FALSE(log.contains("start scanning"));
    EXPECT_FALSE(log.contains(seal.substr(seal.find("mac=") + 4, 16))) << log.text();
    EXPECT_EQ(quarantine_files().size(), 1u);  // only the first message
}

// A message released from the quarantine passes without a scan once: when its seal fits
// it and its ticket is still in the quarantine directory, which the pass consumes. Every
// other case is scanned (and here quarantined again, as the body is infected).
TEST_F(FrontEom, ReleaseIsHonouredOnce)
{
    ASSERT_TRUE(configure(Conf()));
    // The key the fixture's NotifyHashSalt gives, as zelvoq derives it.
    uint8_t key[ZV_SEAL_KEY_SIZE];
    std::memcpy(key, smf_settings.actions.seal_key, sizeof key);
    const std::string qid = "zelvo.quarantine.AbC123";
    Message m;
    m.from = "<filter@example.org>";
    m.headers = {{"Subject", "released"}, {"Content-Type", "text/plain"}};
    m.body = {kVirusBody};
    auto make = [&](int64_t time, const std::vector<std::string> &rcpts, std::string *nonce) {
        zv_header_digest_t headers;
        for (const auto &[name, value] : m.headers) headers.add(name, std::string_view(*value));
        zv_body_digest_t body;
        body.add(kVirusBody.data(), kVirusBody.size());
        uint8_t h[ZV_SEAL_DIGEST_SIZE], b[ZV_SEAL_DIGEST_SIZE];
        headers.finish(h);
        body.finish(b);
        zv_seal_t seal;
        seal.kind = ZV_SEAL_RELEASE;
        seal.time = time;
        seal.nonce = zv_seal_nonce();
        seal.id = qid;
        *nonce = seal.nonce;
        return zv_seal_make(key, seal, "filter@example.org", rcpts, h, b);
    };
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    std::string nonce, expired_nonce, other_nonce;
    const std::string seal = make(now, {"bob@example.org"}, &nonce);
    const std::string expired = make(now - ZV_SEAL_VALID_SECONDS - 60, {"bob@example.org"}, &expired_nonce);
    const std::string other = make(now, {"carol@example.org"}, &other_nonce);
    {
        zvc::unique_fd qdir(open(quarantine_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(qdir.valid());
        std::string error;
        for (const std::string *n : {&nonce, &expired_nonce, &other_nonce})
            ASSERT_TRUE(zv_seal_ticket_write(qdir.get(), qid, *n, &error)) << error;
    }
    const std::string ticket = zv_seal_ticket_name(qid, nonce);
    struct Case {
        const char *name;
        const std::string *seal;
        bool fail_removal;   // the MTA refuses to remove the seal
        sfsistat reply;
        const char *logged;
    };
    const Case cases[] = {
        {"the seal cannot be removed", &seal, true, SMFIS_TEMPFAIL, "cannot remove header X-zelvo-seal"},
        {"the same seal again: its ticket is used up", &seal, false, SMFIS_DISCARD,
         "release refused (its release ticket is used up"},
        {"expired", &expired, false, SMFIS_DISCARD, "seal refused (the seal has expired)"},
        {"made for another recipient", &other, false, SMFIS_DISCARD,
         "seal refused (envelope recipient bob@example.org is not one the seal was made for)"},
    };
    // The first delivery consumes the ticket although its reply is a tempfail: the MTA's
    // retry is scanned, which loses nothing.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            if (&c != &cases[0]) {
                ASSERT_TRUE(configure(Conf()));
            }
            LogCapture log(9);
            SMFICTX ctx = make_ctx("QR");
            ctx.fail_chgheader = c.fail_removal;
            // The first case finds the ticket; the pass consumes it.
            EXPECT_EQ(std::filesystem::exists(quarantine_dir() + "/" + ticket), &c == &cases[0]);
            Message sealed = m;
            sealed.headers.emplace_back("X-zelvo-seal", *c.seal);
            EXPECT_EQ(deliver(ctx, sealed), (Outcome{"eom", c.reply})) << log.text();
            EXPECT_TRUE(log.contains(c.logged)) << log.text();
            if (c.fail_removal) {
                EXPECT_TRUE(log.has_line("[QR]: message from filter@example.org released from quarantine (" + qid +
                                         ") - passed without check"))
                    << log.text();
            }
            const bool scanned = log.contains("start scanning");
            EXPECT_EQ(scanned, c.reply == SMFIS_DISCARD);
            EXPECT_EQ(quarantine_files().size(), scanned ? 1u : 0u);
            EXPECT_FALSE(std::filesystem::exists(quarantine_dir() + "/" + ticket));
            clear_outputs();
        }
        next_case();
        if (HasFailure()) return;
    }
}

// ---- MaxScanSize --------------------------------------------------------------------------------

// MaxScanSize bounds the spooled form (the filter's two first lines, headers and body): a
// message of exactly the limit is scanned (here: a virus, rejected), one byte more is
// answered by MaxScanSizeAction (pass) without a scan.
TEST_F(FrontEom, MaxScanSizeBoundary)
{
    constexpr off_t kLimit = 4096;
    struct Case {
        const char *name;
        off_t beyond;  // bytes past the limit
        bool scanned;
    };
    const Case cases[] = {{"one byte below", -1, true}, {"exactly the limit", 0, true}, {"one byte over", 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ASSERT_TRUE(configure(Conf()
                                      .set("Scanning", "MaxScanSize", std::to_string(kLimit))
                                      .set("Scanning", "MaxScanSizeAction", "pass")
                                      .set("Actions", "Infected", "reject")));
            LogCapture log(9);
            SMFICTX ctx = make_ctx("QM");
            ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
            ASSERT_EQ(call_envrcpt(ctx, "<bob@example.org>"), SMFIS_CONTINUE);
            ASSERT_EQ(call_header(ctx, "Subject", "at the limit"), SMFIS_CONTINUE);
            ASSERT_EQ(smf_eoh(&ctx), SMFIS_CONTINUE);
            ASSERT_NE(pending(ctx), nullptr);
            ASSERT_NE(pending(ctx)->mail, nullptr);
            // What the spool file holds so far: the body makes up the rest.
            const off_t head = static_cast<off_t>(std::filesystem::file_size(zv_mail_path(pending(ctx)->mail)));
            const off_t padding = kLimit + c.beyond - head - static_cast<off_t>(kVirusBody.size());
            ASSERT_GT(padding, 0);
            ASSERT_EQ(call_body(ctx, kVirusBody), SMFIS_CONTINUE);
            ASSERT_EQ(call_body(ctx, std::string(static_cast<size_t>(padding), 'x')), SMFIS_CONTINUE);
            EXPECT_EQ(smf_eom(&ctx), c.scanned ? SMFIS_REJECT : SMFIS_ACCEPT) << log.text();
            EXPECT_EQ(log.contains("start scanning"), c.scanned) << log.text();
            EXPECT_EQ(log.contains("[QM]: message from alice@example.org of " + std::to_string(kLimit + 1) +
                                   " bytes is larger than MaxScanSize - passed unscanned"),
                      !c.scanned)
                << log.text();
            EXPECT_EQ(ctx.priv, nullptr);
        }
        next_case();
        if (HasFailure()) return;
    }
}

// ---- cure write-back ----------------------------------------------------------------------------

// A message cured in the spool file: the MTA gets exactly the bytes after the empty line.
TEST_F(FrontEom, CuredBodyHandedBack)
{
    ASSERT_TRUE(configure(Conf().set("Actions", "Infected", "cure").set("Actions", "Incureable", "reject")));
    LogCapture log(9);
    SMFICTX ctx = make_ctx("QC");
    Message m;
    m.headers = {{"Subject", "cure me"}, {"X-Other", "kept"}};
    m.body = {"first line\r\n", eicar() + "\r\n", "last line\r\n"};
    EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", SMFIS_ACCEPT})) << log.text();
    ASSERT_EQ(ctx.bodies.size(), 1u);
    EXPECT_EQ(ctx.bodies[0], "first line\r\n\r\nlast line\r\n");
    EXPECT_TRUE(log.has_line("[QC]: reread and send cured message back to sendmail"));
    EXPECT_TRUE(ctx.header_changes.empty());  // the MTA keeps its own headers
    EXPECT_EQ(ctx.priv, nullptr);
    EXPECT_EQ(quarantine_files().size(), 0u);
}

// The body goes back only when the cure was the whole verdict (action pass): a class that
// decided otherwise keeps its reply, and a failed hand-over falls back to Incureable.
TEST_F(FrontEom, CureWriteBackOnlyForAPassedVerdict)
{
    struct Case {
        std::string name;
        std::string status;  // scripted status word (the cure still happens)
        std::vector<std::pair<std::string, std::string>> actions;
        bool replace_fails;
        sfsistat reply;
        bool handed_back;
    };
    const Case cases[] = {
        {"cured and a skipped object passed", "0x1120", {{"SkipObject", "pass"}}, false, SMFIS_ACCEPT, true},
        {"cured but rule filter rejects", "0x20120", {{"RuleFilterAlert", "reject"}}, false, SMFIS_REJECT, false},
        {"cured but rule filter discards", "0x20120", {{"RuleFilterAlert", "discard"}}, false, SMFIS_DISCARD, false},
        {"cured but archive restriction", "0x2120", {{"ArchiveRestriction", "reject"}}, false, SMFIS_REJECT, false},
        {"hand-over fails, Incureable reject", "0x120", {}, true, SMFIS_REJECT, false},
        {"hand-over fails, Incureable discard", "0x120", {{"Incureable", "discard"}}, true, SMFIS_DISCARD, false},
        // Neither is carried out any more at this point: the MTA keeps the message.
        {"hand-over fails, Incureable quarantine", "0x120", {{"Incureable", "quarantine"}}, true, SMFIS_TEMPFAIL,
         false},
        {"hand-over fails, Incureable redirect", "0x120", {{"Incureable", "redirect"}}, true, SMFIS_TEMPFAIL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Conf conf;
            conf.set("Actions", "Infected", "cure").set("Actions", "Incureable", "reject");
            for (const auto &[key, value] : c.actions) conf.set("Actions", key, value);
            ASSERT_TRUE(configure(conf));
            LogCapture log(9);
            SMFICTX ctx = make_ctx("QK");
            ctx.fail_replacebody = c.replace_fails;
            Message m;
            m.headers = {{"X-ZV-Test", "status " + c.status}};
            m.body = {"before\r\n" + eicar() + "after\r\n"};
            EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", c.reply})) << log.text();
            ASSERT_EQ(ctx.bodies.size(), c.handed_back ? 1u : 0u);
            if (c.handed_back) {
                EXPECT_EQ(ctx.bodies[0], "before\r\nafter\r\n");
            }
            EXPECT_EQ(log.has_line("[QK]: reread and send cured message back to sendmail"),
                      c.handed_back || c.replace_fails);
            EXPECT_EQ(log.has_line("[QK]: cannot send cured message back to sendmail - mark as incureable"),
                      c.replace_fails);
            EXPECT_EQ(ctx.priv, nullptr);
        }
        next_case();
        if (HasFailure()) return;
    }
}

// ---- the body replacement itself ----------------------------------------------------------------

TEST_F(FrontEom, ReplaceBodyFromFile)
{
    std::string content;
    for (int i = 0; i < 10000; ++i) content += static_cast<char>('a' + i % 26);
    const std::string path = dir_.write("body", content);
    LogCapture log(9);

    struct Case {
        off_t offset;
        int result;
        int error;
    };
    const Case cases[] = {{0, 0, 0}, {3, 0, 0}, {4096, 0, 0}, {9999, 0, 0}, {10000, 0, 0}, {10001, -1, EINVAL}};
    for (const Case &c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset));
        SMFICTX ctx = make_ctx();
        errno = 0;
        EXPECT_EQ(smf_replace_body_from_file(&ctx, path.c_str(), c.offset), c.result);
        if (c.result == 0) {
            ASSERT_EQ(ctx.bodies.size(), 1u);
            EXPECT_EQ(ctx.bodies[0], content.substr(static_cast<size_t>(c.offset)));
        } else {
            EXPECT_EQ(errno, c.error);
            EXPECT_TRUE(ctx.bodies.empty());
        }
    }

    SMFICTX missing = make_ctx();
    EXPECT_EQ(smf_replace_body_from_file(&missing, dir_.file("absent").c_str(), 0), -1);
    EXPECT_EQ(errno, ENOENT);

    SMFICTX refused = make_ctx();
    refused.fail_replacebody = true;
    EXPECT_EQ(smf_replace_body_from_file(&refused, path.c_str(), 0), -1);
    EXPECT_TRUE(refused.bodies.empty());
}

// ---- abort and close ----------------------------------------------------------------------------

TEST_F(FrontEom, AbortAndCloseInTheMiddleOfAMessage)
{
    ASSERT_TRUE(configure());
    LogCapture log(9);

    // Abort after part of the body: the spool file goes, the slot is empty.
    SMFICTX a = make_ctx("QA");
    Message m;
    ASSERT_EQ(deliver(a, m, true), (Outcome{"", SMFIS_CONTINUE}));
    ASSERT_EQ(spool_files().size(), 1u);
    EXPECT_EQ(smf_abort(&a), SMFIS_REJECT);
    EXPECT_TRUE(log.has_line("[QA]: message from alice@example.org is aborted")) << log.text();
    EXPECT_EQ(a.priv, nullptr);
    EXPECT_EQ(spool_files(), std::vector<std::string>{});
    // The connection goes on with the next message.
    a.macros["{i}"] = "QA2";
    EXPECT_EQ(deliver(a, m), (Outcome{"eom", SMFIS_ACCEPT}));
    EXPECT_EQ(smf_abort(&a), SMFIS_REJECT);
    EXPECT_TRUE(log.has_line("SMTP session is aborted"));
    EXPECT_EQ(smf_close(&a), SMFIS_ACCEPT);
    EXPECT_TRUE(log.has_line("end of SMTP session"));

    // Close while a message is pending (after the headers).
    SMFICTX c = make_ctx("QB");
    ASSERT_EQ(call_envfrom(c, "<alice@example.org>"), SMFIS_CONTINUE);
    ASSERT_EQ(call_header(c, "Subject", "x"), SMFIS_CONTINUE);
    EXPECT_EQ(smf_close(&c), SMFIS_ACCEPT);
    EXPECT_TRUE(log.has_line("[QB]: end of mail session"));
    EXPECT_EQ(c.priv, nullptr);
    EXPECT_EQ(spool_files(), std::vector<std::string>{});

    // A message without mail record: no sender, no id.
    for (const bool abort : {true, false}) {
        SMFICTX bare = make_ctx();
        auto *message = new smf_message_t{};
        message->fd = -1;
        bare.priv = message;
        EXPECT_EQ(abort ? smf_abort(&bare) : smf_close(&bare), abort ? SMFIS_REJECT : SMFIS_ACCEPT);
        EXPECT_EQ(bare.priv, nullptr);
    }
    EXPECT_TRUE(log.has_line("message from unknown is aborted"));
    EXPECT_TRUE(log.has_line("end of mail session"));

    // The slot cannot be emptied: the error reply (the message is released all the same).
    SMFICTX f = make_ctx("QF");
    ASSERT_EQ(call_envfrom(f, "<alice@example.org>"), SMFIS_CONTINUE);
    f.fail_clear = true;
    EXPECT_EQ(smf_abort(&f), SMFIS_TEMPFAIL);
    EXPECT_TRUE(log.contains(") - FATAL ERROR: cannot store private data"));
    f.priv = nullptr;
    EXPECT_EQ(spool_files(), std::vector<std::string>{});
}

// DebugSpool keeps the spool file of an aborted message.
TEST_F(FrontEom, AbortWithDebugSpoolKeepsTheFile)
{
    ASSERT_TRUE(configure(Conf().set("Logging", "DebugSpool", "yes")));
    SMFICTX ctx = make_ctx("QA");
    ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
    EXPECT_EQ(smf_abort(&ctx), SMFIS_REJECT);
    const std::vector<std::string> kept = spool_files();
    ASSERT_EQ(kept.size(), 1u);
    std::filesystem::remove(spool_dir() + "/" + kept[0]);
}

// A message the MTA left in the slot without abort is released by the next envelope sender.
TEST_F(FrontEom, LeftoverMessageReleasedAtNextSender)
{
    ASSERT_TRUE(configure());
    SMFICTX ctx = make_ctx("QL");
    ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
    ASSERT_NE(pending(ctx), nullptr);
    ASSERT_EQ(call_envfrom(ctx, "<carol@example.org>"), SMFIS_CONTINUE);
    // The first message's file is gone or, kept for reuse, holds the second message only.
    const std::vector<std::string> files = spool_files();
    ASSERT_EQ(files.size(), 1u);
    const std::string text = read_file(spool_dir() + "/" + files[0]);
    EXPECT_EQ(text.find("alice@example.org"), std::string::npos) << text;
    EXPECT_NE(text.find("carol@example.org"), std::string::npos) << text;
    EXPECT_EQ(smf_close(&ctx), SMFIS_ACCEPT);
}

// ---- connections on several threads -----------------------------------------------------------

TEST_F(FrontEom, ConcurrentConnections)
{
    ASSERT_TRUE(configure());
    constexpr int kThreads = 4;
    constexpr int kMessages = 6;
    std::vector<std::vector<Outcome>> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &outcomes] {
            SMFICTX ctx = make_ctx();
            for (int i = 0; i < kMessages; ++i) {
                ctx.macros["{i}"] = "T" + std::to_string(t) + "M" + std::to_string(i);
                Message m;
                m.body = {i % 2 == 0 ? "clean " + std::to_string(t) + "\r\n" : kVirusBody};
                outcomes[t].push_back(deliver(ctx, m));
            }
            if (ctx.priv != nullptr) outcomes[t].push_back({"slot not empty", -1});
            smf_close(&ctx);
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(outcomes[t].size(), static_cast<size_t>(kMessages)) << "thread " << t;
        for (int i = 0; i < kMessages; ++i)
            EXPECT_EQ(outcomes[t][i], (Outcome{"eom", i % 2 == 0 ? SMFIS_ACCEPT : SMFIS_DISCARD}))
                << "thread " << t << " message " << i;
    }
    // Every quarantined message is the one of its own connection.
    std::vector<std::string> ids;
    for (const std::string &f : quarantine_files()) {
        const std::string text = read_file(quarantine_dir() + "/" + f);
        const size_t at = text.find("\tid ");
        ids.push_back(at == std::string::npos ? "?" : text.substr(at + 4, text.find(';', at) - at - 4));
    }
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> expected;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 1; i < kMessages; i += 2) expected.push_back("T" + std::to_string(t) + "M" + std::to_string(i));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
}
