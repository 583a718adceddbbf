// Helpers shared by the settings tests: texts and string lists of a loaded record shown
// as standard strings.
#pragma once

#include "zvc_strings.h"

#include <string>
#include <vector>

// A text of the record, "<null>" when it is not set.
inline std::string str(const char *text) { return text == nullptr ? "<null>" : text; }

// The entries of a string list, in order.
inline std::vector<std::string> items(zvc_strlist_t *list)
{
    std::vector<std::string> out;
    zvc_strlist_rewind(list, 0);
    while (const char *t = zvc_strlist_next(list)) out.push_back(t);
    return out;
}
