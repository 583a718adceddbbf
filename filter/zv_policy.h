// zv_policy: per-recipient policies. A [Policy NAME] section overrides keys of [Actions],
// of the notification sections and TagHeaders, and may exempt its mail from the scan
// (Scan = no); the rule list of PolicyList ([Scanning]) chooses the policy of each
// recipient by its address or domain, or of the whole message by its direction (an
// authenticated client, a client address in the site's networks, the MTA's daemon name).
// Mail no rule matches has the default policy: the settings record itself.
//
// Ownership: the policy set belongs to its settings record (zv_settings_t::policies),
// made by zv_load_settings and freed by zv_release_settings. Each policy holds a complete
// settings view, a copy of the record with its overrides, rebuilt by zv_policy_apply
// whenever the record's own values change (the reload's restart-only keys) and read-only
// afterwards. The views share the record's texts and lists; the texts a policy overrides
// belong to the policy. A view never holds the policy set itself (its policies is null).
// Threads: built on one thread; zv_policy_choose and zv_policy_merge only read the set and
// may run from any number of threads at once.
#pragma once

#include "zv_options.h"

#include <cstdint>
#include <cstdio>
#include <string>

struct zv_policy_set_t;

// How a message to recipients of different policies is handled (PolicyMix).
enum : int32_t {
    ZV_POLICY_MIX_DEFER = 0,      // a later recipient of another policy is deferred (452)
    ZV_POLICY_MIX_STRICTEST = 1,  // all are taken; each class follows its strictest policy
};

// The name of the default policy, for everything that reports a message's policy.
#define ZV_POLICY_DEFAULT_NAME "default"

// What the MTA says about the client of a message (texts may be null).
struct zv_policy_client_t {
    const char *auth_authen;   // {auth_authen}: the SMTP AUTH identity, or null
    const char *client_addr;   // {client_addr}, else the address in brackets of {_}
    const char *daemon_name;   // {daemon_name}
};

// Section callbacks of the [Policy NAME] family: data is the zv_policy_set_t * of the
// record, made at the first section.
int zv_read_policy(FILE *stream, int *line, const char *section, void *data);
void zv_release_policies(const char *section, void *data);

// After every section is read: loads the rule list (PolicyList of [Scanning]), checks that
// each rule names a known policy, converts the overrides and builds the views. 1, or 0
// after logging why (the caller releases the record).
int zv_policy_resolve(zv_settings_t *settings);

// Rebuilds every view from the record's current values (after the reload put back the
// values only a restart can change).
void zv_policy_apply(zv_settings_t *settings);

// Whether any policy turns TagHeaders on.
bool zv_policy_any_tagging(const zv_policy_set_t *set);

// Turns TagHeaders off in every policy that turns it on (a reload that cannot add the
// header capability libmilter registered without); rebuild with zv_policy_apply.
void zv_policy_drop_tagging(zv_policy_set_t *set);

// The policy of one recipient: the index of the first rule's policy that matches it or the
// client, or -1 for the default policy (no set, no rule list, no match).
int zv_policy_choose(const zv_policy_set_t *set, const char *rcpt, const zv_policy_client_t &client);

// The settings view of a policy (index from zv_policy_choose, not -1).
const zv_settings_t *zv_policy_view(const zv_policy_set_t *set, int index);

// The name of a policy (ZV_POLICY_DEFAULT_NAME for -1).
const char *zv_policy_name(const zv_policy_set_t *set, int index);

// The settings for a message whose recipients have the policies given (indices, -1 the
// default) under "strictest wins": for every outcome class the policy whose action is most
// severe (reject > tempfail > quarantine > discard > redirect > cure > pass) gives the
// action and the class's notifications; TagHeaders if any policy has it; unscanned only if
// every policy is exempt. base is the record; out receives the view (sharing base's texts)
// and *name the policies' names joined with "+", which out->actions.policy_name points to.
void zv_policy_merge(const zv_settings_t *base, const int *indices, int count, zv_settings_t *out,
                     std::string *name);

// The severity rank of an action in the "strictest wins" order (pass lowest).
int zv_policy_severity(int32_t action);

// Logs, for each policy, the keys it changes (check mode), and the rules of the list.
void zv_policy_print(const zv_policy_set_t *set);

// The number of policies (0 without a set).
int zv_policy_count(const zv_policy_set_t *set);

// The PolicyMix keyword of a code ("defer", "strictest").
const char *zv_policy_mix_name(int32_t mix);
