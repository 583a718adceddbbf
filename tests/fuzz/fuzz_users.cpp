// Fuzz target: the deny list (load_user_list, versions 1 and 2) and its search (find_user,
// user_allowed, print_user_list).
//
// Input: the list file, then after a zero byte one query per line: a first letter "f"
// (sender), "t" (recipient) or anything else (either), then the address.
// Checks: no loaded pattern keeps a double quote, every entry has a direction and a
// comparison it can have, and find_user finds exactly the entry that walking the chain
// by the rules finds: the first whose direction shares a bit with the one asked and whose
// pattern equals the address (exact), occurs in it (subst) or matches it (regex).
#include "fuzz_support.h"
#include "zv_users.h"

#include <cstring>
#include <regex.h>

namespace {

// The entry the rules select, walking the chain in file order.
const zv_user_t *expected_entry(const zv_user_list_t *list, const char *address, int where)
{
    for (const zv_user_t *u = list->first; u != nullptr; u = u->next) {
        if ((u->where & where) == 0) continue;
        const bool match = u->cmp == ZV_CMP_EXACT   ? std::strcmp(address, u->pattern) == 0
                           : u->cmp == ZV_CMP_SUBST ? std::strstr(address, u->pattern) != nullptr
                                                    : regexec(&u->expression, address, 0, nullptr, 0) == 0;
        if (match) return u;
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zvfuzz::init_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zvfuzz::ListInput in = zvfuzz::split_list_input(
        data, size, {"f<alice@example.org>", "t<abuse@lists.example.com>", "a<Test Account@example.com>", "t"});
    const std::string path = zvfuzz::write_scratch("deny.list", in.file);
    zv_user_list_t *list = load_user_list(path.c_str());
    if (list == nullptr) return 0;
    for (const zv_user_t *u = list->first; u != nullptr; u = u->next) {
        if (u->pattern == nullptr) zvfuzz::fail("users: an entry without pattern");
        if (std::strchr(u->pattern, '"') != nullptr) zvfuzz::fail("users: a pattern keeps a double quote");
        if (u->where < ZV_WHERE_FROM || u->where > ZV_WHERE_ANY) zvfuzz::fail("users: an entry without direction");
        if (u->cmp < ZV_CMP_REGEX || u->cmp > ZV_CMP_SUBST) zvfuzz::fail("users: an unknown comparison");
        if (u->allow != 0 && u->allow != 1) zvfuzz::fail("users: allow is neither 0 nor 1");
        if ((u->next == nullptr) != (u == list->last)) zvfuzz::fail("users: the chain does not end at last");
    }
    for (const std::string &q : in.queries) {
        const int where = q.empty() ? ZV_WHERE_ANY : q[0] == 'f' ? ZV_WHERE_FROM : q[0] == 't' ? ZV_WHERE_TO : ZV_WHERE_ANY;
        const char *address = q.empty() ? "" : q.c_str() + 1;
        const zv_user_t *found = find_user(list, address, where);
        if (found != expected_entry(list, address, where)) zvfuzz::fail("users: find_user found another entry");
        if (user_allowed(found) != (found != nullptr ? found->allow : 1))
            zvfuzz::fail("users: user_allowed differs from the entry's allow flag");
    }
    print_user_list(list, 9);
    free_user_list(list);
    return 0;
}
