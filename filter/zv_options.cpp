// zv_options: the settings record, its sections and keys, the action sets and the secure
// hash.
//
// Every section callback describes its keys with a parameter table for read_section and
// then checks and converts what was read. Values that only feed a conversion (action
// keywords, name-table values, list file names, the hash salt) go to temporaries owned by
// the callback; everything else is stored in the record directly.
#include "zv_options.h"

#include "zv_listshare.h"
#include "zv_policy.h"
#include "zv_seal.h"
#include "zvc_err.h"
#include "zvc_lib.h"
#include "zvc_log.h"

#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Names this module in the ZVC_ASSERT checks at the head of the functions below.
const char *const MODULE = "zv_options";

// A text allocated by the configuration reader, freed when the scope ends.
class ReadText {
public:
    // The text starts null so that the destructor and given() work even when the reader is never
    // reached or fails before it stores anything. Copying is deleted because two owners would free
    // one text twice.
    ReadText() = default;
    ~ReadText() { std::free(text_); }
    ReadText(const ReadText &) = delete;
    ReadText &operator=(const ReadText &) = delete;

    // Hands the address of the pointer to a parameter table, or to code that fills it itself.
    // Whatever is stored must come from malloc, since the destructor calls free, and nothing may
    // be held at that moment, since the old text is not freed first.
    char **storage() { return &text_; }
    char *get() const { return text_; }
    // Tells a missing key from an empty value: given() holds for an empty text too, filled() needs
    // at least one character. Keys with a null fallback depend on this difference.
    bool given() const { return text_ != nullptr; }
    bool filled() const { return text_ != nullptr && text_[0] != '\0'; }

protected:
    char *text_ = nullptr;
};

// A secret text: its bytes are overwritten before it is freed.
class SecretText : public ReadText {
public:
    // The destructor here runs before the one of ReadText, so the bytes are still allocated when
    // they are wiped and are freed afterwards. The base destructor is not virtual, so an object
    // must be destroyed as a SecretText, as a local variable is, and never through a ReadText
    // pointer.
    SecretText() = default;
    ~SecretText()
    {
        // explicit_bzero is used because a plain memset just before free may be dropped as a dead
        // store. The wipe covers the characters up to the terminator.
        if (text_ != nullptr) explicit_bzero(text_, std::strlen(text_));
    }
};

// Marks of the notification sections read by the current load.
bool mailbomb_read = false;
// Set with mailbomb_read by mark_notification_section and cleared at the start of
// zv_load_settings. These marks belong to the process and not to a settings record, so two loads
// must not run at the same time.
bool archive_read = false;
// Remembers that [RuleFilterNotifications] appeared; zv_load_settings clears that section's block
// when it did not.
bool rule_filter_read = false;

// Takes the pointer by reference and leaves it null, so a second release of the same field does
// nothing. The release callbacks rely on this when a failed read has already freed its section.
void free_text(char *&text)
{
    std::free(text);
    text = nullptr;
}

// Parameter table entries.
zvc_conf_param_t int_key(const char *name, int type, void *value, long fallback)
{
    // Serves the numeric keys of all kinds; type tells the reader how to parse the text (bool,
    // int, unsigned or octal), and fallback is the value when the key is absent.
    return {name, type, value, 4, {fallback, nullptr}};
}

zvc_conf_param_t text_key(const char *name, char **value, const char *fallback)
{
    // A null fallback leaves *value null when the key is absent, which the checks after the read
    // use to detect a missing key. Keys whose text is used without a null test, such as Selection
    // or Level, therefore need a real fallback here.
    return {name, ZVC_CONF_STRING, value, 0, {0, fallback}};
}

// A text that no message of the reader may show.
zvc_conf_param_t secret_key(const char *name, char **value)
{
    // The last value, which the other entries leave at zero, is what marks the key as secret.
    // There is no fallback, so an absent key leaves the text null.
    return {name, ZVC_CONF_STRING, value, 0, {0, nullptr}, 1};
}

zvc_conf_param_t list_key(const char *name, zvc_strlist_t **value)
{
    // Lists have no fallback text; a section that needs at least one item has to count them after
    // the read, as zv_read_daemon does for Address.
    return {name, ZVC_CONF_STRLIST, value, 0, {0, nullptr}};
}

// Closes each parameter table. read_section is given no count, so a table without this entry would
// be read past its end.
constexpr zvc_conf_param_t end_key = {nullptr, 0, nullptr, 0, {0, nullptr}};

// Every section of the filter uses "=" between key and value and "," between list items.
int read_keys(FILE *stream, int *line, const char *section, zvc_conf_param_t *params)
{
    // Returns what read_section returns: 0 for success. The section callbacks turn this round and
    // return 1 for success, so the result must be compared with 0 and not passed on.
    return read_section(stream, line, section, params, '=', ',');
}

void free_notify(zv_notify_settings_t *notify)
{
    // Clears the three template names and leaves the notify switches alone, since those own no
    // memory.
    free_text(notify->rcpts_template);
    free_text(notify->admin_template);
    free_text(notify->sender_template);
}

}  // namespace

// These tables are searched by zv_name_lookup, which accepts abbreviations and takes the first
// match. The names here differ in their first letter, so "v" is enough for Verbose; a new name
// sharing a beginning with an older one changes what short forms mean.
const zv_name_t zv_level_names[] = {
    {"Quiet", ZVC_LOG_QUIET}, {"Errors", ZVC_LOG_ERRORS},   {"Alerts", ZVC_LOG_ALERTS},
    {"Info", ZVC_LOG_INFO},   {"Verbose", ZVC_LOG_VERBOSE}, {"Debug", ZVC_LOG_DEBUG},
    {nullptr, 0},
};

// The order decides abbreviations: "Local" fits all eight Local names and gives Local0, the first
// of them. The null entry ends the search.
const zv_name_t zv_facility_names[] = {
    {"Daemon", LOG_DAEMON}, {"Mail", LOG_MAIL},     {"Local0", LOG_LOCAL0},
    {"Local1", LOG_LOCAL1}, {"Local2", LOG_LOCAL2}, {"Local3", LOG_LOCAL3},
    {"Local4", LOG_LOCAL4}, {"Local5", LOG_LOCAL5}, {"Local6", LOG_LOCAL6},
    {"Local7", LOG_LOCAL7}, {nullptr, 0},
};

// Holds a selection of the syslog priorities; a priority that is not listed is refused by
// zv_read_logging.
const zv_name_t zv_priority_names[] = {
    {"Alert", LOG_ALERT}, {"Info", LOG_INFO}, {"Notice", LOG_NOTICE}, {"Debug", LOG_DEBUG},
    {nullptr, 0},
};

// Used for the spool in [Scanning] and for the quarantine in [Actions], so a new naming mode
// becomes valid in both.
const zv_name_t zv_naming_names[] = {
    {"Std", ZV_NAMING_STD}, {"Tai", ZV_NAMING_TAI}, {"Rand48", ZV_NAMING_RAND48}, {nullptr, 0},
};

// Finds the first entry that begins with value, without regard to case. The value may be shorter
// than the name but not longer: "deb" finds Debug, "debugging" finds nothing. An empty value fits
// the first entry. On 0 *result is left unchanged, so the caller must not use it.
int zv_name_lookup(const char *value, const zv_name_t *table, int32_t *result)
{
    ZVC_ASSERT(MODULE, value != nullptr);
    ZVC_ASSERT(MODULE, table != nullptr);
    ZVC_ASSERT(MODULE, result != nullptr);
    const size_t length = std::strlen(value);
    for (const zv_name_t *entry = table; entry->name != nullptr; ++entry) {
        // The length test comes first to refuse a value longer than the name. strncasecmp then
        // compares just the characters given, which is what makes a shortened name match.
        if (length <= std::strlen(entry->name) && strncasecmp(entry->name, value, length) == 0) {
            *result = entry->code;
            return 1;
        }
    }
    return 0;
}

// ---- actions and addresses -------------------------------------------------------------

