// Fuzz target: daemon address specifications and daemon pid files: addrlist_add with
// "inet:", "local:", "default" and "pid:" specifications, through create_ipc_addr and
// parse_addr, then the walk over the list and a channel for every UNIX-domain entry.
//
// Input: a 32-bit session timeout in seconds, then up to 8 records of a kind byte and a
// 16-bit counted text: an odd kind makes the text the contents of a pid file added as
// "pid:" and its path, an even kind adds the text itself as a specification. Host names
// are never looked up (cache 0), so no input reaches the resolver. Inputs that mention
// /dev, /proc or /sys are skipped (a "pid:" specification would read that file).
// Checks: an addition that succeeds adds at least one entry; every entry has a known
// type, a terminated name, the budget of the timeout and, for UNIX-domain sockets, the
// path in its socket address.
#include "fuzz_support.h"
#include "zvc_addrlist.h"
#include "zvc_ipc.h"

#include <cstring>

namespace {

size_t count(zvc_addrlist_t *list)
{
    size_t n = 0;
    for (zvc_addrlist_entry_t *e = addrlist_next(list, nullptr); e != nullptr; e = addrlist_next(list, e)) ++n;
    return n;
}

void check_entry(const zvc_addrlist_entry_t *e, zvc_timeout_t budget)
{
    if (e->addr == nullptr) zvfuzz::fail("addrlist: an entry without address record");
    if (e->timeout != budget) zvfuzz::fail("addrlist: an entry with another budget");
    if (strnlen(e->addr->name, sizeof e->addr->name) == sizeof e->addr->name)
        zvfuzz::fail("addrlist: an address name is not terminated");
    if (e->addr->resolved != 0) zvfuzz::fail("addrlist: resolved although cache was 0");
    if (e->type == ZVC_IPC_TYPE_LOCAL) {
        const sockaddr_un &un = e->addr->addr.un;
        if (un.sun_family != AF_UNIX) zvfuzz::fail("addrlist: a local entry without AF_UNIX");
        if (strnlen(un.sun_path, sizeof un.sun_path) == sizeof un.sun_path)
            zvfuzz::fail("addrlist: a socket path is not terminated");
        if (un.sun_path[0] != '/' || std::strcmp(un.sun_path, e->addr->name) != 0)
            zvfuzz::fail("addrlist: the socket path is not the entry's name");
        // A channel for it: a socket is made and closed, nothing is connected.
        zvc_ipc_t *channel = nullptr;
        if (create_ipc(e->type, nullptr, e->addr, e->timeout, 1, &channel) == 0) delete_ipc(&channel);
        if (channel != nullptr) zvfuzz::fail("addrlist: a channel was not released");
    } else if (e->type == ZVC_IPC_TYPE_INET) {
        if (e->addr->addr.in.sin_family != AF_INET) zvfuzz::fail("addrlist: a tcp entry without AF_INET");
    } else {
        zvfuzz::fail("addrlist: an entry of unknown type");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zvfuzz::init_logging();
    // The resolver mutex that service names are looked up under.
    if (init_ipc_system() != 0) zvfuzz::fail("addrlist: cannot start the transport");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (zvfuzz::names_system_path(std::string_view(reinterpret_cast<const char *>(data), size))) return -1;
    const int descriptors = zvfuzz::open_descriptors();
    zvfuzz::Input in(data, size);
    const auto timeout = static_cast<int32_t>(in.u32());
    const int64_t budget = timeout <= 0 ? ZVC_TIMEOUT_INFINITE : int64_t{timeout} * 1000;
    zvc_addrlist_t *list = addrlist_create();
    if (list == nullptr) zvfuzz::fail("addrlist: cannot create a list");
    for (int record = 0; record < 8 && !in.empty(); ++record) {
        const bool pid_file = (in.byte() & 1) != 0;
        const std::string text(in.text());
        std::string spec = text.c_str();  // up to a zero byte, as a C caller would pass it
        if (pid_file) spec = "pid:" + zvfuzz::write_scratch("daemon.pid", text);
        const size_t before = count(list);
        const int ok = addrlist_add(list, spec.c_str(), timeout, 0);
        const size_t after = count(list);
        if (ok == 1) {
            if (budget > ZVC_TIMEOUT_MAX) zvfuzz::fail("addrlist: a timeout above 4 hours accepted");
            if (after <= before) zvfuzz::fail("addrlist: success without a new entry");
        } else if (ok != 0) {
            zvfuzz::fail("addrlist: addrlist_add answered neither 1 nor 0");
        }
    }
    for (zvc_addrlist_entry_t *e = addrlist_next(list, nullptr); e != nullptr; e = addrlist_next(list, e))
        check_entry(e, static_cast<zvc_timeout_t>(budget));
    addrlist_delete(list);
    if (zvfuzz::open_descriptors() != descriptors) zvfuzz::fail("addrlist: a descriptor was left open");
    return 0;
}
