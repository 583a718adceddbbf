// The manual page zelvo_smf.conf.5 against the filter's settings tables.
//
// The tables are not read from the source: every section of zv_settings_sections is run
// through its own read callback, and what the configuration reader logs at level Debug
// tells the keys with their defaults (a string list only shows up as a nameless entry).
// Each documented key is then given a value of its own, which shows whether the section
// knows it and whether it takes a number or a text. So a section or key added to the
// tables without documentation, a documented key the filter does not know, and a
// documented default the filter does not apply all fail here.
//
// Layout the page follows (see the comment at its top): one block per section, begun by
// a .SS line that names the section(s) in brackets; one .TP (or .TQ) paragraph per key
// with the tag line  \fBKey\fR = \fItype\fR (default DEFAULT).
#include "log_capture.h"
#include "tmpdir.h"
#include "zv_options.h"
#include "zvc_conf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string manpage_path = std::string(ZV_SOURCE_DIR) + "/docs/zelvo_smf.conf.5";

const char *const tag_format = "\\fBKey\\fR = \\fItype\\fR (default \\fBvalue\\fR) or (default none...)";

// ---- the page ------------------------------------------------------------------------------

struct DocKey {
    std::string name;
    std::string type;
    std::string fallback;  // the DEFAULT text as written
    int line = 0;
};

struct DocBlock {
    std::vector<std::string> sections;
    std::string prose;  // text between the .SS line and the first key
    std::vector<DocKey> keys;
    int line = 0;
};

struct Page {
    std::vector<DocBlock> blocks;
    std::vector<std::string> layout_errors;
};

// Removes the font changes and the escapes the page uses in names and defaults.
std::string plain(std::string text)
{
    static const std::regex escapes(R"(\\f[BIRP]|\\&)");
    text = std::regex_replace(text, escapes, "");
    static const std::regex dash(R"(\\-)");
    return std::regex_replace(text, dash, "-");
}

Page read_page(const std::string &path)
{
    Page page;
    std::ifstream in(path);
    if (!in) {
        page.layout_errors.push_back("cannot read " + path);
        return page;
    }
    static const std::regex section_name(R"(\[([A-Za-z_.]+)\])");
    static const std::regex tag(R"(^\\fB([A-Za-z_.]+)\\fR = \\fI([^\\]+)\\fR \(default (.+)\)$)");
    DocBlock *block = nullptr;
    bool after_paragraph_macro = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const bool tag_position = after_paragraph_macro;
        after_paragraph_macro = line == ".TP" || line == ".TQ";
        if (line.rfind(".SH", 0) == 0) {
            block = nullptr;
            continue;
        }
        if (line.rfind(".SS", 0) == 0) {
            block = nullptr;
            std::vector<std::string> names;
            for (std::sregex_iterator it(line.begin(), line.end(), section_name), end; it != end; ++it)
                names.push_back((*it)[1]);
            if (!names.empty()) {
                page.blocks.push_back({names, "", {}, number});
                block = &page.blocks.back();
            }
            continue;
        }
        if (!tag_position || line.rfind("\\fB", 0) != 0) {
            if (block != nullptr && block->keys.empty()) block->prose += line + "\n";
            continue;
        }
        // A tag line that begins in bold: in a section block it must be a key.
        std::smatch m;
        const std::string where = "line " + std::to_string(number) + ": ";
        if (block == nullptr) {
            if (std::regex_match(line, m, tag))
                page.layout_errors.push_back(where + "key " + std::string(m[1]) + " outside a section block");
            continue;
        }
        if (!std::regex_match(line, m, tag)) {
            page.layout_errors.push_back(where + "tag line is not of the form " + tag_format + ": " + line);
            continue;
        }
        block->keys.push_back({m[1], m[2], m[3], number});
    }
    return page;
}

// ---- the tables ----------------------------------------------------------------------------

enum class Kind { Number, Text, List };

struct TableKey {
    std::string name;
    Kind kind = Kind::Text;
    std::optional<long> number;       // Number: the default
    std::optional<std::string> text;  // Text: the default, none when it has none
};

struct TableSection {
    std::string name;
    bool optional = false;
    std::vector<TableKey> keys;  // the named ones, in table order
    int lists = 0;               // string lists, whose names the reader does not log
};

// What one read callback of the table logs and says when it reads the given section
// text. Every call starts from a zero record and releases what the callback stored.
class SectionProbe {
public:
    explicit SectionProbe(LogCapture &log) : log_(log) {}

    int count() const { return ZV_SECTION_COUNT; }

    const zvc_conf_section_t &entry(int index)
    {
        std::memset(&settings_, 0, sizeof settings_);
        zv_settings_sections(&settings_, sections_);
        return sections_[index];
    }

    // Runs section `index` over `text`; returns the lines it logged.
    std::vector<std::string> run(int index, const std::string &text)
    {
        reset_section_marks();
        const zvc_conf_section_t &s = entry(index);
        const std::string path = dir_.write("section", text);
        log_.clear();
        FILE *stream = std::fopen(path.c_str(), "re");
        EXPECT_NE(stream, nullptr) << path;
        if (stream == nullptr) return {};
        int line = 1;
        s.read(stream, &line, s.name, s.data);
        std::fclose(stream);
        // Every release callback takes a section that failed or was never read.
        s.release(s.name, s.data);
        std::memset(&settings_, 0, sizeof settings_);
        return log_.lines();
    }

