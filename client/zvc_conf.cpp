// zvc_conf: sectioned configuration files and the quoted-whitespace line functions.
//
// read_conf walks the file for section headers and hands the stream to the section's
// read callback, which describes its keys with a parameter table for read_section.
// Lines are read with a 1024-byte buffer: a longer line is read as several lines.
// Every value lands in storage that the caller's tables point to; on a failed read the
// reader releases what it allocated itself, and read_conf releases every loaded section.
#include "zvc_conf.h"

#include "zvc_err.h"
#include "zvc_log.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Loads a sectioned text file into storage that the caller describes with tables. Control runs
// from read_conf through read_headers to a section's callback, which can call read_section to set
// the defaults first and then overwrite them from the lines of the file. Both loops share the
// stream position and the line counter, so the section reader must put the next header back before
// it returns. Whitespace is stripped from a whole line before it is split, while quotes are
// stripped later from the single value. A failure in either loop ends the whole load.
constexpr const char *kModule = "zvc_conf";

// Bytes of one line read; a read holds at most kLineBuffer - 1 characters.
constexpr int kLineBuffer = 1024;

// Shown in messages instead of the value of a secret parameter.
constexpr const char *kWithheld = "(secret)";

// kContinue logs a warning and handles the name as usual; kStop makes the whole read fail.
enum Verdict { kNotObsolete = 0, kContinue = 1, kStop = 2 };

// Declared ahead because parse_value calls it, while its body stands further down, after
// strip_quotes.
int store_string(char *text, void *storage, int capacity, bool secret);

struct ObsoleteSection {
    const char *name;
    Verdict verdict;
};

// Names are compared as prefixes and the first match decides, so an entry also catches longer
// names that begin with it.
const ObsoleteSection kObsoleteSections[] = {
    {"Submitter", kStop},
    {"SendmailCommunication", kStop},
    {"MailbombNotifications", kContinue},
};

struct ObsoleteParam {
    const char *section;
    const char *key;
    Verdict verdict;
};

const ObsoleteParam kObsoleteParams[] = {
    {"Scanning", "StripPrefix", kContinue},
    {"Scanning", "PathPrefix", kContinue},
    {"Scanning", "IncludeViruses", kContinue},
    {"Actions", "MailbombObject", kContinue},
    {"Actions", "VirusReport", kContinue},
    {"Logging", "Location", kStop},
};

// True when text begins with name, compared without regard to case.
bool begins_with(const char *text, const char *name)
{
    // A prefix test is needed because header text still carries its "]": "Logging]" has to match
    // "Logging". When two names share a beginning, the longer one must come first in its table.
    return strncasecmp(text, name, std::strlen(name)) == 0;
}

Verdict section_verdict(const char *header_text)
{
    for (const auto &s : kObsoleteSections)
        if (begins_with(header_text, s.name)) return s.verdict;
    return kNotObsolete;
}

Verdict param_verdict(const char *section, const char *key)
{
    // Section and key must both match, so the same key stays usable in another section.
    for (const auto &p : kObsoleteParams)
        if (begins_with(section, p.section) && begins_with(key, p.key)) return p.verdict;
    return kNotObsolete;
}

// Prepares a line read into buf: returns null for a comment, else the line with its
// leading whitespace skipped and every unquoted whitespace character removed.
char *prepare_line(char *buf)
{
    char *p = buf;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // A blank line gives null as well. A "#" counts as a comment sign at the start of the line
    // alone; further on it is part of the text.
    if (*p == '\0' || *p == '#' || *p == '\n') return nullptr;
    strip_spaces(p);
    return p;
}

// The configuration file, closed on every path; close() reports the result once.
class ConfFile {
public:
    // Takes over the open stream but borrows path, which must outlive this object because close()
    // puts it in its message.
    ConfFile(FILE *f, const char *path) : f_(f), path_(path) {}
    ~ConfFile() { close(); }
    ConfFile(const ConfFile &) = delete;
    ConfFile &operator=(const ConfFile &) = delete;

    FILE *get() const { return f_; }

