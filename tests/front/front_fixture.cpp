// Fixture of the milter callback tests; see front_fixture.h.
#include "front_fixture.h"

#include "zv_options.h"
#include "zvc_lib.h"
#include "zvc_log.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <ostream>
#include <sys/stat.h>
#include <thread>

namespace {

// The search resumes behind the inserted text, so a replacement that itself contains the
// placeholder is not expanded again and the loop ends. The text searched for must not be empty, as
// an empty string is found at every position.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The pointers lead into the strings of texts, so texts must outlive the result and stay unchanged
// while it is used. The closing null ends the list as in a C argv.
std::vector<char *> argv_of(std::vector<std::string> &texts)
{
    std::vector<char *> argv;
    for (std::string &t : texts) argv.push_back(t.data());
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

Conf::Conf()
{
    // The three @DIR@ directories must match spool_dir(), quarantine_dir() and mailer_dir(), which
    // the FrontTest constructor creates. All notifications start switched off, so a test gets
    // notification mail only after turning it on.
    sections_ = {
        {"DaemonCommunication", {{"Address", "@DAEMON@"}, {"Timeout", "60"}}},
        {"Scanning", {{"Spool", "@DIR@/spool"}, {"LocalScan", "yes"}}},
        {"Logging", {{"DebugSpool", "no"}}},
        {"Actions",
         {{"FilterMail", "filter@example.org"},
          {"AdminMail", "postmaster@example.org"},
          {"Quarantine", "@DIR@/quarantine"},
          {"Infected", "quarantine"},
          {"EmptyFrom", "continue"},
          {"ProcessingErrors", "quarantine"}}},
        {"VirusNotifications", {{"SenderNotify", "no"}, {"AdminNotify", "no"}}},
        {"SkipNotifications", {{"SenderNotify", "no"}, {"AdminNotify", "no"}}},
        {"ArchiveRestrictionNotifications", {{"SenderNotify", "no"}, {"AdminNotify", "no"}}},
        {"ErrorNotifications", {{"SenderNotify", "no"}, {"AdminNotify", "no"}}},
        {"RuleFilterNotifications", {{"SenderNotify", "no"}, {"AdminNotify", "no"}}},
        {"Mailer",
         {{"MailSystem", "Sendmail"},
          {"Sendmail", "@DIR@/mailer/capture_mailer"},
          {"MilterAddress", "local:@DIR@/milter.sock"}}},
        {"NotificationOptions", {{"FastNotify", "yes"}, {"NotifyHashSalt", "front-test-salt"}}},
    };
}

Conf &Conf::set(const std::string &section, const std::string &key, const std::string &value)
{
    auto s = std::find_if(sections_.begin(), sections_.end(), [&](const auto &x) { return x.first == section; });
    if (s == sections_.end()) {
        sections_.push_back({section, {}});
        // The push_back may have moved the sections, so the iterator is taken anew.
        s = sections_.end() - 1;
    }
    auto k = std::find_if(s->second.begin(), s->second.end(), [&](const auto &x) { return x.first == key; });
    if (k == s->second.end())
        s->second.push_back({key, value});
    else
        k->second = value;
    return *this;
}

// A missing section or key changes nothing. A section that loses its last key stays, and text()
// still writes its header.
Conf &Conf::unset(const std::string &section, const std::string &key)
{
    for (auto &s : sections_)
        if (s.first == section) std::erase_if(s.second, [&](const auto &x) { return x.first == key; });
    return *this;
}

std::string Conf::text(const std::string &dir, const std::string &daemon) const
{
    std::string out;
    for (const auto &[name, keys] : sections_) {
        out += "[" + name + "]\n";
        for (const auto &[key, value] : keys) out += key + " = " + value + "\n";
    }
    // Placeholders are filled in over the finished text, so values a test passed to set() may use
    // them as well.
    return replace_all(replace_all(out, "@DIR@", dir), "@DAEMON@", daemon);
}

void PrintTo(const Outcome &o, std::ostream *os) { *os << "{" << o.stage << ", " << o.reply << "}"; }

// An empty id or a nullopt relay leaves the macro out, and smfi_getsymval then answers null. An
// empty relay string is different: the macro exists and is empty.
SMFICTX make_ctx(const std::string &id, const std::optional<std::string> &relay)
{
    SMFICTX ctx;
    if (!id.empty()) ctx.macros["{i}"] = id;
    if (relay) ctx.macros["{_}"] = *relay;
    return ctx;
}

smf_message_t *pending(SMFICTX &ctx) { return static_cast<smf_message_t *>(ctx.priv); }

// The strings and the argv array are locals, so the pointers handed to the callback end with this
// call.
sfsistat call_envfrom(SMFICTX &ctx, const std::optional<std::string> &from)
{
    if (!from) return smf_envfrom(&ctx, nullptr);
    std::vector<std::string> texts{*from, "SIZE=10"};
    std::vector<char *> argv = argv_of(texts);
    return smf_envfrom(&ctx, argv.data());
}

sfsistat call_envrcpt(SMFICTX &ctx, const std::string &rcpt)
{
    std::vector<std::string> texts{rcpt};
    std::vector<char *> argv = argv_of(texts);
    return smf_envrcpt(&ctx, argv.data());
}

// A nullopt value reaches the callback as a null pointer, an empty string as a pointer to "".
sfsistat call_header(SMFICTX &ctx, const std::string &name, const std::optional<std::string> &value)
{
    std::string n = name;
    std::string v = value.value_or("");
    return smf_header(&ctx, n.data(), value ? v.data() : nullptr);
}

// The callback takes a writable pointer, hence the copy. The length goes along separately, so a
// chunk may hold null bytes.
sfsistat call_body(SMFICTX &ctx, const std::string &chunk)
{
    std::string c = chunk;
    return smf_body(&ctx, reinterpret_cast<unsigned char *>(c.data()), c.size());
}

// If the second recipient is refused, for example, the result is {"envrcpt", reply} and no header,
// body or end of message follows. Neither abort nor close is called here: after an early stop,
// cleaning up a message still in the slot is up to the test.
Outcome deliver(SMFICTX &ctx, const Message &m, bool stop_before_eom)
{
    sfsistat r = call_envfrom(ctx, m.from);
    if (r != SMFIS_CONTINUE) return {"envfrom", r};
    for (const std::string &rcpt : m.rcpts)
        if ((r = call_envrcpt(ctx, rcpt)) != SMFIS_CONTINUE) return {"envrcpt", r};
    for (const auto &[name, value] : m.headers)
        if ((r = call_header(ctx, name, value)) != SMFIS_CONTINUE) return {"header", r};
    if ((r = smf_eoh(&ctx)) != SMFIS_CONTINUE) return {"eoh", r};
    for (const std::string &chunk : m.body)
        if ((r = call_body(ctx, chunk)) != SMFIS_CONTINUE) return {"body", r};
    if (stop_before_eom) return {"", SMFIS_CONTINUE};
    // The last callback has no successor, so its reply is returned whatever it is.
    return {"eom", smf_eom(&ctx)};
}

// A directory that cannot be opened gives an empty list instead of an exception. Subdirectories
// are listed too. Sorting makes the result independent of the order the file system delivers.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> files_under(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (!e.is_directory()) names.push_back(std::filesystem::relative(e.path(), dir));
    std::sort(names.begin(), names.end());
    return names;
}

// With descriptors 0, 1 and 2 open, the listing shows four entries, the fourth being the one
// opendir uses, and the result is 3. If the listing cannot be opened the result is -1.
int open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

std::string received_date(time_t t)
{
    struct tm local;
    char buf[64] = "";
    localtime_r(&t, &local);
    strftime(buf, sizeof buf, "%a, %d %b %Y %T %Z", &local);
    return buf;
}

FrontTest::FrontTest()
{
    std::filesystem::create_directory(spool_dir());
    std::filesystem::create_directory(quarantine_dir());
    std::filesystem::create_directory(mailer_dir());
    const std::string mailer = mailer_dir() + "/capture_mailer";
    std::filesystem::copy_file(ZV_CAPTURE_MAILER, mailer);
    chmod(mailer.c_str(), 0755);
    // The cast to void * keeps the compiler from warning about clearing a class type bytewise.
    std::memset(static_cast<void *>(&smf_settings), 0, sizeof smf_settings);
    // The global points into hostname_ itself, so a test must not assign to hostname_ without
    // setting this pointer again.
    smf_hostname = hostname_.data();
}

// The body runs before the members are destroyed, so the global is reset while hostname_ still
// exists.
FrontTest::~FrontTest() { smf_hostname = nullptr; }

void FrontTest::SetUp()
{
    zvc_log_init("console", ZVC_LOG_QUIET, 0, 0);  // only a LogCapture turns logging on
    // The daemon and the temporary directory are members and exist by now, so descriptors they
    // already hold belong to the baseline.
    fds_before_ = open_fds();
}

// The flags let this run after a configure() that failed halfway, and resetting them lets
// next_case() run it again. The leak checks come last, once the library and the settings have been
// released.
void FrontTest::TearDown()
{
    if (started_) zvc_cleanup();
    started_ = false;
    if (loaded_) zv_release_settings(&smf_settings);
    loaded_ = false;
    zvc_log_init("console", ZVC_LOG_QUIET, 0, 0);
    EXPECT_EQ(spool_files(), std::vector<std::string>{}) << "spool files left behind";
    EXPECT_EQ(open_fds(), fds_before_) << "descriptors left open";
}

bool FrontTest::configure(const Conf &conf)
{
    const std::string path = dir_.write("zelvo_smf.conf", conf.text(dir_.path(), refd_.local_spec()));
    if (zv_load_settings(path.c_str(), &smf_settings) != 1) {
        ADD_FAILURE() << "configuration not loaded:\n" << read_file(path);
        return false;
    }
    // Set before the library starts, so that TearDown releases the settings even if zvc_startup
    // fails.
    loaded_ = true;
    const int32_t rc =
        zvc_startup(1027, refd_.local_spec().c_str(), smf_settings.daemon.timeout, smf_settings.daemon.cache);
    if (rc != 0) {
        ADD_FAILURE() << "client library not started: " << zvc_error_text(rc);
        return false;
    }
    started_ = true;
    return true;
}

// A run counts as complete once its .args file exists. The count is returned when it reaches n or
// after about 30 seconds, so callers must compare it. With n = 0 it returns at once and does not
// wait for a late mail.
size_t FrontTest::wait_mails(size_t n) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        size_t done = 0;
        for (const std::string &f : files_in(mailer_dir()))
            if (f.starts_with("mail.") && f.ends_with(".args")) ++done;
        if (done >= n || std::chrono::steady_clock::now() > deadline) return done;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> FrontTest::mails() const
{
    std::vector<std::string> out;
    // The .args file selects the run and the .in file beside it is read: cutting five characters
    // turns "mail.x.args" into "mail.x.in".
    for (const std::string &f : files_in(mailer_dir()))
        if (f.starts_with("mail.") && f.ends_with(".args"))
            out.push_back(read_file(mailer_dir() + "/" + f.substr(0, f.size() - 5) + ".in"));
    return out;
}

void FrontTest::clear_outputs() const
{
    for (const std::string &f : quarantine_entries()) std::filesystem::remove(quarantine_dir() + "/" + f);
    // Only names starting with "mail." go, so the mailer program in the same directory remains for
    // the next case.
    for (const std::string &f : files_in(mailer_dir()))
        if (f.starts_with("mail.")) std::filesystem::remove(mailer_dir() + "/" + f);
}

std::vector<std::string> FrontTest::quarantine_files() const
{
    std::vector<std::string> out;
    for (std::string &f : files_in(quarantine_dir()))
        if (!f.ends_with(".meta") && !f.ends_with(".ticket")) out.push_back(std::move(f));
    return out;
}

// The time is a parameter because the text changes every second. The Received line is folded with
// tabs, and no empty line follows, since the message's headers come next.
std::string FrontTest::spool_head(const std::string &from, const std::string &id, const std::string &relay,
                                  time_t t) const
{
    return "Return-Path: " + from + "\r\n" + "Received: from " + relay + "\r\n\tby " + hostname_ +
           " (Zelvo Sendmail filter 4.29.12f)\r\n\tid " + id + "; " + received_date(t) + "\r\n";
}
