// zelvodc: command-line client of the scanning daemon.
//
// One run: read the options, start the client library with one daemon address, run the
// daemon queries and the one scan asked for, stop the library, print the blocks asked
// for and exit with a code that condenses the verdict. Standard output carries only the
// requested output; usage, option errors and log lines go to standard error.
// Single-threaded; linked with the no-op named mutexes.
#include "zelvodc_input.h"
#include "zelvodc_opts.h"
#include "zelvodc_print.h"

#include "zvc_lib.h"
#include "zvc_log.h"
#include "zvc_owned.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using CText = zvc::text_ptr;

struct ResultDeleter {
    void operator()(zvc_result_t *r) const { zvc_result_free(r); }
};
using Result = std::unique_ptr<zvc_result_t, ResultDeleter>;

// Runs the daemon queries asked for; returns the result of the last one made (0 if none).
int32_t run_queries(const zelvodc_settings_t &s)
{
    int32_t rc = ZVC_OK;
    if (s.show_version) {
        int32_t major = 0, minor = 0;
        rc = zvc_get_version(&major, &minor);
        if (rc == ZVC_OK) zelvodc_print_version(stdout, major, minor);
    }
    if (s.show_id) {
        char *id = nullptr;
        rc = zvc_get_id(&id);
        CText owned(id);
        if (rc == ZVC_OK && owned) zelvodc_print_id(stdout, owned.get());
    }
    if (s.show_bases) {
        char *bases = nullptr;
        int32_t total = 0;
        rc = zvc_get_bases(&bases, &total);
        CText owned(bases);
        if (rc == ZVC_OK && owned) zelvodc_print_bases(stdout, owned.get(), total);
    }
    // Each block leaves at once, so that it keeps its place among the log lines when
    // both streams go to one terminal or file.
    std::fflush(stdout);
    return rc;
}

// Makes the file name absolute and canonical for a scan by the daemon itself. A name
// that cannot be resolved (missing, unreachable, a loop of links) is a bad file, as for
// a scan that opens the file; only a lack of memory is reported as one.
int32_t expand_file_name(std::string &file_name)
{
    errno = 0;
    CText full(realpath(file_name.c_str(), nullptr));
    if (!full) {
        const int err = errno;
        zvc_log(ZVC_LOG_ERRORS, "Can not expand %s.", file_name.c_str());
        return err == ENOMEM ? ZVC_ERR_NO_MEMORY : ZVC_ERR_BAD_FILE;
    }
    zvc_log(ZVC_LOG_VERBOSE, "Filename %s expanded to %s", file_name.c_str(), full.get());
    file_name = full.get();
    return ZVC_OK;
}

// Makes the one scan asked for; the result object goes to `result`.
int32_t run_scan(zelvodc_settings_t &s, InputBuffer &input, Result &result)
{
    zvc_result_t *raw = nullptr;
    int32_t rc;
    const uint32_t limit = static_cast<uint32_t>(s.report_size);
    if (!s.file_name.empty()) {
        if (s.local || s.partial) {
            rc = expand_file_name(s.file_name);
            if (rc != ZVC_OK) return rc;
        }
        const char *name = s.file_name.c_str();
        const auto name_length = static_cast<uint32_t>(std::min<std::size_t>(s.file_name.size(), UINT32_MAX));
        if (s.local) {
            rc = zvc_scanfile(name, name_length, 1, s.options, &raw, limit);
        } else if (s.partial) {
            rc = zvc_scanfilepart(name, name_length, static_cast<uint32_t>(s.offset),
                                  static_cast<uint32_t>(s.length), s.options, &raw, limit);
        } else {
            rc = zvc_scanfile(name, name_length, 0, s.options, &raw, limit);
        }
    } else {
        rc = input.read_all(STDIN_FILENO);
        if (rc != ZVC_OK) return rc;
        rc = zvc_scanbuffer(input.data(), static_cast<uint32_t>(input.size()), s.options, &raw, limit);
    }
    result.reset(raw);
    return rc;
}

int run(int argc, char **argv)
{
    zelvodc_settings_t s;
    if (zelvodc_parse_options(argc, argv, s, stderr) != 0) {
        zelvodc_print_usage(stderr);
        return ZELVODC_EXIT_USAGE;
    }

    zvc_log_init("console", s.quiet ? ZVC_LOG_QUIET : s.debug ? ZVC_LOG_DEBUG : ZVC_LOG_INFO, 0, 0);

    std::string address;
    if (!zelvodc_address(s, address)) {
        zvc_log(ZVC_LOG_ERRORS, "Can not create address string.");
        return ZELVODC_EXIT_CLIENT;
    }
    if (zelvodc_uses_tls(s)) {
        zvc_tls_config_t tls;
        tls.ca_file = s.tls_ca_file.c_str();
        tls.server_name = s.tls_name.c_str();
        tls.cert_file = s.tls_cert.c_str();
        tls.key_file = s.tls_key.c_str();
        tls.key_owner = geteuid();
        if (zvc_tls_setup(&tls) != 0) {
            zvc_log(ZVC_LOG_ERRORS, "Can not set up TLS for <%s>.", address.c_str());
            return ZELVODC_EXIT_CLIENT;
        }
    }
    if (zvc_startup(ZVC_PROTOCOL_VERSION, address.c_str(), s.timeout, 0) != ZVC_OK) {
        zvc_log(ZVC_LOG_ERRORS, "Can not initialize library with address <%s>.", address.c_str());
        return ZELVODC_EXIT_CLIENT;
    }

    int32_t rc = run_queries(s);
    InputBuffer input;
    Result result;
    if (s.scan_requested) rc = run_scan(s, input, result);

    zvc_cleanup();
    zvc_tls_teardown();
    input.reset();

    int code;
    if (!s.scan_requested || rc != ZVC_OK) {
        zvc_log(ZVC_LOG_INFO, "Results: zvclient error %d (%s)", rc, zvc_error_text(rc));
        code = ZELVODC_EXIT_CLIENT;
    } else {
        int32_t status = zvc_result_status(result.get());
        zvc_log(ZVC_LOG_INFO, "Results: daemon return code %#x (%s)", status, zvc_rc_text(status));
        zelvodc_print_result(stdout, s.options, result.get());
        code = zelvodc_exit_code(status);
    }

    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        zvc_log(ZVC_LOG_ERRORS, "Can not write to standard output: %s", std::strerror(errno));
    }
    zvc_log(ZVC_LOG_VERBOSE, "Final code %#x.", code);
    return code;
}

}  // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (...) {
        // Only allocation of the few strings can throw; that is a client-side failure.
        zvc_log(ZVC_LOG_ERRORS, "No memory");
        return ZELVODC_EXIT_CLIENT;
    }
}
