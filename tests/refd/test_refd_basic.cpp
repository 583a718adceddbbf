// zvrefd over real sockets: the requests, the option combinations and the fixture itself.
#include "refd.h"
#include "wire_client.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {
const uint32_t kAll = 0x7;

// Both listening addresses of one daemon.
std::vector<std::string> specs(const RefDaemon &d) { return {d.local_spec(), d.inet_spec()}; }
}  // namespace

TEST(RefdFixture, ServesACleanScanOnBothAddresses)
{
    RefDaemon d;
    ASSERT_FALSE(d.local_spec().empty());
    ASSERT_GT(d.port(), 0);
    EXPECT_EQ(d.inet_spec(), "inet:" + std::to_string(d.port()) + "@127.0.0.1");
    for (const std::string &spec : specs(d)) {
        SCOPED_TRACE(spec);
        ScanResult r = scan_data(spec, kAll, "", "just some clean text\n");
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(r.viruses.empty());
        EXPECT_TRUE(r.report.empty());
        EXPECT_EQ(r.stats, (std::vector<std::pair<int32_t, int32_t>>{{0, 1}}));
    }
}

TEST(RefdFixture, StopRemovesSocketAndPidFile)
{
    RefDaemon d;
    ASSERT_EQ(access(d.socket_path().c_str(), F_OK), 0);
    ASSERT_EQ(access(d.pidfile().c_str(), F_OK), 0);
    int status = d.stop();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(access(d.socket_path().c_str(), F_OK), 0);
    EXPECT_NE(access(d.pidfile().c_str(), F_OK), 0);
    EXPECT_NE(d.log().find("zvrefd: stopped"), std::string::npos);
}
