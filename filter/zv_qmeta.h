// zv_qmeta: the metadata file that the filter writes beside each quarantine file, and
// that zelvoq reads: the envelope, the time, the queue id, the outcome class, the daemon's
// status word, the virus names and the policy of the quarantined message.
//
// Format: UTF-8 text, one "key value" line each, the first line "zelvo-quarantine 1".
// In a value every byte below 0x21, 0x7f and '%' is written as %XX (two uppercase hex
// digits), so that a value never holds a blank, a line end or a control byte. A reader
// refuses a file larger than ZV_QMETA_MAX_SIZE, a line longer than ZV_QMETA_MAX_LINE,
// more than ZV_QMETA_MAX_LINES lines, a malformed escape, a value that decodes to a
// control byte, a repeated single key, a bad number and a file without its required keys;
// unknown keys are skipped (a later version may add some).
//
// Ownership: every record and text is a plain value of the caller. Descriptors passed in
// stay the caller's. Threads: no shared state; any thread may call any function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The name of a quarantine file's metadata file is the quarantine file's name and this.
inline constexpr const char *ZV_QMETA_SUFFIX = ".meta";
// The temporary name while it is written: the metadata name and this.
inline constexpr const char *ZV_QMETA_TMP_SUFFIX = ".tmp";
// Bounds a reader enforces.
inline constexpr size_t ZV_QMETA_MAX_SIZE = 1024 * 1024;
inline constexpr size_t ZV_QMETA_MAX_LINE = 4096;
inline constexpr size_t ZV_QMETA_MAX_LINES = 20000;

// What the metadata file says about one quarantined message.
struct zv_qmeta_t {
    int64_t time = 0;                     // when it was quarantined, seconds since the epoch
    std::string queue_id;                 // the MTA's queue id, "" when unknown
    std::string sender;                   // envelope sender, bare ("<>" for the empty one)
    std::vector<std::string> recipients;  // envelope recipients, bare, in order
    std::string outcome;                  // outcome class: virus, suspicious, rule-filter, ...
    uint32_t status = 0;                  // the daemon's status word
    std::vector<std::string> viruses;     // virus names, in the daemon's order
    int64_t headers_offset = 0;           // where the message's own headers begin in the file
    std::string policy = "default";       // the policy that decided (older files have none:
                                          // "default")
};

// The text of the metadata file for meta: true, or false when memory ran out.
bool zv_qmeta_format(const zv_qmeta_t &meta, std::string *text) noexcept;

// Parses the text of a metadata file into *meta: true, or false with *error saying
// what was refused and on which line.
bool zv_qmeta_parse(std::string_view text, zv_qmeta_t *meta, std::string *error) noexcept;

// Writes the metadata of the quarantine file name (a name inside the directory dirfd, no
// slash) beside it: to a temporary name (exclusive, never through a link), synced, renamed
// over the final name, then the directory synced. mode: the file's permission bits.
// True, or false with *error set and no file of its own left behind.
bool zv_qmeta_write(int dirfd, const char *name, const zv_qmeta_t &meta, mode_t mode, std::string *error) noexcept;

// Reads and parses the metadata of the quarantine file name in the directory dirfd
// (never through a link; a regular file of at most ZV_QMETA_MAX_SIZE bytes): 1 when read,
// 0 when there is none, -1 when it is refused or unreadable (*error says why).
int zv_qmeta_read(int dirfd, const char *name, zv_qmeta_t *meta, std::string *error) noexcept;

// The outcome class name of a status mask of the verdict ("virus", "suspicious",
// "rule-filter", "archive", "skipped", "error"), or "other".
const char *zv_qmeta_class_name(uint32_t mask);
