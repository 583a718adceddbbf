// The seal of the filter's own mail (zv_seal): the digests and what they ignore, what a
// seal is bound to (one table of checks, the edge of its time window included), sealing a
// text and a file the way the filter submits them, the names that are stripped, and the
// one-use release tickets.
#include "tmpdir.h"
#include "zv_seal.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Digest = std::vector<uint8_t>;

// Each string becomes one add call, so the way a test splits the list sets the chunk boundaries
// the digest sees. The output is sized first because finish writes through a bare pointer.
Digest body_digest(const std::vector<std::string> &pieces)
{
    zv_body_digest_t d;
    for (const std::string &p : pieces) d.add(p.data(), p.size());
    Digest out(ZV_SEAL_DIGEST_SIZE);
    d.finish(out.data());
    return out;
}

// Headers are added in list order, with the value as it stands after the colon, blanks and folds
// included. Order and raw bytes are therefore under the caller's control, which the tests below
// rely on.
Digest header_digest(const std::vector<std::pair<std::string, std::string>> &headers)
{
    zv_header_digest_t d;
    for (const auto &[name, value] : headers) d.add(name, std::string_view(value));
    Digest out(ZV_SEAL_DIGEST_SIZE);
    d.finish(out.data());
    return out;
}

TEST(Seal, BodyDigestIgnoresLineEndFormAndChunking)
{
    const auto lf = body_digest({"line one\nline two\n"});
    EXPECT_EQ(body_digest({"line one\r\nline two\r\n"}), lf);
    // The pieces split both CRLF pairs, so the digest has to remember a CR at the end of one add
    // until the next one. Joined, they give the two lines plus two empty lines, which shows that
    // empty lines at the end do not count.
    EXPECT_EQ(body_digest({"line one\r", "\nline two\r", "\n", "\n\n"}), lf);
    // A missing last line end gives the same digest as one that is present.
    EXPECT_EQ(body_digest({"line one\nline two"}), lf);
    // Inner line ends, a lone CR and the text itself count.
    EXPECT_NE(body_digest({"line one\n\nline two\n"}), lf);
    // A CR without LF is not taken as a line end, otherwise this would equal the two-line text.
    EXPECT_NE(body_digest({"line one\rline two\n"}), lf);
    EXPECT_NE(body_digest({"line one\nline twO\n"}), lf);
}

TEST(Seal, HeaderDigestUnfoldsOnlyAndSkipsTraceAndMtaHeaders)
{
    // The boundary holds two blanks inside its quotes, so a digest that squeezed blank runs
    // instead of only unfolding would be caught by the "a b" case below.
    const std::vector<std::pair<std::string, std::string>> base = {
        {"Subject", "hello"}, {"Content-Type", "multipart/mixed; boundary=\"a  b\""}};
    const Digest d = header_digest(base);
    // What may change on the way back: folding, the blanks after the colon, the name's
    // case, and the headers the MTA adds or rewrites.
    EXPECT_EQ(header_digest({{"subject", "  hello"}, {"Content-Type", "multipart/mixed;\r\n boundary=\"a  b\""}}), d);
    // Seven headers that do not count stand before and between the two of base, whose relative
    // order is kept. Skipping them must leave no trace in the digest, neither of their names nor
    // of their number.
    EXPECT_EQ(header_digest({{"Received", "from x"},
                             {"Subject", "hello"},
                             {"Return-Path", "<a@b>"},
                             {"Date", "now"},
                             {"Message-ID", "<1@x>"},
                             {"X-Authentication-Warning", "x: set sender"},
                             {"X-zelvo-seal", "1 k=notify"},
                             {"X-Zelvo-Hash-2", "h"},
                             {"Content-Type", "multipart/mixed; boundary=\"a  b\""}}),
              d);
    // What may not: every other byte of a value, blank runs inside a quoted parameter
    // included, the order, and a header more or less.
    for (const auto &changed : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"Subject", "hello"}, {"Content-Type", "multipart/mixed; boundary=\"a b\""}},
             {{"Subject", "hello "}, base[1]},
             {base[1], base[0]},
             {base[0]},
             {base[0], base[1], {"Content-Disposition", "attachment"}},
             {base[0], base[1], {"MIME-Version", "1.0"}}})
        EXPECT_NE(header_digest(changed), d);
}

