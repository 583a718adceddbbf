// The command-line client's mutexes: every operation succeeds silently, and the code
// built on named mutexes runs unchanged on top of them.
#include "log_capture.h"
#include "zvc_err.h"
#include "zvc_mutex.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

TEST(MutexNoop, EverythingSucceedsWithoutLogging)
{
    LogCapture cap(9);
    zvc_mutex_t *m = zvc_mutex_create("Test::Noop");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(zvc_mutex_lock(m), 1);
    EXPECT_EQ(zvc_mutex_lock(m), 1);
    EXPECT_EQ(zvc_mutex_unlock(m), 1);
    EXPECT_EQ(zvc_mutex_destroy(m), 0);
    EXPECT_STREQ(stdlib_error(ENOENT), std::strerror(ENOENT));
    zvc_err_deinit();
    EXPECT_STREQ(stdlib_error(ENOENT), std::strerror(ENOENT));
    EXPECT_EQ(cap.text(), "");
}