    // Closes the file (once): true on success, else logs the failure.
    bool close()
    {
        if (f_ == nullptr) return true;
        FILE *f = f_;
        // Cleared before fclose, since a stream may not be used again even when closing it fails.
        // The destructor's later call then finds null and does nothing.
        f_ = nullptr;
        if (std::fclose(f) != 0) {
            zvc_log(2, "zvlib: read_conf(%s): cannot close file - %s", path_, stdlib_error(errno));
            return false;
        }
        return true;
    }

private:
    FILE *f_;
    const char *path_;
};

// Refuses characters that already have another role in a line: whitespace is stripped before the
// separator is looked for, letters and "_" belong to keys, a quote guards whitespace and "#" opens
// a comment.
bool valid_separator(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return c != '\0' && c != '"' && c != '#' && c != '_' && !std::isspace(u) && !std::isalnum(u);
}

// Releases what the defaults phase and the values of one section allocated, for the
// first `count` entries of the table.
void release_values(zvc_conf_param_t *params, int count)
{
    for (int i = 0; i < count; ++i) {
        zvc_conf_param_t &p = params[i];
        // Size 0 marks a text this reader allocated. A string of any other size sits in the
        // caller's buffer and must not be freed. Pointers are nulled so that a second release does
        // no harm.
        if (p.type == ZVC_CONF_STRING && p.size == 0) {
            char **text = static_cast<char **>(p.value);
            std::free(*text);
            *text = nullptr;
        } else if (p.type == ZVC_CONF_STRLIST) {
            auto **list = static_cast<zvc_strlist_t **>(p.value);
            zvc_strlist_free(*list);
            *list = nullptr;
        }
    }
}

// Stores the default of entry number `number`: true on success, else logs and false.
bool apply_default(const char *section, zvc_conf_param_t &p, int number)
{
    if (p.name == nullptr) {
        zvc_log(2, "zvlib: read_section(%s): null name for %d variable passed", section, number);
        return false;
    }
    if (p.value == nullptr) {
        zvc_log(2, "zvlib: read_section(%s): null pointer to value for %d variable passed", section,
                number);
        return false;
    }
    switch (p.type) {
    case ZVC_CONF_INT:
    case ZVC_CONF_UINT:
    case ZVC_CONF_BOOL:
    case ZVC_CONF_OCTAL: {
        // Each of these four types is written through an int32_t pointer, so the storage must be
        // exactly 4 bytes.
        if (p.size != 4) {
            zvc_log(2, "zvlib: read_section(%s): wrong len (%d) of storage for %d variable passed",
                    section, p.size, number);
            return false;
        }
        auto *v = static_cast<int32_t *>(p.value);
        *v = static_cast<int32_t>(p.def.number);
        zvc_log(9, "zvlib: read_section(%s): for %s default = %d, value = %d", section, p.name,
                static_cast<int>(p.def.number), static_cast<int>(*v));
        return true;
    }
    case ZVC_CONF_STRING: {
        if (p.size < 0) {
            zvc_log(2, "zvlib: read_section(%s): wrong len (%d) of storage for %d variable passed",
                    section, p.size, number);
            return false;
        }
        // The value points to a char pointer, not to the characters. With size 0 that pointer
        // receives a new copy; otherwise it must already point to a buffer of size bytes.
        char **text = static_cast<char **>(p.value);
        if (p.def.text == nullptr) {
            zvc_log(9, "zvlib: read_section(%s): null default for %d variable passed", section, number);
            // An allocated text starts absent; a fixed buffer stays the caller's and
            // starts empty (clearing its pointer would lose the buffer).
            if (p.size == 0) {
                *text = nullptr;
            } else {
                ZVC_ASSERT(kModule, *text != nullptr);
                (*text)[0] = '\0';
            }
            zvc_log(9, "zvlib: read_section(%s): for %s default = NULL, value = NULL", section, p.name);
            return true;
        }
        if (p.size == 0) {
            *text = strdup(p.def.text);
            if (*text == nullptr) {
                zvc_log(9, "zvlib: read_section(%s): cannot allocate storage for %d variable passed",
                        section, number);
                return false;
            }
        } else {
            ZVC_ASSERT(kModule, *text != nullptr);
            const size_t len = std::strlen(p.def.text);
            // The terminator needs room too: a buffer of 8 takes a default of up to 7 characters.
            // A longer one is refused, not cut.
            if (len + 1 > static_cast<size_t>(p.size)) {
                zvc_log(2,
                        "zvlib: read_section(%s): storage not enough (%d) for default (%d) for %d "
                        "variable passed",
                        section, p.size, static_cast<int>(len), number);
                return false;
            }
            std::memcpy(*text, p.def.text, len + 1);
            (*text)[p.size - 1] = '\0';
        }
        zvc_log(9, "zvlib: read_section(%s): for %s default = %s, value = %s", section, p.name,
                p.secret ? kWithheld : p.def.text, p.secret ? kWithheld : *text);
        return true;
    }
    case ZVC_CONF_STRLIST:
        // A list always starts as null, so a section that lacks the key leaves the pointer null,
        // not an empty list.
        if (p.def.text != nullptr) {
            zvc_log(2, "zvlib: read_section(%s): default value for string list currently not supported",
                    section);
            return false;
        }
        *static_cast<zvc_strlist_t **>(p.value) = nullptr;
        zvc_log(9, "zvlib: read_section(%s): null default for %d variable passed", section, number);
        return true;
    default:
        zvc_log(2, "zvlib: read_section(%s): wrong type (%d) of value for %d variable passed", section,
                p.type, number);
        return false;
    }
}

