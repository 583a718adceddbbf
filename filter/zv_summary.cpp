// zv_summary: the per-message summary line (see zv_summary.h).
#include "zv_summary.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns one zv_summary_t into a single log line, as key=value text or as a JSON object. Both
// builders write the same keys in the same order, so a key added to one belongs in the other too.
// The text form sends its strings through escape_into, which also decides whether quotes are
// needed, while the JSON form uses json_string, which writes its own quotes. No state is kept
// between calls.
const char kHex[] = "0123456789abcdef";

// Appends v escaped ('"' and '\\' after a backslash, control characters and, in a list
// item, ',' as \xHH); true when the value must stand in quotes.
bool escape_into(std::string &out, const std::string &v, bool list_item)
{
    // An empty value is quoted, so it shows as "" and stays distinct from the bare - of a key
    // without a value.
    bool quote = v.empty();
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control character branch
    // and the index c >> 4 within kHex; a line feed becomes \x0a.
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            quote = true;
        } else if (c < ' ' || c == 0x7f || (list_item && c == ',')) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            quote = true;
        } else {
            out += static_cast<char>(c);
            if (c == ' ' || c == '=') quote = true;
        }
    }
    return quote;
}

// A text value of the text form.
std::string text_value(const char *value)
{
    std::string body;
    const bool quote = escape_into(body, value != nullptr ? value : "", false);
    return quote ? "\"" + body + "\"" : body;
}

// The virus names as one value: comma-separated, a comma inside a name as \x2c.
std::string list_value(const std::vector<std::string> &items)
{
    std::string body;
    bool quote = false;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) body += ',';
        // escape_into stands before || quote because it also appends the item; the other way
        // round, the names after the first quoted one would be lost. The names "A,B" and "C" give
        // "A\x2cB,C" in quotes.
        quote = escape_into(body, items[i], true) || quote;
    }
    return quote ? "\"" + body + "\"" : body;
}

// Expects a value that is already escaped and quoted, since it is appended as it stands.
void add(std::string &out, const char *key, const std::string &value)
{
    out += ' ';
    out += key;
    out += '=';
    out += value;
}

// The length of the valid UTF-8 sequence at s (of n bytes), or 0.
size_t utf8_length(const unsigned char *s, size_t n)
{
    const unsigned char c = s[0];
    // The lead byte gives the length: 0xc3 >> 5 is 6, so two bytes. A stray continuation byte such
    // as 0xa9 fits no pattern and gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Checked before the loop, so that a sequence cut off at the end of the text is not read past
    // its n bytes.
    if (len == 0 || len > n) return 0;
    for (size_t i = 1; i < len; ++i)
        if ((s[i] >> 6) != 2) return 0;
    if (len == 2 && c < 0xc2) return 0;  // overlong
    return len;
}

std::string json_string(const char *value)
{
    if (value == nullptr) return "null";
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(value);
    const size_t n = std::strlen(value);
    for (size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < ' ' || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (size_t len = utf8_length(s + i, n - i); len > 0) {
            out.append(value + i, len);
            i += len;
        } else {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
        }
    }
    return out + "\"";
}

std::string status_text(const zv_summary_t &s)
{
    if (!s.has_status) return "";
    // The longest result, 0x and eight digits with the terminator, takes 11 bytes.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", static_cast<unsigned>(s.status));
    return buffer;
}

}  // namespace

std::string zv_summary_text(const zv_summary_t &s)
{
    std::string out = "summary:";
    add(out, "id", text_value(s.id));
    add(out, "relay", text_value(s.relay));
    add(out, "from", text_value(s.sender));
    add(out, "rcpts", std::to_string(s.rcpts));
    add(out, "size", std::to_string(s.size));
    add(out, "scan_ms", s.scan_ms >= 0 ? std::to_string(s.scan_ms) : "-");
    // The bare - bypasses text_value, which would turn a null daemon into "".
    add(out, "daemon", s.daemon != nullptr ? text_value(s.daemon) : "-");
    add(out, "status", s.has_status ? status_text(s) : "-");
    add(out, "viruses", s.viruses.empty() ? "-" : list_value(s.viruses));
    add(out, "outcome", text_value(s.outcome));
    add(out, "action", text_value(s.action));
    add(out, "reply", text_value(s.reply));
    add(out, "code", s.code > 0 ? std::to_string(s.code) : "-");
    return out;
}

std::string zv_summary_json(const zv_summary_t &s)
{
    std::string out = "{\"id\":" + json_string(s.id);
    out += ",\"relay\":" + json_string(s.relay);
    out += ",\"from\":" + json_string(s.sender);
    out += ",\"rcpts\":" + std::to_string(s.rcpts);
    out += ",\"size\":" + std::to_string(s.size);
    out += ",\"scan_ms\":" + (s.scan_ms >= 0 ? std::to_string(s.scan_ms) : std::string("null"));
    out += ",\"daemon\":" + json_string(s.daemon);
    // The status is a JSON string such as "0x20", because JSON has no hexadecimal numbers.
    out += ",\"status\":" + (s.has_status ? json_string(status_text(s).c_str()) : std::string("null"));
    out += ",\"viruses\":[";
    for (size_t i = 0; i < s.viruses.size(); ++i) out += (i > 0 ? "," : "") + json_string(s.viruses[i].c_str());
    out += "],\"outcome\":" + json_string(s.outcome);
    out += ",\"action\":" + json_string(s.action);
    out += ",\"reply\":" + json_string(s.reply);
    out += ",\"code\":" + (s.code > 0 ? std::to_string(s.code) : std::string("null"));
    return out + "}";
}
