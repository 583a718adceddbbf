// zv_files: spool and quarantine files: unique creation in a directory by naming mode and
// permissions, the quarantine move (rename, else block copy), reading and copying pieces
// of a message file, the path under which the daemon sees a spool file, and the spool and
// quarantine checks of the configuration check mode.
//
// Ownership: every path text handed out (zv_create_tmpfile's and zv_create_spool_file's name, zv_normalize_path,
// zv_quarantine_file, check_scan's test path) is the caller's to free(); descriptors handed
// out are the caller's to close. Threads: every operation may run on many connection
// threads at once; the Rand48 naming mode serialises the process-wide lrand48 generator
// under one lock. The configuration checks run once, single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Naming modes of created files.
enum {
    ZV_NAMING_STD = 1,     // "<dir>/<prefix>XXXXXX" by mkstemp
    ZV_NAMING_RAND48 = 2,  // "<dir>/<prefix>%08lX" from lrand48, exclusive open
    ZV_NAMING_TAI = 3,     // "<dir>/<sec>.<usec>.<prefix>XXXXXX" by mkstemp
};

// Where and how spool or quarantine files are created.
struct zv_file_settings_t {
    char *directory;       // required
    char *prefix;          // required name prefix
    uint16_t permissions;  // the nine permission bits
    int32_t naming;        // ZV_NAMING_STD, ZV_NAMING_RAND48 or ZV_NAMING_TAI
};

// Creates a new unique file: the read-write descriptor, or -1. On success *name is the
// new path (the caller's); on failure it is null.
int zv_create_tmpfile(const zv_file_settings_t *settings, char **name);

// The spool directory's subdirectories: spool files are spread over them in turn, so that
// concurrent messages do not all queue for the one directory's lock when their files are
// created and removed (on a journalling file system that lock is held for each entry's
// journal work). Named "0" to "f".
inline constexpr unsigned ZV_SPOOL_FANOUT = 16;

// Creates a new spool file as zv_create_tmpfile does, in the next subdirectory of the
// spool directory in turn (made on first use with the spool directory's permission bits;
// an entry there that is not a directory of the filter's own account is refused).
// A spool file that an earlier message left for reuse (zv_recycle_spool_file) is taken
// first: on a disk, making and removing a file per message costs the file system's inode
// and directory work, reusing one costs a truncation.
int zv_create_spool_file(const zv_file_settings_t *settings, char **name);

// Keeps the finished message's spool file at path for a later message, emptied: true when
// kept (the caller then leaves it), false when the caller is to remove it as before (the
// Tai naming mode, whose names tell when a file was made; a full pool; a file that is not
// the filter's own single-linked regular file; after zv_spool_pool_clear).
bool zv_recycle_spool_file(const zv_file_settings_t *settings, const char *path);

// Removes every spool file kept for reuse; with close, keeps no more from then on (the stop,
// while messages left to finish on their own threads may still release files).
void zv_spool_pool_clear(bool close);

// The path under which the daemon is to see path: resolved with realpath when expand is
// set, then with strip leading components replaced by prefix when prefix is not empty.
// A new text, or null.
char *zv_normalize_path(const char *path, int expand, const char *prefix, uint32_t strip);

// Moves source to destination (rename, else block copy and unlink) and sets its mode:
// 0, or -1 with errno of the failing step. On failure destination does not exist and
// source is still there (a file already renamed is renamed back; only when that fails
// too is it removed).
int move_file(const char *source, const char *destination, mode_t mode);

// Copies source into destination (created when missing, truncated when it exists, never
// through a symbolic link) and sets its mode: 0, or -1 with errno of the step that failed
// last.
int copy_file(const char *source, const char *destination, mode_t mode);

// Creates a quarantine file and moves (move set) or copies source into it: the new path
// (the caller's), or null; on failure no new file stays in the quarantine.
char *zv_quarantine_file(const zv_file_settings_t *settings, const char *source, int move);

// Copies the file at path from offset (at most limit bytes; 0: to the end) to fd: 1 or 0.
int zv_copy_file_part(const char *path, off_t offset, size_t limit, int fd);

// Reads exactly size bytes at offset of the file at path into buffer: 1 or 0.
int zv_read_file_part(const char *path, off_t offset, void *buffer, size_t size);

// Writes all length bytes of buffer to fd: 1 or 0 (length 0 writes nothing and gives 1).
int zv_write_all(int fd, const void *buffer, size_t length);

// Writes all first_length bytes of first, then all second_length bytes of second, to fd,
// in one writev where the system takes it whole: 1 or 0.
int zv_write_both(int fd, const void *first, size_t first_length, const void *second, size_t second_length);

// Writes text without its NUL to fd: 1 or 0 (a null text gives 1).
int zv_write_string(int fd, const char *text);

// Reads exactly size bytes from fd into buffer: 1, or 0 on end of file or error.
int zv_read_all(int fd, void *buffer, size_t size);

// Copies from one descriptor to another until end of file or limit bytes (0: no limit):
// 1 or 0.
int zv_copy_fd(int from, int to, size_t limit);

// Tests that a template or list file can be opened and read: 0 or -1.
int check_file(const char *path);

// Creates a spool test file and has the daemon scan it: 1 (the file is left at *test_path
// for the caller) or 0 (the file is removed). *test_path is the caller's to free() either way.
int check_scan(const zv_file_settings_t *spool, int expand, const char *prefix, uint32_t strip,
               char **test_path);

// check_scan, then removes the test file: 0 or -1.
int check_spool(const zv_file_settings_t *spool, int expand, const char *prefix, uint32_t strip);

// check_scan, then moves the test file into a new quarantine file, removing both: 0 or -1.
int check_move(const zv_file_settings_t *spool, const zv_file_settings_t *quarantine, int expand,
               const char *prefix, uint32_t strip);
