// zvc_result: the scan result object, its accessors and the statistics text.
#include "zvc_result.h"
#include "zvc_owned.h"

#include "zvc_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {
// Keeps what one scan returned in a single C-style object that is allocated zeroed, read through
// accessors and released in one call. Accessors tolerate a null result by logging it and returning
// a fallback, and they hand out pointers into the object rather than copies. The statistics text
// is the exception: it is built on demand through a temporary string list and belongs to the
// caller.
constexpr const char *kModule = "zvc_lib";
constexpr int32_t kInvalidCall = 0x8000;

using ListPtr = zvc::strlist_ptr;
}  // namespace

zvc_result_t *zvc_result_new()
{
    // Zeroed memory gives null pointers and zero counters, which the accessors read as "not
    // requested" or "not set" and which zvc_result_free can release as they are.
    auto *result = static_cast<zvc_result_t *>(std::calloc(1, sizeof(zvc_result_t)));
    if (result == nullptr) zvc_log(ZVC_LOG_ERRORS, "zvlib: %s(%d): no memory for results", kModule, __LINE__);
    return result;
}

int32_t zvc_result_free(zvc_result_t *result)
{
    if (result == nullptr) return 0;
    zvc_strlist_free(result->viruses);
    // The quarantine name and the report are released with free(), so whoever fills report must
    // allocate it with malloc or strdup.
    std::free(result->quarantine);
    std::free(result->report);
    std::free(result);
    return 0;
}

int32_t zvc_result_status(const zvc_result_t *result)
{
    if (result == nullptr) {
        zvc_log(ZVC_LOG_VERBOSE, "zvlib: try to get status from NULL pointer");
        return kInvalidCall;
    }
    return result->status;
}

const char *zvc_result_report(const zvc_result_t *result)
{
    if (result == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: try to get report from NULL pointer");
        return ZVC_TEXT_NULL_RESULT;
    }
    // The substitute is a string literal, so callers get non-null text in every case but must not
    // free or modify it.
    if (result->report == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: report was not requested but you try to get it");
        return ZVC_TEXT_NO_REPORT;
    }
    return result->report;
}

zvc_strlist_t *zvc_result_viruses(zvc_result_t *result)
{
    if (result == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: try to get viruslist from NULL pointer");
        return nullptr;
    }
    // Null also comes back, without a message, when the result holds no list. Walking the list
    // moves its own cursor, so two walks over it can't overlap.
    return result->viruses;
}

zvc_stats_t *zvc_result_stats(zvc_result_t *result)
{
    if (result == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: try to get stat from NULL pointer");
        return nullptr;
    }
    return &result->stats;
}

char *zvc_stats_text(const zvc_stats_t *stats)
{
    if (stats == nullptr) return nullptr;
    // Limit 0 means unbounded. The owner frees the list on every return below, the early ones
    // included.
    ListPtr lines(zvc_strlist_new(0));
    if (!lines) return nullptr;
    const struct {
        int32_t value;
        const char *format;
    } rows[] = {
        {stats->infected, "Infected : %d\n"},
        {stats->suspicious, "Suspicious : %d\n"},
        {stats->cured, "Cured : %d\n"},
        {stats->rule_reject, "FilterRule Reject : %d\n"},
        {stats->skipped, "Skipped object : %d\n"},
        {stats->archive, "Archive restriction : %d\n"},
        {stats->errors, "Scanning error : %d\n"},
    };
    for (const auto &row : rows) {
        // Counters at 0 give no line: infected 2 and errors 1 with the rest 0 yield "Infected : 2"
        // and "Scanning error : 1", each ending in a newline.
        if (row.value == 0) continue;
        // The longest label takes 22 characters, a 32-bit number at most 11 and the newline 1, so
        // 34 plus the terminator fit; check this when adding a longer label.
        char line[64];
        int n = std::snprintf(line, sizeof line, row.format, static_cast<int>(row.value));
        if (n < 0) return nullptr;
        if (!zvc_strlist_add(lines.get(), line)) return nullptr;
    }
    // With every counter 0 the join is an empty text, not an absent one.
    return zvc_strlist_join(lines.get(), 0);
}

int32_t zvc_result_set_quarantine(zvc_result_t *result, const char *name)
{
    if (result == nullptr) return 0;
    // A null name counts as success and leaves a name recorded earlier in place.
    if (name == nullptr) return 1;
    if (result->quarantine != nullptr) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: try to reset quarantine name in scanresult");
        // The old copy goes before the new one is made, so if strdup fails the result has no
        // quarantine name, and pointers fetched earlier end here.
        std::free(result->quarantine);
        result->quarantine = nullptr;
    }
    result->quarantine = strdup(name);
    if (result->quarantine == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: no memory for filename (quarantine)");
        return 0;
    }
    return 1;
}

const char *zvc_result_quarantine(const zvc_result_t *result)
{
    if (result == nullptr) {
        zvc_log(ZVC_LOG_ERRORS, "zvlib: try to get quarantine name from NULL pointer");
        return nullptr;
    }
    if (result->quarantine == nullptr) {
        zvc_log(ZVC_LOG_DEBUG, "zvlib: quarantine name was not set but you try to get it");
        return nullptr;
    }
    return result->quarantine;
}
