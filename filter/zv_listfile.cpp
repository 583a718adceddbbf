// zv_listfile: reading rule-list files line by line, and the pieces of an entry line.
#include "zv_listfile.h"

#include "zvc_conf.h"
#include "zvc_err.h"
#include "zvc_log.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// A chunk of a list file: at most 127 characters and the terminating null.
constexpr int kChunkSize = 128;

// Versions are 32-bit quantities; the largest value is reserved as "no number".
constexpr unsigned long kVersionLimit = 4294967295UL;

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

char *skip_blanks(char *p)
{
    while (*p != '\0' && is_blank(*p)) ++p;
    return p;
}

// The chunk without its line feed, for messages that quote the line.
void line_for_message(const char *chunk, char (&out)[kChunkSize])
{
    std::snprintf(out, sizeof out, "%s", chunk);
    out[std::strcspn(out, "\n")] = '\0';
}

// Parses a version line "[version ... = number ]" (p at the "["): 1 with *version set, or
// 0 after logging which part is wrong.
int parse_version(const char *chunk, char *p, int lineno, const char *name, unsigned long *version)
{
    char text[kChunkSize];
    line_for_message(chunk, text);
    if (strncasecmp(p + 1, "version", 7) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: parse version token - wrong line(%d) %s", name, lineno, text);
        return 0;
    }
    char *equals = std::strchr(p + 8, '=');
    char *bracket = equals != nullptr ? std::strchr(equals + 1, ']') : nullptr;
    if (bracket == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: parse version - wrong line(%d) %s", name, lineno, text);
        return 0;
    }
    // Optional white space, then decimal digits up to the "]"; no digits at all is 0.
    const char *q = equals + 1;
    while (q < bracket && is_blank(*q)) ++q;
    unsigned long value = 0;
    for (; q < bracket; ++q) {
        if (*q < '0' || *q > '9') {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: parse version number - wrong line(%d) %s", name, lineno,
                    text);
            return 0;
        }
        value = value * 10 + static_cast<unsigned long>(*q - '0');
        if (value >= kVersionLimit) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: parse version number - wrong line(%d) %s", name, lineno,
                    text);
            return 0;
        }
    }
    *version = value;
    return 1;
}

// Reads every line of an open stream: 1, or 0 after reporting a failure.
int read_lines(FILE *stream, const zv_list_reader_t *reader)
{
    char chunk[kChunkSize];
    int lineno = 0;
    bool version_known = false;
    bool version_checked = false;
    unsigned long version = 1;
    while (std::fgets(chunk, sizeof chunk, stream) != nullptr) {
        ++lineno;
        char *p = skip_blanks(chunk);
        if (*p == '\0' || *p == '#') continue;
        if (!version_known) {
            version_known = true;
            if (*p == '[') {
                if (!parse_version(chunk, p, lineno, reader->name, &version)) return 0;
                continue;
            }
        }
        if (!version_checked) {
            if (version < reader->min_version || version > reader->max_version) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong %lu version of file", reader->name, version);
                return 0;
            }
            version_checked = true;
        }
        if (!reader->parse(p, lineno, version, reader->list)) return 0;
    }
    return 1;
}

}  // namespace

int zv_list_read(const char *path, const zv_list_reader_t *reader)
{
    ZVC_ASSERT("zv_listfile", path != nullptr && reader != nullptr && reader->parse != nullptr);
    FILE *stream = std::fopen(path, "r");
    if (stream == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: cannot open file %s - %s", reader->name, path, stdlib_error(errno));
        return 0;
    }
    int ok = read_lines(stream, reader);
    // A read error (a directory, an I/O failure) must not pass for the end of the list.
    if (ok && std::ferror(stream)) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: cannot read file %s - %s", reader->name, path, stdlib_error(errno));
        ok = 0;
    }
    if (std::fclose(stream) != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot close %s - %s", path, stdlib_error(errno));
        ok = 0;
    }
    return ok;
}

int zv_list_keyword(char **pos, const char *const *words)
{
    char *p = skip_blanks(*pos);
    for (int i = 0; words[i] != nullptr; ++i) {
        size_t length = std::strlen(words[i]);
        if (strncasecmp(p, words[i], length) == 0) {
            *pos = p + length;
            return i;
        }
    }
    return -1;
}

int zv_list_allow_deny(char **pos, const char *name, int lineno, int32_t *value)
{
    static const char *const words[] = {"deny", "allow", nullptr};
    int index = zv_list_keyword(pos, words);
    if (index < 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong line(%d)", name, lineno);
        return 0;
    }
    *value = index;
    return 1;
}

char *zv_list_pattern(char *bp, const char *name, int lineno, int32_t *inverse)
{
    char *pattern = skip_blanks(bp);
    // An odd number of quotes would keep the line feed and everything after the open quote
    // in the pattern: such a line is as wrong as an empty one.
    size_t quotes = 0;
    for (const char *c = pattern; *c != '\0'; ++c)
        if (*c == '"') ++quotes;
    if (*pattern == '\0' || quotes % 2 != 0) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong line(%d)", name, lineno);
        return nullptr;
    }
    strip_spaces(pattern);
    if (inverse != nullptr) {
        *inverse = 0;
        if (*pattern == '!') {
            *inverse = 1;
            ++pattern;
            strip_spaces(pattern);
        }
    }
    strip_quotes(pattern);
    return pattern;
}

int zv_list_compile(regex_t *expression, const char *pattern)
{
    int rc = regcomp(expression, pattern, REG_ICASE | REG_NOSUB);
    if (rc != 0) {
        char reason[256];
        regerror(rc, expression, reason, sizeof reason);
        zvc_log(ZVC_LOG_ERRORS, "zvlib: cannot compile regular expression (%s) - %s", pattern, reason);
        return 0;
    }
    return 1;
}

int zv_list_matches(const regex_t *expression, const char *text)
{
    return regexec(expression, text, 0, nullptr, 0) == 0 ? 1 : 0;
}
