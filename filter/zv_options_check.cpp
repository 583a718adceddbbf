// zv_options_check: the second file of zv_options: the filter's command line, the switch
// to the account the filter runs under, and the configuration check mode, which tests a
// configuration against the daemons, the spool and quarantine directories, the templates
// and the mailer program and then ends the process with its verdict.
//
// Ownership: zv_read_options fills the caller's settings record (zv_load_settings); the
// configuration path and the check account of the command line are its own and are freed
// before it returns or ends the process. The --pidfile= path is kept for the life of the
// process in the run options that zv_run_options hands out read-only.
// Threads: everything here runs once on the main thread before libmilter starts its
// threads.
#include "zv_options.h"

#include "zv_files.h"
#include "zv_mail.h"
#include "zv_mailsend.h"
#include "zv_seal.h"
#include "zv_stats.h"
#include "zvc_err.h"
#include "zvc_lib.h"
#include "zv_policy.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

const char *const MODULE = "zv_options";
const char *const PROGRAM_TITLE = "Zelvo Sendmail Filter";
const char *const PROGRAM_VERSION = "4.29.12f";
const char *const DEFAULT_PROGRAM = "zelvo-smf";

// The configuration files tried when no --conf= is given, in this order.
const char *const DEFAULT_CONF_PATHS[] = {"/etc/zelvo/zelvo_smf.conf",
                                          "/usr/local/etc/zelvo/zelvo_smf.conf"};

// The exit statuses of the check mode.
constexpr int CHECK_PASSED = 0;
constexpr int CHECK_FAILED = 78;
constexpr int HELP_STATUS = 64;

// The one line of the check mode's test message that carries a web address.
const char *const TEST_MESSAGE_WEB_LINE = "https://zelvo.example.org/\n";

zv_run_options_t run_options{0, nullptr, nullptr};

// Whether arg begins with option (the option's own length decides).
bool begins_with(const char *arg, const char *option)
{
    return std::strncmp(arg, option, std::strlen(option)) == 0;
}

void print_usage(const char *program)
{
    std::printf("\nUsage : %s [options]\n", program);
    std::printf("%s - scans mail for viruses\n\n", PROGRAM_TITLE);
    std::printf("Options:\n");
    std::printf("\t%s, %s, %s - show this help and exit\n", "-?", "-h", "--help");
    std::printf("\t%s - show filter version and exit\n", "--version");
    std::printf("\t%s<username> - user account used for check (works only with %s option)\n",
                "--check_user=", "--check_only");
    std::printf("\t  (FilterAccount parameter from configuration file will been ignored\n");
    std::printf("\t%s - perform configuration check and exit\n", "--check_only");
    std::printf("\t%s - set very verbose output in check mode\n", "--debug");
    std::printf("\t%s<pathname> - specify full pathname to configuration file\n", "--conf=");
    std::printf("\t%s - do not detach: stay a child of the caller and keep standard error\n",
                "--foreground");
    std::printf("\t%s<pathname> - write the filter's process id to this file\n", "--pidfile=");
    std::printf("\nIf full pathname to conf file are not specified, then there is searched in:\n");
    std::printf(" /usr/local/etc/zelvo/zelvo_smf.conf\n");
    std::printf(" /etc/zelvo/zelvo_smf.conf\n");
    std::printf("\n\n");
}

void print_version(const char *program)
{
    std::printf("\n%s - %s %s\n\n", program, PROGRAM_TITLE, PROGRAM_VERSION);
}

// What the command line asked for.
struct CommandLine {
    zvc::text_ptr conf;        // --conf=, or null
    zvc::text_ptr check_user;  // --check_user=, or null
    bool check_only = false;
};

enum class Parsed { Run, Refused, Help, Version };

// Copies the value of an option into slot (a later copy replaces an earlier one):
// false when the value is empty (misformatted, logged) or cannot be copied.
bool take_value(const char *value, const char *misformatted, zvc::text_ptr &slot)
{
    if (value[0] == '\0') {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: misformatted %s option", misformatted);
        return false;
    }
    char *copy = strdup(value);
    if (copy == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: %s(%d) no memory", MODULE, __LINE__);
        return false;
    }
    slot.reset(copy);
    return true;
}

