// Fuzz target: the quarantine metadata reader (zv_qmeta_parse) and the seal check
// (zv_seal_verify).
//
// Input: a metadata file, then after a zero byte a seal value and after a second zero
// byte a body.
// Checks: a parsed record holds no control character in any text; formatting it and
// parsing the result gives the same record (nothing a reader accepts changes on the way
// through the writer); a seal value made up from input never fits, and a seal made
// for the body fits it and does not fit the body with one byte more.
#include "fuzz_support.h"
#include "zv_qmeta.h"
#include "zv_seal.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_qmeta: check failed: %s\n", what);
        std::abort();
    }
}

bool clean(const std::string &text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

bool same(const zv_qmeta_t &a, const zv_qmeta_t &b)
{
    return a.time == b.time && a.queue_id == b.queue_id && a.sender == b.sender && a.recipients == b.recipients &&
           a.outcome == b.outcome && a.status == b.status && a.viruses == b.viruses &&
           a.headers_offset == b.headers_offset;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zvfuzz::init_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t first = input.find('\0');
    const std::string_view meta_text = input.substr(0, first);
    const std::string_view rest = first == std::string_view::npos ? std::string_view{} : input.substr(first + 1);
    const size_t second = rest.find('\0');
    const std::string_view value = rest.substr(0, second);
    const std::string_view body = second == std::string_view::npos ? std::string_view{} : rest.substr(second + 1);

    zv_qmeta_t meta;
    std::string error;
    if (zv_qmeta_parse(meta_text, &meta, &error)) {
        require(clean(meta.queue_id) && clean(meta.sender) && clean(meta.outcome), "control character in a text");
        for (const std::string &r : meta.recipients) require(clean(r) && !r.empty(), "bad recipient");
        for (const std::string &v : meta.viruses) require(clean(v), "control character in a virus name");
        std::string text;
        require(zv_qmeta_format(meta, &text), "format failed");
        zv_qmeta_t again;
        std::string why;
        // A record near the size limit may grow past it through escaping; any other
        // refusal of the writer's own text is a fault.
        if (!zv_qmeta_parse(text, &again, &why))
            require(text.size() > ZV_QMETA_MAX_SIZE || why.find("longer than") != std::string::npos ||
                        why.find("more than") != std::string::npos,
                    "the writer's text refused");
        else
            require(same(meta, again), "round trip changed the record");
    } else {
        require(!error.empty(), "refusal without a reason");
    }

    uint8_t key[ZV_SEAL_KEY_SIZE];
    zv_seal_derive_key("fuzz salt", key);
    zv_body_digest_t digest;
    digest.add(body.data(), body.size());
    uint8_t body_digest[ZV_SEAL_DIGEST_SIZE], headers[ZV_SEAL_DIGEST_SIZE];
    digest.finish(body_digest);
    zv_header_digest_t header_digest;
    header_digest.add("Subject", std::string_view(body.substr(0, 64)));
    header_digest.finish(headers);
    const std::vector<std::string> rcpts{"bob@example.org"};
    const std::string own = "filter@example.org";
    zv_seal_t seal;
    std::string why;
    const int64_t now = 1765833600;
    require(!zv_seal_verify(key, value, now, own, own, rcpts, headers, body_digest, &seal, &why),
            "a made-up seal fits");
    require(!why.empty(), "a refusal without a reason");
    zv_seal_t made;
    made.kind = ZV_SEAL_RELEASE;
    made.time = now;
    made.nonce = "0123456789abcdef0123456789abcdef";
    made.id = "zelvo.q.AbC123";
    const std::string mark = zv_seal_make(key, made, own, rcpts, headers, body_digest);
    require(zv_seal_verify(key, mark, now, own, own, rcpts, headers, body_digest, &seal, &why),
            "a seal does not fit its message");
    zv_body_digest_t longer;
    longer.add(body.data(), body.size());
    longer.add("x", 1);
    uint8_t longer_digest[ZV_SEAL_DIGEST_SIZE];
    longer.finish(longer_digest);
    require(!zv_seal_verify(key, mark, now, own, own, rcpts, headers, longer_digest, &seal, &why),
            "a seal fits another body");
    return 0;
}
