// Test double of the libmilter calls the milter callbacks use (smfi_getpriv, smfi_setpriv,
// smfi_getsymval, smfi_chgheader, smfi_addheader, smfi_replacebody, smfi_setreply), linked into the callback tests in place
// of libmilter (a link-time choice: the program links the real library).
//
// A connection is a `struct smfi_str` of this file: its private-data slot, the macros the
// MTA would supply, knobs that make the calls fail, and a record of the calls. Tests own
// their contexts (one per simulated connection); a context is used by one thread at a time,
// so connections on different threads need no lock.
#pragma once

#include <libmilter/mfapi.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

// One smfi_chgheader call.
struct HeaderChange {
    std::string name;
    int index;
    std::string value;
    bool null_value;  // the value pointer was null
};

struct smfi_str {
    void *priv = nullptr;                       // the private-data slot
    std::map<std::string, std::string> macros;  // "{i}", "{_}", ...; absent: getsymval gives null

    // Knobs: the call fails (MI_FAILURE) and changes nothing.
    bool fail_store = false;  // smfi_setpriv with a non-null pointer
    bool fail_clear = false;  // smfi_setpriv with null
    bool fail_chgheader = false;
    bool fail_addheader = false;
    bool fail_replacebody = false;

    // Record of the calls.
    int setpriv_calls = 0;
    int getpriv_calls = 0;
    std::vector<HeaderChange> header_changes;  // successful and failed calls
    std::vector<std::pair<std::string, std::string>> added_headers;  // successful smfi_addheader calls
    std::vector<std::string> bodies;           // the bytes of each smfi_replacebody call
    std::vector<std::string> replies;          // each smfi_setreply: "code xcode text"
};
