// refd_options: zvrefd's command line.
//
// The Options record is filled once on the main thread and only read afterwards (by every
// session thread).
#pragma once

#include "refd_reply.h"
#include "refd_serve.h"

#include <string>
#include <vector>

namespace zvrefd {

struct Options {
    std::vector<std::string> addresses;  // "inet:PORT@HOST" / "local:/path"
    std::string pidfile;
    std::string id = "zvrefd reference scanning daemon (protocol 4.3)";
    int32_t version = 403;
    std::vector<Base> bases = {{"zvrefd-eicar.zvb", 1}, {"zvrefd-directives.zvb", 9}};
    int idle_ms = 30000;       // 0: no limit
    int max_sessions = 1024;
    QueryFault query_fault = QueryFault::none;
    bool quiet = false;
    bool watch_stdin = false;  // stop when standard input reaches end of file
    Served served;             // the directories whose files may be named (--serve-dir)
    std::vector<std::string> warnings;  // what the daemon logs at start about its options
};

enum class ParseResult { ok, help, error };

// Reads the command line into opts; on error sets a message.
ParseResult parse_options(int argc, char **argv, Options &opts, std::string &error);

// The usage text.
const char *usage_text();

}  // namespace zvrefd
