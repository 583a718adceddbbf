// zv_policy: the [Policy NAME] sections, the policy rule list and the choice of a
// recipient's policy (see zv_policy.h).
//
// A policy section is read with the table of the keys a policy may override, strictly: any
// other key fails the configuration, naming section and key. Its texts are kept as given
// until every section is read; zv_policy_resolve then converts them (action keywords with
// the sets of [Actions], addresses, booleans) into a list of overrides, which
// zv_policy_apply writes over a copy of the record to make the policy's view.
#include "zv_policy.h"

#include "zv_listfile.h"
#include "zv_mail.h"
#include "zvc_conf.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <strings.h>
#include <utility>
#include <vector>

namespace {

const char *const MODULE = "zv_policy";
const char *const LIST_NAME = "policy";

// ---- the keys a policy may override -------------------------------------------------------

enum class Field { Action, Address, NotifyFlag, NotifyTemplate, TagHeaders, Scan };

// One row of the table. The member pointers name a place inside a settings record instead of an
// address, so the same row writes into the record's copy in convert_policy and into any policy's
// view. Only the pointers that go with the row's field are set; the others stay null and must not
// be used.
struct KeyInfo {
    std::string name;
    Field field;
    int32_t zv_action_set_t::*action = nullptr;          // Field::Action
    const char *set = nullptr;                             // its allowed set
    const char *what = nullptr;                            // its name in messages
    char *zv_action_set_t::*address = nullptr;             // Field::Address
    zv_notify_settings_t zv_action_set_t::*block = nullptr;  // Field::Notify*
    int32_t zv_notify_settings_t::*flag = nullptr;
    char *zv_notify_settings_t::*templ = nullptr;
};

// The table, made once on the main thread when the first policy section is read.
const std::vector<KeyInfo> &policy_keys()
{
    // Policy::given and Override::key keep pointers to the elements, and read_section gets the
    // names' c_str(), so the vector must not change once it is built.
    static const std::vector<KeyInfo> keys = [] {
        std::vector<KeyInfo> k;
        auto action = [&](const char *name, int32_t zv_action_set_t::*member, const char *set, const char *what) {
            KeyInfo i{name, Field::Action};
            i.action = member;
            i.set = set;
            i.what = what;
            k.push_back(i);
        };
        action("Incureable", &zv_action_set_t::incurable_action, ZV_SET_INCUREABLE, "incureable");
        action("Infected", &zv_action_set_t::infected_action, ZV_SET_INFECTED, "virus");
        action("Suspicious", &zv_action_set_t::suspicious_action, ZV_SET_SUSPICIOUS, "suspicious");
        action("SkipObject", &zv_action_set_t::skip_object_action, ZV_SET_SKIP_OBJECT, "skip object");
        action("ArchiveRestriction", &zv_action_set_t::archive_restriction_action, ZV_SET_ARCHIVE_RESTRICTION,
               "mailbomb");
        action("ScanningErrors", &zv_action_set_t::scanning_errors_action, ZV_SET_SCANNING_ERRORS,
               "scanning errors");
        action("RuleFilterAlert", &zv_action_set_t::rule_filter_action, ZV_SET_RULE_FILTER, "rule filter");
        auto address = [&](const char *name, char *zv_action_set_t::*member) {
            KeyInfo i{name, Field::Address};
            i.address = member;
            k.push_back(i);
        };
        address("RedirectMail", &zv_action_set_t::redirect_address);
        address("AdminMail", &zv_action_set_t::administrator_address);
        const std::pair<const char *, zv_notify_settings_t zv_action_set_t::*> blocks[] = {
            {"VirusNotifications", &zv_action_set_t::virus_notifications},
            {"SkipNotifications", &zv_action_set_t::skip_notifications},
            {"ArchiveRestrictionNotifications", &zv_action_set_t::archive_restriction_notifications},
            {"ErrorNotifications", &zv_action_set_t::error_notifications},
            {"RuleFilterNotifications", &zv_action_set_t::rule_filter_notifications},
        };
        // Each of the five blocks adds three flags and three templates, 30 rows; with seven
        // actions, two addresses, TagHeaders and Scan the table has 41.
        for (const auto &[section, block] : blocks) {
            const std::pair<const char *, int32_t zv_notify_settings_t::*> flags[] = {
                {"SenderNotify", &zv_notify_settings_t::sender_notify},
                {"AdminNotify", &zv_notify_settings_t::admin_notify},
                {"RcptsNotify", &zv_notify_settings_t::rcpts_notify},
            };
            for (const auto &[key, member] : flags) {
                // The key carries its block's section as a prefix, for example
                // "VirusNotifications.SenderNotify", because all of them stand in one [Policy
                // NAME] section.
                KeyInfo i{std::string(section) + "." + key, Field::NotifyFlag};
                i.block = block;
                i.flag = member;
                k.push_back(i);
            }
            const std::pair<const char *, char *zv_notify_settings_t::*> templates[] = {
                {"SenderTemplate", &zv_notify_settings_t::sender_template},
                {"AdminTemplate", &zv_notify_settings_t::admin_template},
                {"RcptsTemplate", &zv_notify_settings_t::rcpts_template},
            };
            for (const auto &[key, member] : templates) {
                KeyInfo i{std::string(section) + "." + key, Field::NotifyTemplate};
                i.block = block;
                i.templ = member;
                k.push_back(i);
            }
        }
        k.push_back(KeyInfo{"TagHeaders", Field::TagHeaders});
        k.push_back(KeyInfo{"Scan", Field::Scan});
        return k;
    }();
    return keys;
}

// A text of the configuration reader or of zv_set_mailaddr, freed with the owner.
using Text = zvc::text_ptr;

// One converted override: the key and the value it writes.
struct Override {
    // Points into the static table of policy_keys, so it is not freed here.
    const KeyInfo *key;
    // For Scan this is the yes or no as written; zv_policy_apply inverts it into the unscanned
    // setting.
    int32_t number = 0;  // action code or flag
    // The views hold the bare pointer of this text, so the override must live as long as its
    // policy's view.
    Text text;           // address or template, owned
};

// A policy goes through three stages: zv_read_policy fills given, convert_policy turns that into
// overrides, and zv_policy_apply builds view from them. The view points into name and overrides of
// the same object, so a Policy must not be copied or moved after that; the set holds it by
// unique_ptr to keep its address fixed.
struct Policy {
    std::string name;
    std::string section;  // the header as written, for messages
    std::vector<std::pair<const KeyInfo *, std::string>> given;  // in the order of the key table
    std::vector<Override> overrides;
    zv_settings_t view{};
};

// How a rule matches.
enum class Kind { To, Domain, Auth, Network, Daemon };

// One line of the rule list. Which members count depends on kind: cmp for To and Daemon,
// expression only with a regex, family, net and prefix only for Network; Auth uses none of them.
struct Rule {
    Kind kind = Kind::To;
    int32_t cmp = ZV_CMP_EXACT;
    std::string pattern;
    regex_t expression{};
    // True only after expression was compiled, since regfree on a regex_t that never was is
    // undefined.
    bool compiled = false;
    int family = 0;  // Network: AF_INET or AF_INET6
    // The address in network byte order: the first 4 bytes for AF_INET, all 16 for AF_INET6. Bits
    // beyond the prefix may be set, as in_network masks both sides.
    unsigned char net[16]{};
    int prefix = 0;
    std::string policy;  // as written
    int index = -1;      // resolved: the policy, -1 for the default
    int lineno = 0;