// Parses value into the storage of p: true on success.
bool parse_value(zvc_conf_param_t &p, char *value, char list_separator)
{
    switch (p.type) {
    case ZVC_CONF_INT: {
        int v = 0;
        // sscanf stops at the first character that does not fit, so "30s" is read as 30. A quoted
        // number fails, because quotes are not stripped for numeric types.
        if (std::sscanf(value, "%d", &v) != 1) return false;
        *static_cast<int32_t *>(p.value) = v;
        return true;
    }
    case ZVC_CONF_UINT: {
        unsigned v = 0;
        if (std::sscanf(value, "%u", &v) != 1) return false;
        // The storage is signed, so 2147483647 is the largest value accepted. This also refuses
        // "-1", which %u turns into 4294967295.
        if (v >= 2147483648u) return false;
        *static_cast<int32_t *>(p.value) = static_cast<int32_t>(v);
        return true;
    }
    case ZVC_CONF_OCTAL: {
        unsigned v = 0;
        // The digits are read in base 8: "644" is stored as 420.
        if (std::sscanf(value, "%o", &v) != 1) return false;
        *static_cast<int32_t *>(p.value) = static_cast<int32_t>(v);
        return true;
    }
    case ZVC_CONF_BOOL:
        return getbool(value, static_cast<int32_t *>(p.value)) == 1;
    case ZVC_CONF_STRING:
        return store_string(value, p.value, p.size, p.secret != 0) == 1;
    case ZVC_CONF_STRLIST:
        return getstringlist(value, static_cast<zvc_strlist_t **>(p.value), list_separator) == 1;
    default:
        return false;
    }
}

