// Fuzz target: the virus list (load_virus_list, versions 0 to 2) and its searches
// (find_virus, virus_notifiable, virus_quarantinable, print_virus_list).
//
// Input: the list file, then after a zero byte one virus name per line; the names are
// also searched together, as the names of one scan result.
// Checks: every column of a loaded entry is 0 or 1; the searches answer 0 or 1, and 1
// for an empty name list.
#include "fuzz_support.h"
#include "zv_viruses.h"

#include "zvc_owned.h"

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
    for (const std::string &name : in.queries) {
        find_virus(list, name.c_str());
        zvc_strlist_add(names.get(), name.c_str());
    }
    zvc::strlist_ptr none(zvc_strlist_new(0));
    for (int target : {ZV_NOTIFY_SENDER, ZV_NOTIFY_RCPTS, ZV_NOTIFY_ADMIN}) {
        check_answer(virus_notifiable(list, names.get(), target), "viruses: virus_notifiable is neither 0 nor 1");
        if (virus_notifiable(list, none.get(), target) != 1) zvfuzz::fail("viruses: no names but not notifiable");
    }
    check_answer(virus_quarantinable(list, names.get()), "viruses: virus_quarantinable is neither 0 nor 1");
    if (virus_quarantinable(list, none.get()) != 1) zvfuzz::fail("viruses: no names but not quarantinable");
    print_virus_list(list, 9);
    free_virus_list(list);
    return 0;
}
