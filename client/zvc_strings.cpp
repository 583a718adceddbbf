// zvc_strings: bounded string lists over a doubly linked list of owned texts.
//
// The join of the current contents is cached per direction until the next addition.
#include "zvc_strings.h"

#include "zvc_log.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <new>
#include <optional>
#include <string>

// Stores texts in insertion order, counts their bytes against an optional limit, and hands them
// out joined or one at a time. An addition updates the total and drops the cached join, so both
// match the contents. The built-in cursor needs zvc_strlist_rewind before zvc_strlist_next returns
// anything, and its end position means "finished" in both directions. Because joining and walking
// change the list, even readers need exclusive use of it.
struct zvc_strlist_t {
    std::list<std::string> texts;
    uint32_t total = 0;
    uint32_t limit = 0;
    int direction = 0;
    std::list<std::string>::iterator cursor;
    std::optional<std::string> cached_join;
    int cached_direction = 0;
};

namespace {
// Copies the terminator as well, hence size + 1; malloc is used so that the receiver can release
// the text with free().
char *copy_text(const std::string &s)
{
    char *out = static_cast<char *>(std::malloc(s.size() + 1));
    if (out != nullptr) std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}
}  // namespace

zvc_strlist_t *zvc_strlist_new(uint32_t limit)
{
    auto *list = new (std::nothrow) zvc_strlist_t;
    if (list == nullptr) return nullptr;
    list->limit = limit;
    // A default-constructed iterator can't be compared with end(), so without this line
    // zvc_strlist_next before a rewind would be undefined; now it returns null.
    list->cursor = list->texts.end();
    return list;
}

void zvc_strlist_free(zvc_strlist_t *list) { delete list; }

int zvc_strlist_add(zvc_strlist_t *list, const char *text)
{
    if (list == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: strings: null list passed");
        return 0;
    }
    // Null and empty texts count as success but add no entry, so a return of 1 does not prove that
    // the count grew.
    if (text == nullptr) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: strings: null string passed");
        return 1;
    }
    if (*text == '\0') {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: strings: zero-length string passed");
        return 1;
    }
    size_t n = std::strlen(text);
    // Reaching the limit is already refused, so the total stays below it: with limit 10 and total
    // 6, a text of 3 bytes fits (9) and one of 4 does not (10). The 64-bit sum can't wrap around.
    if (list->limit != 0 && uint64_t{n} + list->total >= list->limit) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: strings: new string(%d) overcome limit (%d) for whole(%d)",
                static_cast<int>(n), static_cast<int>(list->limit), static_cast<int>(list->total));
        return 0;
    }
    // Matters only for unbounded lists, because a non-zero limit is itself a 32-bit value and was
    // checked above.
    if (uint64_t{n} + list->total > UINT32_MAX) {  // total length is a 32-bit count
        zvc_log(ZVC_LOG_DEBUG, "zvlib: %s(%d) - cannot allocate memory", "zvc_strings", __LINE__);
        return 0;
    }
    try {
        list->texts.emplace_back(text, n);
    } catch (const std::bad_alloc &) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: %s(%d) - cannot allocate memory", "zvc_strings", __LINE__);
        return 0;
    }
    list->total += static_cast<uint32_t>(n);
    // Done only after a text was really stored; the early returns above leave the contents alone,
    // so the cached join stays right.
    list->cached_join.reset();
    return 1;
}

int32_t zvc_strlist_count(const zvc_strlist_t *list)
{
    return list == nullptr ? 0 : static_cast<int32_t>(list->texts.size());
}

char *zvc_strlist_join(zvc_strlist_t *list, int direction)
{
    if (list == nullptr || direction < 0 || direction > 1) return nullptr;
    if (list->cached_join && list->cached_direction == direction) return copy_text(*list->cached_join);
    // Emptied before the direction is changed, so if building runs out of memory no old text is
    // left under the new direction.
    list->cached_join.reset();
    list->cached_direction = direction;
    try {
        std::string joined;
        joined.reserve(list->total);
        // Counts the room left plus one: for "ab" and "cde" the total is 5, so it goes 6, 4, 1,
        // and a text as large as the value means the total no longer matches the contents.
        size_t space_left = size_t{list->total} + 1;
        auto append = [&](const std::string &t) {
            if (t.size() >= space_left) {
                zvc_log(ZVC_LOG_DEBUG, "zvlib: strings: STRANGE list(%d.%d) with corrupted size",
                        static_cast<int>(list->total), static_cast<int>(list->limit));
                return false;
            }
            joined += t;
            space_left -= t.size();
            return true;
        };
        if (direction == 0) {
            for (const auto &t : list->texts)
                if (!append(t)) break;
        } else {
            // Direction 1 reverses the order of the texts, not their characters: "ab", "cde"
            // becomes "cdeab".
            for (auto it = list->texts.rbegin(); it != list->texts.rend(); ++it)
                if (!append(*it)) break;
        }
        list->cached_join = std::move(joined);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return copy_text(*list->cached_join);
}

void zvc_strlist_rewind(zvc_strlist_t *list, int direction)
{
    if (list == nullptr || direction < 0 || direction > 1) return;
    list->direction = direction;
    // An empty list has no last element to step back to, so both directions then start at end().
    if (direction == 0 || list->texts.empty())
        list->cursor = direction == 0 ? list->texts.begin() : list->texts.end();
    else
        list->cursor = std::prev(list->texts.end());
}

const char *zvc_strlist_next(zvc_strlist_t *list)
{
    if (list == nullptr || list->cursor == list->texts.end()) return nullptr;
    // The pointer refers to the list's own text; list nodes don't move when others are added, so
    // it stays valid until the list is freed.
    const char *text = list->cursor->c_str();
    if (list->direction == 0)
        ++list->cursor;
    else if (list->cursor == list->texts.begin())
        list->cursor = list->texts.end();
    else
        --list->cursor;
    return text;
}

int zvc_strlist_append(zvc_strlist_t *dst, zvc_strlist_t *src, const char *separator)
{
    if (dst == nullptr) return 0;
    // Moves the cursor of src, so a walk in progress there is lost. A null src is ignored and the
    // append succeeds with nothing added.
    zvc_strlist_rewind(src, 0);
    const char *text = zvc_strlist_next(src);
    while (text != nullptr) {
        // A refusal stops the copy but keeps what was already added to dst.
        if (!zvc_strlist_add(dst, text)) return 0;
        // The next text is fetched first so that a separator goes only between texts; it becomes
        // an entry of its own, so "a", "b" with "," adds three entries.
        text = zvc_strlist_next(src);
        if (text != nullptr && separator != nullptr && !zvc_strlist_add(dst, separator)) return 0;
    }
    return 1;
}

int zvc_strlist_contains(const zvc_strlist_t *list, const char *text)
{
    if (list == nullptr || text == nullptr) return 0;
    for (const auto &t : list->texts)
        if (t == text) return 1;
    return 0;
}