// Applies the options in order; the first rule that fits an argument is applied.
Parsed parse_command_line(int argc, char **argv, CommandLine &line, zvc::text_ptr &pidfile)
{
    static const char CONF[] = "--conf=";
    static const char CHECK_USER[] = "--check_user=";
    static const char PIDFILE[] = "--pidfile=";
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (arg == nullptr) break;
        if (begins_with(arg, "-?") || begins_with(arg, "-h") || begins_with(arg, "--help"))
            return Parsed::Help;
        if (begins_with(arg, "--version")) return Parsed::Version;
        if (begins_with(arg, CONF)) {
            if (!take_value(arg + sizeof CONF - 1, "--conf=<filename>", line.conf))
                return Parsed::Refused;
        } else if (begins_with(arg, "--check_only")) {
            line.check_only = true;
        } else if (begins_with(arg, "--debug")) {
            zvc_log_init("console", ZVC_LOG_DEBUG, 0, 0);
        } else if (begins_with(arg, CHECK_USER)) {
            if (!take_value(arg + sizeof CHECK_USER - 1, "--check_user=<username>",
                            line.check_user))
                return Parsed::Refused;
        } else if (begins_with(arg, "--foreground")) {
            run_options.foreground = 1;
        } else if (begins_with(arg, PIDFILE)) {
            if (!take_value(arg + sizeof PIDFILE - 1, "--pidfile=<pathname>", pidfile))
                return Parsed::Refused;
        } else {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: unknown option %s", arg);
            return Parsed::Refused;
        }
    }
    return Parsed::Run;
}

// The first default configuration file the process may read, or null.
const char *find_default_conf()
{
    for (const char *path : DEFAULT_CONF_PATHS)
        if (access(path, R_OK) == 0) return path;
    return nullptr;
}

// Releases an envelope.
struct envelope_deleter {
    void operator()(zv_envelope_t *envelope) const { zv_envelope_free(envelope); }
};
using envelope_ptr = std::unique_ptr<zv_envelope_t, envelope_deleter>;

// Days left before a certificate that expires at not_after is warned about.
constexpr int kCertificateWarnDays = 30;

// Logs what a TLS daemon's certificate says, and warns when it expires within
// kCertificateWarnDays days.
void report_certificate(const char *name, const zvc_tls_peer_t &peer)
{
    char expiry[64] = "?";
    struct tm tm {};
    if (gmtime_r(&peer.not_after, &tm) != nullptr) std::strftime(expiry, sizeof expiry, "%Y-%m-%d %H:%M:%S UTC", &tm);
    zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: daemon <%s>: %s, certificate subject %s, issuer %s, expires %s", name,
            peer.protocol.c_str(), peer.subject.c_str(), peer.issuer.c_str(), expiry);
    const double days = std::difftime(peer.not_after, std::time(nullptr)) / 86400.0;
    if (days < kCertificateWarnDays)
        zvc_log(ZVC_LOG_ALERTS, "zvlib: check_conf: daemon <%s>: certificate expires in %d days (%s)", name,
                static_cast<int>(days), expiry);
}

// Asks every daemon for its version and logs what each one is: its address, whether it
// answers, whether it may read spool files by name, and its counters. A daemon that does
// not answer is reported, not refused: the filter fails over to the others.
void report_daemon_states(const zv_daemon_settings_t &daemon)
{
    zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: daemon selection %s; a daemon that fails %d sessions within %d s is "
            "skipped for %d s%s",
            daemon.selection == ZVC_SELECT_SPREAD ? "spread" : "ordered", daemon.fail_limit, daemon.fail_window,
            daemon.skip_time, daemon.fail_limit == 0 ? " (health off: FailLimit = 0)" : "");
    const size_t count = zvc_daemon_states().size();
    for (size_t i = 0; i < count; ++i) {
        int32_t major = 0, minor = 0;
        zvc_tls_peer_t peer;
        const int32_t rc = zvc_probe_daemon(i, &major, &minor, &peer);
        const std::vector<zvc_daemon_info_t> states = zvc_daemon_states();
        if (i >= states.size()) return;
        const zvc_daemon_info_t &d = states[i];
        const char *role = i == 0 ? "primary" : "backup";
        const char *files = d.local ? "reads spool files by name" : "gets message contents";
        if (rc == 0)
            zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: daemon <%s> (%s, %s): answers, version %d.%d, state %s",
                    d.name.c_str(), role, files, major, minor, zvc_pool_state_name(d.state));
        if (peer.not_after != 0) report_certificate(d.name.c_str(), peer);
        else
            zvc_log(ZVC_LOG_ALERTS, "zvlib: check_conf: daemon <%s> (%s, %s): does not answer, state %s",
                    d.name.c_str(), role, files, zvc_pool_state_name(d.state));
    }
}

