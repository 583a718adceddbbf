// refd_log: zvrefd's log lines on standard error.
//
// Each line is written with one write call, so lines of concurrent sessions never mix.
// Texts from clients are quoted with their non-printable bytes escaped, so a client cannot
// forge log lines.
// Threads: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zvrefd {

// Writes "zvrefd: " + text + "\n" to standard error.
void log_line(const std::string &text);

// Quotes a client text for the log: "..." with \n, \", \\ and \xHH escapes; at most
// `max` bytes of it are shown.
std::string quoted(std::string_view text, size_t max = 300);

// A number as "0x..." hexadecimal.
std::string hex(unsigned long value);

}  // namespace zvrefd
