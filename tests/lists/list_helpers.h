// Helpers of the rule-list tests: lists rendered as text, names as string lists.
#pragma once

#include "zv_addresses.h"
#include "zv_users.h"
#include "zv_viruses.h"
#include "zvc_strings.h"

#include <memory>
#include <string>
#include <vector>

// One line per entry, in chain order: "allow from exact alice".
inline std::vector<std::string> render(const zv_user_list_t *list)
{
    static const char *const where[] = {"?", "from", "to", "any"};
    static const char *const cmp[] = {"regex", "exact", "subst"};
    std::vector<std::string> out;
    for (const zv_user_t *e = list->first; e != nullptr; e = e->next)
        out.push_back(std::string(e->allow ? "allow " : "deny ") + where[e->where & 3] + " " + cmp[e->cmp] + " " +
                      e->pattern);
    return out;
}

// One line per entry: "pattern admin sender rcpts quarantine" as 1/0 digits.
inline std::vector<std::string> render(const zv_virus_list_t *list)
{
    std::vector<std::string> out;
    for (const zv_virus_t *e = list->first; e != nullptr; e = e->next)
        out.push_back(std::string(e->pattern) + " " + std::to_string(e->admin) + std::to_string(e->sender) +
                      std::to_string(e->rcpts) + std::to_string(e->quarantine));
    return out;
}

// One line per entry: "[not ]pattern role".
inline std::vector<std::string> render(const zv_maddr_list_t *list)
{
    static const char *const role[] = {"?", "from", "to", "any"};
    std::vector<std::string> out;
    for (const zv_maddr_t *e = list->first; e != nullptr; e = e->next)
        out.push_back(std::string(e->inverse ? "not " : "") + e->pattern + " " + role[e->role & 3]);
    return out;
}

// The chain read backwards must be the chain read forwards, reversed.
template <class List>
bool links_consistent(const List *list)
{
    auto e = list->first;
    decltype(e) previous = nullptr;
    for (; e != nullptr; e = e->next) {
        if (e->prev != previous) return false;
        previous = e;
    }
    return list->last == previous;
}

struct UserListFree {
    void operator()(zv_user_list_t *l) const { free_user_list(l); }
};
struct VirusListFree {
    void operator()(zv_virus_list_t *l) const { free_virus_list(l); }
};
struct MaddrListFree {
    void operator()(zv_maddr_list_t *l) const { free_maddr_list(l); }
};
struct StrlistFree {
    void operator()(zvc_strlist_t *l) const { zvc_strlist_free(l); }
};
using UserList = std::unique_ptr<zv_user_list_t, UserListFree>;
using VirusList = std::unique_ptr<zv_virus_list_t, VirusListFree>;
using MaddrList = std::unique_ptr<zv_maddr_list_t, MaddrListFree>;
using Names = std::unique_ptr<zvc_strlist_t, StrlistFree>;

// A string list holding names in order.
inline Names make_names(const std::vector<std::string> &names)
{
    Names list(zvc_strlist_new(0));
    for (const auto &n : names) zvc_strlist_add(list.get(), n.c_str());
    return list;
}
