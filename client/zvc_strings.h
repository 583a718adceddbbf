// zvc_strings: bounded string lists, the one container of texts in the system.
//
// A list keeps owned copies of non-empty texts in the order of addition, optionally
// refusing texts once their total length would reach a limit. Texts from
// zvc_strlist_next belong to the list; texts from zvc_strlist_join belong to the
// caller (release with free()). A list has no lock: one thread at a time.
#pragma once

#include <cstdint>

struct zvc_strlist_t;

// A new empty list (limit 0: none), or null when memory runs out.
zvc_strlist_t *zvc_strlist_new(uint32_t limit);

// Releases the list and everything it holds; null is ignored.
void zvc_strlist_free(zvc_strlist_t *list);

// Appends a copy of text: 1 when added or when text is null/empty, 0 when refused.
int zvc_strlist_add(zvc_strlist_t *list, const char *text);

// Number of stored texts (0 for null).
int32_t zvc_strlist_count(const zvc_strlist_t *list);

// All texts joined without separators, from the first (0) or the last (1); free() it.
char *zvc_strlist_join(zvc_strlist_t *list, int direction);

// Sets the cursor to the first (0) or the last (1) text.
void zvc_strlist_rewind(zvc_strlist_t *list, int direction);

// The text at the cursor (owned by the list), moving the cursor; null at the end.
const char *zvc_strlist_next(zvc_strlist_t *list);

// Adds every text of src to dst with separator between two of them: 1, or 0 when refused.
int zvc_strlist_append(zvc_strlist_t *dst, zvc_strlist_t *src, const char *separator);

// 1 when a stored text equals text exactly, else 0.
int zvc_strlist_contains(const zvc_strlist_t *list, const char *text);