// The body of read_section once the defaults are in place: 0 or -1.
int read_lines(FILE *stream, int *line, const char *section, zvc_conf_param_t *params,
               char separator, char list_separator, int strict)
{
    char format[31];
    const int n = std::snprintf(format, sizeof format, "%%%d[a-zA-Z_.]%c", 255, separator);
    if (n < 0 || n >= static_cast<int>(sizeof format)) {
        zvc_log(2, "zvlib: read_section(%s): cannot create format string for parser", section);
        return -1;
    }
    zvc_log(9, "zvlib: read_section(%s): format string = <%s>", section, format);

    long saved = std::ftell(stream);
    char buf[kLineBuffer];
    while (std::fgets(buf, sizeof buf, stream) != nullptr) {
        char *text = prepare_line(buf);
        if (text != nullptr && text[0] == '[') {
            // The next header: leave it for read_conf, with the counter at its number.
            if (saved < 0) {
                zvc_log(2, "zvlib: read_section(%s): invalid saved offset %d", section,
                        static_cast<int>(saved));
                return -1;
            }
            if (std::fseek(stream, saved, SEEK_SET) != 0) {
                zvc_log(2, "zvlib: read_section(%s): cannot rewind file stream on %d offset - %s",
                        section, static_cast<int>(saved), stdlib_error(errno));
                return -1;
            }
            return 0;
        }
        if (text != nullptr) {
            char key[256];
            if (std::sscanf(text, format, key) < 1) {
                zvc_log(2, "zvlib: read_section(%s): illegal line %d", section, *line);
                return -1;
            }
            char *value = std::strchr(text, separator);
            if (value == nullptr) {
                zvc_log(2, "zvlib: read_section(%s): no separator (%c) in line %d", section, separator,
                        *line);
                return -1;
            }
            ++value;
            switch (param_verdict(section, key)) {
            case kStop:
                zvc_log(2,
                        "zvlib: read_section(%s): parameter %s is obsolete - stop parsing, please read "
                        "documentation",
                        section, key);
                return -1;
            case kContinue:
                zvc_log(3,
                        "zvlib: read_section(%s): parameter %s is obsolete - continue, but please read "
                        "documentation",
                        section, key);
                break;
            case kNotObsolete:
                break;
            }
            zvc_conf_param_t *found = nullptr;
            for (zvc_conf_param_t *p = params; p->type != 0; ++p) {
                if (strcasecmp(p->name, key) == 0) {
                    found = p;
                    break;
                }
            }
            if (found == nullptr && strict) {
                zvc_log(2, "zvlib: read_section(%s): key %s cannot be set in this section (line %d)", section,
                        key, *line);
                return -1;
            }
            if (found == nullptr) {
                zvc_log(5, "zvlib: read_section(%s): unknown variable %s in line %d", section, key, *line);
            } else if (!parse_value(*found, value, list_separator)) {
                zvc_log(2, "zvlib: read_section(%s): illegal value in line %d", section, *line);
                return -1;
            }
        }
        ++*line;
        saved = std::ftell(stream);
    }
    return 0;
}

}  // namespace

// Works in place, as the write position never passes the read position. The quotes themselves
// stay, so that strip_quotes can remove them later: Key = "a b" c becomes Key="a b"c. An unclosed
// quote keeps the whitespace up to the end of the text.
void strip_spaces(char *line)
{
    if (line == nullptr) return;
    bool quoted = false;
    char *out = line;
    for (const char *in = line; *in != '\0'; ++in) {
        if (*in == '"') quoted = !quoted;
        if (!quoted && std::isspace(static_cast<unsigned char>(*in))) continue;
        *out++ = *in;
    }
    *out = '\0';
}

// Removes every double quote, paired or not, wherever it stands; there is no escape for a literal
// one.
void strip_quotes(char *text)
{
    if (text == nullptr) return;
    char *out = text;
    for (const char *in = text; *in != '\0'; ++in)
        if (*in != '"') *out++ = *in;
    *out = '\0';
}

namespace {

// getstring; a secret text is not shown in the message of a failed copy.
int store_string(char *text, void *storage, int capacity, bool secret)
{
    ZVC_ASSERT(kModule, text != nullptr);
    ZVC_ASSERT(kModule, storage != nullptr);
    ZVC_ASSERT(kModule, capacity >= 0);
    // Changes the caller's text, so text must be writable.
    strip_quotes(text);
    char **target = static_cast<char **>(storage);
    if (capacity == 0) {
        char *copy = strdup(text);
        if (copy == nullptr) {
            if (secret)
                zvc_log(2, "zvlib: getstring: no memory for a secret value");
            else
                zvc_log(2, "zvlib: getstring: no memory for <%s>", text);
            return 0;
        }
        // The old value is freed after the copy has succeeded, so a failed copy leaves it in
        // place. The target must therefore be null or hold a pointer from malloc. A repeated key
        // ends with its last value.
        std::free(*target);
        *target = copy;
        return 1;
    }
    ZVC_ASSERT(kModule, *target != nullptr);
    const size_t len = std::strlen(text);
    // With a capacity of 8, 7 characters fit and 8 are refused; the buffer then keeps its former
    // content.
    if (len >= static_cast<size_t>(capacity)) {
        zvc_log(2, "zvlib: getstring: value too long for storage (%d) - length %d", capacity,
                static_cast<int>(len));
        return 0;
    }
    std::memcpy(*target, text, len + 1);
    (*target)[capacity - 1] = '\0';
    return 1;
}

}  // namespace

