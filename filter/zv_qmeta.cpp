// zv_qmeta: format, parse, write and read of quarantine metadata files (see zv_qmeta.h).
#include "zv_qmeta.h"

#include "zv_mailscan.h"
#include "zvc_owned.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns a record about one quarantined message into escaped text lines and back, and moves that
// text to and from a file in a directory given by descriptor. Writing builds the whole text in
// memory first, then goes through a temporary file, a sync and a rename, so that the final name
// does not show a half-written record. Reading checks the opened file, loads it and hands the text
// to the parser, which tests the shape of a line and decodes its value before it looks at the key.
// The format, parse, write and read entry points are noexcept and turn a failed allocation into
// their failure result.
constexpr std::string_view kMagic = "zelvo-quarantine";
constexpr std::string_view kVersion = "1";

// The argument must be an unsigned char: as a signed char, the bytes of a UTF-8 sequence (0x80 and
// up) would be negative, compare below 0x21 and be escaped. As it is, they pass through unchanged.
bool needs_escape(unsigned char c) { return c < 0x21 || c == 0x7f || c == '%'; }

// Escaping '%' itself keeps the decoding unambiguous. For example "a b%" becomes "a%20b%25": the
// blank is 0x20, so hex[2] and hex[0] follow the '%', and '%' is 0x25.
void append_escaped(std::string &out, std::string_view value)
{
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : value) {
        if (needs_escape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// The key is written as it is, so it must hold no blank or line end; the parser splits the line at
// its first blank. An empty value still gives the key, a blank and the line end.
void append_line(std::string &out, std::string_view key, std::string_view value)
{
    out += key;
    out += ' ';
    append_escaped(out, value);
    out += '\n';
}

// Takes lowercase digits too, although append_escaped writes uppercase ones. The -1 lets decode
// treat a wrong digit and a missing one alike.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string on_line(size_t number, std::string_view what)
{
    std::string text = "line ";
    text += std::to_string(number);
    text += ": ";
    text += what;
    return text;
}

// Decodes an escaped value: true, or false with *error (a malformed escape, or a value
// holding a control byte, which no envelope field may hold).
bool decode(std::string_view raw, std::string_view key, size_t number, std::string *out, std::string *error)
{
    out->clear();
    for (size_t i = 0; i < raw.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == '%') {
            // The bounds tests keep a '%' near the end from reading past the value: in "ab%4" the
            // high digit is 4 but the low one is missing, so l is -1 and the value is refused.
            const int h = i + 1 < raw.size() ? hex_digit(raw[i + 1]) : -1;
            const int l = i + 2 < raw.size() ? hex_digit(raw[i + 2]) : -1;
            if (h < 0 || l < 0) {
                *error = on_line(number, "malformed escape in the value of " + std::string(key));
                return false;
            }
            c = static_cast<unsigned char>(h * 16 + l);
            i += 2;
        }
        // Tested after the decoding, so an escape cannot bring in a byte that the raw line may not
        // hold: "%0A" gives 10 and is refused, with "%0A" shown in the message. A decoded blank,
        // "%20", is 0x20 and passes.
        if (c < 0x20 || c == 0x7f) {
            char shown[8];
            std::snprintf(shown, sizeof shown, "%%%02X", c);
            *error = on_line(number, "the value of " + std::string(key) + " holds a control character (" + shown +
                                         ")");
            return false;
        }
        *out += static_cast<char>(c);
    }
    return true;
}

// Succeeds only when the digits fill the whole text, so "12x" fails because from_chars stops
// before the end. Too large a number for int64_t is reported through ec; negative values and those
// above max are refused here. *value is left alone on failure.
bool parse_int(std::string_view text, int base, int64_t max, int64_t *value)
{
    if (text.empty()) return false;
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (ec != std::errc{} || end != text.data() + text.size() || v < 0 || v > max) return false;
    *value = v;
    return true;
}

// Goes through the text line by line and stops at the first fault. Once the size test has passed,
// *meta is reset and then filled as lines are accepted, so after a false return it may hold part
// of a record and must not be used.
bool parse_lines(std::string_view text, zv_qmeta_t *meta, std::string *error)
{
    if (text.size() > ZV_QMETA_MAX_SIZE) {
        *error = "metadata larger than " + std::to_string(ZV_QMETA_MAX_SIZE) + " bytes";
        return false;
    }
    *meta = zv_qmeta_t{};
    // One flag for each key that may appear once. They also tell a missing key from one whose
    // value happens to equal the field's default, such as a time of 0.
    bool seen_time = false, seen_queue = false, seen_sender = false, seen_class = false, seen_status = false,
         seen_offset = false, seen_policy = false;
    size_t number = 0;
    size_t pos = 0;
    std::string value;
    while (pos < text.size()) {
        const size_t end = text.find('\n', pos);
        // Each line must end in a line end, the last one too; this catches a file cut off in the
        // middle of a line. number has not been raised for this line yet, hence the + 1.
        if (end == std::string_view::npos) {
            *error = on_line(number + 1, "the last line has no line end (cut short?)");
            return false;
        }
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (++number > ZV_QMETA_MAX_LINES) {
            *error = "more than " + std::to_string(ZV_QMETA_MAX_LINES) + " lines";
            return false;
        }
        // Measures the line as it stands in the file, still escaped and without its line end, so
        // an escaped byte counts as three.
        if (line.size() > ZV_QMETA_MAX_LINE) {
            *error = on_line(number, "longer than " + std::to_string(ZV_QMETA_MAX_LINE) + " bytes");
            return false;
        }
        // The loop also refuses a CR, so a file converted to CR LF line ends does not parse.
        for (unsigned char c : line) {
            if (c < 0x20 || c == 0x7f) {
                *error = on_line(number, "holds a raw control character");
                return false;
            }
        }
        // A line without a blank is a key with an empty value; whether that is allowed is up to
        // the key's own branch below.
        const size_t blank = line.find(' ');
        const std::string_view key = line.substr(0, blank);
        const std::string_view raw = blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
        // The first blank is the separator and a blank inside a value is written as %20, so a
        // second one means that the line was not made by append_line.
        if (raw.find(' ') != std::string_view::npos) {
            *error = on_line(number, "unescaped blank in the value of " + std::string(key));
            return false;
        }
        // The first line is compared undecoded and exactly, before other keys are accepted, so a
        // file of another kind is refused at once.
        if (number == 1) {
            if (key != kMagic || raw != kVersion) {
                *error = on_line(1, "not a quarantine metadata file of version 1");
                return false;
            }
            continue;
        }
        // Runs for unknown keys as well: a malformed escape refuses the file even where the key
        // would be skipped. value is reused from line to line, and decode clears it first.
        if (!decode(raw, key, number, &value, error)) return false;
        // Refuses a second line with the same key instead of letting the later one win. It is
        // called before the value is checked, so a repeated key is reported as such even when its
        // value is bad.
        auto once = [&](bool &seen) {
            if (seen) {
                *error = on_line(number, std::string(key) + " given twice");
                return false;
            }
            seen = true;
            return true;
        };
        int64_t n = 0;
        if (key == "time") {
            if (!once(seen_time)) return false;
            if (!parse_int(value, 10, INT64_MAX / 2, &n)) {
                *error = on_line(number, "time is not a number of seconds");
                return false;
            }
            meta->time = n;
        } else if (key == "queue-id") {
            if (!once(seen_queue)) return false;
            meta->queue_id = value;
        } else if (key == "sender") {
            if (!once(seen_sender)) return false;
            meta->sender = value;
        } else if (key == "recipient") {
            if (value.empty()) {
                *error = on_line(number, "empty recipient");
                return false;
            }
            meta->recipients.push_back(value);
        } else if (key == "class") {
            if (!once(seen_class)) return false;
            meta->outcome = value;
        } else if (key == "status") {
            if (!once(seen_status)) return false;
            // At least three characters means at least one digit after "0x". from_chars takes no
            // such prefix, so it is cut off first: "0x1f" is parsed as "1f" in base 16 and gives
            // 31. The bound of UINT32_MAX makes the cast below lossless.
            if (value.size() < 3 || value.compare(0, 2, "0x") != 0 ||
                !parse_int(std::string_view(value).substr(2), 16, UINT32_MAX, &n)) {
                *error = on_line(number, "status is not a hexadecimal status word");
                return false;
            }
            meta->status = static_cast<uint32_t>(n);
        } else if (key == "virus") {
            // An empty name is dropped without an error, unlike an empty recipient, which refuses
            // the file.
            if (!value.empty()) meta->viruses.push_back(value);
        } else if (key == "headers-offset") {
            if (!once(seen_offset)) return false;
            if (!parse_int(value, 10, INT32_MAX, &n)) {
                *error = on_line(number, "headers-offset is not a number");
                return false;
            }
            meta->headers_offset = n;
        } else if (key == "policy") {
            if (!once(seen_policy)) return false;
            if (value.empty()) {
                *error = on_line(number, "empty policy");
                return false;
            }
            meta->policy = value;
        }
        // Any other key belongs to a later version: skipped.
    }
    if (number == 0) {
        *error = "empty metadata file";
        return false;
    }
    // The other keys may be absent: queue-id, headers-offset and policy then keep the defaults of
    // the record, and the recipient and virus lists stay empty.
    if (!seen_time || !seen_sender || !seen_class || !seen_status) {
        *error = "time, sender, class or status missing";
        return false;
    }
    return true;
}

}  // namespace

