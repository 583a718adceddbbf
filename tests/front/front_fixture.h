// Fixture of the milter callback tests: a reference daemon, a temporary directory with a
// spool directory, a quarantine directory and a copy of the capture mailer, a
// configuration file loaded into smf_settings, the client library started on the daemon,
// and a driver that feeds a message through the callbacks the way libmilter calls them.
//
// Every test checks at its end (TearDown) that the spool directory holds nothing (a test
// that keeps a spool file on purpose removes it itself) and that the process has exactly
// the descriptors it had before the test.
#pragma once

#include "milter_double.h"
#include "refd.h"
#include "tmpdir.h"
#include "zelvo_smf.h"
#include "zv_files.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A configuration: the base file of the fixture with keys changed per test.
class Conf {
public:
    // The base: "@DIR@" stands for the test directory, "@DAEMON@" for the daemon address.
    Conf();
    // Sets a key of a section (replacing an earlier value; the section is added if missing).
    Conf &set(const std::string &section, const std::string &key, const std::string &value);
    // Removes a key.
    Conf &unset(const std::string &section, const std::string &key);
    std::string text(const std::string &dir, const std::string &daemon) const;

private:
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> sections_;
};

// One message as the MTA hands it over.
struct Message {
    std::optional<std::string> from = "<alice@example.org>";  // nullopt: no argv at all
    std::vector<std::string> rcpts{"<bob@example.org>"};
    std::vector<std::pair<std::string, std::optional<std::string>>> headers{{"Subject", "hello"}};
    std::vector<std::string> body{"Hello, Bob.\r\n"};
};

// Where a message ended and with which reply.
struct Outcome {
    std::string stage;  // "envfrom", "envrcpt", "header", "eoh", "body", "eom", or "" when stopped early
    sfsistat reply;
    bool operator==(const Outcome &) const = default;
};
void PrintTo(const Outcome &o, std::ostream *os);

// A connection of the test double with the MTA's macros.
SMFICTX make_ctx(const std::string &id = "Q1", const std::optional<std::string> &relay = "relay.example.net");

// The message in the slot, or null.
smf_message_t *pending(SMFICTX &ctx);

// Calls smf_envfrom with argv {from, "SIZE=10", null} (argv null when from is nullopt).
sfsistat call_envfrom(SMFICTX &ctx, const std::optional<std::string> &from);
sfsistat call_envrcpt(SMFICTX &ctx, const std::string &rcpt);
sfsistat call_header(SMFICTX &ctx, const std::string &name, const std::optional<std::string> &value);
sfsistat call_body(SMFICTX &ctx, const std::string &chunk);

// Feeds the message through the callbacks in MTA order and stops at the first reply that
// is not SMFIS_CONTINUE, or before end of message when stop_before_eom is set (stage "").
Outcome deliver(SMFICTX &ctx, const Message &m, bool stop_before_eom = false);

// The files of a directory (names only, sorted).
std::vector<std::string> files_in(const std::string &dir);
// The files anywhere under dir (its subdirectories themselves not listed), as paths
// relative to dir, sorted.
std::vector<std::string> files_under(const std::string &dir);
// Open descriptors of this process.
int open_fds();
// The date text of the Received line for one second.
std::string received_date(time_t t);

class FrontTest : public ::testing::Test {
protected:
    FrontTest();
    ~FrontTest() override;
    void SetUp() override;
    void TearDown() override;

    // Writes the configuration, loads it into smf_settings and starts the client library:
    // true on success (a failure is reported).
    bool configure(const Conf &conf = Conf());
    // Between the cases of a table: the end-of-test checks, then a fresh start.
    void next_case()
    {
        TearDown();
        SetUp();
    }

    std::string spool_dir() const { return dir_.file("spool"); }
    std::string quarantine_dir() const { return dir_.file("quarantine"); }
    std::string mailer_dir() const { return dir_.file("mailer"); }
    // The spool files of messages (in progress, or left behind): the emptied files the
    // filter keeps for reuse are removed first, as at the stop.
    std::vector<std::string> spool_files() const
    {
        zv_spool_pool_clear(false);
        return files_under(spool_dir());
    }
    // Whether the spool file at path is still there (not counting it as kept for reuse).
    bool spool_file_left(const std::string &path) const
    {
        zv_spool_pool_clear(false);
        return std::filesystem::exists(path);
    }
    // The quarantine files, without the metadata file the filter writes beside each.
    std::vector<std::string> quarantine_files() const;
    // Every file in the quarantine directory, metadata included.
    std::vector<std::string> quarantine_entries() const { return files_in(quarantine_dir()); }
    // Waits until the capture mailer has completed n runs; returns how many it completed.
    size_t wait_mails(size_t n) const;
    // The messages the capture mailer received, in no particular order.
    std::vector<std::string> mails() const;
    // Empties the quarantine and forgets the mailer's messages (between table cases).
    void clear_outputs() const;

    // The spool file text a message gets up to its headers (Return-Path and Received
    // lines) for one second; from is the bare sender.
    std::string spool_head(const std::string &from, const std::string &id, const std::string &relay, time_t t) const;

    RefDaemon refd_;
    TempDir dir_;
    std::string hostname_ = "mx.example.test";
    bool loaded_ = false;
    bool started_ = false;
    int fds_before_ = -1;
};
