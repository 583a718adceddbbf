// Helpers of the message store tests: file names and shapes, file state, file settings
// whose texts live with them, and a second file system to move files to.
#pragma once

#include "tmpdir.h"
#include "zv_files.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

// Matches a file name against a shape of fixed width. In a shape '?' stands for one
// letter or digit (mkstemp's characters), '#' for one decimal digit, '%' for one
// upper-case hexadecimal digit, '~' for one digit 0 to 7; every other character stands
// for itself.
inline bool has_shape(const std::string &text, const std::string &shape)
{
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        bool ok;
        switch (shape[i]) {
        case '?': ok = std::isalnum(c) != 0; break;
        case '#': ok = std::isdigit(c) != 0; break;
        case '%': ok = std::isdigit(c) != 0 || (c >= 'A' && c <= 'F'); break;
        case '~': ok = c >= '0' && c <= '7'; break;
        default: ok = text[i] == shape[i]; break;
        }
        if (!ok) return false;
    }
    return true;
}

// The text, which is then freed; "<null>" for none.
inline std::string take(char *text)
{
    if (text == nullptr) return "<null>";
    std::string s = text;
    std::free(text);
    return s;
}

// "zvlib[<pid>]: ", the head of the messages that carry the process id.
inline std::string pid_tag() { return "zvlib[" + std::to_string(getpid()) + "]: "; }

// Whether a directory entry of that name exists (a link is not followed).
inline bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The permission bits of path (a link is not followed); 07777 when it is missing.
inline mode_t mode_of(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

// The names in a directory.
inline std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    return out;
}

inline size_t entry_count(const std::string &dir) { return entries(dir).size(); }

// File settings whose texts live as long as the object.
struct Settings {
    std::string directory;
    std::string prefix;
    zv_file_settings_t raw{};

    Settings(std::string dir, int naming, uint16_t permissions = 0600, std::string pfx = "zelvo.tmp.")
        : directory(std::move(dir)), prefix(std::move(pfx))
    {
        raw = zv_file_settings_t{directory.data(), prefix.data(), permissions, naming};
    }
    const zv_file_settings_t *get() const { return &raw; }
};

// A temporary directory on the in-memory file system ("" when none can be made).
class ShmDir {
public:
    ShmDir()
    {
        char tmpl[] = "/dev/shm/zvtest-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~ShmDir()
    {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ShmDir(const ShmDir &) = delete;
    ShmDir &operator=(const ShmDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline dev_t device_of(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Two directories on different file systems, or a reason to skip.
struct TwoFileSystems {
    TempDir disk;
    ShmDir shm;
    std::string reason;
    TwoFileSystems()
    {
        if (shm.path().empty())
            reason = "no /dev/shm directory could be made; a move across file systems cannot be tested here";
        else if (device_of(shm.path()) == device_of(disk.path()))
            reason = "/dev/shm and " + disk.path() + " are on the same file system; no second file system to move to";
    }
};