const char *zv_qmeta_class_name(uint32_t mask)
{
    // Compares the whole mask, not single bits, so a value that equals none of the cases gives
    // "other". The results are string literals and need no freeing.
    switch (mask) {
    case ZV_MASK_VIRUS:
        return "virus";
    case ZV_MASK_SUSPICIOUS:
        return "suspicious";
    case ZV_MASK_RULE_FILTER:
        return "rule-filter";
    case ZV_MASK_ARCHIVE:
        return "archive";
    case ZV_MASK_SKIPPED:
        return "skipped";
    case ZV_MASK_ERROR:
        return "error";
    default:
        return "other";
    }
}

bool zv_qmeta_format(const zv_qmeta_t &meta, std::string *text) noexcept
{
    try {
        std::string out;
        out += kMagic;
        out += ' ';
        out += kVersion;
        out += '\n';
        append_line(out, "time", std::to_string(meta.time));
        append_line(out, "queue-id", meta.queue_id);
        append_line(out, "sender", meta.sender);
        for (const std::string &r : meta.recipients) append_line(out, "recipient", r);
        append_line(out, "class", meta.outcome);
        // The longest result is "0x" with eight digits and the terminating NUL, 11 bytes. The "0x"
        // is required by the parser.
        char status[16];
        std::snprintf(status, sizeof status, "0x%x", static_cast<unsigned>(meta.status));
        append_line(out, "status", status);
        for (const std::string &v : meta.viruses) append_line(out, "virus", v);
        append_line(out, "headers-offset", std::to_string(meta.headers_offset));
        append_line(out, "policy", meta.policy);
        *text = std::move(out);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

bool zv_qmeta_parse(std::string_view text, zv_qmeta_t *meta, std::string *error) noexcept
{
    try {
        return parse_lines(text, meta, error);
    } catch (const std::bad_alloc &) {
        // The assignment may itself need memory, and an exception leaving a noexcept function
        // would end the process; the message is given up in that case.
        try {
            *error = "out of memory";
        } catch (...) {
        }
        return false;
    }
}

bool zv_qmeta_write(int dirfd, const char *name, const zv_qmeta_t &meta, mode_t mode, std::string *error) noexcept
{
    try {
        std::string text;
        if (!zv_qmeta_format(meta, &text)) {
            *error = "out of memory";
            return false;
        }
        const std::string final_name = std::string(name) + ZV_QMETA_SUFFIX;
        const std::string tmp_name = final_name + ZV_QMETA_TMP_SUFFIX;
        // O_EXCL makes the open fail when the temporary name already exists, so no other writer's
        // file is overwritten. The file starts as 0600 and gets its real mode from fchmod, which
        // the umask does not affect.
        zvc::unique_fd fd(openat(dirfd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        auto failed = [&](const char *step, bool remove) {
            // Saved first, because building the message and unlinkat may both change errno.
            const int err = errno;
            *error = std::string("cannot ") + step + " " + tmp_name + " - " + std::strerror(err);
            if (remove) unlinkat(dirfd, tmp_name.c_str(), 0);
            return false;
        };
        // Nothing is removed here: the open failed, so a file under the temporary name is not this
        // call's.
        if (!fd.valid()) return failed("create", false);
        if (fchmod(fd.get(), mode & 07777) != 0) return failed("set the mode of", true);
        size_t done = 0;
        // write may take fewer bytes than asked for, so the loop goes on from done; an
        // interruption by a signal before any byte was written is simply tried again.
        while (done < text.size()) {
            const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return failed("write", true);
            done += static_cast<size_t>(n);
        }
        // The contents must reach the disk before the rename; otherwise a crash could leave the
        // final name on an empty or partial file.
        if (fsync(fd.get()) != 0) return failed("sync", true);
        if (fd.close() != 0) return failed("close", true);
        if (renameat(dirfd, tmp_name.c_str(), dirfd, final_name.c_str()) != 0) return failed("rename", true);
        // Makes the rename itself durable. The temporary name is gone by now, so this failure does
        // not go through failed, which would try to remove it.
        if (fsync(dirfd) != 0) {
            *error = std::string("cannot sync the quarantine directory - ") + std::strerror(errno);
            return false;
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

int zv_qmeta_read(int dirfd, const char *name, zv_qmeta_t *meta, std::string *error) noexcept
{
    try {
        const std::string meta_name = std::string(name) + ZV_QMETA_SUFFIX;
        // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, which the S_ISREG
        // test then refuses. O_NOFOLLOW makes a symbolic link fail with ELOOP, reported below.
        zvc::unique_fd fd(openat(dirfd, meta_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.valid()) {
            // A missing file is a normal result, not a fault: *error and *meta stay untouched.
            if (errno == ENOENT) return 0;
            *error = meta_name +
                     (errno == ELOOP ? ": refused, a symbolic link" : ": " + std::string(std::strerror(errno)));
            return -1;
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) {
            *error = meta_name + ": " + std::strerror(errno);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = meta_name + ": refused, not a regular file";
            return -1;
        }
        // Checked before the buffer is allocated, so a huge file costs no memory.
        if (static_cast<uint64_t>(st.st_size) > ZV_QMETA_MAX_SIZE) {
            *error = meta_name + ": refused, " + std::to_string(st.st_size) + " bytes, larger than " +
                     std::to_string(ZV_QMETA_MAX_SIZE);
            return -1;
        }
        std::string text(static_cast<size_t>(st.st_size), '\0');
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = read(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = meta_name + ": " + std::strerror(errno);
                return -1;
            }
            // The file became shorter after fstat. The text is cut to the bytes really read, so
            // the parser does not see the NUL filling of the buffer.
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        text.resize(done);
        std::string why;
        if (!zv_qmeta_parse(text, meta, &why)) {
            *error = meta_name + ": refused, " + why;
            return -1;
        }
        return 1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}