    Rule() = default;
    // A copy would share the compiled expression, and both destructors would free it.
    Rule(const Rule &) = delete;
    Rule &operator=(const Rule &) = delete;
    ~Rule()
    {
        if (compiled) regfree(&expression);
    }
};

}  // namespace

// Both orders matter. A policy's position is the index that rules and callers keep, so entries may
// not be removed or sorted once rules are resolved; the rules are tried from first to last and the
// first hit decides.
struct zv_policy_set_t {
    std::vector<std::unique_ptr<Policy>> policies;
    std::vector<std::unique_ptr<Rule>> rules;
};

namespace {

bool name_char(char c)
{
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
    // '+' is left out, so names joined by zv_policy_merge stay distinguishable.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

bool valid_name(const std::string &name)
{
    if (name.empty()) return false;
    for (char c : name)
        if (!name_char(c)) return false;
    return true;
}

// Names compare without case. *index is written only on a hit, so a caller's value survives a
// miss; index may be null when only the presence matters.
Policy *find_policy(const zv_policy_set_t *set, const std::string &name, int *index)
{
    if (set == nullptr) return nullptr;
    for (size_t i = 0; i < set->policies.size(); ++i) {
        if (strcasecmp(set->policies[i]->name.c_str(), name.c_str()) == 0) {
            if (index != nullptr) *index = static_cast<int>(i);
            return set->policies[i].get();
        }
    }
    return nullptr;
}

}  // namespace

// ---- the sections -------------------------------------------------------------------------

int zv_read_policy(FILE *stream, int *line, const char *section, void *data)
{
    ZVC_ASSERT(MODULE, section != nullptr);
    ZVC_ASSERT(MODULE, data != nullptr);
    auto **set = static_cast<zv_policy_set_t **>(data);
    try {
        const std::vector<KeyInfo> &keys = policy_keys();
        // The section's header without spaces: "Policy" and the name.
        const std::string name(section + std::strlen("Policy"));
        // The default name is reserved in any case, "Default" as well as "default", because in the
        // rule list it stands for the record itself and zv_policy_resolve never looks it up among
        // the sections.
        if (!valid_name(name) || strcasecmp(name.c_str(), ZV_POLICY_DEFAULT_NAME) == 0) {
            zvc_log(ZVC_LOG_ERRORS,
                    "zvlib: read section %s: a policy needs a name of letters, digits, '_', '-' and '.', other "
                    "than \"%s\" ([Policy NAME])",
                    section, ZV_POLICY_DEFAULT_NAME);
            return 0;
        }
        // From here the set hangs on the record, so if a later step fails it is still freed
        // through zv_release_policies.
        if (*set == nullptr) *set = new zv_policy_set_t;
        // Since the lookup ignores case, [Policy Sales] after [Policy sales] counts as a repeat.
        // Without this check find_policy would reach only the first of the two.
        if (find_policy(*set, name, nullptr) != nullptr) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: policy %s is given twice", section, name.c_str());
            return 0;
        }
        // Messages name the section as it is written, "Policy NAME".
        const std::string shown = "Policy " + name;
        // One slot per key, at its full size from the start: params keeps the address of each
        // slot, which growth of the vector would invalidate.
        std::vector<char *> values(keys.size(), nullptr);
        std::vector<zvc_conf_param_t> params;
        params.reserve(keys.size() + 1);
        for (size_t i = 0; i < keys.size(); ++i)
            params.push_back({keys[i].name.c_str(), ZVC_CONF_STRING, &values[i], 0, {0, nullptr}});
        // read_section is given no length, so the entry with a null name ends the table.
        params.push_back({nullptr, 0, nullptr, 0, {0, nullptr}});
        if (read_section(stream, line, shown.c_str(), params.data(), '=', ',', 1) != 0) return 0;
        auto policy = std::make_unique<Policy>();
        policy->name = name;
        policy->section = shown;
        for (size_t i = 0; i < keys.size(); ++i) {
            // Takes over the reader's text and frees it at the end of the round; given keeps its
            // own copy. A null pointer means the section does not have the key, and the policy
            // then inherits the record's value.
            Text value(values[i]);
            if (value) policy->given.emplace_back(&keys[i], value.get());
        }
        (*set)->policies.push_back(std::move(policy));
        return 1;
    } catch (const std::exception &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: no memory for the policy", section);
        return 0;
    }
}

