// null_milter: the floor of the filter benchmark. A libmilter program that accepts every
// message and does nothing else. It registers the same callbacks as zelvo-smf (envelope
// sender and recipients, DATA, headers, end of headers, body, end of message, abort, close)
// with the same interface version and no private data, so the MTA exchanges the same
// packets with it and every cost that remains is libmilter's and the kernel's.
//
// With --no-reply it also negotiates what zelvo-smf negotiates with an MTA of milter
// protocol 6: no reply to DATA, headers, end of headers and body chunks (its callbacks
// for those answer SMFIS_NOREPLY; libmilter answers an MTA without them itself).
//
// Usage: null_milter [--no-reply] unix:/PATH. Runs in the foreground until SIGTERM
// (libmilter's own handling), then removes its socket. Threads: libmilter calls the
// callbacks from one thread per connection; they touch nothing shared but the mode, which
// is set before smfi_main.
#include <libmilter/mfapi.h>

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

constexpr unsigned long kNoReplySteps = SMFIP_NR_DATA | SMFIP_NR_HDR | SMFIP_NR_EOH | SMFIP_NR_BODY;
bool no_reply = false;  // --no-reply: the steps of kNoReplySteps go without reply

sfsistat step_reply() { return no_reply ? SMFIS_NOREPLY : SMFIS_CONTINUE; }
sfsistat on_continue(SMFICTX *, char **) { return SMFIS_CONTINUE; }
sfsistat on_header(SMFICTX *, char *, char *) { return step_reply(); }
sfsistat on_eoh(SMFICTX *) { return step_reply(); }
sfsistat on_body(SMFICTX *, unsigned char *, size_t) { return step_reply(); }
sfsistat on_accept(SMFICTX *) { return SMFIS_ACCEPT; }

// As zelvo-smf negotiates: connect, HELO and unknown commands skipped, the no-reply steps
// asked for (libmilter answers an MTA without them itself).
sfsistat on_negotiate(SMFICTX *, unsigned long, unsigned long steps, unsigned long, unsigned long,
                      unsigned long *want_actions, unsigned long *want_steps, unsigned long *want2,
                      unsigned long *want3)
{
    *want_actions = 0;
    *want_steps = (steps & (SMFIP_NOCONNECT | SMFIP_NOHELO | SMFIP_NOUNKNOWN)) | kNoReplySteps;
    *want2 = 0;
    *want3 = 0;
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
    nullptr,  // negotiation: libmilter's own, or on_negotiate with --no-reply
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
