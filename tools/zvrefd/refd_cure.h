// refd_cure: cures a file in place by cutting byte ranges out of it.
//
// The bytes after each range move forward within the same file (same inode, so whoever
// holds the file by name or by descriptor sees the cured contents), and the file is
// truncated to its new length. One 64 KiB buffer; nothing else is held.
// Threads: works on the caller's descriptor only.
#pragma once

#include "refd_mime.h"

#include <string>
#include <vector>

namespace zvrefd {

// Removes the sorted, disjoint ranges from the file open read-write on fd; on failure
// returns false with a reason (the file may then be partly rewritten).
bool cut_ranges(int fd, const std::vector<Range> &ranges, std::string &error);

}  // namespace zvrefd
