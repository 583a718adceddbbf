// refd_serve: the served directories of local scans (see refd_serve.h).
#include "refd_serve.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace zvrefd {

namespace {

// realpath(3) of path: true with *resolved, or false with errno.
bool resolve(const std::string &path, std::string *resolved)
{
    // With a null buffer realpath allocates the result with malloc, hence std::free as the
    // deleter. It fails when a component of the path is missing.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return false;
    *resolved = real.get();
    return true;
}

// The text lists the directories as they were given, not as they resolve now.
std::string outside(const Served &served, const std::string &path)
{
    if (served.dirs.empty())
        return "refused: no directory is served for local scans (zvrefd --serve-dir); send the data instead";
    std::string list;
    for (const std::string &d : served.dirs) list += (list.empty() ? "" : ", ") + d;
    return "refused: " + path + " is outside the directories served for local scans (" + list + ")";
}

}  // namespace

// The stored path is absolute but keeps its symbolic links, which is_served resolves at each
// check. On error served is left unchanged.
bool add_served_dir(Served &served, const std::string &dir, std::string &error, std::string &warning)
{
    warning.clear();
    if (dir.empty()) {
        error = "empty directory name for --serve-dir";
        return false;
    }
    std::error_code ec;
    // Ties a relative name to the working directory of this moment. The normalising is purely
    // textual: "/srv/a/../b" becomes "/srv/b".
    const std::string absolute = std::filesystem::absolute(dir, ec).lexically_normal().string();
    struct stat st {};
    if (ec || absolute.empty()) {
        error = "cannot serve directory " + dir + ": " + ec.message();
        return false;
    }
    if (::stat(absolute.c_str(), &st) != 0) {
        // Only a missing directory is tolerated; other failures, such as a lack of permission, are
        // errors.
        if (errno != ENOENT) {
            error = "cannot serve directory " + dir + ": " + std::strerror(errno);
            return false;
        }
        warning = "served directory " + absolute + " does not exist (yet): nothing below it is read until it does";
    } else if (!S_ISDIR(st.st_mode)) {
        error = "cannot serve directory " + dir + ": not a directory";
        return false;
    }
    served.dirs.push_back(absolute);
    return true;
}

// The comparison is textual, so resolved must already be free of links and dots.
bool is_served(const Served &served, const std::string &resolved)
{
    for (const std::string &given : served.dirs) {
        std::string d;
        if (!resolve(given, &d)) continue;  // missing now: serves nothing
        // "/" already ends in the separator, so the boundary test below would look for a second
        // slash and fail.
        if (d == "/") return !resolved.empty() && resolved[0] == '/';
        // The character after the prefix must be a slash or the end: "/srv/a" covers "/srv/a" and
        // "/srv/a/x" but not "/srv/ab".
        if (resolved.compare(0, d.size(), d) == 0 && (resolved.size() == d.size() || resolved[d.size()] == '/'))
            return true;
    }
    return false;
}

int open_served(const Served &served, const std::string &path, int flags, std::string &error, bool &refused)
{
    refused = false;
    std::string resolved;
    if (!resolve(path, &resolved)) {
        // Building the message may change errno, and scan_file looks at it to decide on a second
        // attempt.
        const int err = errno;
        error = std::string("cannot open: ") + std::strerror(err);
        errno = err;
        return -1;
    }
    if (!is_served(served, resolved)) {
        refused = true;
        error = outside(served, resolved);
        return -1;
    }
    // The resolved path had no links, so O_NOFOLLOW fails if its last component has become one
    // since.
    const int fd = ::open(resolved.c_str(), flags | O_NOFOLLOW);
    if (fd < 0) {
        const int err = errno;
        error = std::string("cannot open: ") + std::strerror(err);
        errno = err;
        return -1;
    }
    // A directory on the way may have been swapped for a link between the check and the
    // open: what counts is where the open descriptor is.
    std::string opened;
    if (!resolve("/proc/self/fd/" + std::to_string(fd), &opened) || !is_served(served, opened)) {
        ::close(fd);
        // A descriptor whose path no longer resolves, for instance because the file was deleted
        // meanwhile, counts as refused too. The check needs /proc to be mounted.
        refused = true;
        error = outside(served, resolved);
        return -1;
    }
    return fd;
}

}  // namespace zvrefd
