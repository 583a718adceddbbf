// Fuzz target: the notification template expander (zv_create_report) over a fixed message
// record: envelope, subject, message id, header block in a spool file, and a scan result
// with report, virus names and statistics.
//
// Input: one byte of variant bits (1: the record has no scan result, 2: a quarantine file
// name is given, 4: FastNotify on, 8: no AdminMail and FilterMail), then
// the template file.
// Checks: the text carries no seal (it is sealed when sent), FastNotify or not; a
// template without zero bytes comes out as the macro rules give it: every "$" that begins
// an available macro name (in table order) replaced by its value, every other character
// copied, and a macro never broken by the template's 127-character chunks.
#include "fuzz_support.h"
#include "zv_mail.h"
#include "zv_mailscan.h"
#include "zvc_result.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string spool_headers;  // the header block of the stored message

// The value of every macro of the table for one call, empty when the macro is not available.
struct Macros {
    std::vector<std::pair<std::string, std::optional<std::string>>> table;
};

Macros macro_values(zv_mail_t *mail, const char *qname, const zv_action_set_t &actions)
{
    zvc_result_t *r = zv_mail_result(mail);
    std::optional<std::string> report, daemon_report, virus_list, scan_stat;
    if (r != nullptr) {
        std::string names;
        if (zvc_strlist_t *v = zvc_result_viruses(r)) {
            zvc_strlist_rewind(v, 0);
            for (const char *n = zvc_strlist_next(v); n != nullptr; n = zvc_strlist_next(v))
                names += (names.empty() ? "" : "\n") + std::string(n);
        }
        char *stats = zvc_stats_text(zvc_result_stats(r));
        daemon_report = zvc_result_report(r);
        virus_list = names + "\n";
        scan_stat = stats != nullptr ? stats : "";
        report = "= Zelvo detailed report:\n" + *daemon_report + "\n";
        if (zvc_result_viruses(r) != nullptr) *report += "= Following virus(es) has been found:\n" + names + "\n\n";
        if (stats != nullptr) *report += "= Scanning statistic:\n" + std::string(stats);
        std::free(stats);
    }
    auto opt = [](const char *text) { return text != nullptr ? std::optional<std::string>(text) : std::nullopt; };
    const auto *length = static_cast<const int32_t *>(zv_mail_property(mail, ZV_MAIL_HEADERS_LENGTH));
    std::string archive = "file was not created";
    if (qname != nullptr) archive = std::strrchr(qname, '/') != nullptr ? std::strrchr(qname, '/') + 1 : qname;
    return {{
        {"REPORT$", report},
        {"DAEMON_REPORT$", daemon_report},
        {"VIRUS_LIST$", virus_list},
        {"SCAN_STAT$", scan_stat},
        {"POSTMASTER$", opt(actions.administrator_address)},
        {"FILTER_MAIL$", opt(actions.filter_address)},
        {"SENDER$", "alice@example.org"},
        {"RCPTS$", "bob@example.org, carol@example.net"},
        {"SUBJECT$", "hello $SENDER$"},
        {"MSGID$", "4AB1C2D3"},
        {"FULLHEADERS$", *length > 0 ? spool_headers : "No headers present in original mail\n"},
        {"ARCHIVE_RECORD$", archive},
        {"POLICY$", actions.policy_name != nullptr ? actions.policy_name : "default"},
    }};
}

// The template expanded by the rules, as one text.
std::string expected_text(std::string_view text, const Macros &macros)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t dollar = text.find('$', pos);
        if (dollar == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, dollar - pos));
        pos = dollar + 1;
        bool expanded = false;
        for (const auto &[name, value] : macros.table) {
            if (!value || text.substr(pos, name.size()) != name) continue;
            out += *value;
            pos += name.size();
            expanded = true;
            break;
        }
        if (!expanded) out += '$';
    }
    return out;
}

zv_mail_t *with_result = nullptr;
zv_mail_t *without_result = nullptr;
std::string quarantine_name;

char admin[] = "<postmaster@example.org>";
char filter[] = "<zelvo-daemon@example.org>";