namespace {

// One action in its three forms: the word of the configuration, the letter used in the allowed
// sets and in the log, and the code kept in the settings. Letters must be unique, because
// zv_set_action looks for them in a set with strchr; redirect is F and continue is U, as R and C
// belong to reject and cure.
struct ActionKeyword {
    const char *keyword;
    char letter;
    int32_t code;
};

// In the order the keywords are tried.
const ActionKeyword action_keywords[] = {
    {"pass", 'P', ZV_ACTION_PASS},         {"reject", 'R', ZV_ACTION_REJECT},
    {"quarantine", 'Q', ZV_ACTION_QUARANTINE}, {"cure", 'C', ZV_ACTION_CURE},
    {"discard", 'D', ZV_ACTION_DISCARD},   {"redirect", 'F', ZV_ACTION_REDIRECT},
    {"continue", 'U', ZV_ACTION_CONTINUE}, {"tempfail", 'T', ZV_ACTION_TEMPFAIL},
};

}  // namespace

// The way back from a stored code to its letter, for the log. A code outside the table gives '?',
// so a record can be printed whatever it holds.
char zv_action_letter(int32_t action)
{
    for (const ActionKeyword &k : action_keywords)
        if (k.code == action) return k.letter;
    return '?';
}

// Converts an action word if the caller's set of letters allows it. The comparison covers the
// length of the keyword and ignores what follows: "Reject" and "reject it" both give reject, while
// "rej" gives nothing. This is the reverse of zv_name_lookup, where the value may be the shorter
// one. On 0 *action stays as it was, and the caller logs the error with the name of its key.
int zv_set_action(const char *text, const char *set, int32_t *action)
{
    ZVC_ASSERT(MODULE, text != nullptr);
    ZVC_ASSERT(MODULE, set != nullptr);
    ZVC_ASSERT(MODULE, action != nullptr);
    zvc_log(ZVC_LOG_DEBUG, "zvlib: conf: action=%s, set=%s", text, set);
    for (const ActionKeyword &k : action_keywords) {
        // No keyword is the beginning of another, so at most one entry can match and the order of
        // the table does not change the result. A new keyword has to keep to this.
        if (strncasecmp(text, k.keyword, std::strlen(k.keyword)) != 0) continue;
        // A keyword the set does not allow matches nothing.
        if (std::strchr(set, k.letter) == nullptr) return 0;
        *action = k.code;
        return 1;
    }
    return 0;
}

// Gives the address in angle brackets, in memory the caller must free. A text that already holds a
// '>' is copied as it stands; "postmaster" becomes "<postmaster>". On 0, for a null text or when
// memory runs out, *address is not written, so callers set it to null beforehand.
int zv_set_mailaddr(const char *text, char **address)
{
    ZVC_ASSERT(MODULE, address != nullptr);
    if (text == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: null mail address specified");
        return 0;
    }
    char *copy = nullptr;
    if (std::strchr(text, '>') != nullptr) {
        copy = strdup(text);
    } else {
        // Three more bytes than the text: two brackets and the terminator. "postmaster" has 10
        // characters and needs 13 bytes.
        const size_t size = std::strlen(text) + 3;
        copy = static_cast<char *>(std::malloc(size));
        if (copy != nullptr) std::snprintf(copy, size, "<%s>", text);
    }
    // Covers both branches, as strdup and malloc both give null when memory runs out.
    if (copy == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: no memory for mail address");
        return 0;
    }
    *address = copy;
    return 1;
}

// Logs each action by its letter, at the verbose level. The arguments must stay in the order of
// the names in the format, since a swapped pair of %c would go unnoticed by the compiler.
void zv_print_actions(const zv_action_set_t *actions)
{
    ZVC_ASSERT(MODULE, actions != nullptr);
    zvc_log(ZVC_LOG_VERBOSE,
            "zvlib: actions: incureable=%c infected=%c, suspicious=%c, skip=%c, "
            "archive_restriction=%c, scanning_error=%c, processing_error=%c, empty_from=%c, "
            "rule_filter=%c",
            zv_action_letter(actions->incurable_action), zv_action_letter(actions->infected_action),
            zv_action_letter(actions->suspicious_action),
            zv_action_letter(actions->skip_object_action),
            zv_action_letter(actions->archive_restriction_action),
            zv_action_letter(actions->scanning_errors_action),
            zv_action_letter(actions->processing_errors_action),
            zv_action_letter(actions->empty_from_action),
            zv_action_letter(actions->rule_filter_action));
}

void zv_print_operations(const zv_ops_settings_t *ops)
{
    ZVC_ASSERT(MODULE, ops != nullptr);
    // The file name is null when StatsFile was not given, so a word is put in its place; a null
    // pointer must not reach %s.
    zvc_log(ZVC_LOG_VERBOSE,
            "zvlib: operations: daemon_unavailable=%s tag_headers=%s stats_interval=%d stats_file=%s",
            zv_unavailable_name(ops->daemon_unavailable), ops->tag_headers ? "yes" : "no", ops->stats_interval,
            ops->stats_file != nullptr ? ops->stats_file : "(none)");
}

// ---- [DaemonCommunication] -------------------------------------------------------------

namespace {

// The selection policies by their names in the configuration.
const zv_name_t selection_names[] = {
    {"ordered", ZVC_SELECT_ORDERED}, {"spread", ZVC_SELECT_SPREAD}, {nullptr, 0},
};

// Whether list holds text (compared whole). The list's cursor is moved.
bool list_holds(zvc_strlist_t *list, const char *text)
{
    // The walk starts from the beginning each time, since an earlier search may have stopped at a
    // match in the middle of the list.
    zvc_strlist_rewind(list, 0);
    for (const char *item = zvc_strlist_next(list); item != nullptr; item = zvc_strlist_next(list))
        if (std::strcmp(item, text) == 0) return true;
    return false;
}

// The checks and conversions after the keys are read: 1, or 0 after logging why.
int convert_daemon(const char *section, zv_daemon_settings_t *daemon, const ReadText &selection)
{
    // Selection is compared whole, not with zv_name_lookup, so an abbreviation such as "s" is
    // refused. The loop ends at the first match because found is part of its condition.
    const zv_name_t *found = nullptr;
    for (const zv_name_t *entry = selection_names; entry->name != nullptr && found == nullptr; ++entry)
        if (strcasecmp(selection.get(), entry->name) == 0) found = entry;
    if (found == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid Selection %s (ordered or spread)", section,
                selection.get());
        return 0;
    }
    daemon->selection = found->code;
    // The limits are inclusive, and the first value outside them ends the load with its key and
    // range in the message. The values are copied when the table is built, so it must be built
    // after the keys are read. A new numeric key of the section needs a row here, or it goes
    // unchecked.
    const struct {
        const char *key;
        int32_t value;
        int32_t low;
        int32_t high;
    } ranges[] = {
        {"FailLimit", daemon->fail_limit, 0, 1000},
        {"FailWindow", daemon->fail_window, 1, 86400},
        {"SkipTime", daemon->skip_time, 1, 86400},
        {"ConnectTimeout", daemon->connect_timeout, 0, 14400},
    };
    for (const auto &r : ranges) {
        if (r.value < r.low || r.value > r.high) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid %s %d (%d to %d)", section, r.key, r.value,
                    r.low, r.high);
            return 0;
        }
    }
    // "tls:" daemons need the CA; a certificate needs its key and the other way round.
    if (zv_daemon_uses_tls(*daemon) && (daemon->tls_ca_file == nullptr || daemon->tls_ca_file[0] == '\0')) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: tls: addresses need TlsCAFile", section);
        return 0;
    }
    // Comparing the two null tests gives an exclusive or: both given or both absent passes, one
    // alone is refused.
    if ((daemon->tls_certificate == nullptr) != (daemon->tls_key == nullptr)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: TlsCertificate and TlsKey go together", section);
        return 0;
    }
    // A connection attempt never gets more time than the whole session.
    if (daemon->timeout > 0 && daemon->connect_timeout > daemon->timeout) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid ConnectTimeout %d (0 to Timeout %d)", section,
                daemon->connect_timeout, daemon->timeout);
        return 0;
    }
    // A local daemon must be one of the addresses, named the same way.
    zvc_strlist_rewind(daemon->local_addresses, 0);
    // Each local address is looked up in the list of addresses. The two lists have separate
    // cursors, so the search inside the loop does not disturb the walk. The comparison is of whole
    // texts with regard to case: another spelling of the same daemon is refused.
    for (const char *item = zvc_strlist_next(daemon->local_addresses); item != nullptr;
         item = zvc_strlist_next(daemon->local_addresses)) {
        if (!list_holds(daemon->addresses, item)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: LocalAddress %s is not one of Address", section, item);
            return 0;
        }
    }
    return 1;
}

}  // namespace

