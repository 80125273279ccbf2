// Client side of the sensor cache service's pipe protocol, for every local
// program that asks it: the private reply pipe, the request message, the
// one write to the request pipe, collecting the 53-byte answer, the status
// codes and the decoding of the payloads (value and unit from a reading,
// name and entity from a record).
//
// It holds no loop of its own beyond the blocking Ask: an event-driven
// client (the web agent) watches the reply pipe's descriptor in its own
// poll and feeds a CReplyReader from it. Nothing here changes the wire
// format; the records are pipedata.h's.
#pragma once

#include "pipedata.h"
#include "svccomn.h"

#include <cstddef>
#include <string>

// ---- Status codes -----------------------------------------------------------

// "SVC_OK", "SVC_NO_SENSOR", ... or "library error" for any other code.
const char *StatusName(ErrorType status);
// The data of an answer is valid with SVC_OK or SVC_DATA_TRUNCATED.
bool DataValid(ErrorType status);

// ---- Decoding ---------------------------------------------------------------

// Name of a unit code of the platform-management standard; "" when unknown.
const char *UnitName(DWord code);

IpmiInfoType DecodeSystem(const ResponseBlock &rsp);
PkgInfoType DecodePackage(const ResponseBlock &rsp);
SensorReadingStruct DecodeReading(const ResponseBlock &rsp);
PipeSDR DecodeRecord(const ResponseBlock &rsp);

// How many sensors to ask a package for: none when the package does not
// exist, otherwise the count the answer carries (a package without a
// controller still has its sensors).
DWord PackageSensorCount(const ResponseBlock &rsp);
// The package's firmware version text ("" when none was written).
std::string FirmwareText(const PkgInfoType &pkg);

// A reading as clients show it.
struct SensorValue {
    enum Kind { kAnalog, kDiscrete, kOther } kind;
    double value;          // kAnalog: the converted reading
    DWord unitCode;        // kAnalog: SensorUnitsBase
    const char *unit;      // kAnalog: UnitName(unitCode)
    Word assertions;       // kDiscrete: state assertions
    DWord readingType;     // as delivered
};
SensorValue ValueOf(const SensorReadingStruct &r);

// The record's name: nameTypeLength & 0x1F bytes (at most 16), each
// unprintable byte shown as ".".
std::string SensorName(const PipeSDR &s);

// ---- Transport --------------------------------------------------------------

// The private reply pipe: a FIFO in a fresh directory under $TMPDIR, or
// under /tmp when that would not keep the path within the protocol's 26
// characters; its name is unguessable. The directory holds an owner marker
// (ownedtmp.h), so that one left by a killed client can be told and
// removed. Removed with the object.
class CReplyPipe {
public:
    // prefix: the directory's name below the base, six characters at most.
    explicit CReplyPipe(const char *prefix = "ekq");
    ~CReplyPipe();
    CReplyPipe(const CReplyPipe &) = delete;
    CReplyPipe &operator=(const CReplyPipe &) = delete;

    // A new reader for the next question (the FIFO is made on first use):
    // once the service has closed its end after an answer, the old reader
    // would only see end-of-file.
    bool Open();
    // The FIFO opened for reading and writing, once, and kept: being its own
    // writer, the reader never sees end-of-file or a hang-up between
    // answers, so the descriptor can stay in a poll set. Non-blocking.
    bool OpenHeld();
    // Replaces the FIFO by a new one under a new name, so that a late answer
    // to an abandoned question (the service still has its path) never
    // reaches the new reader. The descriptor is closed; open again after.
    bool Renew();
    // Closes the reader, leaving the FIFO.
    void CloseReader();
    // Closes the reader and removes the FIFO and its directory; the next
    // Open makes new ones.
    void Discard();
    // The descriptor, handed over: the caller closes it from now on.
    int ReleaseFd();
    // The directory the reply pipes of this prefix are made in.
    static std::string BaseDir(const char *prefix);
    // Removes the directories of this prefix that a client killed before
    // it could remove them left behind; how many.
    static int SweepStale(const char *prefix);

    const std::string &Path() const { return m_path; }
    int Fd() const { return m_fd; }

private:
    bool Create();
    void Remove();

    std::string m_prefix, m_dir, m_path;
    unsigned m_generation = 0;
    int m_fd = -1;
};

// The 58-byte message for a question, with the reply pipe's path.
RequestMessage MakeRequest(const std::string &replyPath, DWord opCode, DWord cbMaxSize,
                           DWord iPackage, DWord iUnit);

// The request pipe opened for writing without blocking; -1 with errno
// (ENXIO: nobody reads it, the service is not running; ENOENT: no pipe).
int OpenRequestPipe(const char *path);

// Collects one 53-byte answer from a non-blocking reader, in as many reads
// as it arrives in.
class CReplyReader {
public:
    enum Result { kComplete, kPending, kEnd, kError };
    void Reset() { m_got = 0; }
    // Reads what is there; kEnd when the pipe ended before the answer was
    // whole, kError (errno set) when the read failed.
    Result Feed(int fd);
    std::size_t Got() const { return m_got; }
    const ResponseBlock &Response() const { return m_rsp; }

private:
    ResponseBlock m_rsp {};
    std::size_t m_got = 0;
};

// One blocking round trip, for command-line clients: the reply pipe gets a
// new reader, the message is written (waiting for room while the service
// is busy), and the answer is read, all within timeoutMs.
struct AskOutcome {
    enum Result { kOk, kNoReplyPipe, kCannotOpen, kCannotSend, kNoAnswer, kShortAnswer } result;
    int err;          // errno of the failing call
    std::size_t got;  // kShortAnswer: bytes that came
};
AskOutcome Ask(const char *requestPipe, CReplyPipe &reply, const RequestMessage &msg, int timeoutMs,
               ResponseBlock *rsp);
// What went wrong, as one line without a line feed ("" for kOk).
std::string DescribeOutcome(const AskOutcome &o, const char *requestPipe, int timeoutMs);

// The monotonic clock in milliseconds.
long long ClientNowMs();