// A record of the stored message at path, as the milter callbacks leave it.
zv_mail_t *make_record(const std::string &path, int32_t offset, int32_t length, bool result)
{
    zv_mail_t *mail = zv_mail_create(path.c_str());
    if (mail == nullptr) zvfuzz::fail("report: cannot create the record");
    zv_envelope_t *e = zv_mail_envelope(mail);
    if (!e_set_from(e, "<alice@example.org>") || !e_add_rcpt(e, "<bob@example.org>") ||
        !e_add_rcpt(e, "<carol@example.net>") || !zv_mail_set_property(mail, ZV_MAIL_SUBJECT, "hello $SENDER$") ||
        !zv_mail_set_property(mail, ZV_MAIL_MESSAGE_ID, "4AB1C2D3") ||
        !zv_mail_set_property(mail, ZV_MAIL_HEADERS_OFFSET, &offset) ||
        !zv_mail_set_property(mail, ZV_MAIL_HEADERS_LENGTH, &length))
        zvfuzz::fail("report: cannot fill the record");
    if (result) {
        zvc_result_t *r = zvc_result_new();
        if (r == nullptr) zvfuzz::fail("report: cannot create a result");
        r->status = 0x20;
        r->report = strdup("zelvo.tmp.AbCdEf: infected: EICAR-Test-File\nzelvo.tmp.AbCdEf/part2: $SCAN_STAT$\n");
        r->viruses = zvc_strlist_new(0);
        if (r->report == nullptr || r->viruses == nullptr || !zvc_strlist_add(r->viruses, "EICAR-Test-File") ||
            !zvc_strlist_add(r->viruses, "Test.Scripted.A"))
            zvfuzz::fail("report: cannot fill the result");
        r->stats.infected = 2;
        r->stats.errors = -1;
        zv_mail_set_result(mail, r);
    }
    return mail;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zvfuzz::init_logging();
    const std::string head = "Return-Path: <alice@example.org>\r\n";
    const std::string headers =
        "Received: from relay.example.net\r\n\tby mx.example.test (Zelvo Sendmail filter 4.29.12f)\r\n\tid 4AB1C2D3\r\n"
        "Subject: hello $SENDER$\r\nFrom: Alice <alice@example.org>\r\n";
    const std::string spool = zvfuzz::write_scratch("zelvo.tmp.AbCdEf", head + headers + "\r\nHello, Bob.\r\n");
    quarantine_name = zvfuzz::write_scratch("zelvo.quarantine.Xy12Z9", head + headers + "\r\nHello, Bob.\r\n");
    spool_headers = headers;
    const auto offset = static_cast<int32_t>(head.size());
    const auto length = static_cast<int32_t>(headers.size());
    with_result = make_record(spool, offset, length, true);
    without_result = make_record(spool, offset, 0, false);
    std::atexit([] {
        zv_mail_destroy(with_result, 0);
        zv_mail_destroy(without_result, 0);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zvfuzz::Input in(data, size);
    const uint8_t variant = in.byte();
    const std::string_view text = in.rest();
    const std::string path = zvfuzz::write_scratch("report.tmpl", text);

    zv_action_set_t actions{};
    if ((variant & 8) == 0) {
        actions.administrator_address = admin;
        actions.filter_address = filter;
    }
    if (variant & 4) actions.fast_notify = 1;  // the text carries no seal either way
    zv_mail_t *mail = (variant & 1) != 0 ? without_result : with_result;
    const char *qname = (variant & 2) != 0 ? quarantine_name.c_str() : nullptr;

    char *report = zv_create_report(mail, path.c_str(), qname, &actions);
    if (report == nullptr) return 0;
    std::string_view out(report);
    if (text.find('\0') == std::string_view::npos) {
        const std::string expected = expected_text(text, macro_values(mail, qname, actions));
        if (out != expected) {
            std::fprintf(stderr, "zvfuzz: report: text <%.*s>, the rules give <%s>\n", static_cast<int>(out.size()),
                         out.data(), expected.c_str());
            zvfuzz::fail("report: the text differs from the macro rules");
        }
    }
    std::free(report);
    return 0;
}
