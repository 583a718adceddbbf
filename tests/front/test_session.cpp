// The message session callbacks (envelope sender to body) through the libmilter double:
// the spool file byte for byte, the mail record, the replies of the early branches (empty
// sender, deny list, seal), the error replies of the front end's own failures, and
// the log lines that matter.
#include "front_fixture.h"
#include "log_capture.h"
#include "zv_options.h"
#include "zv_seal.h"
#include "zvc_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>

namespace {

// The spool file of the message in the slot.
std::string spool_text(SMFICTX &ctx)
{
    smf_message_t *m = pending(ctx);
    if (m == nullptr || m->mail == nullptr) return "<no message>";
    return read_file(zv_mail_path(m->mail));
}

// The mail record of the message in the slot, or null (a failure) when there is none.
zv_mail_t *pending_mail(SMFICTX &ctx)
{
    smf_message_t *m = pending(ctx);
    if (m == nullptr || m->mail == nullptr) ADD_FAILURE() << "no message with a mail record in the slot";
    return m != nullptr ? m->mail : nullptr;
}

int32_t int_property(SMFICTX &ctx, int selector)
{
    zv_mail_t *mail = pending_mail(ctx);
    if (mail == nullptr) return -1;
    const auto *v = static_cast<const int32_t *>(zv_mail_property(mail, selector));
    return v != nullptr ? *v : -1;
}

std::string text_property(SMFICTX &ctx, int selector)
{
    zv_mail_t *mail = pending_mail(ctx);
    if (mail == nullptr) return "<no message>";
    const auto *v = static_cast<const char *>(zv_mail_property(mail, selector));
    return v != nullptr ? v : "<null>";
}

std::string rcpts_of(SMFICTX &ctx)
{
    zv_mail_t *mail = pending_mail(ctx);
    if (mail == nullptr) return "<no message>";
    std::string out;
    zvc_strlist_t *list = e_rcpts(zv_mail_envelope(mail));
    zvc_strlist_rewind(list, 0);
    while (const char *t = zvc_strlist_next(list)) out += std::string(out.empty() ? "" : ",") + t;
    return out;
}

std::string pid_text() { return std::to_string(getpid()); }

// A body whose scan finds a virus: with the default Infected = quarantine the message is
// quarantined (SMFIS_DISCARD) when it is scanned at all.
const std::string kVirusBody = "X-ZV-Test: virus Test.Front.A\r\n";

// The one spool file a message got, checked against a head for any second in [t0, t1].
::testing::AssertionResult spool_is(const std::string &actual, const std::function<std::string(time_t)> &expected,
                                    time_t t0, time_t t1)
{
    for (time_t t = t0; t <= t1; ++t)
        if (actual == expected(t)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "spool file:\n[" << actual << "]\nexpected (at " << t0 << "):\n["
                                         << expected(t0) << "]";
}

}  // namespace

using FrontSession = FrontTest;

// ---- the spool file and the mail record ----------------------------------------------------

TEST_F(FrontSession, SpoolFileLayoutAndMailRecord)
{
    ASSERT_TRUE(configure());
    LogCapture log(9);
    SMFICTX ctx = make_ctx("Q1A2B3", "relay.example.net [192.0.2.7]");
    Message m;
    m.rcpts = {"<bob@example.org>", "Carol <carol@example.org>"};
    // A header line is written in one piece when it fits 2048 bytes, else piece by piece:
    // X-Fit's line is 2048 bytes long, X-Over's one more.
    const std::string fit(2039, 'f'), over(2039, 'o');
    m.headers = {{"Subject", "first"}, {"X-Empty", std::nullopt}, {"X-Fit", fit},
                 {"X-Over", over},     {"Subject", "second"},       {"Received", "from a by b"}};
    m.body = {"part one\r\n", "", "part two\r\n"};

    const time_t t0 = time(nullptr);
    ASSERT_EQ(deliver(ctx, m, true), (Outcome{"", SMFIS_CONTINUE}));
    const time_t t1 = time(nullptr);

    const std::string head_end = "Subject: first\r\nX-Empty: <NULL>\r\nX-Fit: " + fit + "\r\nX-Over: " + over +
                                 "\r\nSubject: second\r\nReceived: from a by b\r\n";
    EXPECT_TRUE(spool_is(
        spool_text(ctx),
        [&](time_t t) {
            return spool_head("alice@example.org", "Q1A2B3", "relay.example.net [192.0.2.7]", t) + head_end + "\r\n" +
                   "part one\r\npart two\r\n";
        },
        t0, t1));

    ASSERT_NE(pending_mail(ctx), nullptr);
    const std::string return_path = "Return-Path: alice@example.org\r\n";
    const std::string file = spool_text(ctx);
    EXPECT_EQ(int_property(ctx, ZV_MAIL_HEADERS_OFFSET), static_cast<int32_t>(return_path.size()));
    // The header block runs from the Received line to the last header, without the empty line.
    EXPECT_EQ(int_property(ctx, ZV_MAIL_HEADERS_LENGTH),
              static_cast<int32_t>(file.find("\r\n\r\n") + 2 - return_path.size()));
    EXPECT_EQ(text_property(ctx, ZV_MAIL_MESSAGE_ID), "Q1A2B3");
    EXPECT_EQ(text_property(ctx, ZV_MAIL_SUBJECT), "second");
    EXPECT_STREQ(e_get_from(zv_mail_envelope(pending(ctx)->mail)), "alice@example.org");
    EXPECT_EQ(rcpts_of(ctx), "bob@example.org,carol@example.org");
    EXPECT_EQ(pending(ctx)->users, 3);
    EXPECT_EQ(pending(ctx)->uncheckable, 0);

    EXPECT_EQ(smf_eom(&ctx), SMFIS_ACCEPT) << log.text();
    EXPECT_EQ(ctx.priv, nullptr);
    for (const char *line :
         {"envelope from <alice@example.org>", "[Q1A2B3]: envelope to <bob@example.org>",
          "[Q1A2B3]: header - Subject:first", "[Q1A2B3]: header - X-Empty:<NULL>", "[Q1A2B3]: end of headers",
          "[Q1A2B3]: message chunk - 10 bytes", "[Q1A2B3]: end of message chunks",
          "[Q1A2B3]: start scanning message from alice@example.org ...",
          "[Q1A2B3]: processing message from alice@example.org is over"})
        EXPECT_TRUE(log.has_line(line)) << line << "\n" << log.text();
    EXPECT_TRUE(log.has_line("[" + pid_text() + "]: retrieve message-id[6] = Q1A2B3")) << log.text();
    EXPECT_TRUE(log.has_line("[" + pid_text() + "]: retrieve last relay[29] = relay.example.net [192.0.2.7]"));
    EXPECT_TRUE(log.has_line("[Q1A2B3]: " + pid_text() + " start processing from <alice@example.org>"));
}

// Without "{i}" and "{_}" the Received line says "???" and "unknown"; a message without
// headers has the Received line as its whole header block.
TEST_F(FrontSession, MissingMacrosAndNoHeaders)
{
    ASSERT_TRUE(configure());
    LogCapture log(9);
    SMFICTX ctx = make_ctx("", std::nullopt);
    Message m;
    m.headers = {};
    m.body = {"x"};
    const time_t t0 = time(nullptr);
    ASSERT_EQ(deliver(ctx, m, true), (Outcome{"", SMFIS_CONTINUE}));
    const time_t t1 = time(nullptr);

    EXPECT_TRUE(spool_is(
        spool_text(ctx), [&](time_t t) { return spool_head("alice@example.org", "???", "unknown", t) + "\r\nx"; }, t0,
        t1));
    const std::string file = spool_text(ctx);
    const size_t received = file.find("Received: ");
    EXPECT_EQ(int_property(ctx, ZV_MAIL_HEADERS_LENGTH), static_cast<int32_t>(file.size() - 3 - received));
    EXPECT_TRUE(log.has_line("[???]: end of headers")) << log.text();
    EXPECT_TRUE(log.has_line("[" + pid_text() + "]: retrieve message-id[3] = ???"));
    EXPECT_TRUE(log.has_line("[" + pid_text() + "]: retrieve last relay[7] = unknown"));
    EXPECT_EQ(smf_eom(&ctx), SMFIS_ACCEPT);
    EXPECT_TRUE(log.has_line("[???]: processing message from alice@example.org is over"));
}

// An MTA that gives the queue id only from DATA on (Postfix sends "{i}" with DATA, end of
// headers and end of message, never with MAIL): the spool file's first lines wait for it,
// and the message is named by it from then on. Without a DATA stage the first header
// writes them with what is known by then.
TEST_F(FrontSession, QueueIdGivenAfterMail)
{
    struct Case {
        const char *name;
        bool data_stage;  // smf_data is called (with "{i}" set just before it)
        bool id_by_headers;  // else "{i}" comes only after the headers
        const char *id_in_file;
    } cases[] = {
        {"with DATA", true, true, "PF4711"},
        {"at the first header, no DATA stage", false, true, "PF4711"},
        {"only after the headers", false, false, "???"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ASSERT_TRUE(configure());
            LogCapture log(9);
            SMFICTX ctx = make_ctx("", "relay.example.net [192.0.2.7]");
            const time_t t0 = time(nullptr);
            ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
            ASSERT_EQ(call_envrcpt(ctx, "<bob@example.org>"), SMFIS_CONTINUE);
            EXPECT_EQ(spool_text(ctx), "") << "nothing written before the queue id can be known";
            if (c.id_by_headers) ctx.macros["{i}"] = "PF4711";
            if (c.data_stage) {
                ASSERT_EQ(smf_data(&ctx), SMFIS_CONTINUE);
            }
            ASSERT_EQ(call_header(ctx, "Subject", "hi"), SMFIS_CONTINUE);
            ctx.macros["{i}"] = "PF4711";
            ASSERT_EQ(smf_eoh(&ctx), SMFIS_CONTINUE);
            ASSERT_EQ(call_body(ctx, "x"), SMFIS_CONTINUE);
            const time_t t1 = time(nullptr);
            EXPECT_TRUE(spool_is(
                spool_text(ctx),
                [&](time_t t) {
                    return spool_head("alice@example.org", c.id_in_file, "relay.example.net [192.0.2.7]", t) +
                           "Subject: hi\r\n\r\nx";
                },
                t0, t1));
            EXPECT_EQ(int_property(ctx, ZV_MAIL_HEADERS_OFFSET),
                      static_cast<int32_t>(std::string("Return-Path: alice@example.org\r\n").size()));
            EXPECT_EQ(text_property(ctx, ZV_MAIL_MESSAGE_ID), c.id_in_file);
            EXPECT_TRUE(log.has_line("[???]: envelope to <bob@example.org>")) << log.text();
            EXPECT_TRUE(log.has_line(std::string("[") + c.id_in_file + "]: end of headers")) << log.text();
            EXPECT_EQ(smf_eom(&ctx), SMFIS_ACCEPT) << log.text();
            EXPECT_TRUE(log.has_line(std::string("[") + c.id_in_file +
                                     "]: processing message from alice@example.org is over"));
        }
        next_case();
        if (HasFailure()) return;
    }
}

// ---- empty sender ---------------------------------------------------------------------------

TEST_F(FrontSession, EmptySender)
{
    struct Case {
        std::optional<std::string> from;
        std::string empty_from;
        sfsistat reply;
    };
    const Case cases[] = {
        {"<>", "continue", SMFIS_CONTINUE},
        {"", "continue", SMFIS_CONTINUE},
        {std::nullopt, "continue", SMFIS_CONTINUE},
        {"<>", "discard", SMFIS_DISCARD},
        {"", "discard", SMFIS_DISCARD},
        {std::nullopt, "discard", SMFIS_DISCARD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("from=" + c.from.value_or("(no argv)") + " EmptyFrom=" + c.empty_from);
        {
            ASSERT_TRUE(configure(Conf().set("Actions", "EmptyFrom", c.empty_from)));
            LogCapture log(9);
            SMFICTX ctx = make_ctx("Q7");
            const time_t t0 = time(nullptr);
            EXPECT_EQ(call_envfrom(ctx, c.from), c.reply);
            const time_t t1 = time(nullptr);
            if (!c.from) {
                EXPECT_TRUE(log.has_line("envelope from <>"));
            }
            if (c.reply == SMFIS_CONTINUE) {
                EXPECT_TRUE(log.has_line("[Q7]: processing with from=<> is allowed - continue")) << log.text();
                EXPECT_TRUE(log.has_line("[Q7]: " + pid_text() + " start processing from <>"));
                EXPECT_TRUE(spool_is(
                    spool_text(ctx), [&](time_t t) { return spool_head("<>", "Q7", "relay.example.net", t); }, t0, t1));
                ASSERT_NE(pending_mail(ctx), nullptr);
                EXPECT_STREQ(e_get_from(zv_mail_envelope(pending(ctx)->mail)), "<>");
                EXPECT_EQ(smf_abort(&ctx), SMFIS_REJECT);
            } else {
                EXPECT_TRUE(log.has_line("[Q7]: block processing from <>")) << log.text();
                EXPECT_EQ(spool_files(), std::vector<std::string>{});
            }
            EXPECT_EQ(ctx.priv, nullptr);
        }
        next_case();
        if (HasFailure()) return;
    }
}

// ---- deny list --------------------------------------------------------------------------------

TEST_F(FrontSession, DenyList)
{
    dir_.write("deny.list",
               "[version=2]\n"
               "deny from exact <spam@example.org>\n"
               "deny to exact <nocheck@example.org>\n"
               "deny to exact <nocheck2@example.org>\n");
    struct Case {
        std::string name;
        bool deny_on_one;
        std::string from;
        std::vector<std::string> rcpts;
        Outcome outcome;
        std::string line;  // logged when the check is skipped
    };
    const Case cases[] = {
        {"sender, DenyOnOne",
         true,
         "<spam@example.org>",
         {"<bob@example.org>"},
         {"eom", SMFIS_ACCEPT},
         "[Q9]: skip check this mail because sender=<spam@example.org> is <uncheckable> user"},
        {"second recipient, DenyOnOne",
         true,
         "<alice@example.org>",
         {"<bob@example.org>", "<nocheck@example.org>"},
         {"eom", SMFIS_ACCEPT},
         "[Q9]: skip check this mail because rcpt=<nocheck@example.org> is <uncheckable> user"},
        {"everybody, counted",
         false,
         "<spam@example.org>",
         {"<nocheck@example.org>", "<nocheck2@example.org>"},
         {"eom", SMFIS_ACCEPT},
         "[Q9]: skip check this mail because all addresses is <uncheckable>"},
        // Not everybody uncheckable: the message is scanned, and its virus quarantined.
        {"sender only, counted", false, "<spam@example.org>", {"<bob@example.org>"}, {"eom", SMFIS_DISCARD}, ""},
        {"one recipient, counted",
         false,
         "<alice@example.org>",
         {"<nocheck@example.org>", "<bob@example.org>"},
         {"eom", SMFIS_DISCARD},
         ""},
        // The list is asked with the MTA's text, brackets included.
        {"bare sender text", true, "spam@example.org", {"<bob@example.org>"}, {"eom", SMFIS_DISCARD}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            ASSERT_TRUE(configure(Conf()
                                      .set("Scanning", "DenyList", dir_.file("deny.list"))
                                      .set("Scanning", "DenyOnOne", c.deny_on_one ? "yes" : "no")));
            LogCapture log(9);
            SMFICTX ctx = make_ctx("Q9");
            Message m;
            m.from = c.from;
            m.rcpts = c.rcpts;
            m.body = {kVirusBody};
            EXPECT_EQ(deliver(ctx, m), c.outcome) << log.text();
            if (!c.line.empty()) {
                EXPECT_TRUE(log.has_line(c.line)) << log.text();
                EXPECT_EQ(quarantine_files().size(), 0u);
            } else {
                EXPECT_EQ(quarantine_files().size(), 1u);
                EXPECT_FALSE(log.contains("<uncheckable>"));
            }
            EXPECT_EQ(ctx.priv, nullptr);
            clear_outputs();
        }
        next_case();
        if (HasFailure()) return;
    }
}

// ---- the seal of the filter's own mail ---------------------------------------------------------

namespace {

// A seal value for m as it goes through the callbacks (headers other than seal-like ones,
// the body), made with the filter's key for sender and rcpts at time.
std::string seal_for(const Message &m, const std::string &sender, const std::vector<std::string> &rcpts,
                     int64_t time, int kind = ZV_SEAL_NOTIFY)
{
    zv_header_digest_t headers;
    for (const auto &[name, value] : m.headers)
        if (!zv_seal_strip_name(name)) headers.add(name, value ? std::string_view(*value) : std::string_view());
    zv_body_digest_t body;
    for (const std::string &chunk : m.body) body.add(chunk.data(), chunk.size());
    uint8_t h[ZV_SEAL_DIGEST_SIZE], b[ZV_SEAL_DIGEST_SIZE];
    headers.finish(h);
    body.finish(b);
    zv_seal_t seal;
    seal.kind = kind;
    seal.time = time;
    seal.nonce = zv_seal_nonce();
    return zv_seal_make(smf_settings.actions.seal_key, seal, sender, rcpts, h, b);
}

}  // namespace

TEST_F(FrontSession, SealOfTheFiltersOwnMail)
{
    struct Case {
        std::string name;
        bool fast_notify;
        std::string from;            // the envelope sender of the message
        int seals;                   // how many copies of the seal it carries
        bool other_body;             // the body differs from the sealed one
        bool chgheader_fails;
        sfsistat reply;
        std::string log;             // a line the case logs
    };
    const std::string own = "filter@example.org";
    const Case cases[] = {
        {"fits, FastNotify on", true, own, 1, false, false, SMFIS_ACCEPT,
         "[QS]: the filter's own mail (notify) - pass without check"},
        {"fits, the seal cannot be removed", true, own, 1, false, true, SMFIS_TEMPFAIL,
         "[QS]: cannot remove header X-zelvo-seal (1) that came with the message"},
        {"fits, FastNotify off: scanned, no notification", false, own, 1, false, false, SMFIS_DISCARD,
         "is the filter's own mail - 1 notification(s) withheld"},
        {"another sender", true, "alice@example.org", 1, false, false, SMFIS_DISCARD,
         "[QS]: ALERT: seal refused (the envelope sender is not FilterMail) - message is checked as usual"},
        {"another body", true, own, 1, true, false, SMFIS_DISCARD,
         "[QS]: ALERT: seal refused (the seal was made for other headers or another body, or with another key) "
         "- message is checked as usual"},
        {"two seals", true, own, 2, false, false, SMFIS_DISCARD,
         "[QS]: ALERT: seal refused (more than one seal) - message is checked as usual"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Conf conf;
            const std::string tmpl = dir_.write("admin.tmpl", "From: $FILTER_MAIL$\nTo: $POSTMASTER$\n\nVirus.\n");
            conf.set("VirusNotifications", "AdminNotify", "yes")
                .set("VirusNotifications", "AdminTemplate", tmpl)
                .set("VirusNotifications", "SenderNotify", "no")
                .set("VirusNotifications", "RcptsNotify", "no");
            if (!c.fast_notify) conf.set("NotificationOptions", "FastNotify", "no");
            ASSERT_TRUE(configure(conf));
            Message m;
            m.from = "<" + c.from + ">";
            m.headers = {{"Subject", "virus found"}, {"X-Later", "later"}};
            m.body = {kVirusBody};
            const std::string value = seal_for(m, own, {"bob@example.org"}, time(nullptr));
            ASSERT_FALSE(value.empty());
            for (int i = 0; i < c.seals; ++i) m.headers.insert(m.headers.begin() + 1, {"X-zelvo-seal", value});
            if (c.other_body) m.body = {kVirusBody + "more\r\n"};

            LogCapture log(9);
            SMFICTX ctx = make_ctx("QS");
            ctx.fail_chgheader = c.chgheader_fails;
            ASSERT_EQ(deliver(ctx, m, true), (Outcome{"", SMFIS_CONTINUE}));
            // A seal is never spooled: nothing the filter keeps or redirects carries one.
            EXPECT_EQ(spool_text(ctx).find("X-zelvo-seal"), std::string::npos);
            EXPECT_EQ(smf_eom(&ctx), c.reply) << log.text();
            EXPECT_EQ(ctx.priv, nullptr);
            EXPECT_TRUE(log.has_line(c.log) || log.contains(c.log)) << log.text();
            const bool passed = c.reply != SMFIS_DISCARD;
            EXPECT_EQ(quarantine_files().size(), passed ? 0u : 1u);
            EXPECT_EQ(log.contains("start scanning"), !passed);
            if (passed) {
                ASSERT_EQ(ctx.header_changes.size(), 1u);
                EXPECT_EQ(ctx.header_changes[0].name, "X-zelvo-seal");
                EXPECT_EQ(ctx.header_changes[0].index, 1);
                EXPECT_TRUE(ctx.header_changes[0].null_value);
            }
            // Only unsealed mail notifies.
            const bool notified = c.from != own || c.seals != 1 || c.other_body;
            EXPECT_EQ(mails().size(), passed || !notified ? 0u : 1u);
            // No part of a seal reaches the log.
            for (size_t at = 0; at + 16 <= value.size(); at += 8)
                EXPECT_EQ(log.text().find(value.substr(at, 16)), std::string::npos) << log.text();
            EXPECT_TRUE(log.has_line("[QS]: header - X-zelvo-seal:***")) << log.text();
            clear_outputs();
        }
        next_case();
        if (HasFailure()) return;
    }
}

TEST_F(FrontSession, EverySealLikeHeaderLeavesAPassedMessage)
{
    // Seal-like names in any case and with any suffix, several of one name, on a clean
    // message that is scanned and passed, and on one the deny list passes unscanned: each
    // is removed, the highest index of a name first.
    for (const bool uncheckable : {false, true}) {
        SCOPED_TRACE(uncheckable ? "deny list" : "scanned");
        {
            Conf conf;
            dir_.write("deny.list", "[version=2]\ndeny from exact <nocheck@example.org>\n");
            if (uncheckable)
                conf.set("Scanning", "DenyOnOne", "yes").set("Scanning", "DenyList", dir_.file("deny.list"));
            ASSERT_TRUE(configure(conf));
            LogCapture log(9);
            SMFICTX ctx = make_ctx("QX");
            Message m;
            if (uncheckable) m.from = "<nocheck@example.org>";
            m.headers = {{"X-zelvo-hash", "0123456789abcdef0123456789abcdef"},
                         {"Subject", "hello"},
                         {"x-ZELVO-seal", "1 k=notify forged"},
                         {"X-zelvo-release", "1 id=x t=1 mac=00"},
                         {"X-zelvo-seal", "another"},
                         {"X-Zelvo-Hash-Old", "secret-old"}};
            EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", SMFIS_ACCEPT})) << log.text();
            std::vector<std::pair<std::string, int>> removed;
            for (const HeaderChange &h : ctx.header_changes)
                if (h.null_value) removed.emplace_back(h.name, h.index);
            const std::vector<std::pair<std::string, int>> expected{
                {"X-Zelvo-Hash-Old", 1}, {"X-zelvo-seal", 2}, {"X-zelvo-release", 1},
                {"x-ZELVO-seal", 1},     {"X-zelvo-hash", 1}};
            EXPECT_EQ(removed, expected);
            for (const char *secret : {"0123456789abcdef", "forged", "secret-old", "mac=00"})
                EXPECT_FALSE(log.contains(secret)) << secret << "\n" << log.text();
            clear_outputs();
        }
        next_case();
        if (HasFailure()) return;
    }
}

// ---- replies ----------------------------------------------------------------------------------


TEST(FrontReplies, ReplyForEveryActionCode)
{
    const std::pair<int32_t, sfsistat> table[] = {
        {0, SMFIS_REJECT},  {1, SMFIS_REJECT},  {2, SMFIS_ACCEPT},   {3, SMFIS_REJECT},
        {4, SMFIS_DISCARD}, {5, SMFIS_DISCARD}, {6, SMFIS_TEMPFAIL}, {7, SMFIS_CONTINUE},
        {8, SMFIS_DISCARD}, {9, SMFIS_REJECT},  {-1, SMFIS_REJECT},
    };
    for (const auto &[code, reply] : table) EXPECT_EQ(smf_reply_for_action(code), reply) << "code " << code;
}

// The error reply follows ProcessingErrors, except that quarantine and redirect, which a
// failed front end has not carried out, ask the MTA to try again instead of discarding.
TEST_F(FrontSession, ErrorReplyFollowsProcessingErrors)
{
    const std::pair<std::string, sfsistat> table[] = {
        {"pass", SMFIS_ACCEPT},         {"reject", SMFIS_REJECT},     {"tempfail", SMFIS_TEMPFAIL},
        {"quarantine", SMFIS_TEMPFAIL}, {"redirect", SMFIS_TEMPFAIL},
    };
    for (const auto &[action, reply] : table) {
        SCOPED_TRACE("ProcessingErrors = " + action);
        {
            ASSERT_TRUE(configure(Conf()
                                      .set("Actions", "ProcessingErrors", action)
                                      .set("Actions", "RedirectMail", "redirect@example.org")
                                      .set("Scanning", "Spool", dir_.file("no-such-dir"))));
            EXPECT_EQ(smf_error_reply(), reply);
            LogCapture log(9);
            SMFICTX ctx = make_ctx("QE");
            EXPECT_EQ(deliver(ctx, Message{}), (Outcome{"envfrom", reply}));
            EXPECT_TRUE(log.contains("[QE]: zelvo_smf(")) << log.text();
            EXPECT_TRUE(log.contains(") - cannot create mail file"));
            EXPECT_EQ(ctx.priv, nullptr);
        }
        next_case();
        if (HasFailure()) return;
    }
}

// Failures of the private-data slot: a failed store ends the message with the error
// reply (the message released, the slot emptied); a failed clear on a skip path turns
// the skip reply into the error reply.
TEST_F(FrontSession, SlotFailures)
{
    dir_.write("deny.list", "[version=2]\ndeny from exact <spam@example.org>\n");
    ASSERT_TRUE(configure(Conf()
                              .set("Scanning", "DenyList", dir_.file("deny.list"))
                              .set("Scanning", "DenyOnOne", "yes")
                              .set("Actions", "EmptyFrom", "discard")));
    LogCapture log(9);

    // envfrom: the new message cannot be stored; the slot stays empty.
    SMFICTX a = make_ctx("QS1");
    a.fail_store = true;
    EXPECT_EQ(call_envfrom(a, "<alice@example.org>"), SMFIS_TEMPFAIL);
    EXPECT_EQ(a.priv, nullptr);
    EXPECT_TRUE(log.contains("[QS1]: zelvo_smf(")) << log.text();
    EXPECT_TRUE(log.contains(") - FATAL ERROR: cannot store private data"));
    EXPECT_EQ(spool_files(), std::vector<std::string>{});

    // envrcpt: storing fails after the recipient was added; the message is released.
    SMFICTX b = make_ctx("QS2");
    ASSERT_EQ(call_envfrom(b, "<alice@example.org>"), SMFIS_CONTINUE);
    ASSERT_EQ(spool_files().size(), 1u);
    b.fail_store = true;
    EXPECT_EQ(call_envrcpt(b, "<bob@example.org>"), SMFIS_TEMPFAIL);
    EXPECT_EQ(b.priv, nullptr);
    EXPECT_EQ(spool_files(), std::vector<std::string>{});
    // Later callbacks of the connection find no message.
    log.clear();
    b.fail_store = false;
    EXPECT_EQ(call_header(b, "Subject", "x"), SMFIS_TEMPFAIL);
    EXPECT_TRUE(log.contains(") - FATAL ERROR: cannot extract private data from context")) << log.text();

    // Both store and clear fail: the clear failure is logged, the error reply given.
    log.clear();
    SMFICTX c = make_ctx("QS3");
    c.fail_store = c.fail_clear = true;
    EXPECT_EQ(call_envfrom(c, "<alice@example.org>"), SMFIS_TEMPFAIL);
    EXPECT_TRUE(log.contains(") - FATAL ERROR: cannot null private data")) << log.text();
    EXPECT_EQ(c.priv, nullptr);

    // A skip path whose clear fails: the error reply replaces its own (a blocked null
    // sender's discard).
    log.clear();
    SMFICTX d = make_ctx("QS4");
    d.fail_clear = true;
    EXPECT_EQ(call_envfrom(d, "<>"), SMFIS_TEMPFAIL);
    EXPECT_TRUE(log.contains("[QS4]: zelvo_smf(")) << log.text();
    EXPECT_TRUE(log.contains(") - FATAL ERROR: can't store private data"));

    // End of message whose final clear fails: error reply instead of the verdict's.
    log.clear();
    SMFICTX e = make_ctx("QS5");
    ASSERT_EQ(deliver(e, Message{}, true), (Outcome{"", SMFIS_CONTINUE}));
    e.fail_clear = true;
    EXPECT_EQ(smf_eom(&e), SMFIS_TEMPFAIL);
    EXPECT_TRUE(log.contains(") - FATAL ERROR: cannot store private data")) << log.text();
    e.priv = nullptr;  // the message itself was released; only the slot kept its pointer
}

// Every callback after the envelope sender gives the error reply on an empty slot.
TEST_F(FrontSession, MissingMessage)
{
    ASSERT_TRUE(configure(Conf().set("Actions", "ProcessingErrors", "reject")));
    LogCapture log(9);
    SMFICTX ctx = make_ctx();
    EXPECT_EQ(call_envrcpt(ctx, "<bob@example.org>"), SMFIS_REJECT);
    EXPECT_EQ(call_header(ctx, "Subject", "x"), SMFIS_REJECT);
    EXPECT_EQ(smf_eoh(&ctx), SMFIS_REJECT);
    EXPECT_EQ(call_body(ctx, "body"), SMFIS_REJECT);
    EXPECT_EQ(smf_eom(&ctx), SMFIS_REJECT);
    size_t n = 0;
    for (const std::string &l : log.lines())
        if (l.starts_with("zelvo_smf(") && l.ends_with(") - FATAL ERROR: cannot extract private data from context"))
            ++n;
    EXPECT_EQ(n, 5u) << log.text();
    // What needs no message: an empty recipient and a header without a name.
    EXPECT_EQ(call_envrcpt(ctx, ""), SMFIS_CONTINUE);
    EXPECT_EQ(smf_header(&ctx, nullptr, nullptr), SMFIS_CONTINUE);
    EXPECT_EQ(ctx.priv, nullptr);
}

// A spool file that can no longer be written: the header write and the body write fail,
// the state of the descriptor is logged, the message is released with its spool file.
TEST_F(FrontSession, SpoolWriteFailures)
{
    ASSERT_TRUE(configure());
    const std::string pid = pid_text();
    for (const bool at_body : {false, true}) {
        SCOPED_TRACE(at_body ? "body" : "header");
        LogCapture log(9);
        SMFICTX ctx = make_ctx("QW");
        ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
        ASSERT_EQ(call_envrcpt(ctx, "<bob@example.org>"), SMFIS_CONTINUE);
        if (at_body) {
            ASSERT_EQ(smf_eoh(&ctx), SMFIS_CONTINUE);
        }
        // The spool descriptor now refers to a file open for reading only.
        ASSERT_NE(pending_mail(ctx), nullptr);
        const int fd = pending(ctx)->fd;
        const int readonly = open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(readonly, 0);
        ASSERT_EQ(dup3(readonly, fd, O_CLOEXEC), fd);
        close(readonly);
        const std::string spool_path = zv_mail_path(pending(ctx)->mail);

        const std::string fds = std::to_string(fd);
        if (at_body) {
            EXPECT_EQ(call_body(ctx, "body"), SMFIS_TEMPFAIL);
            EXPECT_TRUE(log.has_line("[QW]: cannot save message body to temporary file - (9) Bad file descriptor"))
                << log.text();
        } else {
            EXPECT_EQ(call_header(ctx, "Subject", "x"), SMFIS_TEMPFAIL);
            EXPECT_TRUE(
                log.has_line("[pid=" + pid + "]: [QW]: cannot write(Subject: x) to " + fds + " - (9) Bad file descriptor"))
                << log.text();
            EXPECT_TRUE(log.has_line("[pid=" + pid + "]: [QW]: fd " + fds + " -> { mode = 020666, uid = 0, size =0 }"))
                << log.text();
        }
        EXPECT_EQ(ctx.priv, nullptr);
        EXPECT_FALSE(spool_file_left(spool_path));
    }
    // A seal-like header is not written to the spool file at all: its value cannot reach a
    // failure line (a header after it can).
    LogCapture log(9);
    SMFICTX ctx = make_ctx("QZ");
    ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
    ASSERT_EQ(call_envrcpt(ctx, "<bob@example.org>"), SMFIS_CONTINUE);
    ASSERT_NE(pending(ctx), nullptr);
    const int fd = pending(ctx)->fd;
    const int readonly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readonly, 0);
    ASSERT_EQ(dup3(readonly, fd, O_CLOEXEC), fd);
    close(readonly);
    EXPECT_EQ(call_header(ctx, "X-zelvo-hash", "s3cr3t-value"), SMFIS_CONTINUE);
    EXPECT_EQ(call_header(ctx, "Subject", "after"), SMFIS_TEMPFAIL);
    EXPECT_TRUE(log.has_line("[pid=" + pid + "]: [QZ]: cannot write(Subject: after) to " + std::to_string(fd) +
                             " - (9) Bad file descriptor"))
        << log.text();
    EXPECT_FALSE(log.contains("s3cr3t")) << log.text();
}

// A spool without room (here the spool descriptor turned into /dev/full, which fails every
// write with ENOSPC) defers the message whatever ProcessingErrors says: neither passed
// unscanned nor rejected. Any other write failure keeps answering by ProcessingErrors.
TEST_F(FrontSession, FullSpoolDefersWhateverProcessingErrorsSays)
{
    const struct {
        const char *processing_errors;
        const char *device;
        sfsistat reply;
    } cases[] = {
        {"reject", "/dev/full", SMFIS_TEMPFAIL},
        {"pass", "/dev/full", SMFIS_TEMPFAIL},
        {"reject", "/dev/null", SMFIS_REJECT},  // open for reading only: EBADF
        // Carried on to end of message without its spool file, and passed there.
        {"pass", "/dev/null", SMFIS_CONTINUE},
    };
    for (const auto &c : cases) {
        for (const bool at_body : {false, true}) {
            SCOPED_TRACE(std::string(c.processing_errors) + ", " + c.device + (at_body ? ", body" : ", header"));
            {
                ASSERT_TRUE(configure(Conf().set("Actions", "ProcessingErrors", c.processing_errors)));
                LogCapture log(2);
                SMFICTX ctx = make_ctx("QF");
                ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
                ASSERT_EQ(call_envrcpt(ctx, "<bob@example.org>"), SMFIS_CONTINUE);
                if (at_body) {
                    ASSERT_EQ(smf_eoh(&ctx), SMFIS_CONTINUE);
                }
                const int fd = pending(ctx)->fd;
                const int device = open(c.device, (std::string(c.device) == "/dev/full" ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
                ASSERT_GE(device, 0);
                ASSERT_EQ(dup3(device, fd, O_CLOEXEC), fd);
                close(device);
                const std::string spool_path = zv_mail_path(pending(ctx)->mail);
                if (at_body)
                    EXPECT_EQ(call_body(ctx, "body"), c.reply);
                else
                    EXPECT_EQ(call_header(ctx, "Subject", "x"), c.reply);
                if (c.reply == SMFIS_CONTINUE) {
                    EXPECT_NE(ctx.priv, nullptr);
                    EXPECT_EQ(smf_eom(&ctx), SMFIS_ACCEPT);
                }
                EXPECT_EQ(ctx.priv, nullptr);
                EXPECT_FALSE(spool_file_left(spool_path));
            }
            next_case();
            if (HasFailure()) return;
        }
    }
}
