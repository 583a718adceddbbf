// Fuzz target: the client library's reading of daemon replies (status word, virus names,
// report lines with their shortening, statistics, and the answers of the version, id and
// bases queries), driven through the public requests against a scripted daemon on a
// UNIX-domain socket that answers with the input.
//
// Input: a request byte (scan a file by name, scan a file by contents, scan part of a
// file, scan a buffer, scan through a reader, version, id, bases), 32-bit scan options,
// a 32-bit list limit, a byte choosing the object name, then the reply bytes.
// Checks: every request succeeds exactly when the reply is complete as the protocol
// defines it, and what it hands out (status word, virus names and report lines after the
// list limit and the shortening of report lines, statistics counters per class, version,
// id text, bases text and total) equals what a small model of the protocol reads from the
// same bytes; texts handed out are terminated (AddressSanitizer); the request was framed
// well (the scripted daemon checks); no descriptor is left open and the daemon sees every
// session end.
#include "fuzz_support.h"
#include "zvc_lib.h"
#include "zvc_owned.h"
#include "zvc_result.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

zvfuzz::ScriptedDaemon *daemon_ = nullptr;
std::string contents_path;  // a small file that scans by contents read

// Names a scan may carry: only a scan by contents opens its file.
const char *const kNames[] = {
    "/var/spool/zelvo/zelvo.tmp.AbCdEf",
    "msg",
    "/m",
    "/a/b/c/d/e/f/g/h/object-with-a-rather-long-name.eml",
};

struct Reader {
    const char *bytes;
    uint32_t left;
};

int32_t read_chunk(void *buffer, uint32_t capacity, void *user_data)
{
    auto *r = static_cast<Reader *>(user_data);
    const uint32_t n = capacity < r->left ? capacity : r->left;
    std::memcpy(buffer, r->bytes, n);
    r->bytes += n;
    r->left -= n;
    return static_cast<int32_t>(n);
}

// Reads a handed-out text to its end (AddressSanitizer checks it is terminated in bounds).
void touch(const char *text)
{
    if (text == nullptr) return;
    volatile size_t length = std::strlen(text);
    (void)length;
}

// ---- the model: the reply bytes read as the protocol defines them -------------------------

// The reply bytes, read front to back; a read past the end fails.
class Wire {
public:
    explicit Wire(std::string_view bytes) : bytes_(bytes) {}

    bool number(uint32_t *value)
    {
        if (bytes_.size() - pos_ < 4) return false;
        const auto *p = reinterpret_cast<const unsigned char *>(bytes_.data() + pos_);
        *value = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
        pos_ += 4;
        return true;
    }
    bool number(int32_t *value)
    {
        uint32_t v = 0;
        if (!number(&v)) return false;
        *value = static_cast<int32_t>(v);
        return true;
    }
    // A counted text: its bytes up to the first zero byte (what a terminated copy shows).
    bool text(uint32_t *length, std::string *out)
    {
        if (!number(length) || *length == UINT32_MAX || bytes_.size() - pos_ < *length) return false;
        const std::string_view raw = bytes_.substr(pos_, *length);
        out->assign(raw.substr(0, raw.find('\0')));
        pos_ += *length;
        return true;
    }

private:
    std::string_view bytes_;
    size_t pos_ = 0;
};

// A string list with a limit: empty texts and texts that would bring the total to the
// limit are dropped.
struct Kept {
    uint32_t limit = 0;
    uint64_t total = 0;
    std::vector<std::string> items;
    void add(const std::string &text)
    {
        if (text.empty() || (limit != 0 && text.size() + total >= limit)) return;
        items.push_back(text);
        total += text.size();
    }
    std::string joined() const
    {
        std::string out;
        for (const std::string &item : items) out += item;
        return out;
    }
};

// What of a report line of n bytes (as announced on the wire) is stored for path.
bool shorten(const std::string &text, uint32_t n, const std::string *path, std::string *out)
{
    size_t dir = 0;
    if (path != nullptr) {
        const size_t slash = path->rfind('/');
        if (slash != std::string::npos) dir = slash + 1;
    }
    if (dir == 0 || dir >= n) {
        *out = text;
        return true;
    }
    const size_t at = text.find(*path);
    if (at == std::string::npos) return false;
    *out = text.substr(at);
    if (out->size() > dir) out->erase(0, dir);
    return true;
}

