// Helpers of the rule-list tests: lists rendered as text, names as string lists, and the
// check of one list file that loads or is refused.
#pragma once

#include "log_capture.h"
#include "tmpdir.h"
#include "zv_addresses.h"
#include "zv_users.h"
#include "zv_viruses.h"
#include "zvc_log.h"
#include "zvc_strings.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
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

// A list file and what reading it gives.
struct LoadCase {
    const char *name;
    std::string content;
    bool loads;
    std::vector<std::string> entries;  // rendered entries, when it loads
    std::vector<std::string> errors;   // lines logged at level Errors, in order, when it does not
};

inline void PrintTo(const LoadCase &c, std::ostream *out) { *out << c.name; }

// The test name of a case.
inline std::string load_case_name(const ::testing::TestParamInfo<LoadCase> &info) { return info.param.name; }

// Writes the case's file as file_name, reads it with load and checks the outcome: the
// rendered entries in a consistent chain and nothing logged, or no list and the errors.
template <class List, class Load>
void expect_load(const LoadCase &c, const char *file_name, Load load)
{
    TempDir dir;
    const std::string path = dir.write(file_name, c.content);
    LogCapture log(ZVC_LOG_ERRORS);
    List list(load(path.c_str()));
    if (c.loads) {
        ASSERT_NE(list, nullptr) << log.text();
        EXPECT_EQ(render(list.get()), c.entries);
        EXPECT_TRUE(links_consistent(list.get()));
        EXPECT_EQ(log.text(), "");
    } else {
        EXPECT_EQ(list, nullptr);
        EXPECT_EQ(log.lines(), c.errors);
    }
}