// Also ends the life of every view, so no pointer from zv_policy_view or zv_policy_name may be
// used afterwards. With no set there is nothing to delete, and resetting the pointer makes a
// second call harmless.
void zv_release_policies(const char *, void *data)
{
    ZVC_ASSERT(MODULE, data != nullptr);
    auto **set = static_cast<zv_policy_set_t **>(data);
    delete *set;
    *set = nullptr;
}

// ---- the rule list ------------------------------------------------------------------------

namespace {

// Parses a CIDR network ("192.0.2.0/24", "2001:db8::/32", or one address) into rule.
bool parse_network(const char *text, Rule *rule)
{
    std::string address(text);
    // -1 marks a text without a slash, which becomes a single address: prefix 32 or 128 below.
    int prefix = -1;
    if (const size_t slash = address.find('/'); slash != std::string::npos) {
        const std::string bits = address.substr(slash + 1);
        address.resize(slash);
        // Three digits are enough for 128 and keep the sum below 1000, so the loop cannot
        // overflow.
        if (bits.empty() || bits.size() > 3) return false;
        prefix = 0;
        for (char c : bits) {
            if (c < '0' || c > '9') return false;
            prefix = prefix * 10 + (c - '0');
        }
    }
    if (inet_pton(AF_INET, address.c_str(), rule->net) == 1) {
        rule->family = AF_INET;
        if (prefix < 0) prefix = 32;
        if (prefix > 32) return false;
    } else if (inet_pton(AF_INET6, address.c_str(), rule->net) == 1) {
        rule->family = AF_INET6;
        if (prefix < 0) prefix = 128;
        if (prefix > 128) return false;
    } else {
        return false;
    }
    rule->prefix = prefix;
    return true;
}

// Reads the policy name at the start of an entry line into *name and advances *pos.
bool read_name(char **pos, std::string *name)
{
    char *p = *pos;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    char *begin = p;
    while (*p != '\0' && name_char(*p)) ++p;
    // The name must be followed by a blank or the end of the line, so "sales+x to" is refused
    // instead of being read as "sales". On failure *pos and *name stay as they were.
    if (p == begin || (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p)))) return false;
    name->assign(begin, p);
    *pos = p;
    return true;
}