// Step 1 of the check: the library with the primary daemon, then every backup.
bool check_daemons(const zv_settings_t &settings)
{
    const zv_daemon_settings_t &daemon = settings.daemon;
    if (!zv_setup_tls(&settings)) return false;
    zvc_strlist_rewind(daemon.addresses, 0);
    const char *primary = zvc_strlist_next(daemon.addresses);
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: check_conf: set primary daemon address = <%s>",
            primary != nullptr ? primary : "");
    int32_t code = zvc_startup(0x0403, primary, daemon.timeout, daemon.cache);
    if (code != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: cannot initialize zvclient library - %s",
                zvc_error_text(code));
        return false;
    }
    for (const char *backup = zvc_strlist_next(daemon.addresses); backup != nullptr;
         backup = zvc_strlist_next(daemon.addresses)) {
        const bool local = zv_daemon_is_local(daemon, backup);
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: set backup daemon address = <%s>%s", backup,
                local ? " (local)" : "");
        code = local ? zvc_add_local_address(backup, daemon.timeout, daemon.cache)
                     : zvc_add_address(backup, daemon.timeout, daemon.cache);
        if (code != 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: cannot add address to library - %s",
                    zvc_error_text(code));
            return false;
        }
    }
    const zvc_policy_t policy = zv_daemon_policy(daemon);
    if (zvc_set_policy(&policy) != 0) return false;
    report_daemon_states(daemon);
    return true;
}

// The keys of [Actions] whose action is quarantine.
std::vector<const char *> quarantining_actions(const zv_action_set_t &a)
{
    const std::pair<const char *, int32_t> keys[] = {
        {"Infected", a.infected_action},
        {"Incureable", a.incurable_action},
        {"Suspicious", a.suspicious_action},
        {"RuleFilterAlert", a.rule_filter_action},
        {"ArchiveRestriction", a.archive_restriction_action},
        {"ProcessingErrors", a.processing_errors_action},
        {"ScanningErrors", a.scanning_errors_action},
        {"SkipObject", a.skip_object_action},
    };
    std::vector<const char *> found;
    for (const auto &[key, action] : keys)
        if (action == ZV_ACTION_QUARANTINE) found.push_back(key);
    return found;
}

// Steps 2 and 3: actions the rest of the configuration cannot carry out.
bool check_actions(const zv_settings_t &settings)
{
    const zv_action_set_t &a = settings.actions;
    if (a.quarantine.directory == nullptr && !quarantining_actions(a).empty()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: you want to use 'quarantine', but not "
                                "specify quarantine directory");
        return false;
    }
    if (a.infected_action == ZV_ACTION_CURE && !settings.scan.local_scan) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: you cannot use 'cure' in non-local mode");
        return false;
    }
    return true;
}

// Step 4: a spool file the daemon can scan, moved into the quarantine when there is one.
bool check_directories(const zv_settings_t &settings)
{
    const zv_scan_settings_t &scan = settings.scan;
    const zv_file_settings_t &quarantine = settings.actions.quarantine;
    if (quarantine.directory != nullptr) {
        zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: quarantine test - started");
        if (check_move(&scan.spool, &quarantine, scan.local_scan, scan.prefix_path,
                       scan.strip_path) < 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: quarantine test - failed");
            return false;
        }
        zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: quarantine test - passed");
        return true;
    }
    zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: spool test - started");
    if (check_spool(&scan.spool, scan.local_scan, scan.prefix_path, scan.strip_path) < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: spool test - failed");
        return false;
    }
    zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: spool test - passed");
    return true;
}

// Step 5: the template of every notification that is on can be read.
bool check_templates(const zv_action_set_t &a)
{
    struct Block {
        const zv_notify_settings_t &notify;
        const char *name;
    };
    const Block blocks[] = {{a.virus_notifications, "virus case"},
                            {a.error_notifications, "error case"},
                            {a.skip_notifications, "skip object case"},
                            {a.archive_restriction_notifications, "archive restriction case"}};
    for (const Block &block : blocks) {
        struct Target {
            int32_t on;
            const char *path;
            const char *who;
        };
        const Target targets[] = {
            {block.notify.sender_notify, block.notify.sender_template, "sender"},
            {block.notify.admin_notify, block.notify.admin_template, "administrator"},
            {block.notify.rcpts_notify, block.notify.rcpts_template, "recipients"}};
        for (const Target &target : targets) {
            if (target.on && check_file(target.path) == -1) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: test for %s template in %s - failed",
                        target.who, block.name);
                return false;
            }
        }
    }
    return true;
}