// Reads the section straight into the record, then checks it. When a check fails the section is
// released here, which also sets its pointers to null, so a later release of the whole record
// finds nothing left to free.
int zv_read_daemon(FILE *stream, int *line, const char *section, void *data)
{
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *daemon = static_cast<zv_daemon_settings_t *>(data);
    // Only the code of the policy is kept; the text is freed when the function ends, on the
    // failing paths too.
    ReadText selection;
    zvc_conf_param_t params[] = {
        list_key("Address", &daemon->addresses),
        int_key("Cache", ZVC_CONF_BOOL, &daemon->cache, 0),
        int_key("Timeout", ZVC_CONF_INT, &daemon->timeout, 0),
        int_key("ConnectTimeout", ZVC_CONF_INT, &daemon->connect_timeout, 1),
        text_key("Selection", selection.storage(), "ordered"),
        int_key("FailLimit", ZVC_CONF_INT, &daemon->fail_limit, 0),
        int_key("FailWindow", ZVC_CONF_INT, &daemon->fail_window, 10),
        int_key("SkipTime", ZVC_CONF_INT, &daemon->skip_time, 30),
        list_key("LocalAddress", &daemon->local_addresses),
        text_key("TlsCAFile", &daemon->tls_ca_file, nullptr),
        text_key("TlsServerName", &daemon->tls_server_name, nullptr),
        text_key("TlsCertificate", &daemon->tls_certificate, nullptr),
        text_key("TlsKey", &daemon->tls_key, nullptr),
        int_key("TlsSessionReuse", ZVC_CONF_BOOL, &daemon->tls_session_reuse, 1),
        end_key,
    };
    if (read_keys(stream, line, section, params) != 0) return 0;
    // Tested before convert_daemon, which walks the addresses for the TLS and LocalAddress checks
    // and would have nothing to compare with.
    if (zvc_strlist_count(daemon->addresses) == 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: no daemon addresses specified", section);
        zv_release_daemon(section, daemon);
        return 0;
    }
    if (!convert_daemon(section, daemon, selection)) {
        zv_release_daemon(section, daemon);
        return 0;
    }
    return 1;
}

// Used by the section table and by the failing paths of zv_read_daemon. It clears each pointer
// after freeing it, so it may run twice on one record. The section name is not needed, which is
// why it has no parameter name.
void zv_release_daemon(const char *, void *data)
{
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *daemon = static_cast<zv_daemon_settings_t *>(data);
    zvc_strlist_free(daemon->addresses);
    daemon->addresses = nullptr;
    zvc_strlist_free(daemon->local_addresses);
    daemon->local_addresses = nullptr;
    free_text(daemon->tls_ca_file);
    free_text(daemon->tls_server_name);
    free_text(daemon->tls_certificate);
    free_text(daemon->tls_key);
}

// True when at least one address begins with "tls:", in either case. The search moves the cursor
// of the address list even though daemon is const, so it must not be called in the middle of
// another walk over that list.
bool zv_daemon_uses_tls(const zv_daemon_settings_t &daemon)
{
    zvc_strlist_rewind(daemon.addresses, 0);
    for (const char *a = zvc_strlist_next(daemon.addresses); a != nullptr; a = zvc_strlist_next(daemon.addresses))
        if (strncasecmp(a, "tls:", 4) == 0) return true;
    return false;
}

// Collects the Tls keys of the section for the connection code. key_owner is the one value that
// does not come from the configuration; the caller supplies it.
zvc_tls_config_t zv_daemon_tls(const zv_daemon_settings_t &daemon, uid_t key_owner)
{
    zvc_tls_config_t config;
    config.ca_file = daemon.tls_ca_file;
    config.server_name = daemon.tls_server_name;
    config.cert_file = daemon.tls_certificate;
    config.key_file = daemon.tls_key;
    config.reuse_sessions = daemon.tls_session_reuse;
    config.key_owner = key_owner;
    return config;
}

// True when spec is written exactly as in LocalAddress. convert_daemon has made sure that each of
// those is also written the same way in Address, so a text taken from the address list can be
// compared directly. A null spec is not local. The cursor of the local list is moved.
bool zv_daemon_is_local(const zv_daemon_settings_t &daemon, const char *spec)
{
    return spec != nullptr && list_holds(daemon.local_addresses, spec);
}

// Turns the seconds of the configuration into milliseconds: SkipTime 30 becomes 30000. The values
// are widened to 64 bits before the multiplication, so the product is not computed in 32 bits.
// They are given by position and must follow the order of the fields of zvc_policy_t.
zvc_policy_t zv_daemon_policy(const zv_daemon_settings_t &daemon)
{
    return zvc_policy_t{daemon.selection, daemon.fail_limit, int64_t{daemon.fail_window} * 1000,
                        int64_t{daemon.skip_time} * 1000, int64_t{daemon.connect_timeout} * 1000};
}

// ---- [Scanning] ----------------------------------------------------------------------------

namespace {

// Frees what [Scanning] owns. The deny list was taken with zv_share_user_list, so it is given back
// with its counterpart and not freed directly. Every pointer ends up null, so zv_release_scanning
// may follow a failed read.
void free_scan(zv_scan_settings_t *scan)
{
    free_text(scan->prefix_path);
    free_text(scan->spool.directory);
    free_text(scan->spool.prefix);
    free_text(scan->filter_account);
    free_text(scan->policy_list);
    zv_unshare_user_list(scan->deny_list);
    scan->deny_list = nullptr;
}

// The checks and conversions after the keys are read: 1, or 0 after logging why.
// MaxScanSize and its action: 1, or 0 after logging why.
int convert_oversize(const char *section, zv_scan_settings_t *scan, const char *action)
{
    // Zero passes and is also the fallback of the key; only values below it are refused.
    if (scan->max_scan_size < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: MaxScanSize must not be negative, not %d", section,
                static_cast<int>(scan->max_scan_size));
        return 0;
    }
    // ZV_SET_OVERSIZE limits the words allowed here; one that is valid elsewhere but not in this
    // set fails in the same way as an unknown one.
    if (action == nullptr || !zv_set_action(action, ZV_SET_OVERSIZE, &scan->oversize_action)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid action %s on MaxScanSizeAction (pass, reject or tempfail)",
                section, action != nullptr ? action : "(none)");
        return 0;
    }
    return 1;
}

// PolicyMix, compared whole without regard to case: 1, or 0 after logging why.
int convert_policy_mix(const char *section, zv_scan_settings_t *scan, const char *mix)
{
    // The accepted words come from zv_policy_mix_name, so what is read here and what that function
    // returns for a code cannot drift apart. The words in the error message are written out and
    // have to be kept in step by hand.
    if (mix != nullptr && strcasecmp(mix, zv_policy_mix_name(ZV_POLICY_MIX_DEFER)) == 0) {
        scan->policy_mix = ZV_POLICY_MIX_DEFER;
        return 1;
    }
    if (mix != nullptr && strcasecmp(mix, zv_policy_mix_name(ZV_POLICY_MIX_STRICTEST)) == 0) {
        scan->policy_mix = ZV_POLICY_MIX_STRICTEST;
        return 1;
    }
    zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid PolicyMix %s (defer or strictest)", section,
            mix != nullptr ? mix : "(none)");
    return 0;
}

