// Test helper: the texts of a string list, in walking order.
#pragma once

#include "zvc_strings.h"

#include <string>
#include <vector>

// The texts of list from the first (direction 0) or the last (1); rewinds its cursor.
inline std::vector<std::string> strlist_items(zvc_strlist_t *list, int direction = 0)
{
    std::vector<std::string> out;
    zvc_strlist_rewind(list, direction);
    while (const char *text = zvc_strlist_next(list)) out.push_back(text);
    return out;
}
