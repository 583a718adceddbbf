// refd_options: zvrefd's command line (see refd_options.h).
#include "refd_options.h"

#include "refd_directive.h"

#include <cstdlib>
#include <string_view>

namespace zvrefd {

// One literal holds the whole text, so the defaults it quotes (403, 30 seconds, 1024 sessions) are
// not derived from Options: a changed initialiser there needs the same change here.
const char *usage_text()
{
    return "usage: zvrefd [options] ADDRESS...\n"
           "  ADDRESS                 inet:PORT@HOST (PORT 0: any free port) or local:/PATH\n"
           "  --serve-dir DIR         serve the files below DIR for scans by name (repeatable);\n"
           "                          without one no file is read by name\n"
           "  --pidfile PATH          write a daemon pid file (pid, then one address per line)\n"
           "  --id TEXT               identification text answered to the ID request\n"
           "  --daemon-version N      version number answered (major * 100 + minor), default 403\n"
           "  --base NAME:RECORDS     a virus base reported by the BASES request (repeatable;\n"
           "                          the first one replaces the default bases)\n"
           "  --no-bases              report no virus bases\n"
           "  --idle-timeout SECONDS  end a session whose peer is idle this long (default 30,\n"
           "                          0 for no limit, fractions allowed)\n"
           "  --max-sessions N        sessions served at once (default 1024); more wait\n"
           "  --query-fault MODE      damage every VERSION/ID/BASES answer: close, partial,\n"
           "                          hugelen or stall\n"
           "  --quiet                 no log line per request\n"
           "  --watch-stdin           stop when standard input (a pipe) reaches end of file\n"
           "  --help                  this text\n";
}

namespace {
// The split is at the last colon, so a name may itself contain colons: "a:b:7" gives the name
// "a:b" and 7 records. base is written only after the number has parsed.
bool parse_base(const std::string &arg, Base &base)
{
    size_t colon = arg.rfind(':');
    if (colon == std::string::npos) return false;
    int64_t records = 0;
    if (!parse_number(std::string_view(arg).substr(colon + 1), INT32_MIN, INT32_MAX, records)) return false;
    base.name = arg.substr(0, colon);
    base.records = static_cast<int32_t>(records);
    return true;
}
}  // namespace

// Arguments take effect from left to right and go straight into opts, so opts may be partly filled
// when the result is error or help. A repeated single-value option keeps its last value. --help
// returns as soon as it is reached, before the check for an address.
ParseResult parse_options(int argc, char **argv, Options &opts, std::string &error)
{
    bool bases_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // rfind with position 0 is a prefix test. An argument that does not start with two dashes,
        // "-x" included, is taken as an address.
        if (arg.rfind("--", 0) != 0 || arg == "--") {
            if (arg == "--") {
                // After a bare "--" the rest is taken as addresses even when it starts with
                // dashes. The inner loop uses up i, and the break then leaves the outer loop.
                for (++i; i < argc; ++i) opts.addresses.emplace_back(argv[i]);
                break;
            }
            opts.addresses.push_back(arg);
            continue;
        }
        std::string name = arg;
        std::string value;
        bool has_value = false;
        // Only the first '=' splits, so "--id=a=b" gives the name "--id" and the value "a=b".
        // "--id=" sets has_value with an empty value, which keeps need_value from taking the next
        // argument instead.
        if (size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        // Captures by reference on purpose: taking the following argument advances the loop's own
        // i, so the value is not read again as an option or address. That argument is taken even
        // if it begins with "--".
        auto need_value = [&]() -> bool {
            if (has_value) return true;
            if (i + 1 >= argc) {
                error = "option " + name + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (name == "--help") return ParseResult::help;
        if (name == "--quiet") {
            opts.quiet = true;
        } else if (name == "--watch-stdin") {
            opts.watch_stdin = true;
        } else if (name == "--no-bases") {
            opts.bases.clear();
            // Marks the list as the user's, so a --base that follows adds to the emptied list. In
            // the other order, "--base a:1 --no-bases" ends with no bases.
            bases_given = true;
        } else if (name == "--serve-dir") {
            if (!need_value()) return ParseResult::error;
            std::string warning;
            if (!add_served_dir(opts.served, value, error, warning)) return ParseResult::error;
            // A directory that does not exist yet is accepted; its warning is kept for the log at
            // start instead of ending the parse.
            if (!warning.empty()) opts.warnings.push_back(warning);
        } else if (name == "--pidfile") {
            if (!need_value()) return ParseResult::error;
            if (value.empty()) {
                error = "empty pid file name";
                return ParseResult::error;
            }
            opts.pidfile = value;
        } else if (name == "--id") {
            if (!need_value()) return ParseResult::error;
            opts.id = value;
        } else if (name == "--daemon-version") {
            int64_t v = 0;
            if (!need_value()) return ParseResult::error;
            if (!parse_number(value, INT32_MIN, INT32_MAX, v)) {
                error = "invalid version number: " + value;
                return ParseResult::error;
            }
            opts.version = static_cast<int32_t>(v);
        } else if (name == "--base") {
            Base b;
            if (!need_value()) return ParseResult::error;
            if (!parse_base(value, b)) {
                error = "invalid base (NAME:RECORDS expected): " + value;
                return ParseResult::error;
            }
            // Only the first --base drops the defaults: "--base a:1 --base b:2" leaves exactly a
            // and b.
            if (!bases_given) opts.bases.clear();
            bases_given = true;
            opts.bases.push_back(b);
        } else if (name == "--idle-timeout") {
            if (!need_value()) return ParseResult::error;
            char *end = nullptr;
            double s = std::strtod(value.c_str(), &end);
            // The negated comparison rejects NaN as well as negative numbers, and *end rejects
            // trailing text such as "5s". An empty value needs its own test because strtod then
            // stops at the terminator and returns 0. The limit of 86400 keeps the product below,
            // at most 86400000, within an int.
            if (value.empty() || *end != '\0' || !(s >= 0) || s > 86400) {
                error = "invalid idle timeout: " + value;
                return ParseResult::error;
            }
            opts.idle_ms = static_cast<int>(s * 1000);
            // Zero means no limit, so a positive time that truncates to zero is raised to the
            // shortest limit: 0.0005 s gives 0.5, cut to 0, then set to 1 ms. 1.5 s simply gives
            // 1500.
            if (s > 0 && opts.idle_ms == 0) opts.idle_ms = 1;
        } else if (name == "--max-sessions") {
            int64_t v = 0;
            if (!need_value()) return ParseResult::error;
            if (!parse_number(value, 1, 100000, v)) {
                error = "invalid number of sessions: " + value;
                return ParseResult::error;
            }
            opts.max_sessions = static_cast<int>(v);
        } else if (name == "--query-fault") {
            if (!need_value()) return ParseResult::error;
            // The match is exact and case-sensitive. "none" puts the default back, which cancels
            // an earlier --query-fault on the same line.
            if (value == "close") opts.query_fault = QueryFault::close;
            else if (value == "partial") opts.query_fault = QueryFault::partial;
            else if (value == "hugelen") opts.query_fault = QueryFault::hugelen;
            else if (value == "stall") opts.query_fault = QueryFault::stall;
            else if (value == "none") opts.query_fault = QueryFault::none;
            else {
                error = "invalid query fault: " + value;
                return ParseResult::error;
            }
        } else {
            error = "unknown option " + name;
            return ParseResult::error;
        }
    }
    // Tested after the loop because addresses may stand anywhere among the options.
    if (opts.addresses.empty()) {
        error = "no address to listen on";
        return ParseResult::error;
    }
    return ParseResult::ok;
}

}  // namespace zvrefd
