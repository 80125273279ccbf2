// The lock's wait schedule and the calls that need no second process
// (the process tests cover holding against another process).
#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "osasem.h"

namespace {

TEST(OsaSemaphore, WaitPlan)
{
    const struct {
        DWord wait, pause, attempts;
    } cases[] = {
        {0, 5, 20}, {50, 5, 20}, {100, 5, 20}, {5000, 250, 20}, {39999, 1999, 20},
        {40000, 2000, 20}, {100000, 2000, 50}, {3604425, 2000, 1802},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wait);
        EXPECT_EQ(OsaPlanWait(c.wait).pauseMs, c.pause);
        EXPECT_EQ(OsaPlanWait(c.wait).attempts, c.attempts);
    }
}

TEST(OsaSemaphore, OverlongWaitRefusedBeforeTouchingTheFile)
{
    // Handle 0 names no descriptor: only the up-front refusal can answer.
    EXPECT_EQ(OsaAcquireSemaphore(0, OSA_SEM_MAX_WAIT), OSA_SEM_WAIT_TOO_LONG);
    EXPECT_EQ(OsaAcquireSemaphore(0, 0xFFFFFFFFu), OSA_SEM_WAIT_TOO_LONG);
}

TEST(OsaSemaphore, AccessCreatesFile0600AndLocksWithinProcess)
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "eksemXXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string lock = tmpl + "/lock_SEM";
    const mode_t old = umask(0);
    int handle = 0;
    ASSERT_EQ(OsaAccessSemaphore(lock.c_str(), &handle), 0u);
    umask(old);
    EXPECT_GT(handle, 0);
    struct stat st = {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(OsaAcquireSemaphore(handle, 5000), 0u);
    EXPECT_EQ(OsaAcquireSemaphore(handle, 50), 0u); // the holder's own second request
    EXPECT_EQ(OsaReleaseSemaphore(handle), 0u);
    EXPECT_EQ(OsaEndSemaphoreAccess(handle), 0u);
    EXPECT_TRUE(std::filesystem::exists(lock)); // never deleted

    EXPECT_EQ(OsaAccessSemaphore((tmpl + "/no/such/dir").c_str(), &handle), static_cast<ErrorType>(ENOENT));
    std::filesystem::remove_all(tmpl);
}

} // namespace
