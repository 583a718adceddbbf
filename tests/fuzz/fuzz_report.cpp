// Fuzz target: the notification template expander (zv_create_report) over a fixed message
// record: envelope, subject, message id, header block in a spool file, and a scan result
// with report, virus names and statistics.
//
// Input: one byte of variant bits (1: the record has no scan result, 2: a quarantine file
// name is given, 4: FastNotify with a secure hash, 8: no AdminMail and FilterMail), then
// the template file.
// Checks: the text starts with the secure-hash line exactly when FastNotify is on, and a
// template without "$" (and without zero bytes) comes out unchanged.
#include "fuzz_support.h"
#include "zv_mail.h"
#include "zv_mailscan.h"
#include "zvc_result.h"

#include <cstdlib>
#include <cstring>

namespace {

zv_mail_t *with_result = nullptr;
zv_mail_t *without_result = nullptr;
std::string quarantine_name;

constexpr char kHash[] = "0123456789abcdef0123456789abcdef";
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
    if (variant & 4) {
        actions.fast_notify = 1;
        std::memcpy(actions.secure_hash, kHash, sizeof kHash);
    }
    zv_mail_t *mail = (variant & 1) != 0 ? without_result : with_result;
    const char *qname = (variant & 2) != 0 ? quarantine_name.c_str() : nullptr;

    char *report = zv_create_report(mail, path.c_str(), qname, &actions);
    if (report == nullptr) return 0;
    std::string_view out(report);
    const std::string hash_line = std::string("X-zelvo-hash: ") + kHash + "\n";
    if (actions.fast_notify) {
        if (out.substr(0, hash_line.size()) != hash_line) zvfuzz::fail("report: no secure-hash line first");
        out.remove_prefix(hash_line.size());
    }
    if (text.find('$') == std::string_view::npos && text.find('\0') == std::string_view::npos && out != text)
        zvfuzz::fail("report: a template without macros was changed");
    std::free(report);
    return 0;
}