// Converts the values that zv_read_scanning read into temporaries. It frees nothing itself when it
// fails: the caller releases the whole section, including what was stored before the failure.
int convert_scan(const char *section, zv_scan_settings_t *scan, int32_t spam_filter,
                 int32_t files_mode, const char *naming, const ReadText &deny_list,
                 int32_t include_report, int32_t include_stats)
{
    // SpamFilter works as a second name for RuleFilter: either of them switched on turns the
    // filter on, and RuleFilter = no does not override SpamFilter = yes. The result is stored as 0
    // or 1.
    scan->rule_filter = (scan->rule_filter != 0 || spam_filter != 0) ? 1 : 0;
    if (scan->spool.directory == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: spool directory not specified", section);
        return 0;
    }
    // Only the nine permission bits are kept. The test that follows asks for at least one read
    // bit: 0600 passes, 0200 is refused.
    scan->spool.permissions = static_cast<uint16_t>(files_mode & 0777);
    if ((files_mode & 0444) == 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: access mask %#o is invalid", section,
                static_cast<unsigned>(files_mode));
        return 0;
    }
    if (!zv_name_lookup(naming, zv_naming_names, &scan->spool.naming)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid naming mode %s", section, naming);
        return 0;
    }
    scan->deny_list = nullptr;
    // An absent DenyList and an empty one both mean no list. A name that was given but gives no
    // list ends the load, so the filter does not run without a list it was told to use.
    if (deny_list.filled()) {
        scan->deny_list = zv_share_user_list(deny_list.get());
        if (scan->deny_list == nullptr) return 0;
    }
    // Two independent switches become bits of one word: both on gives ZVC_OPT_REPORT and
    // ZVC_OPT_CODES together, both off gives 0.
    scan->report_flags = (include_report ? ZVC_OPT_REPORT : 0u) | (include_stats ? ZVC_OPT_CODES : 0u);
    return 1;
}

}  // namespace

// Reads the section, converts it in three steps and releases it if one of them fails. free_scan
// looks at every pointer of the section, even those a failed conversion never reached, so the
// record must be zeroed before the read, as zv_load_settings does.
int zv_read_scanning(FILE *stream, int *line, const char *section, void *data)
{
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *scan = static_cast<zv_scan_settings_t *>(data);
    // These texts only feed the conversions and are freed at the end of the function; the other
    // text keys go to the record, which owns them until zv_release_scanning.
    ReadText deny_list;
    ReadText naming;
    ReadText oversize;
    ReadText mix;
    int32_t files_mode = 0;
    int32_t include_report = 0;
    int32_t include_stats = 0;
    int32_t spam_filter = 0;
    zvc_conf_param_t params[] = {
        int_key("HeuristicAnalysis", ZVC_CONF_BOOL, &scan->heuristic, 1),
        int_key("StripPath", ZVC_CONF_UINT, &scan->strip_path, 0),
        text_key("PrefixPath", &scan->prefix_path, nullptr),
        int_key("IncludeReport", ZVC_CONF_BOOL, &include_report, 1),
        int_key("IncludeStats", ZVC_CONF_BOOL, &include_stats, 1),
        int_key("ReportMaxSize", ZVC_CONF_INT, &scan->report_max_size, 4096),
        int_key("LocalScan", ZVC_CONF_BOOL, &scan->local_scan, 1),
        int_key("RuleFilter", ZVC_CONF_BOOL, &scan->rule_filter, 0),
        int_key("SpamFilter", ZVC_CONF_BOOL, &spam_filter, 0),
        text_key("DenyList", deny_list.storage(), nullptr),
        int_key("DenyOnOne", ZVC_CONF_BOOL, &scan->deny_on_one, 0),
        text_key("Spool", &scan->spool.directory, nullptr),
        text_key("SpoolFilenamesPrefix", &scan->spool.prefix, "zelvo.tmp."),
        text_key("SpoolFilenamesMode", naming.storage(), "Std"),
        int_key("SpoolFilesMode", ZVC_CONF_OCTAL, &files_mode, 0600),
        text_key("FilterAccount", &scan->filter_account, nullptr),
        int_key("MaxScanSize", ZVC_CONF_INT, &scan->max_scan_size, 0),
        text_key("MaxScanSizeAction", oversize.storage(), "pass"),
        text_key("PolicyList", &scan->policy_list, nullptr),
        text_key("PolicyMix", mix.storage(), "defer"),
        end_key,
    };
    if (read_keys(stream, line, section, params) != 0) return 0;
    // The conversions run from left to right and stop at the first failure, so one error is logged
    // for a load. free_scan then undoes the ones that succeeded, such as a deny list already taken
    // when MaxScanSizeAction turns out to be wrong.
    if (!convert_scan(section, scan, spam_filter, files_mode, naming.get(), deny_list, include_report,
                      include_stats) ||
        !convert_oversize(section, scan, oversize.get()) || !convert_policy_mix(section, scan, mix.get())) {
        free_scan(scan);
        return 0;
    }
    return 1;
}

void zv_release_scanning(const char *, void *data)
{
    ZVC_ASSERT(MODULE, data != nullptr);
    free_scan(static_cast<zv_scan_settings_t *>(data));
}

// ---- [Logging] -----------------------------------------------------------------------------

int zv_read_logging(FILE *stream, int *line, const char *section, void *data)
{
    // The five keys all have fallbacks, so no text is null after a successful read and the
    // comparisons below need no null tests. No text is kept in the record, so a failure has
    // nothing to release.
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *log = static_cast<zv_log_settings_t *>(data);
    ReadText level;
    ReadText facility;
    ReadText priority;
    ReadText summary;
    zvc_conf_param_t params[] = {
        text_key("Level", level.storage(), "Quiet"),
        int_key("DebugSpool", ZVC_CONF_BOOL, &log->debug_spool, 0),
        text_key("SyslogFacility", facility.storage(), "Mail"),
        text_key("SyslogPriority", priority.storage(), "Info"),
        text_key("SummaryFormat", summary.storage(), "text"),
        end_key,
    };
    if (read_keys(stream, line, section, params) != 0) return 0;
    // The format is compared whole, while level, facility and priority below may be shortened:
    // "js" is refused here, but "deb" is a valid level.
    if (strcasecmp(summary.get(), "text") == 0) {
        log->summary_json = 0;
    } else if (strcasecmp(summary.get(), "json") == 0) {
        log->summary_json = 1;
    } else {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: SummaryFormat must be text or json, not %s", section,
                summary.get());
        return 0;
    }
    if (!zv_name_lookup(level.get(), zv_level_names, &log->level)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: unsupported log level %s specified", section,
                level.get());
        return 0;
    }
    if (!zv_name_lookup(facility.get(), zv_facility_names, &log->facility)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: unsupported syslog facility %s specified",
                section, facility.get());
        return 0;
    }
    if (!zv_name_lookup(priority.get(), zv_priority_names, &log->priority)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: unsupported syslog priority %s specified",
                section, priority.get());
        return 0;
    }
    return 1;
}

// The section keeps only numbers, so there is nothing to free. The function exists because the
// section table has a release callback in each entry.
void zv_release_logging(const char *, void *) {}

// ---- [Actions] -----------------------------------------------------------------------------

namespace {

// Frees what the keys of [Actions] allocated. The notification blocks lie in the same record but
// belong to their own sections, so they must not be freed here. The two shared lists are given
// back, not freed, and set to null.
void free_actions(zv_action_set_t *actions)
{
    zv_unshare_maddr_list(actions->unnotifiable_addresses);
    actions->unnotifiable_addresses = nullptr;
    zv_unshare_virus_list(actions->unnotifiable_viruses);
    actions->unnotifiable_viruses = nullptr;
    free_text(actions->administrator_address);
    free_text(actions->filter_address);
    free_text(actions->redirect_address);
    free_text(actions->quarantine.directory);
    free_text(actions->quarantine.prefix);
}

// The texts of [Actions] that are converted after reading.
struct ActionTexts {
    // Each member receives the value of one key. They are destroyed together when zv_read_actions
    // returns, so whatever has to outlive the call must be copied, as zv_set_mailaddr does for the
    // addresses.
    ReadText incureable, infected, suspicious, skip_object, mailbomb_object, archive_restriction,
        processing_errors, scanning_errors, spam_filter_alert, rule_filter_alert, empty_from,
        filter_mail, redirect_mail, addresses_list, viruses_list, admin_mail, naming;
    int32_t files_mode = 0;
};

// An obsolete key and the key that replaced it: at most one may be given; without either
// the new key gets fallback. 1, or 0 after logging why.
int resolve_older_name(const char *section, ReadText &current, const ReadText &older,
                       const char *current_name, const char *older_name, const char *fallback)
{
    // Works because both keys are read with a null fallback: given() then means that the
    // administrator wrote the key. With a fallback in the parameter table the two would always
    // appear to clash.
    if (current.given() && older.given()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: %s is obsoleted by %s, cannot be used together",
                section, older_name, current_name);
        return 0;
    }
    // From here on at most the older name was given. Its text, or the fallback, is copied into
    // current, so the later steps look at one text only. With MailbombObject = discard alone,
    // ArchiveRestriction becomes "discard"; with neither, it becomes "reject".
    if (current.given()) return 1;
    *current.storage() = strdup(older.given() ? older.get() : fallback);
    // Still empty after the copy means that strdup found no memory.
    if (!current.given()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: no memory for %s value", section,
                current_name);
        return 0;
    }
    return 1;
}