// Stripping goes by prefix and ignores case: "x-zelvo-released" goes because it starts with the
// release name, while "X-zelvo-se" is too short to match.
TEST(Seal, StrippedNames)
{
    for (const char *name : {"X-zelvo-seal", "x-ZELVO-seal", "X-zelvo-seal-2", "X-zelvo-hash", "X-Zelvo-Hash-Old",
                             "X-zelvo-release", "x-zelvo-released"})
        EXPECT_TRUE(zv_seal_strip_name(name)) << name;
    for (const char *name : {"X-zelvo", "X-zelvo-se", "Subject", "X-Virus-Status", "Zelvo-seal"})
        EXPECT_FALSE(zv_seal_strip_name(name)) << name;
    // Recognising the seal itself needs the whole name, again in any case. "X-zelvo-seal-2" is
    // thus stripped from outgoing text but never read as a seal.
    EXPECT_TRUE(zv_seal_is_seal("x-zelvo-SEAL"));
    EXPECT_FALSE(zv_seal_is_seal("X-zelvo-seal-2"));
}

// Keeps the fields next to the value made from them, so that a test can compare what verification
// reads back, or seal the same fields again for another sender.
struct Made {
    std::string value;
    zv_seal_t seal;
};

// Gives each test two keys from different salts and one fixed message, envelope and time. A test
// then varies one input at a time against a seal that is known to fit.
class SealCheck : public ::testing::Test {
protected:
    SealCheck()
    {
        zv_seal_derive_key("a long secret salt", key_);
        zv_seal_derive_key("another salt", other_key_);
    }
    // The sender is written in mixed case while the checks use lower case, so an accepted seal
    // also shows that the case of the sender does not matter. The value stays empty when
    // zv_seal_make refuses, as it does for an invalid id.
    Made make(int kind = ZV_SEAL_NOTIFY, const std::string &id = "") const
    {
        Made m;
        m.seal.kind = kind;
        m.seal.time = t_;
        // A fresh nonce on each call makes two seals of the same message differ.
        m.seal.nonce = zv_seal_nonce();
        m.seal.id = id;
        m.value = zv_seal_make(key_, m.seal, "Filter@Example.org", rcpts_, headers_.data(), body_.data());
        return m;
    }
    uint8_t key_[ZV_SEAL_KEY_SIZE];
    uint8_t other_key_[ZV_SEAL_KEY_SIZE];
    // Verification gets its time as an argument, so a fixed value keeps the window cases
    // independent of the clock. The "time changed" case spells this number out as text; change
    // both together, or its replacement finds nothing.
    const int64_t t_ = 1765833600;
    const std::vector<std::string> rcpts_{"bob@example.org", "carol@example.org"};
    const Digest headers_ = header_digest({{"Subject", "virus found"}});
    const Digest body_ = body_digest({"hello\r\n"});
};

