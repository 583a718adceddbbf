// refd_serve: the directories zvrefd serves for local scans (requests that name a file),
// and the opening of a named file beneath one of them.
//
// A request may name only a file below a served directory: the name is resolved first
// (realpath: every "..", "." and symbolic link taken apart), the result must lie below a
// served directory as it resolves at that moment, and the file opened must still be
// there once it is open (its descriptor's path, which no later rename or link can
// change). A served directory may be missing at start (the filter's spool before the
// filter is installed): nothing is read below it until it exists. Without a served
// directory no file is read by name; data sent by the client is scanned as always.
//
// Ownership: a Served is a plain value; the descriptor open_served hands out is the
// caller's. Threads: filled once on the main thread, then only read by every session.
#pragma once

#include <string>
#include <vector>

namespace zvrefd {

struct Served {
    std::vector<std::string> dirs;  // absolute paths as given (resolved at each request)
};

// Adds dir to served: true (with warning set when it does not exist yet), or false with
// error (empty, or not a directory).
bool add_served_dir(Served &served, const std::string &dir, std::string &error, std::string &warning);

// Whether the resolved absolute path lies below (or is) one of the served directories.
bool is_served(const Served &served, const std::string &resolved);

// Opens the file path names with flags (O_NOFOLLOW is added) when it lies below a
// served directory: the descriptor, or -1 with error and refused (set when the path is
// outside every served directory; clear when it cannot be opened: errno's text, errno
// kept).
int open_served(const Served &served, const std::string &path, int flags, std::string &error, bool &refused);

}  // namespace zvrefd
