// refd_directive: parsing of the test directives (see refd_directive.h).
#include "refd_directive.h"

#include <cctype>
#include <strings.h>

namespace zvrefd {

namespace {
// Turns single lines of a scanned object into changes to a Directives record. parse_directive_line
// recognises the prefix and hands the remainder to apply, which peels off the keyword with
// next_word, checks the arguments and stores the result; texts pass through unescape and the
// limits in store_text, numbers through parse_number. A refused line still counts as a directive
// but only raises the ignored counter. Single-valued settings are overwritten by a later line,
// while viruses, reports and stats accumulate in line order.
constexpr std::string_view kPrefix = "X-ZV-Test:";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Splits off the first blank-separated word of s.
std::string_view next_word(std::string_view &s)
{
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    size_t n = 0;
    while (n < s.size() && !is_blank(s[n])) ++n;
    std::string_view w = s.substr(0, n);
    // The blank that ended the word stays in s, and at the end of the line the word comes back
    // empty. Callers thus see a missing argument as an empty word and a surplus one as non-blank
    // text left over.
    s.remove_prefix(n);
    return w;
}

// The rest of the line after the single blank run that follows the keyword.
std::string_view rest_after_blanks(std::string_view s)
{
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b)
{
    // The size test comes first because string views carry no terminator; it also stops "stat"
    // from matching "status".
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_list(std::string_view word, ListId &list)
{
    if (iequals(word, "viruses")) list = kListViruses;
    else if (iequals(word, "report")) list = kListReport;
    else if (iequals(word, "stats")) list = kListStats;
    else return false;
    return true;
}

bool parse_point(std::string_view word, FaultPoint &point)
{
    // With no point given, as in "fault close", the fault strikes at the status word.
    if (word.empty() || iequals(word, "status")) point = FaultPoint::status;
    else if (iequals(word, "request")) point = FaultPoint::request;
    else if (iequals(word, "in-status")) point = FaultPoint::in_status;
    else if (iequals(word, "viruses")) point = FaultPoint::viruses;
    else if (iequals(word, "report")) point = FaultPoint::report;
    else if (iequals(word, "stats")) point = FaultPoint::stats;
    else return false;
    return true;
}

// Stores a text for a list unless the limits are reached.
bool store_text(Directives &d, std::vector<std::string> &list, std::string text)
{
    // The item limit is per list but the byte budget is shared: with 65530 bytes stored, a 6-byte
    // text still fits and a 7-byte one is refused. A refusal changes nothing, so a shorter text
    // can still be stored later.
    if (list.size() >= kMaxDirectiveItems || d.stored_bytes + text.size() > kMaxDirectiveBytes) return false;
    d.stored_bytes += text.size();
    list.push_back(std::move(text));
    return true;
}

// Applies one directive (keyword and argument); false when it is malformed or over a limit.
bool apply(std::string_view body, Directives &d, bool &is_virus)
{
    std::string_view args = body;
    std::string_view keyword = next_word(args);
    int64_t v = 0;
    if (iequals(keyword, "status")) {
        std::string_view w = next_word(args);
        // The range covers signed and unsigned spellings of a 32-bit word, so -1 and 0xFFFFFFFF
        // both store 4294967295.
        if (!trim(args).empty() || !parse_number(w, INT32_MIN, UINT32_MAX, v)) return false;
        d.status = static_cast<uint32_t>(v);
        return true;
    }
    if (iequals(keyword, "virus")) {
        // Trimming comes before decoding, so a blank written as \x20 at either end of the name
        // survives.
        std::string name = unescape(trim(args));
        if (name.empty()) return false;
        // Set before storing, but parse_directive_line looks at it only on success: a virus line
        // over the limits is returned as LineKind::directive.
        is_virus = true;
        return store_text(d, d.viruses, std::move(name));
    }
    if (iequals(keyword, "report")) {
        // Trailing blanks are kept, unlike in a virus name, and an empty argument stores a bare
        // newline.
        return store_text(d, d.reports, unescape(rest_after_blanks(args)) + "\n");
    }
    if (iequals(keyword, "report-raw")) {
        return store_text(d, d.reports, unescape(rest_after_blanks(args)));
    }
    if (iequals(keyword, "stat")) {
        int64_t code = 0;
        int64_t count = 0;
        std::string_view a = next_word(args);
        std::string_view b = next_word(args);
        // Both numbers are parsed before anything is pushed, so a bad second one leaves no
        // half-made item. The item limit is tested here because stats do not go through
        // store_text.
        if (!trim(args).empty() || !parse_number(a, INT32_MIN, UINT32_MAX, code) ||
            !parse_number(b, INT32_MIN, UINT32_MAX, count) || d.stats.size() >= kMaxDirectiveItems)
            return false;
        // The step through uint32_t keeps the low 32 bits, so 4294967295 and -1 both become -1.
        d.stats.push_back({static_cast<int32_t>(static_cast<uint32_t>(code)),
                           static_cast<int32_t>(static_cast<uint32_t>(count))});
        return true;
    }
    if (iequals(keyword, "count")) {
        ListId list{};
        std::string_view a = next_word(args);
        std::string_view b = next_word(args);
        if (!trim(args).empty() || !parse_list(a, list) || !parse_number(b, INT32_MIN, 0, v)) return false;
        d.count[list] = static_cast<int32_t>(v);
        return true;
    }
    if (iequals(keyword, "delay")) {
        std::string_view w = next_word(args);
        if (!trim(args).empty() || !parse_number(w, 0, kMaxDelayMs, v)) return false;
        d.delay_ms = static_cast<int>(v);
        return true;
    }
    if (iequals(keyword, "fault")) {
        std::string_view action = next_word(args);
        std::string_view point = next_word(args);
        FaultPoint p{};
        // The point is parsed first and stored last, so an unknown point or action leaves an
        // earlier fault as it was.
        if (!trim(args).empty() || !parse_point(point, p)) return false;
        if (iequals(action, "close")) d.fault = FaultAction::close;
        else if (iequals(action, "stall")) d.fault = FaultAction::stall;
        else if (iequals(action, "hugelen")) d.fault = FaultAction::hugelen;
        else return false;
        d.fault_point = p;
        return true;
    }
    if (iequals(keyword, "cure")) {
        std::string_view w = next_word(args);
        if (!trim(args).empty()) return false;
        if (iequals(w, "fail")) d.cure_fail = true;
        else if (iequals(w, "ok")) d.cure_fail = false;
        else return false;
        return true;
    }
    return false;
}
}  // namespace

bool parse_number(std::string_view text, int64_t min, int64_t max, int64_t &value)
{
    if (text.empty() || text.size() > 20) return false;
    bool negative = false;
    int base = 10;
    // A sign and 0x exclude each other: -0x10 takes the sign branch and fails at the x, as a bare
    // 0x does in decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        text.remove_prefix(1);
        if (text.empty()) return false;
    }
    int64_t v = 0;
    for (char c : text) {
        int digit = base == 16 ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return false;
        v = v * base + digit;
        // Testing after each digit means v is at most 2^40 when the next one is added, so v * 16 +
        // 15 cannot overflow. A max above 2^40 would have no effect.
        if (v > (int64_t{1} << 40)) return false;
    }
    if (negative) v = -v;
    if (v < min || v > max) return false;
    value = v;
    return true;
}

std::string unescape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        char e = text[i + 1];
        switch (e) {
        case 'n': out.push_back('\n'); ++i; break;
        case 'r': out.push_back('\r'); ++i; break;
        case 't': out.push_back('\t'); ++i; break;
        case '\\': out.push_back('\\'); ++i; break;
        case 'x':
            // Both digits must be there: \x41 gives 4 * 16 + 1 = 65, the letter A. For \x4 at the
            // end of the text only the backslash is copied here, and the next turns copy x and 4
            // as ordinary characters.
            if (i + 3 < text.size() && hex_value(text[i + 2]) >= 0 && hex_value(text[i + 3]) >= 0) {
                out.push_back(static_cast<char>(hex_value(text[i + 2]) * 16 + hex_value(text[i + 3])));
                i += 3;
            } else {
                out.push_back(c);
            }
            break;
        default: out.push_back(c); break;
        }
    }
    return out;
}

LineKind parse_directive_line(std::string_view line, Directives &d)
{
    if (line.size() < kPrefix.size() || strncasecmp(line.data(), kPrefix.data(), kPrefix.size()) != 0)
        return LineKind::plain;
    bool is_virus = false;
    if (!apply(line.substr(kPrefix.size()), d, is_virus)) {
        // The post-increment lets only the first refused line be kept, and the cut to 120 bytes
        // keeps the record bounded for long lines.
        if (d.ignored++ == 0) d.first_ignored = std::string(line.substr(0, 120));
        return LineKind::directive;
    }
    return is_virus ? LineKind::virus_directive : LineKind::directive;
}

}  // namespace zvrefd