int getstring(char *text, void *storage, int capacity) { return store_string(text, storage, capacity, false); }

int getstringlist(char *text, zvc_strlist_t **storage, char separator)
{
    ZVC_ASSERT(kModule, text != nullptr);
    ZVC_ASSERT(kModule, storage != nullptr);
    // The terminator cannot separate items: the split would run past the text.
    ZVC_ASSERT(kModule, separator != '\0');
    // The new list replaces the one the storage held, on failure as well.
    zvc_strlist_free(*storage);
    *storage = zvc_strlist_new(0);
    if (*storage == nullptr) {
        zvc_log(2, "zvlib: getstringlist: cannot create string list");
        return 0;
    }
    // Cuts the text in place by writing a terminator over each separator. Quotes do not protect a
    // separator, since the split comes before they are stripped. "a,b," yields "a", "b" and an
    // empty last item.
    char *item = text;
    for (;;) {
        char *end = std::strchr(item, separator);
        if (end != nullptr) *end = '\0';
        // Must start as null, because getstring with capacity 0 frees whatever the pointer holds
        // before replacing it.
        char *copy = nullptr;
        const bool added = getstring(item, &copy, 0) == 1 && zvc_strlist_add(*storage, copy) == 1;
        std::free(copy);
        if (!added) {
            zvc_log(2, "zvlib: getstringlist: cannot add %s to list", item);
            zvc_strlist_free(*storage);
            *storage = nullptr;
            return 0;
        }
        if (end == nullptr) break;
        item = end + 1;
    }
    return 1;
}

// The result tells whether a word was recognised, not which value it has. The whole word must
// match in any letter case; anything else, "1" and "0" included, returns 0 and leaves the storage
// unchanged.
int getbool(char *text, int32_t *storage)
{
    ZVC_ASSERT(kModule, text != nullptr);
    ZVC_ASSERT(kModule, storage != nullptr);
    strip_quotes(text);
    static const struct {
        const char *word;
        int32_t value;
    } words[] = {{"yes", 1}, {"on", 1}, {"true", 1}, {"no", 0}, {"off", 0}, {"false", 0}};
    for (const auto &w : words) {
        if (strcasecmp(text, w.word) == 0) {
            *storage = w.value;
            return 1;
        }
    }
    return 0;
}

int read_section(FILE *stream, int *line, const char *section, zvc_conf_param_t *params,
                 char separator, char list_separator, int strict)
{
    ZVC_ASSERT(kModule, stream != nullptr);
    ZVC_ASSERT(kModule, line != nullptr);
    ZVC_ASSERT(kModule, section != nullptr);
    ZVC_ASSERT(kModule, params != nullptr);
    for (const char c : std::array<char, 2>{separator, list_separator}) {
        if (!valid_separator(c)) {
            zvc_log(2, "zvlib: read_section(%s): invalid separator (%c) passed", section, c);
            return -1;
        }
    }
    int count = 0;
    for (; params[count].type != 0; ++count) {
        if (!apply_default(section, params[count], count + 1)) {
            release_values(params, count);
            return -1;
        }
    }
    if (read_lines(stream, line, section, params, separator, list_separator, strict) != 0) {
        release_values(params, count);
        return -1;
    }
    return 0;
}

void release_sections(zvc_conf_section_t *sections)
{
    if (sections == nullptr) return;
    for (zvc_conf_section_t *s = sections; s->name != nullptr; ++s) {
        // Sections not marked as loaded are passed over, so a callback that fails must release its
        // own values. Clearing the mark below makes a second call harmless.
        if (!s->loaded) continue;
        if (s->release != nullptr) s->release(s->name, s->data);
        s->loaded = 0;
    }
}

