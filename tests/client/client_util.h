// Test helper shared by the client library tests: owners that release what the library
// hands out (texts with free(), result objects with zvc_result_free), and the texts of a
// string list in order.
#pragma once

#include "zvc_lib.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

struct TextFree {
    void operator()(char *p) const { std::free(p); }
};
// A text handed out by the library (query answers, statistics text).
using Text = std::unique_ptr<char, TextFree>;

struct ResultFree {
    void operator()(zvc_result_t *r) const { zvc_result_free(r); }
};
// A result object handed out by a scan.
using Result = std::unique_ptr<zvc_result_t, ResultFree>;

// The texts of list from the first on (empty for a null list).
inline std::vector<std::string> list_items(zvc_strlist_t *list)
{
    std::vector<std::string> out;
    zvc_strlist_rewind(list, 0);
    for (const char *t = zvc_strlist_next(list); t != nullptr; t = zvc_strlist_next(list)) out.emplace_back(t);
    return out;
}
