// zvc_addrlist: the daemon address list and daemon pid files.
//
// An addition first collects every specification it names (one, or one per address
// line of a pid file) and only then makes and appends the entries, so a pid file with
// a bad line adds nothing.
#include "zvc_addrlist.h"

#include "zvc_conf.h"
#include "zvc_log.h"
#include "zvc_owned.h"
#include "zvc_strings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>

namespace {

constexpr const char *kModule = "zvc_addrlist";
constexpr size_t kLineMax = 253;  // longest pid-file line, without its line end

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};
struct entry_releaser {
    void operator()(zvc_addrlist_entry_t *e) const
    {
        delete_ipc_addr(e->addr);
        delete e;
    }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;
using strlist_ptr = zvc::strlist_ptr;
using entry_ptr = std::unique_ptr<zvc_addrlist_entry_t, entry_releaser>;
using text_ptr = zvc::text_ptr;

// Reads lines of a file into a buffer that grows as needed.
class line_reader {
public:
    explicit line_reader(FILE *file) : file_(file) {}
    ~line_reader() { std::free(buffer_); }
    line_reader(const line_reader &) = delete;
    line_reader &operator=(const line_reader &) = delete;

    // The next line without its line end, or null at the end of the file.
    char *next()
    {
        ssize_t n = getline(&buffer_, &capacity_, file_);
        if (n < 0) return nullptr;
        if (n > 0 && buffer_[n - 1] == '\n') buffer_[--n] = '\0';
        length_ = static_cast<size_t>(n);
        return buffer_;
    }
    size_t length() const { return length_; }
    bool failed() const { return std::ferror(file_) != 0; }

private:
    FILE *file_;
    char *buffer_ = nullptr;
    size_t capacity_ = 0;
    size_t length_ = 0;
};

// A new text made by snprintf, or null (logged) when it cannot be made.
text_ptr format_spec(const char *line, const char *format, const char *a, const char *b)
{
    int size = std::snprintf(nullptr, 0, format, a, b);
    if (size < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read pidfile: cannot format inet-address string");
        return text_ptr();
    }
    text_ptr text(static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1)));
    if (!text) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: no memory for address spec %s", line);
        return text;
    }
    if (std::snprintf(text.get(), static_cast<size_t>(size) + 1, format, a, b) != size) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read pidfile: cannot format inet-address string");
        text.reset();
    }
    return text;
}

// The specification of one address line: "local:" path for a line beginning with "/",
// else "inet:" port "@" host split at the last ":"; white space outside double quotes
// is removed. Null (logged) when the line names no address.
text_ptr line_spec(char *line)
{
    if (line[0] == '/') {
        text_ptr copy(strdup(line));
        if (!copy) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: no memory for address spec %s", line);
            return copy;
        }
        strip_spaces(copy.get());
        return format_spec(line, "%s%s", "local:", copy.get());
    }
    char *colon = std::strrchr(line, ':');
    if (colon == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read pidfile: cannot parse inet-address in %s from pidfile", line);
        return text_ptr();
    }
    text_ptr host(strndup(line, static_cast<size_t>(colon - line)));
    text_ptr port(strdup(colon + 1));
    if (!host || !port) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: no memory for address spec %s", line);
        return text_ptr();
    }
    strip_spaces(host.get());
    strip_spaces(port.get());
    return format_spec(line, "inet:%s@%s", port.get(), host.get());
}

// Adds the specification of every address line of a daemon pid file to work: true, or
// false (logged) when the file cannot be used.
bool read_pidfile(const char *path, zvc_strlist_t *work)
{
    file_ptr file(std::fopen(path, "re"));
    if (!file) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot open daemon pidfile %s", path);
        return false;
    }
    line_reader reader(file.get());
    int number = 1;
    char *line = reader.next();
    if (line == nullptr || reader.failed()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot read line %d from daemon pidfile %s", number, path);
        return false;
    }
    auto too_long = [&]() {
        if (reader.length() <= kLineMax) return false;
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read pidfile: line %d of daemon pidfile %s is longer than %d characters",
                number, path, static_cast<int>(kLineMax));
        return true;
    };
    if (too_long()) return false;
    char *end = nullptr;
    errno = 0;
    long pid = std::strtol(line, &end, 10);
    if (end == line || errno == ERANGE || pid < INT_MIN || pid > INT_MAX) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot read PID from daemon pidfile %s", path);
        return false;
    }
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: daemon pid = %d", static_cast<int>(pid));

    bool any = false;
    while ((line = reader.next()) != nullptr) {
        ++number;
        if (too_long()) return false;
        text_ptr spec = line_spec(line);
        if (!spec) return false;
        if (!zvc_strlist_add(work, spec.get())) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot add %s address from pidfile to list", spec.get());
            return false;
        }
        any = true;
    }
    if (!any || reader.failed()) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot read line %d from daemon pidfile %s", number + 1, path);
        return false;
    }
    return true;
}