namespace {

// Reads the headers of an open file and hands each known section to its callback:
// true when the whole file was read.
bool read_headers(const char *path, ConfFile &file, zvc_conf_section_t *sections)
{
    FILE *stream = file.get();
    int line = 1;
    char buf[kLineBuffer];
    while (std::fgets(buf, sizeof buf, stream) != nullptr) {
        char *text = prepare_line(buf);
        if (text == nullptr || text[0] != '[') {
            ++line;
            continue;
        }
        const char *name = text + 1;
        switch (section_verdict(name)) {
        case kStop:
            zvc_log(2, "zvlib: read_conf(%s): section %s is obsolete - stop parsing, please read documentation",
                    path, text);
            return false;
        case kContinue:
            zvc_log(3,
                    "zvlib: read_conf(%s): section %s is obsolete - continue, but please read documentation",
                    path, text);
            break;
        case kNotObsolete:
            break;
        }
        ++line;
        zvc_conf_section_t *section = nullptr;
        for (zvc_conf_section_t *s = sections; s->name != nullptr; ++s) {
            if (begins_with(name, s->name)) {
                section = s;
                break;
            }
        }
        if (section == nullptr) {
            zvc_log(4, "zvlib: read_conf(%s): unknown section %s", path, text);
            continue;
        }
        if (section->named) {
            // The header's own text names this member of the family.
            char header[kLineBuffer];
            std::snprintf(header, sizeof header, "%s", name);
            if (char *end = std::strchr(header, ']'); end != nullptr) *end = '\0';
            ZVC_ASSERT(kModule, section->read != nullptr);
            if (section->read(stream, &line, header, section->data) == 0) {
                zvc_log(4, "zvlib: read_conf(%s): error in section [%s]", path, header);
                section->loaded = 1;  // what the earlier members stored is released
                return false;
            }
            section->loaded = 1;
            continue;
        }
        // A section given again is read again: release the values of its first
        // reading so that they are not lost.
        if (section->loaded) {
            if (section->release != nullptr) section->release(section->name, section->data);
            section->loaded = 0;
        }
        ZVC_ASSERT(kModule, section->read != nullptr);
        if (section->read(stream, &line, section->name, section->data) == 0) {
            zvc_log(4, "zvlib: read_conf(%s): error in section [%s]", path, section->name);
            return false;
        }
        section->loaded = 1;
    }
    if (!std::feof(stream) || std::ferror(stream)) {
        zvc_log(2, "zvlib: read_conf(%s): error at reading file - %s", path, stdlib_error(errno));
        return false;
    }
    if (!file.close()) return false;
    for (const zvc_conf_section_t *s = sections; s->name != nullptr; ++s) {
        if (!s->loaded && !s->optional) {
            zvc_log(2, "zvlib: read_conf(%s): section [%s] missed", path, s->name);
            return false;
        }
    }
    return true;
}

}  // namespace

int read_conf(const char *path, zvc_conf_section_t *sections)
{
    if (path == nullptr) {
        zvc_log(2, "zvlib: read_conf: null filename passed");
        return -1;
    }
    if (sections == nullptr) {
        zvc_log(2, "zvlib: read_conf(%s): null task list passed", path);
        return -1;
    }
    struct stat st {};
    if (stat(path, &st) != 0) {
        zvc_log(2, "zvlib: read_conf(%s): %s", path, stdlib_error(errno));
        return -1;
    }
    // Opening a directory for reading can succeed and fail only at the first read, so it is
    // refused here with a clearer message.
    if ((st.st_mode & S_IFDIR) != 0) {
        zvc_log(2, "zvlib: read_conf(%s): full pathname should be specified, not directory only", path);
        return -1;
    }
    FILE *stream = std::fopen(path, "r");
    if (stream == nullptr) {
        zvc_log(2, "zvlib: read_conf(%s): cannot open - %s", path, stdlib_error(errno));
        return -1;
    }
    ConfFile file(stream, path);
    if (!read_headers(path, file, sections)) {
        // Does nothing if read_headers has already closed the file.
        file.close();
        // The caller gets all or nothing: sections loaded before the failure are released too.
        release_sections(sections);
        return -1;
    }
    zvc_log(4, "zvlib: read_conf(%s): successfully loaded", path);
    return 0;
}
