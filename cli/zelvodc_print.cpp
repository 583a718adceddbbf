// zelvodc_print: usage text, daemon address, printed blocks and exit code of zelvodc.
#include "zelvodc_print.h"

#include "zvc_lib.h"
#include "zvc_owned.h"
#include "zvc_strings.h"

#include <cstdlib>
#include <strings.h>
#include <memory>

namespace {

// The version in this literal is typed out separately from ZELVODC_VERSION, which the -sv block
// prints, so a version change has to touch both.
constexpr const char *USAGE =
    "\n"
    "Usage: zelvodc [options]\n"
    "Command line client (v.4.29.12f) to Zelvo daemon\n"
    "\n"
    " -fFILE_NAME      file to scan\n"
    " -i               read data from stdin\n"
    " -dPIDFILE_NAME   Zelvo daemon PID-file (/var/run/zelvod.pid is default)\n"
    " -uSOCKET_FILE    Zelvo daemon UNIX-socket file, or tls:PORT@HOST for a daemon behind TLS\n"
    " -ACA_FILE        CA certificates that a TLS daemon's certificate must chain to\n"
    " -CCERT_FILE      client certificate for a TLS daemon (with -K)\n"
    " -KKEY_FILE       private key of the client certificate (readable only by its owner)\n"
    " -NNAME           name the TLS daemon's certificate must carry (default: HOST)\n"
    " -cFILE_NAME      name of file for partial scanning (offset and length must be defined)\n"
    " -oOFFSET         offset in file for partial scanning\n"
    " -lLENGTH         length of file for partial scanning\n"
    " -nINETADDRESS    Zelvo daemon Internet address (IP or domain name)\n"
    " -pPORT           Zelvo daemon TCP port\n"
    " -tTIMEOUT        timeout (milliseconds) for communcation operations\n"
    " -h               use heuristic analyser\n"
    " -m               use FilterRules from zelvo32.ini\n"
    " -x               scan object as local file\n"
    " -sb              show virus bases info\n"
    " -si              show daemon id string\n"
    " -sv              show daemon version\n"
    " -rv              return virus names\n"
    " -rc              return extended codes\n"
    " -rr              return report lines\n"
    " -rsSIZE          size of report (in bytes)\n"
    " -q               quiet mode\n"
    " -w               debug mode\n"
    " -e               file in e-mail format\n"
    " -k               cure mail (works only with -e and -x options)\n"
    "\n"
    "  Return values:\n"
    "  0 - ok\n"
    "  If return code is not zero, then\n"
    "  Bit\n"
    "  0 - virus found (known, unknown, modification)\n"
    "  1 - skipped object (symlink, no regfile, skipped)\n"
    "  2 - object skipped by archive restrictions\n"
    "      (exceed level of archive recursion, too big compression ratio, extracted file is too big)\n"
    "  3 - daemon errors (socket & file i/o errors, timeouts, no memory)\n"
    "  4 - client errors (no memory, no daemon)\n"
    "  6 - object rejected by daemons RE-filter\n"
    "  7 - usage";

// Status bits behind each exit code bit.
constexpr int32_t VIRUS_BITS = ZVC_RC_KNOWN_VIRUS | ZVC_RC_UNKNOWN_VIRUS | ZVC_RC_MODIFICATION;
constexpr int32_t SKIPPED_BITS =
    ZVC_RC_CRC_ERROR | ZVC_RC_TIMEOUT | ZVC_RC_SYMLINK | ZVC_RC_NOT_REGULAR | ZVC_RC_SKIPPED;
constexpr int32_t ARCHIVE_BITS = ZVC_RC_TOO_BIG | ZVC_RC_RATIO | ZVC_RC_ARCHIVE_LEVEL;
constexpr int32_t DAEMON_ERROR_BITS = ZVC_RC_READ_ERROR | ZVC_RC_WRITE_ERROR | ZVC_RC_NO_MEMORY |
                                      ZVC_RC_SOCKET_ERROR | ZVC_RC_INVALID_CALL;
constexpr int32_t RULE_BITS = ZVC_RC_RULE_REJECT;
// Pins the groups to their numeric values, so a renumbered status constant or a regrouped mask
// stops the build instead of silently changing the exit codes. No two masks share a bit, so one
// status bit sets at most one bit of the exit code.
static_assert(VIRUS_BITS == 0xE0 && SKIPPED_BITS == 0x1E08 && ARCHIVE_BITS == 0x46000 &&
              DAEMON_ERROR_BITS == 0x8017 && RULE_BITS == 0x20000);


}  // namespace