// One action key: its text, allowed set, where the code goes and the name in the message.
struct ActionCheck {
    // Points at a text of ActionTexts and is not its owner, so a check must not outlive the
    // conversion that builds it.
    const ReadText *text;
    const char *set;
    int32_t *action;
    // Appears in the error message in place of the key name, so "virus" there stands for the key
    // Infected.
    const char *what;
};

// Adds the section and the subject of the action to an error, which zv_set_action does not know.
// The text must not be null: it has a fallback in the parameter table or was filled by
// resolve_older_name.
int set_section_action(const char *section, const ActionCheck &check)
{
    if (zv_set_action(check.text->get(), check.set, check.action)) return 1;
    zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid action %s on %s", section,
            check.text->get(), check.what);
    return 0;
}

// The checks and conversions after the keys are read: 1, or 0 after logging why.
int convert_actions(const char *section, zv_action_set_t *actions, ActionTexts &t)
{
    // The older names are resolved before anything else, because the action checks further down
    // use only the newer texts, which are null until this has run.
    if (!resolve_older_name(section, t.archive_restriction, t.mailbomb_object, "ArchiveRestriction",
                            "MailbombObject", "reject"))
        return 0;
    if (!resolve_older_name(section, t.rule_filter_alert, t.spam_filter_alert, "RuleFilterAlert",
                            "SpamFilterAlert", "quarantine"))
        return 0;

    // No key of the section sets this value; it is 1 after each successful read.
    actions->quarantine_move = 1;
    actions->unnotifiable_addresses = nullptr;
    actions->unnotifiable_viruses = nullptr;
    // As with DenyList, an empty name means no list, while a name that cannot be turned into a
    // list ends the load.
    if (t.addresses_list.filled()) {
        actions->unnotifiable_addresses = zv_share_maddr_list(t.addresses_list.get());
        if (actions->unnotifiable_addresses == nullptr) return 0;
    }
    if (t.viruses_list.filled()) {
        actions->unnotifiable_viruses = zv_share_virus_list(t.viruses_list.get());
        if (actions->unnotifiable_viruses == nullptr) return 0;
    }

    // Set to null before the first conversion that can fail, because zv_set_mailaddr leaves its
    // target alone on failure and free_actions then frees whatever is there.
    actions->redirect_address = nullptr;
    actions->filter_address = nullptr;
    // The redirect address may be missing: that is logged as an alert and the load goes on, even
    // if one of the actions is redirect. If the key is given, it must convert.
    if (t.redirect_mail.given()) {
        if (!zv_set_mailaddr(t.redirect_mail.get(), &actions->redirect_address)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: not specified redirection mail address",
                    section);
            return 0;
        }
    } else {
        zvc_log(ZVC_LOG_ALERTS,
                "zvlib: read section %s: you do not specify redirect address, infected message "
                "would not been redirected",
                section);
    }
    // FilterMail has no fallback, so leaving it out arrives here as a null text and ends the load.
    // AdminMail falls back to "postmaster" and so passes when it is left out.
    if (!zv_set_mailaddr(t.filter_mail.get(), &actions->filter_address)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: not specified filter mail address", section);
        return 0;
    }
    actions->administrator_address = nullptr;
    if (!zv_set_mailaddr(t.admin_mail.get(), &actions->administrator_address)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: not specified administrator mail address",
                section);
        return 0;
    }

    // The file mode is checked only when there is a directory to put files in. Without Quarantine
    // an unusable QuarantineFilesMode goes unreported, and the missing directory is an alert and
    // not an error, even with quarantine as the fallback of several actions.
    if (actions->quarantine.directory != nullptr) {
        actions->quarantine.permissions = static_cast<uint16_t>(t.files_mode & 0777);
        if ((t.files_mode & 0444) == 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: access mask %#o is invalid", section,
                    static_cast<unsigned>(t.files_mode));
            return 0;
        }
    } else {
        zvc_log(ZVC_LOG_ALERTS,
                "zvlib: read section %s: you do not specify quarantine directory, infected message "
                "would not been storied",
                section);
    }

    // The two tables are split around the naming check, which fixes the order in which errors are
    // found. Since the first one ends the load, the order decides which of several mistakes is
    // reported.
    const ActionCheck first[] = {
        {&t.rule_filter_alert, ZV_SET_RULE_FILTER, &actions->rule_filter_action, "rule filter"},
        {&t.empty_from, ZV_SET_EMPTY_FROM, &actions->empty_from_action, "empty From:"},
    };
    for (const ActionCheck &check : first)
        if (!set_section_action(section, check)) return 0;
    if (!zv_name_lookup(t.naming.get(), zv_naming_names, &actions->quarantine.naming)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid naming mode %s", section,
                t.naming.get());
        return 0;
    }
    // A new action key needs a row here as well as its text in ActionTexts and its entry in the
    // parameter table; without the row it would be read and then ignored.
    const ActionCheck rest[] = {
        {&t.incureable, ZV_SET_INCUREABLE, &actions->incurable_action, "incureable"},
        {&t.infected, ZV_SET_INFECTED, &actions->infected_action, "virus"},
        {&t.suspicious, ZV_SET_SUSPICIOUS, &actions->suspicious_action, "suspicious"},
        {&t.skip_object, ZV_SET_SKIP_OBJECT, &actions->skip_object_action, "skip object"},
        {&t.archive_restriction, ZV_SET_ARCHIVE_RESTRICTION, &actions->archive_restriction_action,
         "mailbomb"},
        {&t.scanning_errors, ZV_SET_SCANNING_ERRORS, &actions->scanning_errors_action,
         "scanning errors"},
        {&t.processing_errors, ZV_SET_PROCESSING_ERRORS, &actions->processing_errors_action,
         "processing errors"},
    };
    for (const ActionCheck &check : rest)
        if (!set_section_action(section, check)) return 0;
    return 1;
}

}  // namespace

// Reads most values as texts and lets convert_actions fill the record. [NotificationOptions] and
// the notification sections write into the same zv_action_set_t, so this callback must not clear
// the record as a whole: it would wipe what they have stored.
int zv_read_actions(FILE *stream, int *line, const char *section, void *data)
{
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *actions = static_cast<zv_action_set_t *>(data);
    ActionTexts t;
    zvc_conf_param_t params[] = {
        text_key("Incureable", t.incureable.storage(), "quarantine"),
        text_key("Infected", t.infected.storage(), "quarantine"),
        text_key("Suspicious", t.suspicious.storage(), "quarantine"),
        text_key("SkipObject", t.skip_object.storage(), "reject"),
        text_key("MailbombObject", t.mailbomb_object.storage(), nullptr),
        text_key("ArchiveRestriction", t.archive_restriction.storage(), nullptr),
        text_key("ProcessingErrors", t.processing_errors.storage(), "quarantine"),
        text_key("ScanningErrors", t.scanning_errors.storage(), "quarantine"),
        text_key("SpamFilterAlert", t.spam_filter_alert.storage(), nullptr),
        text_key("RuleFilterAlert", t.rule_filter_alert.storage(), nullptr),
        text_key("EmptyFrom", t.empty_from.storage(), "continue"),
        text_key("FilterMail", t.filter_mail.storage(), nullptr),
        text_key("RedirectMail", t.redirect_mail.storage(), nullptr),
        text_key("UnnotificableAddressesList", t.addresses_list.storage(), nullptr),
        text_key("UnnotificableVirusesList", t.viruses_list.storage(), nullptr),
        text_key("AdminMail", t.admin_mail.storage(), "postmaster"),
        text_key("Quarantine", &actions->quarantine.directory, nullptr),
        text_key("QuarantineFilenamesPrefix", &actions->quarantine.prefix, "zelvo.quarantine."),
        text_key("QuarantineFilenamesMode", t.naming.storage(), "Std"),
        int_key("QuarantineFilesMode", ZVC_CONF_OCTAL, &t.files_mode, 0600),
        end_key,
    };
    if (read_keys(stream, line, section, params) != 0) return 0;
    // A failure can come after some lists and addresses are already in the record, so all of them
    // are released here. Those not reached yet are null from the memset in zv_load_settings.
    if (!convert_actions(section, actions, t)) {
        free_actions(actions);
        return 0;
    }
    return 1;
}

