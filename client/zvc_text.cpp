// zvc_text: escaping of texts from outside (see zvc_text.h).
#include "zvc_text.h"

namespace {

const char kHex[] = "0123456789abcdef";

// One unit of a text: a well-formed UTF-8 sequence (valid, with its code point) or one
// byte that is not part of one.
struct Unit {
    size_t length;
    char32_t code;
    bool valid;
};

// The unit at the start of s (not empty).
Unit unit_at(std::string_view s)
{
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) return {1, c, true};
    const size_t length = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || length > s.size()) return {1, c, false};
    char32_t code = c & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(s[i]);
        if ((next >> 6) != 2) return {1, c, false};
        code = (code << 6) | (next & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not well-formed.
    static const char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return {1, c, false};
    return {length, code, true};
}

// Whether a well-formed code point must be escaped.
bool must_escape(char32_t code)
{
    return code < 0x20 || (code >= 0x7f && code <= 0x9f) || code == 0x2028 || code == 0x2029;
}

void append_hex_bytes(std::string &out, std::string_view bytes)
{
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

}  // namespace

bool zvc_escape_field(std::string &out, std::string_view v, bool list_item)
{
    bool quote = v.empty();
    for (size_t i = 0; i < v.size();) {
        const Unit u = unit_at(v.substr(i));
        const std::string_view bytes = v.substr(i, u.length);
        i += u.length;
        if (!u.valid || must_escape(u.code) || (list_item && u.code == ',')) {
            append_hex_bytes(out, bytes);
            quote = true;
        } else if (u.code == '"' || u.code == '\\') {
            out += '\\';
            out += bytes;
            quote = true;
        } else {
            out += bytes;
            if (u.code == ' ' || u.code == '=') quote = true;
        }
    }
    return quote;
}

std::string zvc_field(std::string_view v)
{
    std::string body;
    return zvc_escape_field(body, v, false) ? "\"" + body + "\"" : body;
}

std::string zvc_field_list(const std::vector<std::string> &items)
{
    std::string body;
    bool quote = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) body += ',';
        quote = zvc_escape_field(body, items[i], true) || quote;
    }
    return quote ? "\"" + body + "\"" : body;
}

std::string zvc_printable(std::string_view text, bool lines)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const Unit u = unit_at(text.substr(i));
        const std::string_view bytes = text.substr(i, u.length);
        i += u.length;
        if (lines && u.code == '\r' && i < text.size() && text[i] == '\n') continue;
        if (lines && (u.code == '\n' || u.code == '\t')) out += bytes;
        else if (!u.valid || must_escape(u.code)) append_hex_bytes(out, bytes);
        else out += bytes;
    }
    return out;
}

size_t zvc_utf8_pending(std::string_view text)
{
    // A lead byte within the last three bytes whose sequence runs past the end, with only
    // continuation bytes after it.
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto c = static_cast<unsigned char>(text[text.size() - back]);
        if ((c >> 6) == 2) continue;
        const size_t length = (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        return length > back ? back : 0;
    }
    return 0;
}

std::string zvc_json_string(std::string_view text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const Unit u = unit_at(text.substr(i));
        const std::string_view bytes = text.substr(i, u.length);
        i += u.length;
        if (u.valid && (u.code == '"' || u.code == '\\')) {
            out += '\\';
            out += bytes;
        } else if (!u.valid || must_escape(u.code)) {
            // A stray byte stands for the code point of the same number, as it always did.
            const char32_t code = u.valid ? u.code : static_cast<unsigned char>(bytes[0]);
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 15];
        } else {
            out += bytes;
        }
    }
    return out + "\"";
}
