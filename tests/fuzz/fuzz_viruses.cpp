// Fuzz target: the virus list (load_virus_list, versions 0 to 2) and its searches
// (find_virus, virus_notifiable, virus_quarantinable, print_virus_list).
//
// Input: the list file, then after a zero byte one virus name per line; the names are
// also searched together, as the names of one scan result.
// Checks: every column of a loaded entry is 0 or 1; find_virus finds the first entry whose
// expression matches; virus_notifiable and virus_quarantinable answer what the rules give
// for the names in order (the first name with an entry decides notification; quarantine
// is withheld only when every name has an entry that withholds it), 1 for no names.
#include "fuzz_support.h"
#include "zv_viruses.h"

#include "zvc_owned.h"

#include <regex.h>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zvfuzz::init_logging();
    return 0;
}

namespace {

void check_answer(int answer, const char *what)
{
    if (answer != 0 && answer != 1) zvfuzz::fail(what);
}

const zv_virus_t *expected_entry(const zv_virus_list_t *list, const char *name)
{
    for (const zv_virus_t *v = list->first; v != nullptr; v = v->next)
        if (regexec(&v->expression, name, 0, nullptr, 0) == 0) return v;
    return nullptr;
}

int expected_notifiable(const zv_virus_list_t *list, const std::vector<std::string> &names, int target)
{
    for (const std::string &name : names) {
        const zv_virus_t *v = expected_entry(list, name.c_str());
        if (v == nullptr) continue;
        return target == ZV_NOTIFY_SENDER ? v->sender : target == ZV_NOTIFY_RCPTS ? v->rcpts : v->admin;
    }
    return 1;
}

int expected_quarantinable(const zv_virus_list_t *list, const std::vector<std::string> &names)
{
    if (names.empty()) return 1;
    for (const std::string &name : names) {
        const zv_virus_t *v = expected_entry(list, name.c_str());
        if (v == nullptr || v->quarantine == 1) return 1;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zvfuzz::ListInput in = zvfuzz::split_list_input(data, size, {"EICAR-Test-File", "I-Worm.Sober", "worm"});
    const std::string path = zvfuzz::write_scratch("viruses.list", in.file);
    zv_virus_list_t *list = load_virus_list(path.c_str());
    if (list == nullptr) return 0;
    for (const zv_virus_t *v = list->first; v != nullptr; v = v->next) {
        if (v->pattern == nullptr) zvfuzz::fail("viruses: an entry without pattern");
        for (int32_t column : {v->admin, v->sender, v->rcpts, v->quarantine})
            check_answer(column, "viruses: a column is neither 0 nor 1");
        if ((v->next == nullptr) != (v == list->last)) zvfuzz::fail("viruses: the chain does not end at last");
    }
    zvc::strlist_ptr names(zvc_strlist_new(0));
    if (!names) zvfuzz::fail("viruses: no memory for names");
    std::vector<std::string> stored;  // the names as the list keeps them (no empty ones)
    for (const std::string &name : in.queries) {
        if (find_virus(list, name.c_str()) != expected_entry(list, name.c_str()))
            zvfuzz::fail("viruses: find_virus found another entry");
        zvc_strlist_add(names.get(), name.c_str());
        if (!name.empty() && name[0] != '\0') stored.emplace_back(name.c_str());
    }
    zvc::strlist_ptr none(zvc_strlist_new(0));
    for (int target : {ZV_NOTIFY_SENDER, ZV_NOTIFY_RCPTS, ZV_NOTIFY_ADMIN}) {
        const int answer = virus_notifiable(list, names.get(), target);
        check_answer(answer, "viruses: virus_notifiable is neither 0 nor 1");
        if (answer != expected_notifiable(list, stored, target))
            zvfuzz::fail("viruses: virus_notifiable differs from the rules");
        if (virus_notifiable(list, none.get(), target) != 1) zvfuzz::fail("viruses: no names but not notifiable");
    }
    const int quarantinable = virus_quarantinable(list, names.get());
    check_answer(quarantinable, "viruses: virus_quarantinable is neither 0 nor 1");
    if (quarantinable != expected_quarantinable(list, stored))
        zvfuzz::fail("viruses: virus_quarantinable differs from the rules");
    if (virus_quarantinable(list, none.get()) != 1) zvfuzz::fail("viruses: no names but not quarantinable");
    print_virus_list(list, 9);
    free_virus_list(list);
    return 0;
}
