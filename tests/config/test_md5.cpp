// MD5 digest: the test suite of RFC 1321 and incremental updates.
#include "zv_md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string md5_hex_of(const std::string &text)
{
    zv_md5_t md5;
    zv_md5_init(&md5);
    zv_md5_update(&md5, text.data(), text.size());
    uint8_t digest[ZV_MD5_DIGEST_SIZE];
    zv_md5_final(&md5, digest);
    char hex[ZV_MD5_HEX_SIZE];
    zv_md5_hex(digest, hex);
    return hex;
}

struct Vector {
    const char *input;
    const char *digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
     "0",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321TestSuite)
{
    for (const Vector &v : rfc1321) EXPECT_EQ(md5_hex_of(v.input), v.digest) << '"' << v.input << '"';
}

TEST(Md5, PiecewiseUpdatesGiveTheSameDigest)
{
    // Pieces that straddle the 64-byte block boundary, and empty pieces between them.
    const std::string text = rfc1321[6].input;
    for (size_t cut : {size_t{0}, size_t{1}, size_t{63}, size_t{64}, size_t{65}, text.size()}) {
        zv_md5_t md5;
        zv_md5_init(&md5);
        zv_md5_update(&md5, text.data(), cut);
        zv_md5_update(&md5, nullptr, 0);
        zv_md5_update(&md5, text.data() + cut, text.size() - cut);
        uint8_t digest[ZV_MD5_DIGEST_SIZE];
        zv_md5_final(&md5, digest);
        char hex[ZV_MD5_HEX_SIZE];
        zv_md5_hex(digest, hex);
        EXPECT_STREQ(hex, rfc1321[6].digest) << "cut at " << cut;
    }
}

TEST(Md5, BinaryBytesIncludingZero)
{
    // Embedded zero bytes are digested, not taken as an end of text.
    const std::string text("a\0b", 3);
    EXPECT_EQ(md5_hex_of(text), "70350f6027bce3713f6b76473084309b");
}

}  // namespace
