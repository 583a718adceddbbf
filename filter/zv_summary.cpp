// zv_summary: the per-message summary line (see zv_summary.h).
#include "zv_summary.h"

#include "zvc_text.h"

#include <cstdio>

namespace {

// A text value of the text form.
std::string text_value(const char *value) { return zvc_field(value != nullptr ? value : ""); }

// Puts the separating space before the key, so the caller's prefix needs none at its end. The
// value goes in as it is: free text must already have passed through text_value or zvc_field_list.
void add(std::string &out, const char *key, const std::string &value)
{
    out += ' ';
    out += key;
    out += '=';
    out += value;
}

// A null pointer becomes the bare word null, so callers must not put quotes around the result
// themselves.
std::string json_string(const char *value) { return value != nullptr ? zvc_json_string(value) : "null"; }

// Lower-case hexadecimal without padding: a status of 26 gives "0x1a". Both callers test
// has_status first and write their own placeholder when it is unset.
std::string status_text(const zv_summary_t &s)
{
    if (!s.has_status) return "";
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
    // Zero is a real duration and is printed as 0; only a negative value means there is no time to
    // show.
    add(out, "scan_ms", s.scan_ms >= 0 ? std::to_string(s.scan_ms) : "-");
    add(out, "daemon", s.daemon != nullptr ? text_value(s.daemon) : "-");
    add(out, "status", s.has_status ? status_text(s) : "-");
    add(out, "viruses", s.viruses.empty() ? "-" : zvc_field_list(s.viruses));
    add(out, "outcome", text_value(s.outcome));
    add(out, "action", text_value(s.action));
    add(out, "reply", text_value(s.reply));
    add(out, "code", s.code > 0 ? std::to_string(s.code) : "-");
    // A null policy reads the same as one actually named "default", here and in the JSON form.
    add(out, "policy", text_value(s.policy != nullptr ? s.policy : "default"));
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
    // JSON has no hexadecimal numbers, so the status is written as a string.
    out += ",\"status\":" + (s.has_status ? json_string(status_text(s).c_str()) : std::string("null"));
    out += ",\"viruses\":[";
    // The comma goes before each element except the first: two names give ["A","B"], and an empty
    // list gives [].
    for (size_t i = 0; i < s.viruses.size(); ++i) out += (i > 0 ? "," : "") + json_string(s.viruses[i].c_str());
    out += "],\"outcome\":" + json_string(s.outcome);
    out += ",\"action\":" + json_string(s.action);
    out += ",\"reply\":" + json_string(s.reply);
    out += ",\"code\":" + (s.code > 0 ? std::to_string(s.code) : std::string("null"));
    out += ",\"policy\":" + json_string(s.policy != nullptr ? s.policy : "default");
    return out + "}";
}