// True for an empty rest as well.
bool only_blanks(const char *p)
{
    for (; *p != '\0'; ++p)
        if (!std::isspace(static_cast<unsigned char>(*p))) return false;
    return true;
}

// One entry line: "NAME to exact|subst|regex PATTERN", "NAME domain DOMAIN", "NAME auth",
// "NAME network CIDR", "NAME daemon exact|subst|regex PATTERN".
int parse_rule(char *line, int lineno, unsigned long, void *data)
{
    auto *set = static_cast<zv_policy_set_t *>(data);
    try {
        // The rule belongs to this pointer until the last step, so each early return frees it,
        // with its compiled expression if there is one, and the set gets only complete rules.
        auto rule = std::make_unique<Rule>();
        rule->lineno = lineno;
        char *pos = line;
        // The order must be that of Kind, since the position found is cast to it below;
        // zv_policy_print has the same list.
        static const char *const kinds[] = {"to", "domain", "auth", "network", "daemon", nullptr};
        static const char *const cmps[] = {"exact", "subst", "regex", nullptr};
        // read_name runs first and moves pos past the name; only then is the keyword looked for. A
        // bad name and an unknown keyword share one message.
        const int kind = read_name(&pos, &rule->policy) ? zv_list_keyword(&pos, kinds) : -1;
        if (kind < 0) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong line(%d) - a policy name, then to, domain, auth, network or daemon",
                    LIST_NAME, lineno);
            return 0;
        }
        rule->kind = static_cast<Kind>(kind);
        if (rule->kind == Kind::Auth) {
            if (!only_blanks(pos)) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong line(%d) - nothing may follow auth", LIST_NAME, lineno);
                return 0;
            }
        } else {
            if (rule->kind == Kind::To || rule->kind == Kind::Daemon) {
                const int cmp = zv_list_keyword(&pos, cmps);
                if (cmp < 0) {
                    zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong line(%d) - exact, subst or regex expected", LIST_NAME,
                            lineno);
                    return 0;
                }
                // The position in cmps becomes a comparison code. Domain and Network rules skip
                // this and keep ZV_CMP_EXACT, so they never enter the regex branch below.
                rule->cmp = cmp == 0 ? ZV_CMP_EXACT : cmp == 1 ? ZV_CMP_SUBST : ZV_CMP_REGEX;
            }
            const char *pattern = zv_list_pattern(pos, LIST_NAME, lineno, nullptr);
            if (pattern == nullptr) return 0;
            rule->pattern = pattern;
            if (rule->kind == Kind::Network && !parse_network(pattern, rule.get())) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: %s: wrong line(%d) - %s is no network (ADDRESS/BITS)", LIST_NAME,
                        lineno, pattern);
                return 0;
            }
            if (rule->cmp == ZV_CMP_REGEX) {
                if (!zv_list_compile(&rule->expression, pattern)) return 0;
                // Set only after the compilation succeeded, because the destructor relies on it.
                rule->compiled = true;
            }
        }
        set->rules.push_back(std::move(rule));
        return 1;
    } catch (const std::exception &) {
        // The exception ends here and becomes a failed line, so none passes through zv_list_read,
        // which calls this function.
        zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d) - cannot allocate memory", MODULE, __LINE__);
        return 0;
    }
}

