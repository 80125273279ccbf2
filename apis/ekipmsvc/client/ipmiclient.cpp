// Client side of the sensor cache service's pipe protocol: see ipmiclient.h.
#include "ipmiclient.h"

#include "ownedtmp.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Puts questions to the sensor cache service into fixed-size messages and turns its fixed-size
// answers back into values. Ask opens a reader on the CReplyPipe, writes that pipe's path into the
// message, sends it through the request pipe and feeds a CReplyReader until the block is whole;
// the Decode functions, ValueOf and SensorName then interpret the payload. The reader has to be
// open before the request is sent, because bytes in a FIFO are lost once no descriptor holds it.
// CReplyPipe keeps its directory, path and generation between questions, so one FIFO serves many
// of them.
constexpr struct {
    ErrorType code;
    const char *name;
} kStatusNames[] = {
    {SVC_OK, "SVC_OK"},
    {SVC_DATA_TRUNCATED, "SVC_DATA_TRUNCATED"},
    {SVC_NO_SYSTEM, "SVC_NO_SYSTEM"},
    {SVC_NO_CONTROLLER, "SVC_NO_CONTROLLER"},
    {SVC_NO_SENSOR, "SVC_NO_SENSOR"},
    {SVC_NO_PACKAGE, "SVC_NO_PACKAGE"},
};

// Unit codes of the platform-management standard that the simulated and the
// common real sensors use.
constexpr struct {
    DWord code;
    const char *name;
} kUnitNames[] = {
    {1, "degrees C"}, {2, "degrees F"}, {4, "V"}, {5, "A"}, {6, "W"}, {18, "RPM"},
};

// Copies the bytes instead of casting the pointer, so the alignment of data does not matter.
// Neither the status nor cbData is looked at: callers decide with DataValid whether the result
// means anything.
template <typename T>
T payload(const ResponseBlock &rsp)
{
    static_assert(sizeof(T) <= sizeof rsp.data);
    T out;
    std::memcpy(&out, rsp.data, sizeof out);
    return out;
}

} // namespace

const char *StatusName(ErrorType status)
{
    for (const auto &s : kStatusNames)
        if (s.code == status)
            return s.name;
    return "library error";
}

bool DataValid(ErrorType status)
{
    return status == SVC_OK || status == SVC_DATA_TRUNCATED;
}

const char *UnitName(DWord code)
{
    for (const auto &u : kUnitNames)
        if (u.code == code)
            return u.name;
    return "";
}

IpmiInfoType DecodeSystem(const ResponseBlock &rsp) { return payload<IpmiInfoType>(rsp); }
PkgInfoType DecodePackage(const ResponseBlock &rsp) { return payload<PkgInfoType>(rsp); }
SensorReadingStruct DecodeReading(const ResponseBlock &rsp) { return payload<SensorReadingStruct>(rsp); }
PipeSDR DecodeRecord(const ResponseBlock &rsp) { return payload<PipeSDR>(rsp); }

DWord PackageSensorCount(const ResponseBlock &rsp)
{
    // Any other status, SVC_NO_SYSTEM included, takes the count from the payload as it stands.
    return rsp.status == SVC_NO_PACKAGE ? 0 : DecodePackage(rsp).nSensors;
}

std::string FirmwareText(const PkgInfoType &pkg)
{
    // The bound keeps a version that fills the whole field, without a terminator, from being read
    // past its end.
    return std::string(pkg.szFWVersion, strnlen(pkg.szFWVersion, sizeof pkg.szFWVersion));
}

SensorValue ValueOf(const SensorReadingStruct &r)
{
    // Zeroed so that members not belonging to the kind read as 0. A zero kind would mean kAnalog,
    // hence each branch sets it.
    SensorValue v {};
    v.readingType = r.ReadingType;
    v.unit = "";
    if (r.ReadingType == EKIPM_READING_ANALOG) {
        v.kind = SensorValue::kAnalog;
        v.value = r.tAnalog.rConvertedReading;
        v.unitCode = r.tAnalog.SensorUnitsBase;
        v.unit = UnitName(v.unitCode);
    } else if (r.ReadingType == EKIPM_READING_DISCRETE) {
        v.kind = SensorValue::kDiscrete;
        v.assertions = r.tDiscrete.wStateAssertions;
    } else {
        v.kind = SensorValue::kOther;
    }
    return v;
}

std::string SensorName(const PipeSDR &s)
{
    // The low five bits can say up to 31, more than the field holds: 0xC8 gives 8, while 0xDF
    // gives 31 and is cut to the field's size.
    std::size_t len = s.nameTypeLength & 0x1F;
    if (len > sizeof s.name)
        len = sizeof s.name;
    std::string name;
    for (std::size_t i = 0; i < len; ++i)
        name += std::isprint(s.name[i]) ? static_cast<char>(s.name[i]) : '.';
    return name;
}