const char *zelvodc_usage_text() { return USAGE; }

void zelvodc_print_usage(FILE *out)
{
    std::fputs(USAGE, out);
    std::fputc('\n', out);
}

// The first setting present wins and the later ones are ignored: with both -u and -n given, only
// the -u value is used. The string is stored in address even when the result is false.
bool zelvodc_address(const zelvodc_settings_t &s, std::string &address)
{
    // This test must precede the plain socket one, because both read socket_file: otherwise
    // "tls:3001@host" would become "local:tls:3001@host".
    if (zelvodc_uses_tls(s)) {
        address = s.socket_file;
    } else if (!s.socket_file.empty()) {
        address = "local:" + s.socket_file;
    } else if (!s.pid_file.empty()) {
        address = "pid:" + s.pid_file;
    } else if (!s.host.empty() || s.port > 0) {
        // Either half of the pair may be missing: -p 3001 alone gives "inet:3001@localhost", and
        // -n host alone gives "inet:3000@host". A port of 0 counts as not given, so -p 0 without a
        // host ends at "default".
        int32_t port = s.port > 0 ? s.port : 3000;
        address = "inet:" + std::to_string(port) + "@" + (s.host.empty() ? "localhost" : s.host);
    } else {
        address = "default";
    }
    // The limit includes the prefix, so after the six characters of "local:" a socket path may
    // have up to 1018.
    return address.size() <= ZELVODC_ADDRESS_MAX;
}

// The prefix matches in any letter case, and an empty socket_file does not match.
bool zelvodc_uses_tls(const zelvodc_settings_t &s) { return strncasecmp(s.socket_file.c_str(), "tls:", 4) == 0; }

// Groups add up: status 0x2020 has 0x20 in VIRUS_BITS and 0x2000 in ARCHIVE_BITS, which gives 1 |
// 4 = 5. Status bits outside the five masks leave the code unchanged. Values 16 and 128 cannot
// arise here, which keeps client failures and usage errors distinct from verdicts.
int zelvodc_exit_code(int32_t status)
{
    int code = 0;
    if (status & VIRUS_BITS) code |= 1;
    if (status & SKIPPED_BITS) code |= 2;
    if (status & ARCHIVE_BITS) code |= 4;
    if (status & DAEMON_ERROR_BITS) code |= 8;
    if (status & RULE_BITS) code |= 64;
    return code;
}

void zelvodc_print_version(FILE *out, int32_t major, int32_t minor)
{
    std::fprintf(out, "- Version: Zelvo Daemon %d.%d\n", major, minor);
    std::fprintf(out, "-          Command line client %s\n", ZELVODC_VERSION);
}

void zelvodc_print_id(FILE *out, const char *id) { std::fprintf(out, "- Description: %s\n", id); }

void zelvodc_print_bases(FILE *out, const char *bases, int32_t total_records)
{
    std::fprintf(out, "- Loaded bases:\n%s\nTotal %d virus-finding recoreds.\n", bases, total_records);
}

// The caller runs this after zvc_cleanup, so what is called here must work on the result object
// alone, without a started library.
void zelvodc_print_result(FILE *out, uint32_t options, zvc_result_t *result)
{
    if (options & ZVC_OPT_REPORT) {
        std::fprintf(out, "\n----- Zelvo report begin -----\n%s\n----- Zelvo report end -----\n",
                     zvc_result_report(result));
    }
    if (options & ZVC_OPT_VIRUSES) {
        // A null list drops the whole block, markers included, while an empty list still prints
        // both markers.
        if (zvc_strlist_t *viruses = zvc_result_viruses(result)) {
            std::fputs("\n----- Zelvo found viruses list begin -----", out);
            // The loop below advances a position kept in the list, so it is set back to the start
            // first.
            zvc_strlist_rewind(viruses, 0);
            while (const char *name = zvc_strlist_next(viruses)) std::fprintf(out, "\n%s", name);
            std::fputs("\n----- Zelvo found viruses list end -----\n", out);
        }
    }
    if (options & ZVC_OPT_CODES) {
        // The text is owned here and released at the end of the block. If it is null, the markers
        // are still printed around an empty line.
        zvc::text_ptr stats(zvc_stats_text(zvc_result_stats(result)));
        std::fprintf(out, "\n----- Zelvo statistic begin -----\n%s\n----- Zelvo statistic end -----\n",
                     stats ? stats.get() : "");
    }
}
