// zq_store: zelvoq's access to the quarantine directory. It opens the directory once and
// reaches every file through that descriptor (openat, unlinkat, renameat), never through
// a symbolic link, and takes only files the filter made: a name of the configured naming
// pattern and prefix, a regular file with one link, owned by the filter's account.
//
// Ownership: a zq_dir_t owns its directory descriptor; descriptors handed out by
// open_file are the caller's (a zvc::unique_fd). Entries are plain values.
// Threads: one zq_dir_t is used by one thread.
#pragma once

#include "zv_files.h"
#include "zv_qmeta.h"
#include "zvc_owned.h"

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// The name of the subdirectory that release --keep moves released messages into.
inline constexpr const char *ZQ_RELEASED_DIR = "released";

// One quarantined message as zelvoq sees it.
struct zq_entry_t {
    std::string id;          // the quarantine file's name
    struct stat st {};       // its status
    int meta_state = 0;      // 1: metadata read, 0: none, -1: refused (meta_error says why)
    zv_qmeta_t meta;         // valid when meta_state is 1
    std::string meta_error;  // why the metadata was refused
    std::string sender;      // the envelope sender: the metadata's, else the Return-Path line's
    int64_t time = 0;        // when quarantined: the metadata's time, else the file's mtime
    int64_t headers_offset = 0;  // where the message's own headers begin
};

class zq_dir_t {
public:
    // Opens path (not through a link) for files of owner named by naming's prefix: true,
    // or false with *error.
    bool open(const char *path, uid_t owner, const zv_file_settings_t &naming, std::string *error) noexcept;
    // Opens the subdirectory name of this directory (created with mode 0700 when create is
    // set and it is missing) as a zq_dir_t of the same rules: true, or false with *error.
    bool open_sub(const char *name, bool create, zq_dir_t *sub, std::string *error) const noexcept;
    int fd() const { return dir_.get(); }
    // Whether name has the form of a quarantine file name of the configured prefix.
    bool name_is_ours(std::string_view name) const noexcept;
    // The quarantine files, oldest first; every name that looks like one but is refused
    // (a link, another owner, ...) is described in *problems (as is a lack of memory,
    // which gives an empty list).
    std::vector<zq_entry_t> list(std::vector<std::string> *problems) const noexcept;
    // Opens the quarantine file id for reading and fills *entry: the descriptor, or an
    // invalid one with *error (unknown id, a link, not the filter's, metadata refused is
    // not an error here: see entry->meta_state).
    zvc::unique_fd open_file(const std::string &id, zq_entry_t *entry, std::string *error) const noexcept;
    // Takes the lock of an open quarantine file (flock, not waiting) that serialises the
    // zelvoq runs working on it, and checks that it is still in the directory: true, or
    // false with *error (another zelvoq holds it, or it was removed meanwhile).
    static bool lock(int fd, const std::string &id, std::string *error) noexcept;
    // Removes the quarantine file id and its metadata: true, or false with *error. With
    // take_lock unset the caller already holds the file's lock.
    bool remove(const std::string &id, std::string *error, bool take_lock = true) const noexcept;
    // Moves the quarantine file id and its metadata into the directory to (the caller
    // holds the file's lock): true or false.
    bool move_to(const zq_dir_t &to, const std::string &id, std::string *error) const noexcept;
    // Removes metadata files (and left-over temporary ones) and release tickets whose
    // quarantine file is gone and that are older than cutoff: how many were removed.
    int remove_orphans(int64_t cutoff, std::vector<std::string> *problems) const noexcept;

private:
    bool check(const std::string &id, const struct stat &st, std::string *error) const;
    zvc::unique_fd dir_;
    std::string path_;
    uid_t owner_ = 0;
    std::string prefix_;
};