// Releases the part of the record that came from [Actions]; the notification blocks have entries
// of their own in the section table.
void zv_release_actions(const char *, void *data)
{
    ZVC_ASSERT(MODULE, data != nullptr);
    free_actions(static_cast<zv_action_set_t *>(data));
}

// ---- notification sections ---------------------------------------------------------------

namespace {

// Notes which notification section is being read: 1, or 0 when it clashes with the
// section it replaces or is replaced by.
int mark_notification_section(const char *section)
{
    // The comparison covers the length of the known name and ignores case. Only the sections that
    // may be absent or that exclude each other need a mark; the other notification sections pass
    // through unmarked.
    if (strncasecmp(section, "RuleFilterNotifications", 23) == 0) rule_filter_read = true;
    if (strncasecmp(section, "MailbombNotifications", 21) == 0) {
        // Both names write to the one block archive_restriction_notifications. Reading the second
        // would overwrite the template pointers of the first, so the clash is refused whichever of
        // the two comes first in the file.
        if (archive_read) {
            zvc_log(ZVC_LOG_ERRORS,
                    "zvlib: read section %s: is obsoleted by ArchiveRestrictionNotifications, cannot "
                    "be used together",
                    section);
            return 0;
        }
        mailbomb_read = true;
    }
    if (strncasecmp(section, "ArchiveRestrictionNotifications", 31) == 0) {
        if (mailbomb_read) {
            zvc_log(ZVC_LOG_ERRORS,
                    "zvlib: read section %s: obsolete MailbombNotifications, cannot be used together",
                    section);
            return 0;
        }
        archive_read = true;
    }
    return 1;
}

}  // namespace

// Serves the six notification sections. data decides which block is filled; the section name
// matters only for the marks and the messages.
int zv_read_notifications(FILE *stream, int *line, const char *section, void *data)
{
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *notify = static_cast<zv_notify_settings_t *>(data);
    // The clash has to be found before the keys are read, as the reader would otherwise already
    // have written over the block of the other section.
    if (!mark_notification_section(section)) return 0;
    zvc_conf_param_t params[] = {
        int_key("SenderNotify", ZVC_CONF_BOOL, &notify->sender_notify, 1),
        int_key("AdminNotify", ZVC_CONF_BOOL, &notify->admin_notify, 1),
        int_key("RcptsNotify", ZVC_CONF_BOOL, &notify->rcpts_notify, 0),
        text_key("RcptsTemplate", &notify->rcpts_template, nullptr),
        text_key("AdminTemplate", &notify->admin_template, nullptr),
        text_key("SenderTemplate", &notify->sender_template, nullptr),
        end_key,
    };
    if (read_keys(stream, line, section, params) != 0) return 0;
    // A notification that is switched on needs its template. Sender and administrator are on by
    // default, so an empty section fails with "sender"; recipients are off by default and need
    // RcptsTemplate only once RcptsNotify is set. Only the first gap is reported.
    const char *missing = nullptr;
    if (notify->sender_notify && notify->sender_template == nullptr)
        missing = "sender";
    else if (notify->admin_notify && notify->admin_template == nullptr)
        missing = "administrator";
    else if (notify->rcpts_notify && notify->rcpts_template == nullptr)
        missing = "recipients";
    if (missing != nullptr) {
        zvc_log(ZVC_LOG_ERRORS,
                "zvlib: read section %s: you should specify filename with message template for %s",
                section, missing);
        free_notify(notify);
        return 0;
    }
    return 1;
}

// Also runs for the block that the two archive restriction names share. The first call leaves null
// pointers, so the second does nothing.
void zv_release_notifications(const char *, void *data)
{
    ZVC_ASSERT(MODULE, data != nullptr);
    free_notify(static_cast<zv_notify_settings_t *>(data));
}

// ---- [Mailer] ------------------------------------------------------------------------------

namespace {

// Frees the three texts of the section; the numbers need no release.
void free_mailer(zv_mailer_settings_t *mailer)
{
    free_text(mailer->mail_system);
    free_text(mailer->sendmail);
    free_text(mailer->milter_address);
}

// The checks after the keys are read: 1, or 0 after logging why.
// Submitter threads of the notification queue at most, and the value that sizes them from
// the machine (zv_default_notify_submitters).
constexpr int kMaxNotifySubmitters = 64;
// Must lie outside the range of real thread counts, and one below it suits the range check in
// check_mailer. It is replaced by a real number before zv_read_mailer succeeds, so users of the
// settings do not meet it.
constexpr int kSubmittersFromMachine = -1;

// Looks at the values without changing them; zv_read_mailer releases the section when it returns
// 0. The null tests come first because mail_system is compared and printed further down.
int check_mailer(const char *section, const zv_mailer_settings_t *mailer)
{
    if (mailer->mail_system == nullptr) {
        zvc_log(ZVC_LOG_ERRORS,
                "zvlib: read section %s: this filter work with \"Sendmail\", but mailer not specified",
                section);
        return 0;
    }
    if (mailer->sendmail == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: sendmail program not specified", section);
        return 0;
    }
    // Only the first eight characters count, without regard to case, so "sendmail" and a longer
    // text that begins with it are accepted.
    if (strncasecmp(mailer->mail_system, "Sendmail", 8) != 0) {
        zvc_log(ZVC_LOG_ERRORS,
                "zvlib: read section %s: this filter work with \"Sendmail\", but conf file for %s "
                "mailer",
                section, mailer->mail_system);
        return 0;
    }
    if (mailer->milter_address == nullptr) {
        zvc_log(ZVC_LOG_ERRORS,
                "zvlib: read section %s: you must specify Milter address from sendmail.cf", section);
        return 0;
    }
    // -1 is let through here as the request to size from the machine. 0 is accepted as well and
    // kept as it is; 64 is the largest number allowed.
    if (mailer->notify_submitters < kSubmittersFromMachine || mailer->notify_submitters > kMaxNotifySubmitters) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: NotifySubmitters must be from -1 to %d, not %d", section,
                kMaxNotifySubmitters, static_cast<int>(mailer->notify_submitters));
        return 0;
    }
    return 1;
}

}  // namespace

int32_t zv_default_notify_submitters()
{
    // A mailer run waits on its disk as much as on a processor: half the processors keep a
    // large host's outbreak moving, two serve a small one, more than eight only add runs.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // With 1 processor the half is 0 and the result 2; with 12 it is 6; with 32 it is 16, cut to
    // 8. If sysconf fails, its -1 divided by 2 gives 0, so the result is again 2.
    return static_cast<int32_t>(std::clamp<long>(online / 2, 2, 8));
}

// Fills the section, checks it and then settles the number of submitters. MailSystem, Sendmail and
// MilterAddress have no fallback and must be given; check_mailer finds the missing one by its null
// pointer.
int zv_read_mailer(FILE *stream, int *line, const char *section, void *data)
{
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *mailer = static_cast<zv_mailer_settings_t *>(data);
    zvc_conf_param_t params[] = {
        text_key("MailSystem", &mailer->mail_system, nullptr),
        text_key("Sendmail", &mailer->sendmail, nullptr),
        text_key("MilterAddress", &mailer->milter_address, nullptr),
        int_key("MilterTimeout", ZVC_CONF_INT, &mailer->milter_timeout, 7210),
        int_key("MilterPendedConnections", ZVC_CONF_INT, &mailer->milter_pended_connections, 32),
        int_key("MilterDebugLevel", ZVC_CONF_INT, &mailer->milter_debug_level, 0),
        int_key("NotifySubmitters", ZVC_CONF_INT, &mailer->notify_submitters, kSubmittersFromMachine),
        end_key,
    };
    if (read_keys(stream, line, section, params) != 0) return 0;
    if (!check_mailer(section, mailer)) {
        free_mailer(mailer);
        return 0;
    }
    // Done after the check, which accepts -1, and on each load, so the number follows the
    // processors online at that time.
    if (mailer->notify_submitters == kSubmittersFromMachine) mailer->notify_submitters = zv_default_notify_submitters();
    return 1;
}