TEST_F(SealCheck, FitsOnlyTheMessageAndEnvelopeItWasMadeFor)
{
    const Made made = make();
    ASSERT_FALSE(made.value.empty());
    // Recipients appear in the value only as tags, so a copy of the header does not tell who else
    // got the mail.
    ASSERT_EQ(made.value.find("bob"), std::string::npos) << "no address in the clear: " << made.value;
    const Made release = make(ZV_SEAL_RELEASE, "zelvo.q.AbC123");
    ASSERT_FALSE(release.value.empty());
    const Digest other_headers = header_digest({{"Subject", "virus found!"}});
    const Digest other_body = body_digest({"hello!\r\n"});
    // Changes the first match only and returns the text as it was when there is none. In a case
    // that expects a refusal, a pattern that no longer matches leaves a fitting seal, and the case
    // fails visibly.
    auto replace = [](std::string v, const std::string &from, const std::string &to) {
        const size_t at = v.find(from);
        return at == std::string::npos ? v : v.replace(at, from.size(), to);
    };
    // The value with the first recipient's tag dropped.
    const size_t tag = made.value.find(" r=");
    // The 19 characters are the 3 of " r=" and 16 of the tag. Carol's tag stays, so the recipient
    // check passes and it is the mac that notices the loss.
    const std::string one_tag_less = made.value.substr(0, tag) + made.value.substr(tag + 19);
    // Two forms of folding in one value: CRLF with a tab before the first tag, and a bare LF with
    // a blank before the mac. Verification has to accept both.
    const std::string folded = replace(replace(made.value, " r=", "\r\n\tr="), " mac=", "\n mac=");
    const std::vector<std::string> bob{"bob@example.org"};
    // One row is one call of zv_seal_verify. The digests are pointers to objects that outlive the
    // table, and why is a part of the expected reason, not the whole text.
    struct Case {
        const char *name;
        const uint8_t *key;
        std::string value;
        int64_t now;
        std::string sender;
        std::vector<std::string> rcpts;
        const Digest *headers;
        const Digest *body;
        const char *why;  // nullptr: it fits
    };
    // This is the FilterMail address handed to every check; the sender column is the envelope
    // sender compared with it.
    const std::string own = "filter@example.org";
    // Both ends of the window belong to it: the seal fits at edge and is expired at edge + 1, and
    // it fits ZV_SEAL_SKEW_SECONDS before its own time but not one second earlier.
    const int64_t edge = t_ + ZV_SEAL_VALID_SECONDS;
    // The expected reasons also fix which check speaks first. With the other key the recipient
    // tags already fail to match, so the reason names a recipient and not the mac. A time moved by
    // one second is still inside the window and "k=redirect" is still well formed, so only the mac
    // can refuse those two. The recipients may be a subset of the sealed ones, as when the MTA
    // splits a delivery, but not an empty list.
    const std::vector<Case> cases = {
        {"as made", key_, made.value, t_, own, rcpts_, &headers_, &body_, nullptr},
        {"folded by the MTA, recipients in another case", key_, " " + folded + "\r\n", t_ + 60, "FILTER@example.org",
         {"Carol@Example.org", "bob@example.org"}, &headers_, &body_, nullptr},
        {"to one of its recipients", key_, made.value, t_, own, bob, &headers_, &body_, nullptr},
        {"a release", key_, release.value, t_, own, bob, &headers_, &body_, nullptr},
        {"at the last second of its window", key_, made.value, edge, own, rcpts_, &headers_, &body_, nullptr},
        {"one second after its window", key_, made.value, edge + 1, own, rcpts_, &headers_, &body_, "expired"},
        {"too far ahead of the clock", key_, made.value, t_ - ZV_SEAL_SKEW_SECONDS - 1, own, rcpts_, &headers_,
         &body_, "in the future"},
        {"within the clock's skew", key_, made.value, t_ - ZV_SEAL_SKEW_SECONDS, own, rcpts_, &headers_, &body_,
         nullptr},
        {"another sender", key_, made.value, t_, "mallory@example.org", rcpts_, &headers_, &body_,
         "the envelope sender is not FilterMail"},
        {"FilterMail, but not the sealed sender", key_,
         zv_seal_make(key_, made.seal, "other@example.org", rcpts_, headers_.data(), body_.data()), t_, own, rcpts_,
         &headers_, &body_, "other headers or another body"},
        {"another recipient too", key_, made.value, t_, own, {"bob@example.org", "dave@example.org"}, &headers_,
         &body_, "envelope recipient dave@example.org is not one the seal was made for"},
        {"a recipient's tag dropped", key_, one_tag_less, t_, own, {"carol@example.org"}, &headers_, &body_,
         "other headers or another body"},
        {"no recipient", key_, made.value, t_, own, {}, &headers_, &body_, "no envelope recipient"},
        {"other headers", key_, made.value, t_, own, rcpts_, &other_headers, &body_, "other headers or another body"},
        {"other body", key_, made.value, t_, own, rcpts_, &headers_, &other_body, "other headers or another body"},
        {"other key", other_key_, made.value, t_, own, rcpts_, &headers_, &body_, "envelope recipient"},
        {"time changed", key_, replace(made.value, " t=1765833600", " t=1765833601"), t_, own, rcpts_, &headers_,
         &body_, "other headers or another body"},
        {"kind changed", key_, replace(made.value, "k=notify", "k=redirect"), t_, own, rcpts_, &headers_, &body_,
         "other headers or another body"},
        {"release id changed", key_, replace(release.value, "AbC123", "XyZ789"), t_, own, bob, &headers_, &body_,
         "other headers or another body"},
        {"a release without its id", key_, replace(release.value, " id=zelvo.q.AbC123", ""), t_, own, bob, &headers_,
         &body_, "malformed"},
        {"a path for an id", key_, replace(release.value, "zelvo.q.AbC123", "../etc"), t_, own, bob, &headers_,
         &body_, "malformed"},
        {"constant mac", key_, made.value.substr(0, made.value.find("mac=") + 4) + std::string(64, '0'), t_, own,
         rcpts_, &headers_, &body_, "other headers or another body"},
        {"short mac", key_, made.value.substr(0, made.value.size() - 2), t_, own, rcpts_, &headers_, &body_,
         "malformed"},
        {"trailing field", key_, made.value + " x=1", t_, own, rcpts_, &headers_, &body_, "malformed"},
        {"version 2", key_, "2" + made.value.substr(1), t_, own, rcpts_, &headers_, &body_, "version 1"},
        {"empty", key_, "", t_, own, rcpts_, &headers_, &body_, "version 1"},
    };
    for (const Case &c : cases) {
        // Both outputs are new for each row, so a reason left by an earlier row cannot satisfy a
        // later one.
        zv_seal_t seal;
        std::string why;
        const bool fits = zv_seal_verify(c.key, c.value, c.now, own, c.sender, c.rcpts, c.headers->data(),
                                         c.body->data(), &seal, &why);
        if (c.why == nullptr) {
            EXPECT_TRUE(fits) << c.name << ": " << why;
        } else {
            EXPECT_FALSE(fits) << c.name;
            EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
            // The reason never shows any part of the value.
            EXPECT_EQ(why.find(made.seal.nonce.substr(0, 8)), std::string::npos) << c.name << ": " << why;
        }
    }
    zv_seal_t seal;
    std::string why;
    // The fields read back must be those the seal was made with. The id and nonce matter most,
    // because together they name the release ticket.
    ASSERT_TRUE(zv_seal_verify(key_, release.value, t_, "filter@example.org", "filter@example.org", bob,
                               headers_.data(), body_.data(), &seal, &why));
    EXPECT_EQ(seal.kind, ZV_SEAL_RELEASE);
    EXPECT_EQ(seal.id, "zelvo.q.AbC123");
    EXPECT_EQ(seal.nonce, release.seal.nonce);
    EXPECT_EQ(seal.time, t_);
}

