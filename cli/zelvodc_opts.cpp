// zelvodc_opts: getopt loop of zelvodc and the checks of the option values.
#include "zelvodc_opts.h"

#include "zvc_lib.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unistd.h>

namespace {

// A number option: its value must begin with a decimal digit; trailing characters are
// ignored. A value beyond the signed 32-bit range is refused like a non-number, so that
// an oversized port, offset or length never turns silently into "not given".
bool read_number(const char *text, int32_t &value)
{
    if (text == nullptr || *text < '0' || *text > '9') return false;
    errno = 0;
    long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v > INT32_MAX) return false;
    value = static_cast<int32_t>(v);
    return true;
}

// The report size after "-rs": any text, converted as far as it is a number (no digit
// check, so "-rs" alone or "-rsx" give 0); out-of-range values are clamped.
int32_t read_report_size(const char *text)
{
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

constexpr const char *MSG_SOURCE_TWICE = "\nYou cannot use -f and -i option together.";
constexpr const char *MSG_OFFSET = "\nError reading offset argument (-o option).";
constexpr const char *MSG_LENGTH = "\nError reading length argument (-l option).";
constexpr const char *MSG_PORT = "\nError reading port argument (-p option).";
constexpr const char *MSG_TIMEOUT = "\nError reading timeout argument (-t timeout).";
constexpr const char *MSG_SHOW = "\nInvalid option show (-s?)";
constexpr const char *MSG_RETURN = "\nInvalid option return (-r?)";
constexpr const char *MSG_PARTIAL = "\nFor scan only part file you SHOULD define -c -o -l options.";

}  // namespace

int zelvodc_parse_options(int argc, char **argv, zelvodc_settings_t &s, FILE *diag)
{
    auto stop = [diag](const char *message) {
        std::fputs(message, diag);
        return -1;
    };

    if (argc < 2) return -1;

    // "+": stop at the first operand, as POSIX getopt does.
    const std::string optstring = std::string("+") + ZELVODC_OPTSTRING;
    optind = 1;
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, optstring.c_str())) != -1) {
        switch (c) {
        case 'f':
            if (s.scan_requested) return stop(MSG_SOURCE_TWICE);
            if (optarg != nullptr) s.file_name = optarg;
            s.scan_requested = true;
            break;
        case 'i':
            if (s.scan_requested) return stop(MSG_SOURCE_TWICE);
            s.scan_requested = true;
            break;
        case 'c':
            s.file_name = optarg;
            s.scan_requested = true;
            s.partial = true;
            s.marks |= ZELVODC_MARK_C;
            break;
        case 'o':
            if (!read_number(optarg, s.offset)) return stop(MSG_OFFSET);
            s.marks |= ZELVODC_MARK_O;
            break;
        case 'l':
            if (!read_number(optarg, s.length)) return stop(MSG_LENGTH);
            s.marks |= ZELVODC_MARK_L;
            break;
        case 'n':
            s.host = optarg;
            break;
        case 'p':
            if (!read_number(optarg, s.port)) return stop(MSG_PORT);
            break;
        case 't':
            if (!read_number(optarg, s.timeout)) return stop(MSG_TIMEOUT);
            break;
        case 'u':
            s.socket_file = optarg;
            break;
        case 'd':
            s.pid_file = optarg;
            break;
        case 'A':
            s.tls_ca_file = optarg;
            break;
        case 'C':
            s.tls_cert = optarg;
            break;
        case 'K':
            s.tls_key = optarg;
            break;
        case 'N':
            s.tls_name = optarg;
            break;
        case 'h':
            s.options |= ZVC_OPT_HEURISTIC;
            break;
        case 'm':
            s.options |= ZVC_OPT_RULES;
            break;
        case 'e':
            s.options |= ZVC_OPT_MAIL;
            break;
        case 'k':
            s.options |= ZVC_OPT_CURE;
            break;
        case 'x':
            s.local = true;
            break;
        case 's':
            switch (optarg[0]) {
            case 'b': s.show_bases = true; break;
            case 'i': s.show_id = true; break;
            case 'v': s.show_version = true; break;
            default: return stop(MSG_SHOW);
            }
            break;
        case 'r':
            switch (optarg[0]) {
            case 'v': s.options |= ZVC_OPT_VIRUSES; break;
            case 'r': s.options |= ZVC_OPT_REPORT; break;
            case 'c': s.options |= ZVC_OPT_CODES; break;
            case 's': s.report_size = read_report_size(optarg + 1); break;
            default: return stop(MSG_RETURN);
            }
            break;
        case 'q':
            s.quiet = true;
            break;
        case 'w':
            s.debug = true;
            break;
        default:
            // Unknown letter or missing value: getopt has complained already.
            return -1;
        }
    }

    if (s.partial && (s.marks & ZELVODC_MARK_ALL) != ZELVODC_MARK_ALL) return stop(MSG_PARTIAL);
    return 0;
}