// The [Operations] test: a warning for a setting that lets mail through unscanned, and a
// counters file that the filter's account can write.
bool check_operations(const zv_ops_settings_t &ops)
{
    if (ops.daemon_unavailable == ZV_ACTION_PASS)
        zvc_log(ZVC_LOG_ALERTS, "zvlib: check_conf: DaemonUnavailable = accept passes mail unscanned while no "
                                "daemon answers");
    if (ops.stats_file == nullptr) return true;
    zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: counters file test - started");
    if (!zv_stats_check_file(ops.stats_file)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: cannot write counters file %s - %s", ops.stats_file,
                stdlib_error(errno));
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: counters file test - failed");
        return false;
    }
    zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: counters file test - passed");
    return true;
}

// Whether any administrator notification that the check covers is on.
bool admin_is_notified(const zv_action_set_t &a)
{
    return a.virus_notifications.admin_notify || a.skip_notifications.admin_notify ||
           a.error_notifications.admin_notify || a.archive_restriction_notifications.admin_notify;
}

// The test message of step 7 as one text, or null (the reason is logged).
zvc::text_ptr build_test_message(const zv_settings_t &settings, zv_envelope_t *envelope)
{
    zvc::strlist_ptr list(zvc_strlist_new(static_cast<uint32_t>(settings.scan.report_max_size)));
    if (!list) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: mail submit test - failed (no memory)");
        return nullptr;
    }
    const char *from = e_get_from(envelope);
    const char *to = nullptr;
    zvc_strlist_t *rcpts = e_rcpts(envelope);
    if (rcpts != nullptr) {
        zvc_strlist_rewind(rcpts, 0);
        to = zvc_strlist_next(rcpts);
    }
    std::vector<const char *> pieces{"From: \"Zelvo-DAEMON\" ", from, "\nTo: \"Administrator\" ",
                                     to, "\nSubject: Test Zelvo Mail Filter\n"};
    pieces.push_back("\nDear Administrator,\nThis is a test message created by Zelvo Mail "
                     "Filter.\n\n");
    pieces.push_back(TEST_MESSAGE_WEB_LINE);
    for (const char *piece : pieces) {
        if (piece == nullptr || piece[0] == '\0') continue;
        if (!zvc_strlist_add(list.get(), piece)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: cannot add string <%s> to test report",
                    piece);
            zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: mail submit test - failed");
            return nullptr;
        }
    }
    zvc::text_ptr text(zvc_strlist_join(list.get(), 0));
    if (!text) zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: mail submit test - failed (no memory)");
    return text;
}

// The value of the last assignment of key in the Postfix configuration text conf (folded
// lines joined), or nullopt when conf does not set it.
std::optional<std::string> postfix_value(const std::string &conf, const std::string &key)
{
    std::optional<std::string> value;
    bool in_key = false;
    size_t pos = 0;
    while (pos < conf.size()) {
        size_t end = conf.find('\n', pos);
        if (end == std::string::npos) end = conf.size();
        const std::string line = conf.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (in_key && line.find_first_not_of(" \t") != std::string::npos &&
                line[line.find_first_not_of(" \t")] != '#')
                *value += " " + line.substr(line.find_first_not_of(" \t"));
            continue;
        }
        in_key = false;
        if (line.rfind(key, 0) != 0) continue;
        const size_t eq = line.find_first_not_of(" \t", key.size());
        if (eq == std::string::npos || line[eq] != '=') continue;
        const size_t start = line.find_first_not_of(" \t", eq + 1);
        value = start == std::string::npos ? "" : line.substr(start);
        in_key = true;
    }
    if (value) {
        while (!value->empty() && (value->back() == ' ' || value->back() == '\t' || value->back() == '\r'))
            value->pop_back();
    }
    return value;
}

