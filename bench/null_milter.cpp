// null_milter: the floor of the filter benchmark. A libmilter program that accepts every
// message and does nothing else. It registers the same callbacks as zelvo-smf (envelope
// sender and recipients, DATA, headers, end of headers, body, end of message, abort, close)
// with the same interface version and no private data, so the MTA exchanges the same
// packets with it and every cost that remains is libmilter's and the kernel's.
//
// With --no-reply it also negotiates the no-reply flags of protocol 6 for every stage but
// the end of message (and skips connect, HELO and unknown commands), so that the MTA waits
// for one reply per message: what the protocol costs when a milter asks for no more.
//
// Usage: null_milter [--no-reply] unix:/PATH. Runs in the foreground until SIGTERM (libmilter's own
// handling), then removes its socket. Threads: libmilter calls the callbacks from one
// thread per connection; they touch nothing shared.
#include <libmilter/mfapi.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Set once before smfi_main, read-only afterwards.
bool no_reply = false;

sfsistat go_on() { return no_reply ? SMFIS_NOREPLY : SMFIS_CONTINUE; }
sfsistat on_continue(SMFICTX *, char **) { return go_on(); }
sfsistat on_header(SMFICTX *, char *, char *) { return go_on(); }
sfsistat on_eoh(SMFICTX *) { return go_on(); }
sfsistat on_body(SMFICTX *, unsigned char *, size_t) { return go_on(); }
sfsistat on_accept(SMFICTX *) { return SMFIS_ACCEPT; }

// Asks for the no-reply flags and the skipped stages that the MTA offers.
sfsistat on_negotiate(SMFICTX *, unsigned long, unsigned long steps, unsigned long, unsigned long,
                      unsigned long *want_actions, unsigned long *want_steps, unsigned long *, unsigned long *)
{
    constexpr unsigned long wanted = SMFIP_NOCONNECT | SMFIP_NOHELO | SMFIP_NOUNKNOWN | SMFIP_NR_MAIL |
                                     SMFIP_NR_RCPT | SMFIP_NR_DATA | SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY;
    *want_actions = 0;
    *want_steps = no_reply ? steps & wanted : steps & (SMFIP_NOCONNECT | SMFIP_NOHELO | SMFIP_NOUNKNOWN);
    return SMFIS_CONTINUE;
}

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
    if (argc == 3 && std::strcmp(argv[1], "--no-reply") == 0) {
        no_reply = true;
        description.xxfi_negotiate = on_negotiate;
        --argc;
        ++argv;
    }
    if (argc != 2 || std::strncmp(argv[1], "unix:", 5) != 0) {
        std::fprintf(stderr, "usage: null_milter [--no-reply] unix:/PATH\n");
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