// Converts the texts of one policy into overrides: 1, or 0 after logging why.
bool convert_policy(Policy *policy, const zv_settings_t &base)
{
    const char *section = policy->section.c_str();
    // Appends to overrides without clearing them, so it is meant to run once per policy; later
    // rebuilds go through zv_policy_apply alone.
    for (auto &[key, value] : policy->given) {
        Override o;
        o.key = key;
        switch (key->field) {
        case Field::Action:
            // key->set limits the choice to the actions allowed for this key, so an action valid
            // elsewhere can still be refused here.
            if (!zv_set_action(value.c_str(), key->set, &o.number)) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid action %s on %s", section, value.c_str(),
                        key->what);
                return false;
            }
            break;
        case Field::Address: {
            char *address = nullptr;
            if (!zv_set_mailaddr(value.c_str(), &address)) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: invalid %s %s", section, key->name.c_str(),
                        value.c_str());
                return false;
            }
            // The override takes ownership of the address and frees it with the policy.
            o.text.reset(address);
            break;
        }
        case Field::NotifyFlag:
        case Field::TagHeaders:
        case Field::Scan: {
            // getbool takes a writable text, so it works on a copy; value is still needed
            // unchanged for the message and for zv_policy_print.
            std::string copy = value;
            if (!getbool(copy.data(), &o.number)) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: %s must be yes or no, not %s", section,
                        key->name.c_str(), value.c_str());
                return false;
            }
            break;
        }
        case Field::NotifyTemplate:
            o.text.reset(strdup(value.c_str()));
            // Caught in zv_policy_resolve, which logs the lack of memory and fails the
            // configuration.
            if (!o.text) throw std::bad_alloc();
            break;
        }
        policy->overrides.push_back(std::move(o));
    }
    // What the overrides make of each notification block must still be complete: every
    // notification turned on has its template.
    zv_settings_t view = base;
    // Only flags and templates are written, as nothing else matters to the check. This view
    // borrows the texts of base and of the overrides and is dropped on return; the lasting one is
    // built by zv_policy_apply.
    for (const Override &o : policy->overrides) {
        if (o.key->field == Field::NotifyFlag) (view.actions.*(o.key->block)).*(o.key->flag) = o.number;
        if (o.key->field == Field::NotifyTemplate) (view.actions.*(o.key->block)).*(o.key->templ) = o.text.get();
    }
    // Checks every flag of the table, not just those the policy gives, because flag and template
    // may come from different places. AdminNotify = yes in the policy passes if the record already
    // has that block's AdminTemplate, and fails if neither has one.
    for (const KeyInfo &key : policy_keys()) {
        if (key.field != Field::NotifyFlag) continue;
        const zv_notify_settings_t &block = view.actions.*(key.block);
        // Finds the template that belongs to the flag by comparing member pointers, since a flag's
        // row has no templ of its own.
        const char *templ = key.flag == &zv_notify_settings_t::sender_notify  ? block.sender_template
                            : key.flag == &zv_notify_settings_t::admin_notify ? block.admin_template
                                                                              : block.rcpts_template;
        if (block.*(key.flag) && templ == nullptr) {
            zvc_log(ZVC_LOG_ERRORS, "zvlib: read section %s: %s is on without its template", section,
                    key.name.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

int zv_policy_resolve(zv_settings_t *settings)
{
    ZVC_ASSERT(MODULE, settings != nullptr);
    try {
        zv_policy_set_t *set = settings->policies;
        const char *path = settings->scan.policy_list;
        if (path != nullptr && path[0] != '\0') {
            // A list without any policy section still needs a set to hold its rules, which can
            // then only name the default policy. Storing it in the record at once lets the
            // caller's release free it if a later step fails.
            if (set == nullptr) set = settings->policies = new zv_policy_set_t;
            zv_list_reader_t reader{LIST_NAME, 1, 1, parse_rule, set};
            if (!zv_list_read(path, &reader)) {
                zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: PolicyList %s cannot be read", path);
                return 0;
            }
            for (auto &rule : set->rules) {
                if (strcasecmp(rule->policy.c_str(), ZV_POLICY_DEFAULT_NAME) == 0) continue;
                if (find_policy(set, rule->policy, &rule->index) == nullptr) {
                    zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: PolicyList %s line %d names policy %s, which no [Policy %s] "
                            "section defines", path, rule->lineno, rule->policy.c_str(), rule->policy.c_str());
                    return 0;
                }
            }
        }
        // Neither a policy section nor a rule list: zv_policy_choose then answers -1 for a null
        // set.
        if (set == nullptr) return 1;
        for (auto &policy : set->policies) {
            // A failure may leave some policies converted and others not; the record is then unfit
            // for use and is left to the caller to release.
            if (!convert_policy(policy.get(), *settings)) return 0;
            // Only an alert: the policies are still converted, so mistakes in them fail the
            // configuration even when no rule can choose them.
            if (path == nullptr || path[0] == '\0')
                zvc_log(ZVC_LOG_ALERTS, "zvlib: conf: [%s] is never chosen: no PolicyList is set",
                        policy->section.c_str());
        }
        // Must come after the conversions, because the views take their values and text pointers
        // from the overrides.
        zv_policy_apply(settings);
        return 1;
    } catch (const std::exception &) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: conf: no memory for the policies");
        return 0;
    }
}

// Writes the views in place, so it must not run while another thread reads them. It can be
// repeated: each run starts from a fresh copy of the record, and nothing of the former view
// remains.
void zv_policy_apply(zv_settings_t *settings)
{
    ZVC_ASSERT(MODULE, settings != nullptr);
    if (settings->policies == nullptr) return;
    for (auto &policy : settings->policies->policies) {
        zv_settings_t &view = policy->view;
        view = *settings;
        // The copy brought along the pointer to the set that contains this very view; cleared, the
        // record stays the only owner.
        view.policies = nullptr;
        view.actions.policy_name = policy->name.c_str();
        for (const Override &o : policy->overrides) {
            const KeyInfo &key = *o.key;
            switch (key.field) {
            case Field::Action: view.actions.*(key.action) = o.number; break;
            case Field::Address: view.actions.*(key.address) = o.text.get(); break;
            case Field::NotifyFlag: (view.actions.*(key.block)).*(key.flag) = o.number; break;
            case Field::NotifyTemplate: (view.actions.*(key.block)).*(key.templ) = o.text.get(); break;
            case Field::TagHeaders: view.ops.tag_headers = o.number; break;
            // The setting has the opposite sense of the key: Scan = no gives number 0 and
            // unscanned 1, while Scan = yes gives unscanned 0 even if the record has 1.
            case Field::Scan: view.scan.unscanned = o.number ? 0 : 1; break;
            }
        }
    }
}

// Looks at the finished views, so a policy that inherits TagHeaders from the record counts too.
// Before zv_policy_apply the views are zeroed and the answer is false.
bool zv_policy_any_tagging(const zv_policy_set_t *set)
{
    if (set == nullptr) return false;
    for (const auto &policy : set->policies)
        if (policy->view.ops.tag_headers) return true;
    return false;
}

// Changes the overrides only; the views keep the old value until zv_policy_apply runs. A policy
// without its own TagHeaders is not touched, as it follows the record.
void zv_policy_drop_tagging(zv_policy_set_t *set)
{
    if (set == nullptr) return;
    for (auto &policy : set->policies)
        for (Override &o : policy->overrides)
            if (o.key->field == Field::TagHeaders) o.number = 0;
}

// ---- choosing -----------------------------------------------------------------------------

namespace {

bool compare(const Rule &rule, const char *text)
{
    // A missing text matches no pattern, so a Daemon rule cannot hit when the MTA gives no daemon
    // name.
    if (text == nullptr) return false;
    switch (rule.cmp) {
    case ZV_CMP_EXACT: return strcasecmp(text, rule.pattern.c_str()) == 0;
    case ZV_CMP_SUBST: return strcasestr(text, rule.pattern.c_str()) != nullptr;
    default: return zv_list_matches(&rule.expression, text) != 0;
    }
}

// The recipient's domain matches pattern: equal, or below it when pattern begins with ".".
bool domain_matches(const std::string &pattern, const char *domain)
{
    if (domain == nullptr) return false;
    if (pattern[0] != '.') return strcasecmp(domain, pattern.c_str()) == 0;
    const size_t length = std::strlen(domain);
    // With ".example.com" (12 characters), "mail.example.com" (16) is compared from offset 4 and
    // matches. "badexample.com" (14) yields "dexample.com" and does not, and "example.com" itself
    // is too short, so it needs a rule of its own.
    return length > pattern.size() && strcasecmp(domain + length - pattern.size(), pattern.c_str()) == 0;
}

// The client address as bytes: family and 4 or 16 bytes; an IPv4 address mapped into IPv6
// counts as IPv4. "IPv6:" before the address (sendmail's form) is allowed.
int client_family(const char *text, unsigned char *bytes)
{
    // 0 means no usable address. It equals neither AF_INET nor AF_INET6, so no Network rule can
    // match such a client.
    if (text == nullptr || text[0] == '\0') return 0;
    std::string address(text);
    if (strncasecmp(address.c_str(), "IPv6:", 5) == 0) address.erase(0, 5);
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1) return AF_INET;
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1) return 0;
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, mapped, 12) == 0) {
        std::memmove(bytes, bytes + 12, 4);
        return AF_INET;
    }
    return AF_INET6;
}