bool model_list(Wire &wire, const std::string *path, Kept *kept)
{
    int32_t count = 0;
    if (!wire.number(&count)) return false;
    for (int32_t i = 0; i < count; ++i) {
        uint32_t n = 0;
        std::string text, stored;
        if (!wire.text(&n, &text)) return false;
        if (shorten(text, n, path, &stored)) kept->add(stored);
    }
    return true;
}

int32_t wrap_add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }

struct Model {
    bool ok = false;
    int32_t status = 0;
    Kept viruses;
    Kept report;
    zvc_stats_t stats{};
};

Model model_scan(std::string_view reply, uint32_t options, const std::string *path, uint32_t limit)
{
    Model m;
    m.viruses.limit = m.report.limit = limit;
    Wire wire(reply);
    if (!wire.number(&m.status)) return m;
    if ((options & ZVC_OPT_VIRUSES) && !model_list(wire, nullptr, &m.viruses)) return m;
    if ((options & ZVC_OPT_REPORT) && !model_list(wire, path, &m.report)) return m;
    if (options & ZVC_OPT_CODES) {
        int32_t count = 0;
        if (!wire.number(&count)) return m;
        for (int32_t i = 0; i < count; ++i) {
            int32_t code = 0, number = 0;
            if (!wire.number(&code) || !wire.number(&number)) return m;
            zvc_stats_t &s = m.stats;
            int32_t *counter = (code & 0xA0)      ? &s.infected
                               : (code & 0x40)    ? &s.suspicious
                               : (code & 0x1E08)  ? &s.skipped
                               : (code & 0x46000) ? &s.archive
                               : (code & 0x20000) ? &s.rule_reject
                               : (code & 0x8017)  ? &s.errors
                               : (code & 0x100)   ? &s.cured
                                                  : nullptr;
            if (counter != nullptr) *counter = wrap_add(*counter, number);
        }
    }
    m.ok = true;
    return m;
}

std::vector<std::string> items_of(zvc_strlist_t *list)
{
    std::vector<std::string> out;
    zvc_strlist_rewind(list, 0);
    while (const char *text = zvc_strlist_next(list)) out.push_back(text);
    return out;
}