// Says, as far as the check can tell, when the filter's own mail cannot come back through
// it to be known by its seal: a key of its own in every filter process (no NotifyHashSalt),
// or a Postfix (its main.cf in MAIL_CONFIG or /etc/postfix) that hands locally submitted
// mail to no milter.
void check_own_mail_returns(const zv_settings_t &settings)
{
    if (!settings.actions.seal_key_salted)
        zvc_log(ZVC_LOG_ALERTS,
                "zvlib: check_conf: NotifyHashSalt is empty: the running filter seals its own mail with a key of "
                "its own, does not know this test message for its own and scans it like any other");
    const char *dir = std::getenv("MAIL_CONFIG");
    const std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/etc/postfix") + "/main.cf";
    std::string conf;
    {
        std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path.c_str(), "re"), &std::fclose);
        if (!f) return;  // no Postfix here, as far as the check can tell
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0;) conf.append(buffer, n);
    }
    const std::optional<std::string> value = postfix_value(conf, "non_smtpd_milters");
    if (!value || value->empty()) {
        zvc_log(ZVC_LOG_ALERTS,
                "zvlib: check_conf: %s sets no non_smtpd_milters: Postfix hands the mail the filter submits "
                "(notifications, redirected copies, releases) to no milter, so it never comes back through the "
                "filter, which cannot know it, strip its seal or keep a release to one use - set "
                "non_smtpd_milters as smtpd_milters",
                path.c_str());
    } else {
        zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: %s sets non_smtpd_milters: the filter's own mail comes back through it",
                path.c_str());
    }
}

// Step 7: a test message from the filter address to the administrator through the mailer.
bool check_mail_submission(const zv_settings_t &settings)
{
    zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: mail submit test - started");
    envelope_ptr envelope(zv_envelope_create(settings.actions.filter_address));
    if (!envelope) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: mail submit test - failed (no memory)");
        return false;
    }
    if (!e_add_rcpt(envelope.get(), settings.actions.administrator_address)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: mail submit test - failed");
        return false;
    }
    zvc::text_ptr text = build_test_message(settings, envelope.get());
    if (!text) return false;
    // Sealed as the filter seals its own mail. Only a filter that has the same key knows it
    // when it comes back: one with NotifyHashSalt set, never one with a random key.
    std::string sealed;
    if (!zv_seal_envelope_text(settings.actions.seal_key, ZV_SEAL_CHECK, envelope.get(), text.get(), &sealed)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: mail submit test - failed (cannot seal the test message)");
        return false;
    }
    check_own_mail_returns(settings);
    if (!zv_send_mail(envelope.get(), nullptr, 0, sealed.c_str(), &settings.mailer)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: mail submit test - failed");
        return false;
    }
    envelope.reset();
    text.reset();
    zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: mail submit test - possible passed");
    return true;
}

// The user database entry of name, with the storage its texts live in.
struct Account {
    passwd entry{};
    std::vector<char> storage;
};