bool in_network(const Rule &rule, int family, const unsigned char *bytes)
{
    if (family != rule.family) return false;
    const int whole = rule.prefix / 8;
    if (std::memcmp(bytes, rule.net, static_cast<size_t>(whole)) != 0) return false;
    const int rest = rule.prefix % 8;
    // Needed for more than speed: with prefix 128, whole is 16 and the access below would lie past
    // the arrays. Prefix 0 also ends here, after comparing no bytes, and matches every client of
    // its family.
    if (rest == 0) return true;
    const unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (bytes[whole] & mask) == (rule.net[whole] & mask);
}

}  // namespace

int zv_policy_choose(const zv_policy_set_t *set, const char *rcpt, const zv_policy_client_t &client)
{
    if (set == nullptr || set->rules.empty()) return -1;
    try {
        const Text stripped(rcpt != nullptr ? zv_strip_angles(rcpt) : nullptr);
        const std::string bare = stripped ? stripped.get() : "";
        // The last '@' separates the domain, so a quoted local part that contains one does no
        // harm. Without any '@' domain is null and no Domain rule matches.
        const size_t at = bare.rfind('@');
        const char *domain = at != std::string::npos ? bare.c_str() + at + 1 : nullptr;
        unsigned char bytes[16]{};
        // The client is the same for all rules, so its address is parsed once before the loop.
        const int family = client_family(client.client_addr, bytes);
        for (const auto &rule : set->rules) {
            bool hit = false;
            switch (rule->kind) {
            // Without a recipient bare is an empty text, which an expression could match; the null
            // check keeps To rules from hitting then.
            case Kind::To: hit = rcpt != nullptr && compare(*rule, bare.c_str()); break;
            case Kind::Domain: hit = domain_matches(rule->pattern, domain); break;
            case Kind::Auth: hit = client.auth_authen != nullptr && client.auth_authen[0] != '\0'; break;
            case Kind::Network: hit = in_network(*rule, family, bytes); break;
            case Kind::Daemon: hit = compare(*rule, client.daemon_name); break;
            }
            if (hit) {
                zvc_log(ZVC_LOG_VERBOSE, "zvlib: policy: %s has policy %s (rule of line %d)",
                        rcpt != nullptr ? rcpt : "(none)", rule->policy.c_str(), rule->lineno);
                // A rule that names the default policy returns -1 here, which callers cannot tell
                // from no match, but it does stop the later rules from being tried.
                return rule->index;
            }
        }
    } catch (const std::exception &) {
        // Lack of memory is not reported to the caller: the recipient simply gets the default
        // policy.
        zvc_log(ZVC_LOG_ERRORS, "zvlib: policy: no memory to choose the policy of %s - the default policy",
                rcpt != nullptr ? rcpt : "(none)");
    }
    return -1;
}

