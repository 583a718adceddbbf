// The message session callbacks (envelope sender to body) through the libmilter double:
// the spool file byte for byte, the mail record, the replies of the early branches (empty
// sender, deny list, secure hash), the error replies of the front end's own failures, and
// the log lines that matter.
#include "front_fixture.h"
#include "log_capture.h"
#include "zv_options.h"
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

int32_t int_property(SMFICTX &ctx, int selector)
{
    const auto *v = static_cast<const int32_t *>(zv_mail_property(pending(ctx)->mail, selector));
    return v != nullptr ? *v : -1;
}

std::string text_property(SMFICTX &ctx, int selector)
{
    const auto *v = static_cast<const char *>(zv_mail_property(pending(ctx)->mail, selector));
    return v != nullptr ? v : "<null>";
}

std::string rcpts_of(SMFICTX &ctx)
{
    std::string out;
    zvc_strlist_t *list = e_rcpts(zv_mail_envelope(pending(ctx)->mail));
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
         {"envfrom", SMFIS_ACCEPT},
         "[Q9]: skip check this mail because sender=<spam@example.org> is <uncheckable> user"},
        {"second recipient, DenyOnOne",
         true,
         "<alice@example.org>",
         {"<bob@example.org>", "<nocheck@example.org>"},
         {"envrcpt", SMFIS_ACCEPT},
         "[Q9]: skip check this mail because rcpt=<nocheck@example.org> is <uncheckable> user"},
        {"everybody, counted",
         false,
         "<spam@example.org>",
         {"<nocheck@example.org>", "<nocheck2@example.org>"},
         {"header", SMFIS_ACCEPT},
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

// ---- the secure hash of the filter's own notifications ----------------------------------------

TEST_F(FrontSession, SecureHashHeader)
{
    struct Case {
        std::string name;
        bool fast_notify;
        std::string header;
        std::string value;  // "@HASH@" at its start stands for the secure hash
        bool chgheader_fails;
        sfsistat reply;
        bool recognised;
    };
    const Case cases[] = {
        {"right hash", true, "X-zelvo-hash", "@HASH@", false, SMFIS_ACCEPT, true},
        {"right hash, more after it", true, "X-zelvo-hash", "@HASH@ trailing", false, SMFIS_ACCEPT, true},
        {"removal fails", true, "X-zelvo-hash", "@HASH@", true, SMFIS_DISCARD, true},
        {"wrong hash", true, "X-zelvo-hash", "0123456789abcdef0123456789abcdef", false, SMFIS_DISCARD, false},
        {"name in another case", true, "x-zelvo-hash", "@HASH@", false, SMFIS_DISCARD, false},
        // Almost right is wrong: the whole hash is compared, to its last character.
        {"one character short", true, "X-zelvo-hash", "@SHORT@", false, SMFIS_DISCARD, false},
        {"last character changed", true, "X-zelvo-hash", "@LAST@", false, SMFIS_DISCARD, false},
        {"FastNotify off", false, "X-zelvo-hash", "0123456789abcdef0123456789abcdef", false, SMFIS_DISCARD, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            Conf conf;
            conf.set("Logging", "DebugSpool", "yes");  // kept for inspection; a notification goes anyway
            if (!c.fast_notify) conf.set("NotificationOptions", "FastNotify", "no");
            ASSERT_TRUE(configure(conf));
            const std::string hash = smf_settings.actions.secure_hash;
            ASSERT_EQ(hash.size(), c.fast_notify ? 32u : 0u);
            std::string value = c.value;
            if (value.starts_with("@HASH@")) value = hash + value.substr(6);
            if (value == "@SHORT@") value = hash.substr(0, hash.size() - 1);
            if (value == "@LAST@") value = hash.substr(0, hash.size() - 1) + (hash.back() == '0' ? '1' : '0');

            LogCapture log(9);
            SMFICTX ctx = make_ctx("QH");
            ctx.fail_chgheader = c.chgheader_fails;
            Message m;
            m.headers = {{"Subject", "virus found"}, {c.header, value}, {"X-Later", "later"}};
            m.body = {kVirusBody};
            const time_t t0 = time(nullptr);
            ASSERT_EQ(deliver(ctx, m, true), (Outcome{"", SMFIS_CONTINUE}));
            const time_t t1 = time(nullptr);
            const std::string hash_line = c.header + ": " + value + "\r\n";
            const std::string path = zv_mail_path(pending(ctx)->mail);
            EXPECT_EQ(pending(ctx)->secure_hash, c.recognised ? 1 : 0);
            // A recognised notification is spooled up to its hash header and no further.
            EXPECT_TRUE(spool_is(
                spool_text(ctx),
                [&](time_t t) {
                    std::string s = spool_head("alice@example.org", "QH", "relay.example.net", t) +
                                    "Subject: virus found\r\n" + hash_line;
                    return c.recognised ? s : s + "X-Later: later\r\n\r\n" + kVirusBody;
                },
                t0, t1));

            EXPECT_EQ(smf_eom(&ctx), c.reply) << log.text();
            EXPECT_EQ(ctx.priv, nullptr);
            if (c.recognised) {
                EXPECT_TRUE(log.has_line("[QH]: message contain secure hash")) << log.text();
                EXPECT_TRUE(log.has_line("[QH]: notification with valid secure-hash - pass without check"));
                ASSERT_EQ(ctx.header_changes.size(), 1u);
                EXPECT_EQ(ctx.header_changes[0].name, "X-zelvo-hash");
                EXPECT_EQ(ctx.header_changes[0].index, 1);
                EXPECT_EQ(ctx.header_changes[0].value, "");
                EXPECT_EQ(log.has_line("[QH]: cannot remove secure-hash from notification, so discard it"),
                          c.chgheader_fails);
                EXPECT_FALSE(log.contains("start scanning"));
                EXPECT_EQ(quarantine_files().size(), 0u);
                EXPECT_FALSE(spool_file_left(path));  // removed although DebugSpool is on
            } else {
                EXPECT_EQ(log.has_line("[QH]: ALERT: anybody tries pass message with incorrect hash"),
                          c.fast_notify && c.header == "X-zelvo-hash");
                EXPECT_TRUE(ctx.header_changes.empty());
                EXPECT_EQ(quarantine_files().size(), 1u);  // scanned like any other message
            }
            // The hash never reaches the log: the header's debug line masks its value.
            if (c.fast_notify) {
                EXPECT_FALSE(log.contains(hash)) << log.text();
                EXPECT_FALSE(log.contains(hash.substr(0, hash.size() - 1))) << log.text();
            }
            EXPECT_TRUE(log.has_line("[QH]: header - " + c.header + ":***")) << log.text();
            EXPECT_TRUE(log.has_line("[QH]: header - Subject:virus found"));
            clear_outputs();
        }
        next_case();
        if (HasFailure()) return;
    }
}

// ---- replies ----------------------------------------------------------------------------------


TEST_F(FrontSession, SecureHashNeverLoggedWhenCuredHeadersAreReRead)
{
    // A header that carries the hash but is not recognised (its name in another case)
    // leaves the hash in the spool file; the daemon cures the body, and the header block
    // is re-read for the write-back, each line logged at Debug: the hash stays masked.
    Conf conf;
    conf.set("Actions", "Infected", "cure").set("Actions", "Incureable", "reject");
    ASSERT_TRUE(configure(conf));
    const std::string hash = smf_settings.actions.secure_hash;
    ASSERT_EQ(hash.size(), 32u);
    LogCapture log(9);
    SMFICTX ctx = make_ctx("QR");
    Message m;
    m.headers = {{"Subject", "cured"}, {"x-zelvo-hash", hash}};
    m.body = {"clean line\r\n" + kVirusBody};
    EXPECT_EQ(deliver(ctx, m), (Outcome{"eom", SMFIS_ACCEPT})) << log.text();
    ASSERT_EQ(ctx.bodies.size(), 1u);
    EXPECT_EQ(ctx.bodies[0], "clean line\r\n");
    EXPECT_TRUE(log.contains("zvlib: mail: parse headerline: X-zelvo-hash: ***")) << log.text();
    EXPECT_FALSE(log.contains(hash)) << log.text();
}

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
    ASSERT_TRUE(
        configure(Conf().set("Scanning", "DenyList", dir_.file("deny.list")).set("Scanning", "DenyOnOne", "yes")));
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

    // A skip path whose clear fails: the error reply replaces SMFIS_ACCEPT.
    log.clear();
    SMFICTX d = make_ctx("QS4");
    d.fail_clear = true;
    EXPECT_EQ(call_envfrom(d, "<spam@example.org>"), SMFIS_TEMPFAIL);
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
    // The failure line of the hash header masks its value, as its debug line does.
    LogCapture log(9);
    SMFICTX ctx = make_ctx("QZ");
    ASSERT_EQ(call_envfrom(ctx, "<alice@example.org>"), SMFIS_CONTINUE);
    ASSERT_EQ(call_envrcpt(ctx, "<bob@example.org>"), SMFIS_CONTINUE);
    const int fd = pending(ctx)->fd;
    const int readonly = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(readonly, 0);
    ASSERT_EQ(dup3(readonly, fd, O_CLOEXEC), fd);
    close(readonly);
    EXPECT_EQ(call_header(ctx, "X-zelvo-hash", "s3cr3t-value"), SMFIS_TEMPFAIL);
    EXPECT_TRUE(log.has_line("[pid=" + pid + "]: [QZ]: cannot write(X-zelvo-hash: ***) to " + std::to_string(fd) +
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
        {"pass", "/dev/null", SMFIS_ACCEPT},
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
                EXPECT_EQ(ctx.priv, nullptr);
                EXPECT_FALSE(spool_file_left(spool_path));
            }
            next_case();
            if (HasFailure()) return;
        }
    }
}
