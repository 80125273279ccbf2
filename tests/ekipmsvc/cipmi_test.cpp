// The session against the simulated library, configured per test: the
// figures gathered at start-up and what failures leave behind.
#include "cipmi.h"
#include "svccomn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Each test gets a private directory and a configuration path, handed to the library through
// EKIPM_SIM_CONFIG. A test writes the file with Configure before it calls InitSystem.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/ekuXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        m_config = m_dir + "/sim.conf";
        ::setenv("EKIPM_SIM_CONFIG", m_config.c_str(), 1);
        ::unsetenv("EKIPM_SIM_TRACE");
    }
    // The file goes first because rmdir removes only an empty directory.
    void TearDown() override
    {
        ::unsetenv("EKIPM_SIM_CONFIG");
        ::unlink(m_config.c_str());
        ::rmdir(m_dir.c_str());
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the session can read it.
    void Configure(const std::string &text) { std::ofstream(m_config) << text; }

    std::string m_dir, m_config;
};

// Only the first package has a controller. The totals are 2 + 1 sensors and 2 + 3 FRUs, with two
// of the three sensors carrying a record.
constexpr const char kTwoPackages[] =
    "package\n"
    "controller address=0x20 deviceid=%s\n"
    "fru-count 2\n"
    "sensor reading-error=1 sdr=0100010100\n"
    "sensor reading-error=1 sdr=none\n"
    "package\n"
    "fru-count 3\n"
    "sensor reading-error=1 sdr=0200010100\n";

std::string TwoPackages(const char *deviceId)
{
    char buf[512];
    std::snprintf(buf, sizeof buf, kTwoPackages, deviceId);
    return buf;
}

TEST_F(SessionTest, GathersFiguresAndFirmwareVersion)
{
    Configure(TwoPackages("0a002001035200000000000000"));
    CIpmi session;
    session.RegisterWithIpmiApi();
    ASSERT_EQ(session.InitSystem(), 0u);
    EXPECT_EQ(session.nPackages, 2u);
    EXPECT_EQ(session.nSDRs, 2u); // sensors with a record
    EXPECT_EQ(session.nSensors, 3u);
    EXPECT_EQ(session.nFRUs, 5u);
    EXPECT_EQ(session.version, 10u);
    EXPECT_EQ(session.bFWRev1, 3);
    // The second revision appears in GetVersion by its hex digits: 0x52 shows as 52, not as 82.
    EXPECT_EQ(session.bFWRev2, 0x52);
    EXPECT_EQ(session.bDevRev, 1);
    EXPECT_STREQ(session.GetVersion(), "B.03.52");
}

TEST_F(SessionTest, OldDeviceIdAnswerSetsOnlyTheVersion)
{
    // The first byte is 08 instead of 0a; the rest is the same answer, yet the revisions stay zero
    // and the version string empty.
    Configure(TwoPackages("08002001035200000000000000"));
    CIpmi session;
    ASSERT_EQ(session.InitSystem(), 0u);
    EXPECT_EQ(session.version, 8u);
    EXPECT_EQ(session.bFWRev1, 0);
    EXPECT_EQ(session.bFWRev2, 0);
    EXPECT_EQ(session.bDevRev, 0);
    EXPECT_STREQ(session.GetVersion(), "");
}

TEST_F(SessionTest, FirstPackageWithoutControllerIsNoFailure)
{
    Configure("package\nsensor reading-error=1 sdr=0100010100\n");
    CIpmi session;
    EXPECT_EQ(session.InitSystem(), 0u);
    EXPECT_EQ(session.nSensors, 1u);
    EXPECT_EQ(session.version, 0u);
}

TEST_F(SessionTest, FailedAttemptKeepsTheSystemObject)
{
    // A record count of zero makes the attempt fail after the system object exists. The second
    // attempt must reuse that object, and only ReleaseData drops it.
    Configure("sdr-count 0\n" + TwoPackages("0a002001035200000000000000"));
    CIpmi session;
    EXPECT_EQ(session.InitSystem(), SVC_NO_SYSTEM);
    CIPMSystemExport *first = session.GetSystem();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(session.InitSystem(), SVC_NO_SYSTEM);
    EXPECT_EQ(session.GetSystem(), first);
    EXPECT_EQ(session.ReleaseData(), 0u);
    EXPECT_EQ(session.GetSystem(), nullptr);
}

TEST_F(SessionTest, StartUpExceptionGivesItsCode)
{
    Configure("throw-on-startup=0x4242\n" + TwoPackages("0a002001035200000000000000"));
    CIpmi session;
    EXPECT_EQ(session.InitSystem(), 0x4242u);
    EXPECT_EQ(session.nPackages, 0u);
}

TEST_F(SessionTest, NoSystemObject)
{
    // Unlike a zero record count, a file that does not parse leaves no system object at all.
    Configure("bogus line\n");
    CIpmi session;
    testing::internal::CaptureStderr();
    EXPECT_EQ(session.InitSystem(), SVC_NO_SYSTEM);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(m_config + ":1: unknown keyword \"bogus\""), std::string::npos) << err;
    EXPECT_EQ(session.GetSystem(), nullptr);
}

} // namespace