    // Where a key's probe value points: a path that does not exist, so that list files
    // named by it are not found and the value is no number.
    std::string absent_path() const { return dir_.file("absent"); }

private:
    // The notification sections note, process-wide, which of them a load has read (two
    // of them exclude each other); a load clears the notes before it reads. A load of a
    // file that does not exist clears them and reads nothing.
    void reset_section_marks()
    {
        zv_settings_t scratch{};
        zv_load_settings(dir_.file("no-such-file").c_str(), &scratch);
    }

    LogCapture &log_;
    TempDir dir_;
    zv_settings_t settings_{};
    zvc_conf_section_t sections_[ZV_SECTION_COUNT + 1]{};
};

bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

bool logged(const std::vector<std::string> &lines, const std::string &part)
{
    for (const std::string &l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// The keys of every section, from what the defaults phase of the reader logs.
std::vector<TableSection> read_tables(SectionProbe &probe)
{
    std::vector<TableSection> tables;
    for (int i = 0; i < probe.count(); ++i) {
        const zvc_conf_section_t &s = probe.entry(i);
        TableSection t;
        t.name = s.name;
        t.optional = s.optional != 0;
        const std::string lead = "zvlib: read_section(" + t.name + "): ";
        const std::regex with_default("for ([A-Za-z_.]+) default = (.*), value = .*");
        const std::regex null_default("null default for [0-9]+ variable passed");
        const std::vector<std::string> lines = probe.run(i, "");
        for (size_t n = 0; n < lines.size(); ++n) {
            if (!starts_with(lines[n], lead)) continue;
            const std::string rest = lines[n].substr(lead.size());
            std::smatch m;
            if (std::regex_match(rest, m, null_default)) {
                // A text without default logs its name on the next line; a list does not.
                const bool named = n + 1 < lines.size() && starts_with(lines[n + 1], lead) &&
                                   lines[n + 1].find(" default = NULL, value = NULL") != std::string::npos;
                if (!named) ++t.lists;
                continue;
            }
            if (!std::regex_match(rest, m, with_default)) continue;
            TableKey key;
            key.name = m[1];
            const std::string fallback = m[2];
            // Which kind of value the key takes: a text that is no number is an illegal
            // value for every numeric type and a valid one for a text.
            const std::vector<std::string> own =
                probe.run(i, key.name + " = " + probe.absent_path() + "\n");
            if (logged(own, "illegal value in line")) {
                key.kind = Kind::Number;
                key.number = std::stol(fallback);
            } else {
                key.kind = Kind::Text;
                if (fallback != "NULL") key.text = fallback;
            }
            t.keys.push_back(key);
        }
        tables.push_back(t);
    }
    return tables;
}

// ---- comparison ----------------------------------------------------------------------------

const std::set<std::string> numeric_types = {"boolean", "integer", "octal"};

bool is_list_type(const std::string &type)
{
    return type.size() >= 4 && type.compare(type.size() - 4, 4, "list") == 0;
}

// The value of a documented default written as \fBvalue\fR, if it is one.
std::optional<std::string> bold_default(const std::string &fallback)
{
    static const std::regex bold(R"(^\\fB(.*?)\\fR.*$)");
    std::smatch m;
    if (!std::regex_match(fallback, m, bold)) return std::nullopt;
    return plain(m[1]);
}

std::optional<long> documented_number(const std::string &type, const std::string &value)
{
    if (type == "boolean") {
        for (const char *yes : {"yes", "on", "true"})
            if (value == yes) return 1;
        for (const char *no : {"no", "off", "false"})
            if (value == no) return 0;
        return std::nullopt;
    }
    try {
        size_t used = 0;
        long number = std::stol(value, &used, type == "octal" ? 8 : 10);
        if (used == value.size()) return number;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

// A number as the page writes it for the type.
std::string shown(const std::string &type, long number)
{
    std::ostringstream out;
    if (type == "octal") out << '0' << std::oct;
    out << number;
    return out.str();
}

// What is wrong with the documentation of one key that the table has.
std::vector<std::string> compare_key(const TableKey &key, const DocKey &doc)
{
    std::vector<std::string> faults;
    const std::string where = key.name + " (line " + std::to_string(doc.line) + "): ";
    const bool doc_numeric = numeric_types.count(doc.type) != 0;
    if (key.kind == Kind::Number) {
        if (!doc_numeric) {
            faults.push_back(where + "takes a number, documented as " + doc.type);
            return faults;
        }
        const auto value = bold_default(doc.fallback);
        const auto number = value ? documented_number(doc.type, *value) : std::nullopt;
        if (!number)
            faults.push_back(where + "default \"" + doc.fallback + "\" is no " + doc.type + " value");
        else if (*number != *key.number)
            faults.push_back(where + "documented default " + *value + " but the filter applies " +
                             shown(doc.type, *key.number));
        return faults;
    }
    if (doc_numeric || is_list_type(doc.type)) {
        faults.push_back(where + "takes a text, documented as " + doc.type);
        return faults;
    }
    if (!key.text) {
        if (!starts_with(doc.fallback, "none"))
            faults.push_back(where + "has no default, documented default \"" + doc.fallback + "\"");
    } else if (bold_default(doc.fallback) != key.text) {
        faults.push_back(where + "documented default \"" + doc.fallback + "\" but the filter applies \"" +
                         *key.text + "\"");
    }
    return faults;
}

std::string joined(const std::vector<std::string> &items)
{
    std::string out;
    for (const std::string &i : items) out += "  " + i + "\n";
    return out;
}

class ConfManPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        page_ = read_page(manpage_path);
        tables_ = read_tables(probe_);
        for (const DocBlock &b : page_.blocks)
            for (const std::string &s : b.sections) documented_[s] = &b;
    }

    LogCapture log_{9};
    SectionProbe probe_{log_};
    Page page_;
    std::vector<TableSection> tables_;
    std::map<std::string, const DocBlock *> documented_;
};

TEST_F(ConfManPage, FollowsTheLayoutTheCheckReads)
{
    EXPECT_TRUE(page_.layout_errors.empty()) << joined(page_.layout_errors);
    for (const DocBlock &b : page_.blocks) {
        std::set<std::string> seen;
        for (const DocKey &k : b.keys)
            EXPECT_TRUE(seen.insert(k.name).second)
                << "key " << k.name << " documented twice in the block of line " << b.line;
    }
}

TEST_F(ConfManPage, HasABlockForEverySectionAndNoOther)
{
    ASSERT_EQ(static_cast<int>(tables_.size()), ZV_SECTION_COUNT);
    std::vector<std::string> missing;
    std::set<std::string> known;
    for (const TableSection &t : tables_) {
        known.insert(t.name);
        if (documented_.count(t.name) == 0) missing.push_back("[" + t.name + "]");
    }
    EXPECT_TRUE(missing.empty()) << "sections without a block (one .SS \"[Name]\" each) in "
                                 << manpage_path << ":\n"
                                 << joined(missing);
    for (const auto &[name, block] : documented_)
        EXPECT_TRUE(known.count(name) != 0)
            << "[" << name << "] (block of line " << block->line << ") is no section of the filter";
}

TEST_F(ConfManPage, SaysWhetherEachSectionIsRequired)
{
    // Blocks shared by several sections say it in their own words.
    for (const TableSection &t : tables_) {
        auto it = documented_.find(t.name);
        if (it == documented_.end() || it->second->sections.size() != 1) continue;
        const std::string &prose = it->second->prose;
        if (t.optional)
            EXPECT_NE(prose.find("Optional"), std::string::npos) << "[" << t.name << "] is optional";
        else
            EXPECT_NE(prose.find("Required"), std::string::npos) << "[" << t.name << "] is required";
    }
}

TEST_F(ConfManPage, DocumentsEveryKeyWithItsTypeAndDefault)
{
    // The table has keys at all (the reader's Debug lines are what this test relies on).
    size_t named = 0;
    for (const TableSection &t : tables_) named += t.keys.size();
    ASSERT_GT(named, 50u) << log_.text();

    for (int i = 0; i < static_cast<int>(tables_.size()); ++i) {
        const TableSection &t = tables_[i];
        auto it = documented_.find(t.name);
        if (it == documented_.end()) continue;  // reported by HasABlockForEverySectionAndNoOther
        SCOPED_TRACE("section [" + t.name + "]");
        std::map<std::string, const DocKey *> docs;
        for (const DocKey &k : it->second->keys) docs[k.name] = &k;

        std::vector<std::string> faults;
        std::set<std::string> named_keys;
        for (const TableKey &key : t.keys) {
            named_keys.insert(key.name);
            auto doc = docs.find(key.name);
            if (doc == docs.end()) {
                faults.push_back(key.name + ": not documented");
                continue;
            }
            for (const std::string &f : compare_key(key, *doc->second)) faults.push_back(f);
        }
        // The rest of the documented keys must be keys of the section: its lists.
        int documented_lists = 0;
        for (const auto &[name, doc] : docs) {
            if (named_keys.count(name) != 0) continue;
            const auto lines = probe_.run(i, name + " = " + probe_.absent_path() + "\n");
            if (logged(lines, "unknown variable " + name)) {
                faults.push_back(name + " (line " + std::to_string(doc->line) + "): the filter does not know it");
                continue;
            }
            if (!is_list_type(doc->type))
                faults.push_back(name + ": a list, documented as " + doc->type);
            if (!starts_with(doc->fallback, "none"))
                faults.push_back(name + ": a list has no default, documented \"" + doc->fallback + "\"");
            ++documented_lists;
        }
        if (documented_lists != t.lists)
            faults.push_back(std::to_string(t.lists) + " list key(s) in the table, " +
                             std::to_string(documented_lists) + " documented");
        EXPECT_TRUE(faults.empty()) << joined(faults);
    }
}

}  // namespace