// May follow a failed read, which has already freed the texts and left them null.
void zv_release_mailer(const char *, void *data)
{
    ZVC_ASSERT(MODULE, data != nullptr);
    free_mailer(static_cast<zv_mailer_settings_t *>(data));
}

// ---- [NotificationOptions] -----------------------------------------------------------------

namespace {

// Bytes of one read of the configuration reader: a longer line is read in pieces, each
// piece taken for a line of its own.
constexpr int CONF_READ_SIZE = 1024;

// The first character of piece that is not whitespace (the terminator when there is none).
char *first_visible(char *piece)
{
    while (*piece != '\0' && std::isspace(static_cast<unsigned char>(*piece))) ++piece;
    // Points into piece itself, so the result is valid only as long as the buffer is.
    return piece;
}

// True when the configuration reader takes piece (changed in place) for a NotifyHashSalt line.
bool is_salt_line(char *piece)
{
    // The comment test comes before the key is taken, so a commented-out salt line may be of any
    // length. The scan set stops at the first character that is not a letter, '_' or '.', so
    // "NotifyHashSalt=abc" gives the key alone, and its width of 255 leaves room for the
    // terminator in key.
    piece = first_visible(piece);
    if (*piece == '#') return false;
    strip_spaces(piece);
    char key[256];
    return std::sscanf(piece, "%255[a-zA-Z_.]", key) == 1 && strcasecmp(key, "NotifyHashSalt") == 0;
}

// Checks, before the section is read, that no NotifyHashSalt line is longer than one read
// of the configuration reader. The reader would take the rest of such a line for a line of
// its own and could name that part of the secret in its messages (as an unknown key or an
// unknown section). The stream is left where it was. 1, or 0 after logging why.
int check_salt_lines(FILE *stream, int line, const char *section)
{
    // Remembered so that the reader later sees the section from the same place. line is a copy for
    // the same reason: the counter of the caller must not move.
    const long start = std::ftell(stream);
    if (start < 0) return 1;  // not seekable: the reader reports it
    char piece[CONF_READ_SIZE];
    // Example: a salt line of 1500 characters. The first read takes 1023 of them and finds no
    // newline, so the line number is kept here; the next read brings the other 477, which are not
    // blank, and the load is refused. A salt line cut at the end of the file has no next read and
    // passes.
    int cut_salt_line = 0;  // the salt line whose rest is read next, or 0
    int result = 1;
    for (; std::fgets(piece, sizeof piece, stream) != nullptr; ++line) {
        // Tested before the '[' below: the rest of a secret may itself begin with '[' and must not
        // be taken for the next section. A rest that is only the line end is no harm, because it
        // shows nothing of the salt. The message gives the line number and the limit, not the
        // text.
        if (cut_salt_line != 0 && *first_visible(piece) != '\0') {
            zvc_log(ZVC_LOG_ERRORS,
                    "zvlib: read section %s: line %d with NotifyHashSalt is longer than %d characters",
                    section, cut_salt_line, CONF_READ_SIZE - 1);
            result = 0;
            break;
        }
        if (*first_visible(piece) == '[') break;  // the next section
        // Must be found before is_salt_line runs, since that changes the piece in place and the
        // newline may be gone afterwards. The number kept is that of the piece where the salt line
        // begins.
        const bool cut = std::strchr(piece, '\n') == nullptr;
        cut_salt_line = cut && is_salt_line(piece) ? line : 0;
    }
    // The buffer may still hold the salt or part of it. This point is reached on each way out of
    // the loop, which is why the error above breaks and does not return.
    explicit_bzero(piece, sizeof piece);
    // Also needed when the loop ran to the end of the file: a successful fseek clears the
    // end-of-file state, so the reader can read on. If the position cannot be restored, the load
    // fails, as the reader would otherwise miss the section.
    if (std::fseek(stream, start, SEEK_SET) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: cannot rewind file stream on %ld offset - %s",
                section, start, stdlib_error(errno));
        return 0;
    }
    return result;
}

}  // namespace

// Fills fast_notify and the seal key in the action record that [Actions] also uses, and touches
// nothing else there. The length check must come before read_keys, because the messages it guards
// against are those of the reader.
int zv_read_notification_options(FILE *stream, int *line, const char *section, void *data)
{
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *actions = static_cast<zv_action_set_t *>(data);
    if (!check_salt_lines(stream, *line, section)) return 0;
    SecretText salt;  // never logged and not kept
    zvc_conf_param_t params[] = {
        int_key("FastNotify", ZVC_CONF_BOOL, &actions->fast_notify, 0),
        secret_key("NotifyHashSalt", salt.storage()),
        end_key,
    };
    if (read_keys(stream, line, section, params) != 0) return 0;
    // The key of the seals of the filter's own mail: from the salt when one is set (zelvoq,
    // which releases, derives the same key), else the random key of this process, which a
    // reload keeps and a restart replaces. An empty salt is no secret.
    explicit_bzero(actions->seal_key, sizeof actions->seal_key);
    // Cleared first, so that a random key is not taken for a salted one if the record was used
    // before.
    actions->seal_key_salted = 0;
    // Two processes with the same salt get the same key, so each can check the seals of the other;
    // without a salt the key is known to this process alone. When no random key can be had the
    // load fails, so the filter does not go on with the zeroed key.
    if (salt.given() && salt.get()[0] != '\0') {
        zv_seal_derive_key(salt.get(), actions->seal_key);
        actions->seal_key_salted = 1;
    } else if (!zv_seal_random_key(actions->seal_key)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: cannot make a random seal key - %s", section,
                stdlib_error(errno));
        return 0;
    }
    return 1;
}

// The key is handed to the seal functions as a bare array, which loses its size. This stops the
// build if the field and the length they work with ever differ.
static_assert(sizeof(zv_action_set_t::seal_key) == ZV_SEAL_KEY_SIZE);

// The section allocates nothing in the record: the salt is gone when the read returns, and the key
// is an array inside the record.
void zv_release_notification_options(const char *, void *) {}

// ---- [Operations] --------------------------------------------------------------------------

namespace {

// The replies DaemonUnavailable may name, compared whole and without regard to case: a
// word that only begins like one of them is refused, since this key decides whether
// unscanned mail is let through.
const zv_name_t unavailable_names[] = {
    {"reject", ZV_ACTION_REJECT}, {"tempfail", ZV_ACTION_TEMPFAIL}, {"accept", ZV_ACTION_PASS}, {nullptr, 0},
};

// The checks and conversions after the keys are read: 1, or 0 after logging why.
int convert_operations(const char *section, zv_ops_settings_t *ops, const ReadText &unavailable,
                       const ReadText &stats_file)
{
    // Same search as for Selection: whole words, first match. "temp" is refused although
    // zv_name_lookup would accept such a short form.
    const zv_name_t *found = nullptr;
    for (const zv_name_t *entry = unavailable_names; entry->name != nullptr && found == nullptr; ++entry)
        if (strcasecmp(unavailable.get(), entry->name) == 0) found = entry;
    if (found == nullptr) {
        zvc_log(ZVC_LOG_ERRORS,
                "zvlib: read section %s: invalid DaemonUnavailable %s (reject, tempfail or accept)", section,
                unavailable.get());
        return 0;
    }
    ops->daemon_unavailable = found->code;
    // 0 is valid and stands for no statistics; a negative interval is refused.
    if (ops->stats_interval < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid StatsInterval %d (seconds, 0 for none)", section,
                ops->stats_interval);
        return 0;
    }
    // Without a StatsFile the pointer stays null, which zv_print_operations shows as "(none)". The
    // checks below apply only when a file is named.
    ops->stats_file = nullptr;
    if (!stats_file.filled()) return 1;
    if (stats_file.get()[0] != '/') {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: StatsFile %s is not an absolute path", section,
                stats_file.get());
        return 0;
    }
    // A contradiction is reported at the load: StatsFile = /var/log/stats without StatsInterval
    // would otherwise be accepted and no file would ever appear.
    if (ops->stats_interval == 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: StatsFile %s is never written while StatsInterval is 0",
                section, stats_file.get());
        return 0;
    }
    // The record needs its own copy, since the text that was read is freed when zv_read_operations
    // returns. It is the last step that can fail, so no later check can leave the copy behind.
    ops->stats_file = strdup(stats_file.get());
    if (ops->stats_file == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: no memory for StatsFile value", section);
        return 0;
    }
    return 1;
}

}  // namespace