TEST_F(SealCheck, ManyRecipientsAreBoundAsOneList)
{
    // Beyond ZV_SEAL_MAX_TAGS the seal carries one tag of the whole list: it stays short,
    // fits that list in any order and case, and nothing less or more.
    std::vector<std::string> many;
    // The loop includes its limit, which gives one recipient more than ZV_SEAL_MAX_TAGS and so
    // just crosses into the single-tag form.
    for (size_t i = 0; i <= ZV_SEAL_MAX_TAGS; ++i) many.push_back("user" + std::to_string(i) + "@example.org");
    zv_seal_t seal;
    seal.kind = ZV_SEAL_NOTIFY;
    seal.time = t_;
    seal.nonce = zv_seal_nonce();
    const std::string value = zv_seal_make(key_, seal, "filter@example.org", many, headers_.data(), body_.data());
    ASSERT_FALSE(value.empty());
    // With a tag each, at 19 characters, 101 recipients would need 1919 characters, so this bound
    // fails if the list form is not used.
    EXPECT_LT(value.size(), 200u) << value;
    EXPECT_EQ(value.find(" r="), std::string::npos) << value;
    std::vector<std::string> shuffled(many.rbegin(), many.rend());
    // The reversed list starts with the last recipient, whose number is ZV_SEAL_MAX_TAGS. The
    // literal 100 therefore has to follow that constant.
    shuffled[0] = "USER100@Example.org";
    zv_seal_t got;
    std::string why;
    EXPECT_TRUE(zv_seal_verify(key_, value, t_, "filter@example.org", "filter@example.org", shuffled,
                               headers_.data(), body_.data(), &got, &why))
        << why;
    // Unlike a seal with a tag for each recipient, which fits any one of them, the list form
    // refuses even a list that lacks a single entry.
    std::vector<std::string> fewer(many.begin() + 1, many.end());
    EXPECT_FALSE(zv_seal_verify(key_, value, t_, "filter@example.org", "filter@example.org", fewer, headers_.data(),
                                body_.data(), &got, &why));
    EXPECT_EQ(why, "the envelope recipients are not the ones the seal was made for");
    // Exactly ZV_SEAL_MAX_TAGS still get a tag each.
    many.pop_back();
    EXPECT_NE(zv_seal_make(key_, seal, "filter@example.org", many, headers_.data(), body_.data()).find(" r="),
              std::string::npos);
}

