// null_milter: the floor of the filter benchmark. A libmilter program that accepts every
// message and does nothing else. It registers the same callbacks as zelvo-smf (envelope
// sender and recipients, DATA, headers, end of headers, body, end of message, abort, close)
// with the same interface version and no private data, so the MTA exchanges the same
// packets with it and every cost that remains is libmilter's and the kernel's.
//
// Usage: null_milter unix:/PATH. Runs in the foreground until SIGTERM (libmilter's own
// handling), then removes its socket. Threads: libmilter calls the callbacks from one
// thread per connection; they touch nothing shared.
#include <libmilter/mfapi.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

sfsistat on_continue(SMFICTX *, char **) { return SMFIS_CONTINUE; }
sfsistat on_header(SMFICTX *, char *, char *) { return SMFIS_CONTINUE; }
sfsistat on_eoh(SMFICTX *) { return SMFIS_CONTINUE; }
sfsistat on_body(SMFICTX *, unsigned char *, size_t) { return SMFIS_CONTINUE; }
sfsistat on_accept(SMFICTX *) { return SMFIS_ACCEPT; }

char kName[] = "zelvo benchmark floor";

smfiDesc description = {
    kName,
    SMFI_VERSION,  // the interface version zelvo-smf is written for
    0,  // changes nothing
    nullptr,  // connect
    nullptr,  // helo
    on_continue,
    on_continue,
    on_header,
    on_eoh,
    on_body,
    on_accept,  // end of message
    on_accept,  // abort
    on_accept,  // close
    nullptr,  // unknown command
    on_eoh,   // DATA
    nullptr,  // negotiation
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2 || std::strncmp(argv[1], "unix:", 5) != 0) {
        std::fprintf(stderr, "usage: null_milter unix:/PATH\n");
        return 64;
    }
    if (smfi_setconn(argv[1]) != MI_SUCCESS || smfi_settimeout(60) != MI_SUCCESS ||
        smfi_register(description) != MI_SUCCESS) {
        std::fprintf(stderr, "null_milter: cannot set up libmilter\n");
        return 70;
    }
    // Open the socket now (removing a stale one), so that its appearance means ready.
    if (smfi_opensocket(1) != MI_SUCCESS) {
        std::fprintf(stderr, "null_milter: cannot open %s\n", argv[1]);
        return 70;
    }
    const int rc = smfi_main();
    unlink(argv[1] + 5);
    return rc == MI_SUCCESS ? 0 : 70;
}