// ---- CReplyPipe ---------------------------------------------------------------

CReplyPipe::CReplyPipe(const char *prefix) : m_prefix(prefix) {}

CReplyPipe::~CReplyPipe()
{
    Discard();
}

std::string CReplyPipe::BaseDir(const char *prefix)
{
    // The path must fit the message: "<base>/<prefix>XXXXXX/r".
    std::string base = TempBase();
    // For "ekq" the fixed part is 1 + 3 + 6 + 2 = 12 bytes, so with a limit of 26 a base of up to
    // 14 bytes is kept.
    if (base.size() + 1 + std::strlen(prefix) + 6 + 2 > kReplyPathSize)
        base = "/tmp";
    return base;
}

int CReplyPipe::SweepStale(const char *prefix)
{
    return SweepStaleTempDirs(BaseDir(prefix), prefix);
}

void CReplyPipe::Discard()
{
    CloseReader();
    Remove();
    if (!m_dir.empty())
        RemoveOwnedTempDir(m_dir);
    m_dir.clear();
    m_generation = 0;
}

bool CReplyPipe::Create()
{
    if (m_dir.empty()) {
        m_dir = MakeOwnedTempDir(BaseDir(m_prefix.c_str()), m_prefix.c_str());
        if (m_dir.empty())
            return false;
    }
    // "r" first, then "r1", "r2", ... after each renewal.
    std::string path = m_dir + "/r";
    // Generation 0 gives ".../r", generation 12 gives ".../r12".
    if (m_generation > 0)
        path += std::to_string(m_generation);
    // "/tmp/ekqXXXXXX/r" is 16 bytes and leaves room for ten digits; a first path of exactly 26
    // bytes needs a new directory at the first renewal.
    if (path.size() > kReplyPathSize) {
        if (m_generation == 0) {
            errno = ENAMETOOLONG;
            return false;
        }
        // Renewed until the name no longer fits: a new directory starts
        // again at "r", and no name is ever used twice.
        RemoveOwnedTempDir(m_dir);
        m_dir.clear();
        m_generation = 0;
        // Recurses once at most: with the generation back at 0, a path that is still too long ends
        // in ENAMETOOLONG above.
        return Create();
    }
    if (::mkfifo(path.c_str(), 0600) != 0)
        return false;
    // Set only after mkfifo succeeded, so Remove never unlinks a name that was not made here.
    m_path = path;
    return true;
}

void CReplyPipe::Remove()
{
    if (!m_path.empty())
        ::unlink(m_path.c_str());
    m_path.clear();
}

bool CReplyPipe::Open()
{
    if (m_path.empty() && !Create())
        return false;
    CloseReader();
    // Without O_NONBLOCK this open would wait for a writer, which cannot come before the request
    // has been sent.
    m_fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return m_fd >= 0;
}

bool CReplyPipe::OpenHeld()
{
    // A descriptor left by Open is also returned as it is, and that one is not its own writer;
    // call CloseReader before changing over.
    if (m_fd >= 0)
        return true;
    if (m_path.empty() && !Create())
        return false;
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return m_fd >= 0;
}

bool CReplyPipe::Renew()
{
    CloseReader();
    Remove();
    // Counted up after the old name is gone and before Create builds the next. If Create fails,
    // m_path stays empty and the next open tries again.
    ++m_generation;
    return Create();
}

void CReplyPipe::CloseReader()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