// The caller must handle -1 itself, as view_of in zv_policy_merge does. The pointer stays valid
// until the set is released, but its contents change with zv_policy_apply.
const zv_settings_t *zv_policy_view(const zv_policy_set_t *set, int index)
{
    ZVC_ASSERT(MODULE, set != nullptr && index >= 0 && static_cast<size_t>(index) < set->policies.size());
    return &set->policies[static_cast<size_t>(index)]->view;
}

const char *zv_policy_name(const zv_policy_set_t *set, int index)
{
    // Unlike zv_policy_view this accepts any index: -1, one out of range or a null set give the
    // default name.
    if (set == nullptr || index < 0 || static_cast<size_t>(index) >= set->policies.size())
        return ZV_POLICY_DEFAULT_NAME;
    return set->policies[static_cast<size_t>(index)]->name.c_str();
}

int zv_policy_count(const zv_policy_set_t *set) { return set == nullptr ? 0 : static_cast<int>(set->policies.size()); }

// Any code other than strictest is named "defer".
const char *zv_policy_mix_name(int32_t mix) { return mix == ZV_POLICY_MIX_STRICTEST ? "strictest" : "defer"; }

// ---- strictest wins ----------------------------------------------------------------------

int zv_policy_severity(int32_t action)
{
    // The ranks serve only for comparison in zv_policy_merge. A code not listed ranks as pass, so
    // it never displaces another action.
    switch (action) {
    case ZV_ACTION_REJECT: return 7;
    case ZV_ACTION_TEMPFAIL: return 6;
    case ZV_ACTION_QUARANTINE: return 5;
    case ZV_ACTION_DISCARD: return 4;
    case ZV_ACTION_REDIRECT: return 3;
    case ZV_ACTION_CURE: return 2;
    default: return 1;  // pass
    }
}