// Compares what a scan handed out with the model of its reply.
void check_result(int32_t rc, zvc_result_t *result, uint32_t options, const Model &m)
{
    if ((rc == ZVC_OK) != (result != nullptr)) zvfuzz::fail("reply: a result without success or success without one");
    if ((rc == ZVC_OK) != m.ok) {
        std::fprintf(stderr, "zvfuzz: reply: the library answered %d, the reply is %s\n", static_cast<int>(rc),
                     m.ok ? "complete" : "incomplete");
        zvfuzz::fail("reply: success differs from the protocol");
    }
    if (result == nullptr) return;
    if (result->status != m.status) zvfuzz::fail("reply: another status word");
    if (options & ZVC_OPT_VIRUSES) {
        if (result->viruses == nullptr || items_of(result->viruses) != m.viruses.items)
            zvfuzz::fail("reply: other virus names");
    } else if (result->viruses != nullptr) {
        zvfuzz::fail("reply: virus names that were not asked for");
    }
    if (options & ZVC_OPT_REPORT) {
        if (result->report == nullptr || m.report.joined() != result->report) {
            std::fprintf(stderr, "zvfuzz: reply: report <%s>, the protocol gives <%s>\n",
                         result->report != nullptr ? result->report : "(none)", m.report.joined().c_str());
            zvfuzz::fail("reply: another report");
        }
    } else if (result->report != nullptr) {
        zvfuzz::fail("reply: a report that was not asked for");
    }
    if (std::memcmp(&result->stats, &m.stats, sizeof m.stats) != 0) zvfuzz::fail("reply: other statistics");
    zvc::text_ptr stats(zvc_stats_text(zvc_result_stats(result)));
    if (!stats) zvfuzz::fail("reply: no statistics text");
    touch(zvc_result_report(result));
    zvc_result_free(result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zvfuzz::init_logging();
    static zvfuzz::ScriptedDaemon d;
    daemon_ = &d;
    contents_path = zvfuzz::write_scratch("object.eml", "Subject: hello\r\n\r\nHello.\r\n");
    if (zvc_startup(ZVC_PROTOCOL_VERSION, d.spec().c_str(), 30, 0) != ZVC_OK)
        zvfuzz::fail("reply: cannot start the client library");
    std::atexit([] { zvc_cleanup(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zvfuzz::Input in(data, size);
    const uint8_t request = in.byte() % 8;
    const uint32_t options = in.u32();
    const uint32_t limit = in.u32();
    const char *name = kNames[in.byte() % (sizeof kNames / sizeof kNames[0])];
    const std::string reply(in.rest());
    daemon_->set_script({reply});

    const int descriptors = zvfuzz::open_descriptors();
    const unsigned long served = daemon_->served();
    zvc_result_t *result = nullptr;
    int32_t rc = ZVC_OK;
    const std::string short_name = name;
    static const std::string kMemoryName = "[MemoryBuffer]";
    switch (request) {
    case 0:
        rc = zvc_scanfile(name, static_cast<uint32_t>(std::strlen(name)), 1, options, &result, limit);
        check_result(rc, result, options, model_scan(reply, options, &short_name, limit));
        break;
    case 1:
        rc = zvc_scanfile(contents_path.c_str(), static_cast<uint32_t>(contents_path.size()), 0, options, &result,
                          limit);
        check_result(rc, result, options, model_scan(reply, options, &contents_path, limit));
        break;
    case 2:
        rc = zvc_scanfilepart(name, static_cast<uint32_t>(std::strlen(name)), 3, 100, options, &result, limit);
        check_result(rc, result, options, model_scan(reply, options, &short_name, limit));
        break;
    case 3: {
        static const char kBuffer[] = "Subject: buffer\r\n\r\nbody\r\n";
        rc = zvc_scanbuffer(kBuffer, sizeof kBuffer - 1, options, &result, limit);
        check_result(rc, result, options, model_scan(reply, options, &kMemoryName, limit));
        break;
    }
    case 4: {
        static const char kStream[] = "streamed object";
        Reader reader{kStream, sizeof kStream - 1};
        rc = zvc_scancallback(read_chunk, &reader, name, static_cast<uint32_t>(std::strlen(name)), reader.left,
                              options, &result, limit);
        check_result(rc, result, options, model_scan(reply, options, &short_name, limit));
        break;
    }
    case 5: {
        int32_t major = 0, minor = 0;
        rc = zvc_get_version(&major, &minor);
        Wire wire(reply);
        int32_t v = 0;
        const bool ok = wire.number(&v);
        if ((rc == ZVC_OK) != ok) zvfuzz::fail("reply: version success differs from the protocol");
        if (ok && (major != v / 100 || minor != v - (v / 100) * 100)) zvfuzz::fail("reply: another version");
        break;
    }
    case 6: {
        char *text = nullptr;
        rc = zvc_get_id(&text);
        if ((rc == ZVC_OK) != (text != nullptr)) zvfuzz::fail("reply: an id text without success or the reverse");
        Wire wire(reply);
        uint32_t n = 0;
        std::string id;
        const bool ok = wire.text(&n, &id);
        if ((rc == ZVC_OK) != ok) zvfuzz::fail("reply: id success differs from the protocol");
        if (ok && id != text) zvfuzz::fail("reply: another id text");
        std::free(text);
        break;
    }
    default: {
        char *text = nullptr;
        int32_t records = 0;
        rc = zvc_get_bases(&text, &records);
        if ((rc == ZVC_OK) != (text != nullptr)) zvfuzz::fail("reply: a bases text without success or the reverse");
        Wire wire(reply);
        int32_t count = 0;
        bool ok = wire.number(&count);
        std::string lines;
        int32_t total = 0;
        for (int32_t i = 0; ok && i < count; ++i) {
            uint32_t n = 0;
            std::string base;
            int32_t r = 0;
            ok = wire.text(&n, &base) && wire.number(&r);
            if (ok) {
                lines += "Base " + base + " contain " + std::to_string(r) + " records.\n";
                total = wrap_add(total, r);
            }
        }
        if ((rc == ZVC_OK) != ok) zvfuzz::fail("reply: bases success differs from the protocol");
        if (ok && (lines != text || records != total)) zvfuzz::fail("reply: another bases text or total");
        std::free(text);
        break;
    }
    }
    daemon_->wait_idle();
    if (daemon_->served() != served + 1) zvfuzz::fail("reply: the request did not make exactly one session");
    if (zvfuzz::open_descriptors() != descriptors) zvfuzz::fail("reply: a descriptor was left open");
    return 0;
}
