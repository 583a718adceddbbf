// zv_listfile: the line format shared by the three rule-list files (deny list, virus list,
// address list): chunked reading, comments, the optional version line, keywords, pattern
// cleaning and case-insensitive POSIX basic regular expressions.
//
// Nothing here owns a list: the reader hands each entry line to the caller's parse
// function, which builds its own entries; the chain helpers work on any head with
// first/last pointers over entries with next/prev pointers. Reading runs on one thread
// (start-up); zv_list_matches only reads a compiled expression and may be called from
// any number of threads at once (regexec takes no state from the caller but the
// expression, which it does not change).
#pragma once

#include <regex.h>

#include <cstdint>

// Parses one entry line of a list: `line` starts at the first non-blank character and may
// be changed; `lineno` is the chunk number; `version` is the file's format version.
// Returns 1 when the entry was added, 0 after reporting why not.
typedef int (*zv_list_parse_fn)(char *line, int lineno, unsigned long version, void *list);

// How to read one kind of list file.
struct zv_list_reader_t {
    const char *name;           // the list's name in messages: "users", "virus", "maddr"
    unsigned long min_version;  // the accepted format versions
    unsigned long max_version;
    zv_list_parse_fn parse;     // called for every entry line in file order
    void *list;                 // handed to parse
};

// Reads the list file at path: 1 when every line was read and parsed, 0 after a failure
// (reported; the caller releases what parse built).
int zv_list_read(const char *path, const zv_list_reader_t *reader);

// Skips white space at *pos and matches one of `words` (a table ending with null) by its
// letters alone, in any case; advances *pos past it. The index of the word, or -1.
int zv_list_keyword(char **pos, const char *const *words);

// Reads an "allow" (1) or "deny" (0) keyword into *value: 1, or 0 after logging
// "zvlib: <name>: wrong line(<lineno>)".
int zv_list_allow_deny(char **pos, const char *name, int lineno, int32_t *value);

// Turns the rest of an entry line into its pattern, in place: skips white space, removes
// white space outside double quotes, then (when inverse is not null) takes a leading "!"
// off into *inverse, then removes the double quotes. Returns the pattern, or null after
// logging "zvlib: <name>: wrong line(<lineno>)" when nothing is left or a double quote
// is not closed.
char *zv_list_pattern(char *bp, const char *name, int lineno, int32_t *inverse);

// Compiles pattern as a case-insensitive basic regular expression without sub-matches:
// 1, or 0 after logging the regular-expression library's reason.
int zv_list_compile(regex_t *expression, const char *pattern);

// 1 when the compiled expression matches somewhere in text, else 0.
int zv_list_matches(const regex_t *expression, const char *text);

// Appends entry at the tail of list (both non-null).
template <class List, class Entry>
void zv_list_append(List *list, Entry *entry)
{
    entry->next = nullptr;
    entry->prev = list->last;
    if (list->last != nullptr)
        list->last->next = entry;
    else
        list->first = entry;
    list->last = entry;
}
