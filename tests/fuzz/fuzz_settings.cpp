// Fuzz target: the whole load of the filter's settings (zv_load_settings): the
// configuration reader, every section callback, the action sets, the mail addresses, the
// seal key and the rule lists that the file names.
//
// Input: the configuration file. Inputs that mention /dev, /proc or /sys are skipped, so
// that list file names cannot make the target read devices.
// Checks: a loaded record has every action inside its allowed set, its addresses in
// angle-bracket form and a seal key; released, it is all zero; a failed
// load leaves nothing allocated (LeakSanitizer); no log message shows the value of
// NotifyHashSalt (everything is logged, into memory, and compared with the log of the
// same file with the secret values masked).
#include "fuzz_support.h"
#include "zv_options.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

void check_action(int32_t action, const char *set, const char *key)
{
    const char letter = zv_action_letter(action);
    if (letter == '?' || std::strchr(set, letter) == nullptr) {
        std::fprintf(stderr, "zvfuzz: settings: %s holds action %d outside its set %s\n", key, action, set);
        zvfuzz::fail("settings: an action outside its set");
    }
}

void check_address(const char *address, bool required, const char *key)
{
    if (address == nullptr) {
        if (required) {
            std::fprintf(stderr, "zvfuzz: settings: %s missing\n", key);
            zvfuzz::fail("settings: a required address is missing");
        }
        return;
    }
    if (std::strchr(address, '>') == nullptr) {
        std::fprintf(stderr, "zvfuzz: settings: %s = <%s> is not in angle-bracket form\n", key, address);
        zvfuzz::fail("settings: an address without angle brackets");
    }
}

void check_loaded(const zv_settings_t &s)
{
    const zv_action_set_t &a = s.actions;
    check_action(a.rule_filter_action, ZV_SET_RULE_FILTER, "RuleFilterAlert");
    check_action(a.empty_from_action, ZV_SET_EMPTY_FROM, "EmptyFrom");
    check_action(a.incurable_action, ZV_SET_INCUREABLE, "Incureable");
    check_action(a.infected_action, ZV_SET_INFECTED, "Infected");
    check_action(a.suspicious_action, ZV_SET_SUSPICIOUS, "Suspicious");
    check_action(a.skip_object_action, ZV_SET_SKIP_OBJECT, "SkipObject");
    check_action(a.archive_restriction_action, ZV_SET_ARCHIVE_RESTRICTION, "ArchiveRestriction");
    check_action(a.scanning_errors_action, ZV_SET_SCANNING_ERRORS, "ScanningErrors");
    check_action(a.processing_errors_action, ZV_SET_PROCESSING_ERRORS, "ProcessingErrors");
    check_address(a.administrator_address, true, "AdminMail");
    check_address(a.filter_address, true, "FilterMail");
    check_address(a.redirect_address, false, "RedirectMail");

    // A seal key is always there: derived from a salt, else the process's random key.
    static const uint8_t zero[sizeof a.seal_key] = {};
    if (std::memcmp(a.seal_key, zero, sizeof zero) == 0) zvfuzz::fail("settings: no seal key");
    if (s.daemon.addresses == nullptr || zvc_strlist_count(s.daemon.addresses) == 0)
        zvfuzz::fail("settings: loaded without a daemon address");
    // The lists are searched as the filter searches them.
    find_user(s.scan.deny_list, "<someone@example.org>", ZV_WHERE_FROM);
    maddr_notifiable(a.unnotifiable_addresses, "postmaster@example.org", ZV_WHERE_ANY);
    find_virus(a.unnotifiable_viruses, "EICAR-Test-File");
    zv_print_actions(&a);
}

// The NotifyHashSalt values of [NotificationOptions] as the reader cleans them (blanks
// outside quotes and quotes removed), at least 8 characters long, and a copy of the file in
// which the characters of those values are replaced by "Z": the two files differ only in
// the secrets and give the same log unless a message shows a secret.
struct Secrets {
    std::vector<std::string> salts;
    std::string masked;
};

Secrets find_secrets(std::string_view text)
{
    Secrets out{{}, std::string(text)};
    constexpr std::string_view kKey = "NotifyHashSalt=";
    constexpr std::string_view kSection = "[NotificationOptions";
    bool in_section = false;  // the key is read only in its section
    for (size_t start = 0; start <= text.size();) {
        const size_t end = std::min(text.find('\n', start), text.size());
        std::string line(text.substr(start, end - start));
        if (line.size() > 900 || line.find('\0') != std::string::npos) return {};  // read in pieces
        strip_spaces(line.data());
        line.resize(std::strlen(line.c_str()));
        if (line.compare(0, 1, "[") == 0) {
            in_section = strncasecmp(line.c_str(), kSection.data(), kSection.size()) == 0;
        } else if (in_section && line.size() >= kKey.size() &&
                   strncasecmp(line.c_str(), kKey.data(), kKey.size()) == 0) {
            std::string salt = line.substr(kKey.size());
            strip_quotes(salt.data());
            salt.resize(std::strlen(salt.c_str()));
            if (salt.size() >= 8) {
                out.salts.push_back(salt);
                const size_t equals = text.find('=', start);
                for (size_t i = equals + 1; i < end; ++i)
                    if (!std::isspace(static_cast<unsigned char>(out.masked[i])) && out.masked[i] != '"')
                        out.masked[i] = 'Z';
            }
        }
        start = end + 1;
    }
    return out;
}

size_t occurrences(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Loads the file at path with everything logged: the log; the record is released.
std::string load_log(const std::string &path)
{
    zv_settings_t settings;
    zvfuzz::LogCapture log;
    if (zv_load_settings(path.c_str(), &settings) == 1) zv_release_settings(&settings);
    return log.text();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;  // logging is set up by the first LogCapture
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    if (zvfuzz::names_system_path(text)) return -1;  // not added to the corpus
    const std::string path = zvfuzz::write_scratch("zelvo_smf.conf", text);
    zv_settings_t settings;
    zvfuzz::LogCapture log;
    const int loaded = zv_load_settings(path.c_str(), &settings);
    if (loaded == 1) check_loaded(settings);
    const std::string logged = log.text();  // the capture ends before the second load
    const Secrets secrets = find_secrets(text);
    if (!secrets.salts.empty()) {
        // Under the same name: the path shows in messages too.
        const std::string masked_log = load_log(zvfuzz::write_scratch("zelvo_smf.conf", secrets.masked));
        for (const std::string &salt : secrets.salts)
            if (occurrences(logged, salt) > occurrences(masked_log, salt))
                zvfuzz::fail("settings: the log shows NotifyHashSalt");
    }
    if (loaded != 1) return 0;
    zv_release_settings(&settings);
    static const zv_settings_t zero{};
    if (std::memcmp(&settings, &zero, sizeof settings) != 0) zvfuzz::fail("settings: record not zero after release");
    return 0;
}
