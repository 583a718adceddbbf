// zelvodc_opts: the command line of zelvodc, read with getopt into one settings record.
//
// The parser fills a zelvodc_settings_t that the caller owns; it keeps no state of its
// own apart from getopt's globals. Option-error messages go to the stream the caller
// names (the caller then prints the usage text). Single-threaded, called once per run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// The getopt option string of zelvodc.
inline constexpr const char *ZELVODC_OPTSTRING = "xmekihqws:r:t:n:p:d:u:c:o:l:f:A:C:K:N:";

// Which of -c, -o and -l were accepted (a partial scan needs all three).
enum : unsigned {
    ZELVODC_MARK_C = 0x1,
    ZELVODC_MARK_O = 0x2,
    ZELVODC_MARK_L = 0x4,
    ZELVODC_MARK_ALL = 0x7,
};

// Everything the command line asks for; all zero or empty at start.
struct zelvodc_settings_t {
    std::string file_name;    // -f, -c; empty: scan standard input
    std::string host;         // -n
    std::string socket_file;  // -u: a socket path, or a "tls:" port "@" host address
    std::string tls_ca_file;  // -A: CA of a "tls:" daemon's certificate
    std::string tls_cert;     // -C: client certificate
    std::string tls_key;      // -K: its key
    std::string tls_name;     // -N: name the daemon's certificate carries (default: the host)
    std::string pid_file;     // -d
    int32_t port = 0;         // -p; 0: not given
    int32_t timeout = 0;      // -t; handed to the library unchanged (whole seconds)
    int32_t offset = 0;       // -o
    int32_t length = 0;       // -l
    uint32_t options = 0;     // scan option bits (-h -m -e -k -rv -rr -rc)
    int32_t report_size = 0;  // -rs: list limit of the scan
    bool show_version = false;
    bool show_id = false;
    bool show_bases = false;
    bool scan_requested = false;  // -f, -i, -c
    bool partial = false;         // -c
    bool local = false;           // -x
    bool quiet = false;           // -q
    bool debug = false;           // -w
    unsigned marks = 0;           // ZELVODC_MARK_* bits
};

// Reads the options of argv into settings. Returns 0 to go on, -1 when the run must
// stop with the usage text (the reason was already written to `diag`, or by getopt).
int zelvodc_parse_options(int argc, char **argv, zelvodc_settings_t &settings, FILE *diag);