// Makes the entry of one specification and appends it: true, or false (logged).
bool append_entry(zvc_addrlist_t *list, const char *spec, zvc_timeout_t budget, int cache)
{
    entry_ptr entry(new (std::nothrow) zvc_addrlist_entry_t{});
    if (!entry) {
        zvc_log(ZVC_LOG_ERRORS, "%s(%d): zvlib: no memory for address entry", kModule, __LINE__);
        return false;
    }
    entry->addr = create_ipc_addr(spec, cache, &entry->type);
    if (entry->addr == nullptr) return false;
    entry->timeout = budget;
    if (!zvc_mutex_lock(list->lock)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: FATAL ERROR: cannot lock address list");
        return false;
    }
    zvc_addrlist_entry_t *e = entry.release();
    e->prev = list->last;
    if (list->last != nullptr)
        list->last->next = e;
    else
        list->first = e;
    list->last = e;
    if (!zvc_mutex_unlock(list->lock)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: FATAL ERROR: cannot unlock address list");
        return false;
    }
    zvc_log(ZVC_LOG_DEBUG, "zvlib: address %s added to list", spec);
    return true;
}

}  // namespace

zvc_addrlist_t *addrlist_create()
{
    auto *list = new (std::nothrow) zvc_addrlist_t{};
    if (list == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "%s(%d): zvlib: no memory for address list", kModule, __LINE__);
        return nullptr;
    }
    list->lock = zvc_mutex_create("Zelvo::AddressListLocker");
    if (list->lock == nullptr) {
        delete list;
        return nullptr;
    }
    return list;
}

int addrlist_add(zvc_addrlist_t *list, const char *spec, int32_t timeout, int cache)
{
    if (list == nullptr || spec == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: null args passed to addrlist_add routine");
        return 0;
    }
    const int64_t budget = timeout <= 0 ? ZVC_TIMEOUT_INFINITE : int64_t{timeout} * 1000;
    if (budget < ZVC_TIMEOUT_EXPIRED || budget > ZVC_TIMEOUT_MAX) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: invalid timeout %d specified (should be in 0 (infinite) .. 4 hours in seconds)",
                static_cast<int>(budget / 1000));
        return 0;
    }
    strlist_ptr work(zvc_strlist_new(0));
    if (!work) {
        zvc_log(ZVC_LOG_ERRORS, "%s(%d): zvlib: no memory for address specs", kModule, __LINE__);
        return 0;
    }
    zvc_log(ZVC_LOG_VERBOSE, "zvlib: set timeout for each scanning session with %s to %d milliseconds", spec,
            static_cast<int>(budget));
    if (strncasecmp(spec, "pid:", 4) != 0) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: dont match to pid:");
        // The string list skips an empty text; an empty specification is refused below
        // by the address parser instead of being accepted as "nothing to add".
        if (*spec == '\0') return append_entry(list, spec, static_cast<zvc_timeout_t>(budget), cache) ? 1 : 0;
        if (!zvc_strlist_add(work.get(), spec)) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot add %s address to list", spec);
            return 0;
        }
    } else if (!read_pidfile(std::strchr(spec, ':') + 1, work.get())) {
        return 0;
    }
    zvc_strlist_rewind(work.get(), 0);
    while (const char *text = zvc_strlist_next(work.get()))
        if (!append_entry(list, text, static_cast<zvc_timeout_t>(budget), cache)) return 0;
    return 1;
}

zvc_addrlist_entry_t *addrlist_next(zvc_addrlist_t *list, const zvc_addrlist_entry_t *entry)
{
    if (list == nullptr) return nullptr;
    if (!zvc_mutex_lock(list->lock)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: FATAL ERROR: cannot lock address list");
        return nullptr;
    }
    zvc_addrlist_entry_t *next = entry != nullptr ? entry->next : list->first;
    if (!zvc_mutex_unlock(list->lock)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: FATAL ERROR: cannot lock address list");
        return nullptr;
    }
    return next;
}

void addrlist_delete(zvc_addrlist_t *list)
{
    if (list == nullptr) return;
    if (!zvc_mutex_lock(list->lock)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: FATAL ERROR: cannot lock address list");
        return;
    }
    while (zvc_addrlist_entry_t *e = list->first) {
        list->first = e->next;
        entry_releaser{}(e);
    }
    list->last = nullptr;
    if (!zvc_mutex_unlock(list->lock)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: FATAL ERROR: cannot lock address list");
        return;
    }
    zvc_mutex_destroy(list->lock);
    delete list;
}
