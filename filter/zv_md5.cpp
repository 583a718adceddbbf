// zv_md5: MD5 over nettle, and the hexadecimal form of a digest.
#include "zv_md5.h"

#include <cstdio>

void zv_md5_init(zv_md5_t *md5)
{
    md5_init(&md5->ctx);
}

void zv_md5_update(zv_md5_t *md5, const void *data, size_t length)
{
    // A zero length adds nothing, and returning early keeps a null data pointer away from nettle.
    if (length == 0) return;
    md5_update(&md5->ctx, length, static_cast<const uint8_t *>(data));
}

void zv_md5_final(zv_md5_t *md5, uint8_t digest[ZV_MD5_DIGEST_SIZE])
{
    md5_digest(&md5->ctx, ZV_MD5_DIGEST_SIZE, digest);
}

void zv_md5_hex(const uint8_t digest[ZV_MD5_DIGEST_SIZE], char hex[ZV_MD5_HEX_SIZE])
{
    // Each call writes two digits and a terminator that the next pair overwrites; the last one,
    // for byte 15, fills positions 30 to 32.
    for (size_t i = 0; i < ZV_MD5_DIGEST_SIZE; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", static_cast<unsigned>(digest[i]));
    hex[ZV_MD5_HEX_SIZE - 1] = '\0';
}
