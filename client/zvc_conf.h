// zvc_conf: reader of sectioned configuration files, and the line functions
// strip_spaces / strip_quotes shared by the rule-list and pid-file readers.
//
// The reader owns no settings: every value is written into storage that the caller's
// tables point to; texts (type ZVC_CONF_STRING with size 0) are allocated with malloc
// and string lists with zvc_strlist_new, and become the caller's. Not thread-safe:
// configuration is read on the main thread.
#pragma once

#include "zvc_strings.h"

#include <cstdint>
#include <cstdio>

// Value types of a parameter table entry.
enum {
    ZVC_CONF_INT = 1,
    ZVC_CONF_UINT = 2,
    ZVC_CONF_BOOL = 3,
    ZVC_CONF_STRING = 4,
    ZVC_CONF_OCTAL = 5,
    ZVC_CONF_STRLIST = 6,
};

// Reads the lines of one section; non-zero means success.
typedef int (*zvc_conf_read_fn)(FILE *stream, int *line, const char *section, void *data);
// Releases what the read callback stored.
typedef void (*zvc_conf_release_fn)(const char *section, void *data);

// One section of a file; a table ends with an entry whose name is null.
struct zvc_conf_section_t {
    const char *name;
    void *data;
    zvc_conf_read_fn read;
    zvc_conf_release_fn release;
    int loaded;
    int optional;
    // Non-zero for a family of sections that may be given any number of times under names
    // that begin with name ("[Policy quarantine]"): each one is handed to the read
    // callback under its own header text (without brackets), none releases another, and
    // the release callback runs once for all of them.
    int named = 0;
};

// Default value of a parameter: an integer (types 1, 2, 3, 5) or a text (types 4, 6).
struct zvc_conf_default_t {
    long number;
    const char *text;
};

// One key of a section; a table ends with an entry whose type is 0.
struct zvc_conf_param_t {
    const char *name;
    int type;
    void *value;
    int size;
    zvc_conf_default_t def;
    // Non-zero for a text (type ZVC_CONF_STRING) that is a secret, such as a hash salt:
    // no message of the reader shows its value or its default.
    int secret = 0;
};

// Reads a configuration file: 0 when read and every required section was found, else -1
// with every loaded section released. A section given twice is released before it is
// read again.
int read_conf(const char *path, zvc_conf_section_t *sections);

// Reads the keys of one section (called from a read callback) up to the next header,
// which it leaves unread: applies every default, then the values. On failure the texts
// and lists of the table that it allocated are released and their pointers cleared.
// A fixed text buffer (type 4, size N > 0) is the one the text pointer points to; a null
// default makes it empty. With strict, a key the table does not name fails the section
// (otherwise it is only noted). 0 or -1.
int read_section(FILE *stream, int *line, const char *section, zvc_conf_param_t *params,
                 char separator, char list_separator, int strict = 0);

// Stores text (its quotes removed in place); storage is a char **. Capacity 0: a new
// malloc'ed copy replaces (and frees) *storage, which must be null or allocated. Capacity
// N: copied into the N-byte buffer *storage points to; a text of N or more characters is
// refused. 1 or 0.
int getstring(char *text, void *storage, int capacity);

// Stores a new list of the items of text split (in place) at separator, replacing and
// releasing the list *storage held (null or a list); on failure *storage is null. The
// separator must not be the terminator. 1 or 0.
int getstringlist(char *text, zvc_strlist_t **storage, char separator);

// Stores 1 for yes/on/true, 0 for no/off/false (any case, quotes removed in place);
// any other text leaves the storage unchanged: 1 or 0.
int getbool(char *text, int32_t *storage);

// Removes in place every whitespace character that is not between double quotes.
void strip_spaces(char *line);

// Removes in place every double-quote character.
void strip_quotes(char *text);

// Calls the release callback of every loaded section and clears its loaded flag.
void release_sections(zvc_conf_section_t *sections);