void zv_policy_merge(const zv_settings_t *base, const int *indices, int count, zv_settings_t *out,
                     std::string *name)
{
    ZVC_ASSERT(MODULE, base != nullptr && indices != nullptr && count > 0 && out != nullptr && name != nullptr);
    // The record itself serves as the view of the default policy, which has no entry in the set.
    auto view_of = [&](int i) {
        return indices[i] < 0 ? base : zv_policy_view(base->policies, indices[i]);
    };
    *out = *view_of(0);
    out->policies = nullptr;
    name->clear();
    // With indices -1 and 0 and a first policy "sales" the name is "default+sales". Repeated
    // indices are not folded, so 0 and 0 would give "sales+sales".
    for (int i = 0; i < count; ++i) {
        if (i > 0) name->push_back('+');
        name->append(zv_policy_name(base->policies, indices[i]));
    }
    // Taken only after the last append, which may move the buffer. The caller must keep *name
    // alive and unchanged as long as out is used.
    out->actions.policy_name = name->c_str();
    // Each outcome class: its action and the notification block that goes with it.
    struct Class {
        int32_t zv_action_set_t::*action;
        zv_notify_settings_t zv_action_set_t::*notify;
    };
    // The virus class is not in this list, as it brings more members along and is handled on its
    // own in the loop. Suspicious has no notification block, hence the null.
    const Class classes[] = {
        {&zv_action_set_t::suspicious_action, nullptr},
        {&zv_action_set_t::rule_filter_action, &zv_action_set_t::rule_filter_notifications},
        {&zv_action_set_t::archive_restriction_action, &zv_action_set_t::archive_restriction_notifications},
        {&zv_action_set_t::skip_object_action, &zv_action_set_t::skip_notifications},
        {&zv_action_set_t::scanning_errors_action, &zv_action_set_t::error_notifications},
    };
    // out already holds the first policy's view, so the comparison starts at the second. Keys
    // outside the classes and the two settings at the end of the loop keep the first policy's
    // values.
    for (int i = 1; i < count; ++i) {
        const zv_settings_t *v = view_of(i);
        // The virus class brings its fallback for a failed cure, its notifications and the
        // addresses they and a redirection use.
        if (zv_policy_severity(v->actions.infected_action) > zv_policy_severity(out->actions.infected_action)) {
            out->actions.infected_action = v->actions.infected_action;
            out->actions.incurable_action = v->actions.incurable_action;
            out->actions.virus_notifications = v->actions.virus_notifications;
            out->actions.redirect_address = v->actions.redirect_address;
            out->actions.administrator_address = v->actions.administrator_address;
        }
        for (const Class &c : classes) {
            // Each class is decided by itself, so the result can take its rule filter action from
            // one policy and its scanning errors action from another. Ties again keep the earlier
            // one.
            if (zv_policy_severity(v->actions.*(c.action)) <= zv_policy_severity(out->actions.*(c.action))) continue;
            out->actions.*(c.action) = v->actions.*(c.action);
            if (c.notify != nullptr) out->actions.*(c.notify) = v->actions.*(c.notify);
        }
        if (v->ops.tag_headers) out->ops.tag_headers = 1;
        // One recipient whose policy wants the scan is enough to have the whole message scanned.
        if (!v->scan.unscanned) out->scan.unscanned = 0;
    }
}

// ---- check mode ---------------------------------------------------------------------------

void zv_policy_print(const zv_policy_set_t *set)
{
    if (set == nullptr) return;
    for (const auto &policy : set->policies) {
        std::string changes;
        // Prints the texts as given, not the converted values, so the log shows what the section
        // says.
        for (const auto &[key, value] : policy->given) {
            if (!changes.empty()) changes += ", ";
            changes += key->name + " = " + value;
        }
        zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: policy %s changes: %s", policy->name.c_str(),
                changes.empty() ? "nothing" : changes.c_str());
    }
    for (const auto &rule : set->rules) {
        // Indexed by the value of Kind, so a new kind needs its word here as well as in
        // parse_rule.
        static const char *const kinds[] = {"to", "domain", "auth", "network", "daemon"};
        const char *cmp = rule->kind != Kind::To && rule->kind != Kind::Daemon ? ""
                          : rule->cmp == ZV_CMP_EXACT                          ? " exact"
                          : rule->cmp == ZV_CMP_SUBST                          ? " subst"
                                                                               : " regex";
        // An auth rule has no pattern and prints an empty one; domain, auth and network rules show
        // no comparison word.
        zvc_log(ZVC_LOG_INFO, "zvlib: check_conf: policy rule of line %d: %s%s %s -> %s", rule->lineno,
                kinds[static_cast<int>(rule->kind)], cmp, rule->pattern.c_str(), rule->policy.c_str());
    }
}
