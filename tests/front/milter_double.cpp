// Test double of libmilter's per-connection calls; see milter_double.h.
#include "milter_double.h"

extern "C" {

// A null context gives null and is not counted.
void *smfi_getpriv(SMFICTX *ctx)
{
    if (ctx == nullptr) return nullptr;
    ++ctx->getpriv_calls;
    return ctx->priv;
}

int smfi_setpriv(SMFICTX *ctx, void *data)
{
    if (ctx == nullptr) return MI_FAILURE;
    ++ctx->setpriv_calls;
    // Storing and clearing fail independently. A refused call is still counted and leaves the old
    // pointer in the slot.
    if (data != nullptr ? ctx->fail_store : ctx->fail_clear) return MI_FAILURE;
    ctx->priv = data;
    return MI_SUCCESS;
}

// The name must match the key with its braces, as in "{i}". The result points into the map's own
// string, so it holds only until that macro is changed or erased.
char *smfi_getsymval(SMFICTX *ctx, char *name)
{
    if (ctx == nullptr || name == nullptr) return nullptr;
    auto it = ctx->macros.find(name);
    return it == ctx->macros.end() ? nullptr : it->second.data();
}

int smfi_chgheader(SMFICTX *ctx, char *name, int index, char *value)
{
    if (ctx == nullptr || name == nullptr) return MI_FAILURE;
    // Recorded before the knob is consulted, so refused calls show up too. A null value, which
    // asks libmilter to delete the header, is stored as "" with null_value set.
    ctx->header_changes.push_back({name, index, value != nullptr ? value : "", value == nullptr});
    return ctx->fail_chgheader ? MI_FAILURE : MI_SUCCESS;
}

int smfi_addheader(SMFICTX *ctx, char *name, char *value)
{
    if (ctx == nullptr || name == nullptr || value == nullptr) return MI_FAILURE;
    if (ctx->fail_addheader) return MI_FAILURE;
    ctx->added_headers.emplace_back(name, value);
    return MI_SUCCESS;
}

int smfi_replacebody(SMFICTX *ctx, unsigned char *body, int length)
{
    // A null body is accepted only with length 0 and recorded as an empty one.
    if (ctx == nullptr || length < 0 || (body == nullptr && length > 0)) return MI_FAILURE;
    if (ctx->fail_replacebody) return MI_FAILURE;
    ctx->bodies.emplace_back(reinterpret_cast<const char *>(body), static_cast<size_t>(length));
    return MI_SUCCESS;
}

int smfi_setreply(SMFICTX *ctx, char *rcode, char *xcode, char *message)
{
    if (ctx == nullptr || rcode == nullptr) return MI_FAILURE;
    // Absent parts are skipped: "550" and "5.7.1" without a text give "550 5.7.1".
    std::string reply = rcode;
    if (xcode != nullptr) reply += std::string(" ") + xcode;
    if (message != nullptr) reply += std::string(" ") + message;
    ctx->replies.push_back(reply);
    return MI_SUCCESS;
}

}  // extern "C"