TEST_F(SealCheck, NoSealForAnInvalidIdOrEnvelope)
{
    // An empty value is how zv_seal_make refuses. A release id becomes part of a ticket's file
    // name, so an empty id, a leading dot, a slash, a blank and a line end are all turned down.
    for (const char *id : {"", ".hidden", "a/b", "a b", "a\nb"}) EXPECT_EQ(make(ZV_SEAL_RELEASE, id).value, "") << id;
    EXPECT_EQ(make(ZV_SEAL_NOTIFY, "zelvo.q.AbC123").value, "");  // only a release names an id
    zv_seal_t seal;
    seal.kind = ZV_SEAL_NOTIFY;
    seal.time = t_;
    seal.nonce = zv_seal_nonce();
    EXPECT_EQ(zv_seal_make(key_, seal, "a@b", {}, headers_.data(), body_.data()), "");
    EXPECT_NE(zv_seal_nonce(), zv_seal_nonce());
}

// The headers and body of a message text as the MTA hands them to the filter.
struct Parsed {
    std::string seal;
    // Counted apart from the value, since a second seal would overwrite the first and go
    // unnoticed.
    int seals = 0;
    Digest headers, body;
};

// Gathers one header at a time in name and value and passes it on when the next one starts or the
// headers end. What follows the empty line goes to body_digest as one piece.
Parsed parse(const std::string &text)
{
    Parsed p;
    zv_header_digest_t headers;
    size_t pos = 0;
    std::string name, value;
    // An empty name means nothing is pending, which makes the call before the first header
    // harmless. The seal header is added to the digest like the others; leaving it out is the
    // digest's own task.
    auto flush = [&] {
        if (name.empty()) return;
        if (zv_seal_is_seal(name)) {
            ++p.seals;
            p.seal = value;
        }
        headers.add(name, std::string_view(value));
        name.clear();
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // In CRLF text the empty line is a lone "\r" here. pos already points behind it, so it
        // marks the start of the body.
        if (line.empty() || line == "\r") break;
        if (line[0] == ' ' || line[0] == '\t') {
            // The LF that the split removed is put back and the leading blank kept, so the digest
            // sees the fold and does the unfolding itself. In CRLF text the CR stays in the value
            // too.
            value += "\n" + line;
            continue;
        }
        flush();
        name = line.substr(0, line.find(':'));
        value = line.substr(line.find(':') + 1);
    }
    // The last header has no successor to push it out, so this must come before finish.
    flush();
    p.headers.resize(ZV_SEAL_DIGEST_SIZE);
    headers.finish(p.headers.data());
    p.body = body_digest({text.substr(pos)});
    return p;
}