// Looks name up: true when found, false when there is no such account or the lookup failed.
bool find_account(const char *name, Account &account)
{
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 4096;
    for (;;) {
        try {
            account.storage.resize(size);
        } catch (const std::bad_alloc &) {
            return false;
        }
        passwd *found = nullptr;
        int rc = getpwnam_r(name, &account.entry, account.storage.data(), account.storage.size(),
                            &found);
        if (rc == ERANGE && size < (size_t{1} << 20)) {
            size *= 2;
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

}  // namespace

const zv_run_options_t *zv_run_options() { return &run_options; }

int zv_read_options(int argc, char **argv, zv_settings_t *settings)
{
    ZVC_ASSERT(MODULE, settings != nullptr);
    const char *program = argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0]
                                                                             : DEFAULT_PROGRAM;
    zvc_log_init("console", ZVC_LOG_VERBOSE, 0, 0);

    CommandLine line;
    zvc::text_ptr pidfile;
    switch (parse_command_line(argc, argv, line, pidfile)) {
    case Parsed::Help:
        print_usage(program);
        line = CommandLine{};
        pidfile.reset();
        std::exit(HELP_STATUS);
    case Parsed::Version:
        print_version(program);
        line = CommandLine{};
        pidfile.reset();
        std::exit(0);
    case Parsed::Refused:
        return 0;
    case Parsed::Run:
        break;
    }

    const char *path = line.conf ? line.conf.get() : find_default_conf();
    if (path == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: name of configuration file not found");
        std::printf("%s: configuration file not found\nTry run with %s for more information.\n",
                    program, "--help");
        std::fflush(stdout);
        return 0;
    }

    if (line.check_only) {
        // The program blocks its stop signals for the start of serving; a check may be
        // interrupted as any command.
        zv_mask_stop_signals(SIG_UNBLOCK);
        if (!zv_set_account(line.check_user.get())) return 0;
    } else {
        zvc_log_init(nullptr, ZVC_LOG_ALERTS, LOG_MAIL, LOG_INFO);
    }

    if (!zv_load_settings(path, settings)) return 0;

    if (line.check_only) {
        zv_print_actions(&settings->actions);
        zv_print_operations(&settings->ops);
        zv_policy_print(settings->policies);
        int passed = check_conf(settings);
        zv_release_settings(settings);
        line = CommandLine{};
        pidfile.reset();
        std::exit(passed ? CHECK_PASSED : CHECK_FAILED);
    }

    zvc_log_init(nullptr, settings->log.level, settings->log.facility, settings->log.priority);
    zv_print_actions(&settings->actions);
    zv_print_operations(&settings->ops);
    print_user_list(settings->scan.deny_list, settings->log.level);
    print_maddr_list(settings->actions.unnotifiable_addresses, settings->log.level);
    print_virus_list(settings->actions.unnotifiable_viruses, settings->log.level);
    // The pid file path and the configuration path are kept for the life of the process.
    run_options.pidfile = pidfile.release();
    run_options.conf = strdup(path);
    return 1;
}

int zv_set_account(const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        zvc_log(ZVC_LOG_VERBOSE,
                "zvlib: conf: no user specified - filter would use current account (uid=%d, gid=%d)",
                static_cast<int>(getuid()), static_cast<int>(getgid()));
        return 1;
    }
    Account account;
    if (!find_account(name, account)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: non-existing user account %s specified", name);
        return 0;
    }
    const uid_t uid = account.entry.pw_uid;
    const gid_t gid = account.entry.pw_gid;
    if ((geteuid() == 0 && initgroups(name, gid) != 0) || setgid(gid) != 0 || setuid(uid) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: cannot set uid or gid - %s", stdlib_error(errno));
        return 0;
    }
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: conf: filter would use %s account (uid=%d, gid=%d)", name,
            static_cast<int>(getuid()), static_cast<int>(getgid()));
    return 1;
}

int check_conf(zv_settings_t *settings)
{
    ZVC_ASSERT(MODULE, settings != nullptr);
    if (!check_daemons(*settings)) return 0;
    if (!check_actions(*settings)) return 0;
    for (int i = 0; i < zv_policy_count(settings->policies); ++i) {
        if (!check_actions(*zv_policy_view(settings->policies, i))) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: check_conf: in policy %s", zv_policy_name(settings->policies, i));
            return 0;
        }
    }
    if (!check_directories(*settings)) return 0;
    if (!check_templates(settings->actions)) return 0;
    if (!check_operations(settings->ops)) return 0;
    if (admin_is_notified(settings->actions) && !check_mail_submission(*settings)) return 0;
    zvc_cleanup();
    zvc_tls_teardown();
    return 1;
}

int zv_setup_tls(const zv_settings_t *settings)
{
    ZVC_ASSERT(MODULE, settings != nullptr);
    if (!zv_daemon_uses_tls(settings->daemon)) return 1;
    uid_t owner = geteuid();
    const char *account = settings->scan.filter_account;
    if (account != nullptr && account[0] != '\0') {
        Account found;
        if (!find_account(account, found)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: non-existing user account %s specified", account);
            return 0;
        }
        owner = found.entry.pw_uid;
    }
    const zvc_tls_config_t config = zv_daemon_tls(settings->daemon, owner);
    if (zvc_tls_setup(&config) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: TLS settings of [DaemonCommunication] refused");
        return 0;
    }
    return 1;
}

void zv_warn_quarantine(const zv_settings_t *settings)
{
    if (settings == nullptr || settings->actions.quarantine.directory != nullptr) return;
    try {
        for (const char *key : quarantining_actions(settings->actions))
            zvc_log(ZVC_LOG_ALERTS,
                    "%s = quarantine, but no Quarantine directory is set: such messages are rejected instead", key);
    } catch (const std::bad_alloc &) {
    }
}

void zv_mask_stop_signals(int how)
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGHUP);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(how, &stop, nullptr);
}
