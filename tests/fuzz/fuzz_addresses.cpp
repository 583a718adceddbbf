// Fuzz target: the address list (load_maddr_list, version 1) and its search
// (maddr_notifiable, print_maddr_list).
//
// Input: the list file, then after a zero byte one query per line: a first letter "f"
// (sender), "t" (recipient) or anything else (either), then the address.
// Checks: every loaded entry has a pattern and a role; maddr_notifiable answers what the
// rules give: the first entry that applies (a plain one whose expression matches, an
// inverse one whose expression does not) decides, 0 when its role has every bit asked.
#include "fuzz_support.h"
#include "zv_addresses.h"

#include <regex.h>

namespace {

int expected_answer(const zv_maddr_list_t *list, const char *address, int role)
{
    for (const zv_maddr_t *m = list->first; m != nullptr; m = m->next) {
        const bool match = regexec(&m->expression, address, 0, nullptr, 0) == 0;
        if (match != (m->inverse == 0)) continue;
        return (m->role & role) == role ? 0 : 1;
    }
    return 1;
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
        data, size, {"fpostmaster@example.org", "troot@example.org", "amailer-daemon@example.org", "f"});
    const std::string path = zvfuzz::write_scratch("addresses.list", in.file);
    zv_maddr_list_t *list = load_maddr_list(path.c_str());
    if (list == nullptr) return 0;
    for (const zv_maddr_t *m = list->first; m != nullptr; m = m->next) {
        if (m->pattern == nullptr) zvfuzz::fail("addresses: an entry without pattern");
        if (m->role < ZV_WHERE_FROM || m->role > ZV_WHERE_ANY) zvfuzz::fail("addresses: an entry without role");
        if (m->inverse != 0 && m->inverse != 1) zvfuzz::fail("addresses: inverse is neither 0 nor 1");
        if ((m->next == nullptr) != (m == list->last)) zvfuzz::fail("addresses: the chain does not end at last");
    }
    for (const std::string &q : in.queries) {
        const int role = q.empty() ? ZV_WHERE_ANY : q[0] == 'f' ? ZV_WHERE_FROM : q[0] == 't' ? ZV_WHERE_TO : ZV_WHERE_ANY;
        const char *address = q.empty() ? "" : q.c_str() + 1;
        if (maddr_notifiable(list, address, role) != expected_answer(list, address, role))
            zvfuzz::fail("addresses: maddr_notifiable differs from the rules");
    }
    print_maddr_list(list, 9);
    free_maddr_list(list);
    return 0;
}
