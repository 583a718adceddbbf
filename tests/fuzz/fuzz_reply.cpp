// Fuzz target: the client library's reading of daemon replies (status word, virus names,
// report lines with their shortening, statistics, and the answers of the version, id and
// bases queries), driven through the public requests against a scripted daemon on a
// UNIX-domain socket that answers with the input.
//
// Input: a request byte (scan a file by name, scan a file by contents, scan part of a
// file, scan a buffer, scan through a reader, version, id, bases), 32-bit scan options,
// a 32-bit list limit, a byte choosing the object name, then the reply bytes.
// Checks: a scan hands out a result exactly when it succeeds; the lists of a result keep
// to the list limit; texts handed out are terminated (AddressSanitizer); the request was
// framed well (the scripted daemon checks); no descriptor is left open and the daemon
// sees every session end.
#include "fuzz_support.h"
#include "zvc_lib.h"
#include "zvc_owned.h"
#include "zvc_result.h"

#include <cstdlib>
#include <cstring>
#include <memory>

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

void check_result(int32_t rc, zvc_result_t *result, uint32_t limit)
{
    if ((rc == ZVC_OK) != (result != nullptr)) zvfuzz::fail("reply: a result without success or success without one");
    if (result == nullptr) return;
    zvc::text_ptr stats(zvc_stats_text(zvc_result_stats(result)));
    if (!stats) zvfuzz::fail("reply: no statistics text");
    const char *report = zvc_result_report(result);
    if (report == nullptr) zvfuzz::fail("reply: no report text");
    if (limit != 0 && result->report != nullptr && std::strlen(result->report) >= limit)
        zvfuzz::fail("reply: the report is longer than the list limit");
    if (zvc_strlist_t *viruses = zvc_result_viruses(result)) {
        zvc::text_ptr names(zvc_strlist_join(viruses, 0));
        if (!names) zvfuzz::fail("reply: no memory to join the virus names");
        if (limit != 0 && std::strlen(names.get()) >= limit) zvfuzz::fail("reply: virus names beyond the list limit");
    }
    zvc_result_status(result);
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
    daemon_->set_script({std::string(in.rest())});

    const int descriptors = zvfuzz::open_descriptors();
    const unsigned long served = daemon_->served();
    zvc_result_t *result = nullptr;
    int32_t rc = ZVC_OK;
    switch (request) {
    case 0:
        rc = zvc_scanfile(name, static_cast<uint32_t>(std::strlen(name)), 1, options, &result, limit);
        check_result(rc, result, limit);
        break;
    case 1:
        rc = zvc_scanfile(contents_path.c_str(), static_cast<uint32_t>(contents_path.size()), 0, options, &result,
                          limit);
        check_result(rc, result, limit);
        break;
    case 2:
        rc = zvc_scanfilepart(name, static_cast<uint32_t>(std::strlen(name)), 3, 100, options, &result, limit);
        check_result(rc, result, limit);
        break;
    case 3: {
        static const char kBuffer[] = "Subject: buffer\r\n\r\nbody\r\n";
        rc = zvc_scanbuffer(kBuffer, sizeof kBuffer - 1, options, &result, limit);
        check_result(rc, result, limit);
        break;
    }
    case 4: {
        static const char kStream[] = "streamed object";
        Reader reader{kStream, sizeof kStream - 1};
        rc = zvc_scancallback(read_chunk, &reader, name, static_cast<uint32_t>(std::strlen(name)), reader.left,
                              options, &result, limit);
        check_result(rc, result, limit);
        break;
    }
    case 5: {
        int32_t major = 0, minor = 0;
        zvc_get_version(&major, &minor);
        break;
    }
    case 6: {
        char *text = nullptr;
        rc = zvc_get_id(&text);
        if ((rc == ZVC_OK) != (text != nullptr)) zvfuzz::fail("reply: an id text without success or the reverse");
        touch(text);
        std::free(text);
        break;
    }
    default: {
        char *text = nullptr;
        int32_t records = 0;
        rc = zvc_get_bases(&text, &records);
        if ((rc == ZVC_OK) != (text != nullptr)) zvfuzz::fail("reply: a bases text without success or the reverse");
        touch(text);
        std::free(text);
        break;
    }
    }
    daemon_->wait_idle();
    if (daemon_->served() != served + 1) zvfuzz::fail("reply: the request did not make exactly one session");
    if (zvfuzz::open_descriptors() != descriptors) zvfuzz::fail("reply: a descriptor was left open");
    return 0;
}