// Gives the word of the configuration for a stored code, so ZV_ACTION_PASS reads "accept" here and
// not "pass". A code that DaemonUnavailable cannot name gives "?". The text is a constant and must
// not be freed.
const char *zv_unavailable_name(int32_t action)
{
    for (const zv_name_t *entry = unavailable_names; entry->name != nullptr; ++entry)
        if (entry->code == action) return entry->name;
    return "?";
}

// This callback runs only if the section is in the file. DaemonUnavailable has the fallback
// "reject", the same reply zv_load_settings presets, so an empty section and an absent one behave
// alike.
int zv_read_operations(FILE *stream, int *line, const char *section, void *data)
{
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto *ops = static_cast<zv_ops_settings_t *>(data);
    ReadText unavailable;
    ReadText stats_file;
    zvc_conf_param_t params[] = {
        text_key("DaemonUnavailable", unavailable.storage(), "reject"),
        int_key("TagHeaders", ZVC_CONF_BOOL, &ops->tag_headers, 0),
        int_key("StatsInterval", ZVC_CONF_INT, &ops->stats_interval, 0),
        text_key("StatsFile", stats_file.storage(), nullptr),
        end_key,
    };
    if (read_keys(stream, line, section, params) != 0) return 0;
    if (!convert_operations(section, ops, unavailable, stats_file)) {
        // The pointer may still be that of the zeroed record when an early check failed; freeing
        // null does nothing.
        free_text(ops->stats_file);
        return 0;
    }
    return 1;
}

void zv_release_operations(const char *, void *data)
{
    ZVC_ASSERT(MODULE, data != nullptr);
    free_text(static_cast<zv_ops_settings_t *>(data)->stats_file);
}

// ---- the file ------------------------------------------------------------------------------

void zv_settings_sections(zv_settings_t *settings, zvc_conf_section_t *sections)
{
    // Builds the table that ties each section name to its part of settings and to its two
    // callbacks. Loading and releasing both use it, so they cannot disagree about which section
    // owns what. The entries point into settings, which must stay in place while the table is in
    // use.
    ZVC_ASSERT(MODULE, settings != nullptr);
    ZVC_ASSERT(MODULE, sections != nullptr);
    // Three kinds of entries share this record: [Actions] and [NotificationOptions] get the whole
    // of it, the notification sections one block each. Each release callback therefore frees only
    // what its own read stored.
    zv_action_set_t *actions = &settings->actions;
    const zvc_conf_section_t table[ZV_SECTION_COUNT + 1] = {
        {"DaemonCommunication", &settings->daemon, zv_read_daemon, zv_release_daemon, 0, 0},
        {"Scanning", &settings->scan, zv_read_scanning, zv_release_scanning, 0, 0},
        {"Logging", &settings->log, zv_read_logging, zv_release_logging, 0, 0},
        {"Actions", actions, zv_read_actions, zv_release_actions, 0, 0},
        {"VirusNotifications", &actions->virus_notifications, zv_read_notifications,
         zv_release_notifications, 0, 0},
        {"SkipNotifications", &actions->skip_notifications, zv_read_notifications,
         zv_release_notifications, 0, 0},
        {"MailbombNotifications", &actions->archive_restriction_notifications,
         zv_read_notifications, zv_release_notifications, 0, 1},
        {"ArchiveRestrictionNotifications", &actions->archive_restriction_notifications,
         zv_read_notifications, zv_release_notifications, 0, 1},
        {"ErrorNotifications", &actions->error_notifications, zv_read_notifications,
         zv_release_notifications, 0, 0},
        {"RuleFilterNotifications", &actions->rule_filter_notifications, zv_read_notifications,
         zv_release_notifications, 0, 1},
        {"Mailer", &settings->mailer, zv_read_mailer, zv_release_mailer, 0, 0},
        {"NotificationOptions", actions, zv_read_notification_options,
         zv_release_notification_options, 0, 0},
        {"Operations", &settings->ops, zv_read_operations, zv_release_operations, 0, 1},
        {"Policy", &settings->policies, zv_read_policy, zv_release_policies, 0, 1, 1},
        {nullptr, nullptr, nullptr, nullptr, 0, 0},
    };
    // Copies the closing null entry as well, so the array of the caller needs ZV_SECTION_COUNT + 1
    // elements. A new section needs both its row and a larger ZV_SECTION_COUNT.
    for (int i = 0; i <= ZV_SECTION_COUNT; ++i) sections[i] = table[i];
}

// Clears the record, lets read_conf run the callbacks section by section, then makes the checks
// that concern more than one section and resolves the policies last, when everything they may
// refer to is in place. Returns 1, or 0 after logging. The record is cleared without being
// released, so settings loaded earlier must go through zv_release_settings first or their memory
// is lost.
int zv_load_settings(const char *path, zv_settings_t *settings)
{
    ZVC_ASSERT(MODULE, settings != nullptr);
    zvc_log(ZVC_LOG_INFO, "zvlib: conf: configuration will been loaded from %s",
            path != nullptr ? path : "(null)");
    // The failing paths of the callbacks free whatever pointers they find, so all of them must be
    // null before the first section is read. Presets have to come after this line.
    std::memset(settings, 0, sizeof *settings);
    // [Operations] is optional: without it a failed scan is rejected, as it always was.
    settings->ops.daemon_unavailable = ZV_ACTION_REJECT;
    // The marks of an earlier load would otherwise make a reload fail: a file that has changed
    // from the old section name to the new one would seem to use both.
    mailbomb_read = false;
    archive_read = false;
    rule_filter_read = false;

    zvc_conf_section_t sections[ZV_SECTION_COUNT + 1];
    zv_settings_sections(settings, sections);
    if (read_conf(path, sections) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: configuration loading has been failed");
        return 0;
    }
    // Without [RuleFilterNotifications] its block stays zero: nobody is notified.
    if (!rule_filter_read)
        std::memset(&settings->actions.rule_filter_notifications, 0,
                    sizeof settings->actions.rule_filter_notifications);
    // Neither of the two names can be required on its own, since either will do; that at least one
    // was present can only be checked once the whole file is read.
    if (!mailbomb_read && !archive_read) {
        zvc_log(ZVC_LOG_ERRORS,
                "zvlib: conf: [ArchiveRestrictionNotifications] section missed, init configuration "
                "failed");
        release_sections(sections);
        return 0;
    }
    // The settings of the file itself get the default name before the policies are resolved.
    settings->actions.policy_name = ZV_POLICY_DEFAULT_NAME;
    // From here on all sections are loaded, so a failure has to release them before returning.
    if (!zv_policy_resolve(settings)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: configuration loading has been failed");
        release_sections(sections);
        return 0;
    }
    return 1;
}

// Builds the same table as the load and runs the release callbacks of all sections. Afterwards the
// record is all zero, as at the start of a load, so it can be loaded again, and a second release
// finds only null pointers.
void zv_release_settings(zv_settings_t *settings)
{
    ZVC_ASSERT(MODULE, settings != nullptr);
    zvc_conf_section_t sections[ZV_SECTION_COUNT + 1];
    zv_settings_sections(settings, sections);
    // Every release callback tolerates a section that was never read, and the two names of
    // the archive restriction section share one block that the first release clears.
    for (int i = 0; i < ZV_SECTION_COUNT; ++i) sections[i].loaded = 1;
    // Must come before the memset, which would wipe the pointers that still have to be freed.
    release_sections(sections);
    std::memset(settings, 0, sizeof *settings);
}
