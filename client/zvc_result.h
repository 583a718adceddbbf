// zvc_result: the result object of one scan, its accessors and the statistics text.
//
// A result object is made by the scan reply reader (zvc_lib) and handed to the caller,
// who owns it until zvc_result_free. The object owns its report, its virus-name list and
// its quarantine name; the accessors hand out references that stay valid until
// zvc_result_free. zvc_stats_text hands out a new text (release with free()).
// Threads: a result object belongs to one caller at a time; no accessor takes a lock.
#pragma once

#include "zvc_strings.h"

#include <cstdint>

// Statistics: numbers of scanned objects per status class.
struct zvc_stats_t {
    int32_t infected;
    int32_t suspicious;
    int32_t cured;
    int32_t rule_reject;
    int32_t skipped;
    int32_t archive;
    int32_t errors;
};

// The result of one scan.
struct zvc_result_t {
    int32_t status;           // the daemon's status word
    char *report;             // report lines joined in order, or null when not requested
    zvc_strlist_t *viruses;   // virus names, or null when not requested
    zvc_stats_t stats;        // all 0 unless statistics were requested
    char *quarantine;         // quarantine file name set by the filter, or null
};

// Static texts handed out by zvc_result_report instead of a report.
#define ZVC_TEXT_NO_REPORT "Zelvo Daemon report was not requested in this configuration."
#define ZVC_TEXT_NULL_RESULT "FATAL ERROR: null pointer passed"

// An empty result object, or null when memory runs out (logged).
zvc_result_t *zvc_result_new();

// Releases the object and everything it owns; null is ignored. Returns 0.
int32_t zvc_result_free(zvc_result_t *result);

// The status word; 0x8000 (invalid call) for a null result.
int32_t zvc_result_status(const zvc_result_t *result);

// The report text, or a static notice when there is no report or no result.
const char *zvc_result_report(const zvc_result_t *result);

// The virus-name list (owned by the result), or null.
zvc_strlist_t *zvc_result_viruses(zvc_result_t *result);

// The statistics block (owned by the result), or null for a null result.
zvc_stats_t *zvc_result_stats(zvc_result_t *result);

// One line per non-zero counter as a new text (free() it); null for a null block or no memory.
char *zvc_stats_text(const zvc_stats_t *stats);

// Records a copy of the quarantine file name: 1, or 0 for a null result or no memory.
int32_t zvc_result_set_quarantine(zvc_result_t *result, const char *name);

// The recorded quarantine file name (owned by the result), or null.
const char *zvc_result_quarantine(const zvc_result_t *result);