int CReplyPipe::ReleaseFd()
{
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

// ---- Messages and answers -------------------------------------------------------

RequestMessage MakeRequest(const std::string &replyPath, DWord opCode, DWord cbMaxSize,
                           DWord iPackage, DWord iUnit)
{
    RequestMessage msg;
    std::memset(&msg, 0, sizeof msg);
    // A path of exactly kReplyPathSize bytes has no terminator in the message; the service adds
    // one to its own copy.
    std::memcpy(msg.szRetPipeName, replyPath.data(),
                replyPath.size() < kReplyPathSize ? replyPath.size() : kReplyPathSize);
    msg.request.opCode = opCode;
    msg.request.cbMaxSize = cbMaxSize;
    msg.request.iPackage = iPackage;
    msg.request.iUnit = iUnit;
    return msg;
}

int OpenRequestPipe(const char *path)
{
    // Non-blocking also applies to the write: a full pipe gives EAGAIN, which Ask retries until
    // its deadline.
    return ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

CReplyReader::Result CReplyReader::Feed(int fd)
{
    auto *bytes = reinterpret_cast<unsigned char *>(&m_rsp);
    while (m_got < sizeof m_rsp) {
        // Asks only for what is missing: after 20 of 53 bytes the next read wants 33, so it cannot
        // run into a following answer. m_got carries the position from one call to the next.
        ssize_t r = ::read(fd, bytes + m_got, sizeof m_rsp - m_got);
        if (r > 0) {
            m_got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            return kEnd;
        } else if (errno == EINTR) {
            continue;
        } else {
            return errno == EAGAIN ? kPending : kError;
        }
    }
    // Further calls return this without reading until Reset is called.
    return kComplete;
}

long long ClientNowMs()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // 2 s and 345678901 ns give 2345.
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000L;
}

AskOutcome Ask(const char *requestPipe, CReplyPipe &reply, const RequestMessage &msg, int timeoutMs,
               ResponseBlock *rsp)
{
    if (!reply.Open())
        return {AskOutcome::kNoReplyPipe, errno, 0};
    // The message names the pipe: a reply pipe made just now fills it in.
    RequestMessage m = msg;
    std::memset(m.szRetPipeName, 0, sizeof m.szRetPipeName);
    // Needs no length check, since Create refuses a path longer than kReplyPathSize.
    std::memcpy(m.szRetPipeName, reply.Path().data(), reply.Path().size());

    // One deadline covers both the wait for room and the wait for the answer.
    long long deadline = ClientNowMs() + timeoutMs;
    int fd = OpenRequestPipe(requestPipe);
    if (fd < 0)
        return {AskOutcome::kCannotOpen, errno, 0};
    // The message is far smaller than PIPE_BUF, so a write takes it whole or not at all, and
    // messages of several clients never mix.
    ssize_t n;
    // A full request pipe means the service is busy: wait for room.
    while ((n = ::write(fd, &m, sizeof m)) < 0 && errno == EAGAIN && ClientNowMs() < deadline)
        ::usleep(1000);
    // Saved first because close may change errno.
    int writeErr = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof m))
        return {AskOutcome::kCannotSend, writeErr, 0};

    // Poll before each read: until the service has opened the pipe, a read
    // would report the end of a pipe without writers.
    CReplyReader reader;
    for (;;) {
        long long left = deadline - ClientNowMs();
        struct pollfd p = {reply.Fd(), POLLIN, 0};
        // A negative timeout would make poll wait forever, so an expired deadline is caught before
        // the call.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
            return {AskOutcome::kNoAnswer, 0, reader.Got()};
        CReplyReader::Result r = reader.Feed(reply.Fd());
        if (r == CReplyReader::kComplete)
            break;
        // An end after some bytes is different: the writer left in the middle of an answer, which
        // is reported below as short.
        if (r == CReplyReader::kEnd && reader.Got() == 0) {
            // A reader opened while the service still held the pipe from the
            // previous answer (it closes it just after writing) takes that
            // writer's leaving for the end of the pipe. A new reader, opened
            // before the old one is closed so that an answer arriving now is
            // kept, waits for this answer's writer.
            int old = reply.ReleaseFd();
            // Open closes the reader it holds, but ReleaseFd has left it none, so the old
            // descriptor stays open across this call.
            bool reopened = reply.Open();
            int openErr = errno;
            ::close(old);
            if (!reopened)
                return {AskOutcome::kNoReplyPipe, openErr, 0};
            continue;
        }
        if (r != CReplyReader::kPending)
            return {AskOutcome::kShortAnswer, errno, reader.Got()};
    }
    *rsp = reader.Response();
    return {AskOutcome::kOk, 0, sizeof *rsp};
}

std::string DescribeOutcome(const AskOutcome &o, const char *requestPipe, int timeoutMs)
{
    char buf[512];
    switch (o.result) {
    case AskOutcome::kOk:
        return "";
    case AskOutcome::kNoReplyPipe:
        std::snprintf(buf, sizeof buf, "cannot create a reply pipe: %s", std::strerror(o.err));
        break;
    case AskOutcome::kCannotOpen:
        // snprintf cuts the text to the buffer, so a very long pipe path loses its tail and
        // possibly the reason after it.
        std::snprintf(buf, sizeof buf, "cannot open %s: %s%s", requestPipe, std::strerror(o.err),
                      o.err == ENXIO ? " (is ekipmsvc running?)" : "");
        break;
    case AskOutcome::kCannotSend:
        std::snprintf(buf, sizeof buf, "cannot send the request: %s", std::strerror(o.err));
        break;
    case AskOutcome::kNoAnswer:
        std::snprintf(buf, sizeof buf, "no answer within %d ms", timeoutMs);
        break;
    case AskOutcome::kShortAnswer:
        std::snprintf(buf, sizeof buf, "short answer (%zu of %zu bytes)", o.got, sizeof(ResponseBlock));
        break;
    }
    return buf;
}