TEST_F(SealCheck, ASealedTextAndFileFitWhenTheyComeBack)
{
    // The text brings a seal line of its own, which must not survive next to the new one.
    const std::string text = "From: filter@example.org\nTo: bob@example.org\nX-zelvo-seal: 1 k=notify old\n"
                             "Subject: virus found\n\nThe body.\n";
    std::string sealed;
    ASSERT_TRUE(zv_seal_text(key_, ZV_SEAL_NOTIFY, "", "filter@example.org", rcpts_, text, &sealed));
    ASSERT_TRUE(sealed.starts_with("X-zelvo-seal: 1 k=notify t=")) << sealed;
    // The old seal line of the text is gone; the rest follows the new seal unchanged.
    EXPECT_EQ(sealed.substr(sealed.find("From: ")),
              "From: filter@example.org\nTo: bob@example.org\nSubject: virus found\n\nThe body.\n");
    const std::string seal_line = sealed.substr(0, sealed.find("From: "));
    // The condition leaves out the LF that ends the header and visits only those inside it, each
    // of which must be followed by a tab to count as a fold.
    for (size_t at = seal_line.find('\n'); at + 1 < seal_line.size(); at = seal_line.find('\n', at + 1))
        EXPECT_EQ(seal_line[at + 1], '\t') << "folded between fields: " << seal_line;
    // The MTA gives it back with CRLF line ends and a Received line of its own.
    std::string back = "Received: from localhost\r\n";
    for (char c : sealed) back += c == '\n' ? std::string("\r\n") : std::string(1, c);
    Parsed p = parse(back);
    ASSERT_EQ(p.seals, 1);
    zv_seal_t seal;
    std::string why;
    // zv_seal_text takes no time argument, so the check uses the present clock. One of the two
    // sealed recipients is enough.
    EXPECT_TRUE(zv_seal_verify(key_, p.seal, static_cast<int64_t>(time(nullptr)), "filter@example.org",
                               "filter@example.org", {"carol@example.org"}, p.headers.data(), p.body.data(), &seal,
                               &why))
        << why << "\n" << back;
    EXPECT_EQ(seal.kind, ZV_SEAL_NOTIFY);
    // A changed Subject does not fit.
    p = parse(back.replace(back.find("virus found"), 5, "Virus"));
    // Only the case of one letter in the Subject differs, and the body is the same, so the header
    // digest alone causes the refusal.
    EXPECT_FALSE(zv_seal_verify(key_, p.seal, static_cast<int64_t>(time(nullptr)), "filter@example.org",
                                "filter@example.org", rcpts_, p.headers.data(), p.body.data(), &seal, &why));

    // A file from an offset (a spool or quarantine file with the Return-Path line first).
    TempDir dir;
    const std::string message = "Received: from relay\r\n\tby host\r\nSubject: virus found\r\n\r\nThe body.\r\n";
    // The Return-Path line is 20 bytes long: 12 for the name and colon, 1 blank, 5 for the address
    // and 2 for CRLF. This is the offset passed to zv_seal_file, so sealing starts at "Received:".
    const std::string path = dir.write("q", "Return-Path: <a@b>\r\n" + message);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string line, nonce;
    ASSERT_TRUE(zv_seal_file(key_, ZV_SEAL_RELEASE, "zelvo.q.AbC123", "filter@example.org", rcpts_, fd, 20, &line,
                             &nonce));
    close(fd);
    ASSERT_TRUE(line.starts_with("X-zelvo-seal: 1 k=release t=")) << line;
    // The returned line ends with its own line end, so it can be put straight before the unchanged
    // message.
    p = parse(line + message);
    ASSERT_TRUE(zv_seal_verify(key_, p.seal, static_cast<int64_t>(time(nullptr)), "filter@example.org",
                               "filter@example.org", {"bob@example.org"}, p.headers.data(), p.body.data(), &seal,
                               &why))
        << why << "\n" << line;
    EXPECT_EQ(seal.id, "zelvo.q.AbC123");
    // The nonce handed out by zv_seal_file has to equal the one in the header, or a ticket written
    // with it would not be found when the mail returns.
    EXPECT_EQ(seal.nonce, nonce);
}

TEST(SealTicket, ConsumedOnce)
{
    TempDir dir;
    // Writing a ticket works relative to this open directory, while taking one goes by path; both
    // must lead to the same place.
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    zv_seal_t seal;
    seal.kind = ZV_SEAL_RELEASE;
    seal.id = "zelvo.q.AbC123";
    seal.nonce = zv_seal_nonce();
    std::string error, why;
    ASSERT_TRUE(zv_seal_ticket_write(fd, seal.id, seal.nonce, &error)) << error;
    EXPECT_FALSE(zv_seal_ticket_write(fd, seal.id, seal.nonce, &error));  // never replaced
    struct stat st {};
    ASSERT_EQ(fstatat(fd, zv_seal_ticket_name(seal.id, seal.nonce).c_str(), &st, 0), 0);
    // The mask removes the file type bits, leaving the permissions: read and write for the owner
    // only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Another nonce (another release of the same id) has no ticket.
    zv_seal_t other = seal;
    other.nonce = zv_seal_nonce();
    // The refused attempt must leave the existing ticket alone, as the next call still takes it.
    EXPECT_FALSE(zv_seal_ticket_take(dir.path().c_str(), other, &why));
    EXPECT_TRUE(zv_seal_ticket_take(dir.path().c_str(), seal, &why)) << why;
    // The first take used the ticket up, so the same seal is refused from then on, even though its
    // fields are unchanged.
    EXPECT_FALSE(zv_seal_ticket_take(dir.path().c_str(), seal, &why));
    EXPECT_NE(why.find("used up"), std::string::npos) << why;
    EXPECT_FALSE(zv_seal_ticket_take(nullptr, seal, &why));
    EXPECT_NE(why.find("no Quarantine directory"), std::string::npos) << why;
    // Both taking and writing check the id themselves, because it goes into a file name and "../x"
    // would lead out of the directory.
    seal.id = "../x";
    EXPECT_FALSE(zv_seal_ticket_take(dir.path().c_str(), seal, &why));
    EXPECT_FALSE(zv_seal_ticket_write(fd, seal.id, seal.nonce, &error));
    close(fd);
}

}  // namespace
