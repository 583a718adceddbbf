// zv_md5: the MD5 message digest (RFC 1321), used for the secure hash that marks the
// filter's own notifications.
//
// Computed by Debian's nettle library. A zv_md5_t is plain caller-owned state with no
// heap memory; one context is used by one thread at a time.
#pragma once

#include <nettle/md5.h>

#include <cstddef>
#include <cstdint>

// Size of an MD5 digest in bytes.
inline constexpr size_t ZV_MD5_DIGEST_SIZE = MD5_DIGEST_SIZE;

// Size of a digest written as lowercase hexadecimal digits, terminator included.
inline constexpr size_t ZV_MD5_HEX_SIZE = 2 * MD5_DIGEST_SIZE + 1;

// Digest state of one computation.
struct zv_md5_t {
    md5_ctx ctx;
};

// Starts a new computation.
void zv_md5_init(zv_md5_t *md5);

// Adds length bytes of data to the computation.
void zv_md5_update(zv_md5_t *md5, const void *data, size_t length);

// Ends the computation, writing the 16 digest bytes; the context starts afresh.
void zv_md5_final(zv_md5_t *md5, uint8_t digest[ZV_MD5_DIGEST_SIZE]);

// Writes the digest as 32 lowercase hexadecimal digits and a terminator (33 bytes).
void zv_md5_hex(const uint8_t digest[ZV_MD5_DIGEST_SIZE], char hex[ZV_MD5_HEX_SIZE]);
