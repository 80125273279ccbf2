// ekipmquery: asks the sensor cache service one or more questions over its
// pipes, as its clients must: a private reply pipe (path of at most 26
// characters) opened for reading before the request is sent, one 58-byte
// write to the request pipe, one 53-byte answer read back.
//
//   ekipmquery [--pipe PATH] [--raw] [--max-size N] [--timeout S]
//              system | package P | reading P S | record P S | all
#include "ipmiclient.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef EK_VERSION
// Stands in when the build defines no EK_VERSION, so --version still has a string to print.
#define EK_VERSION "unknown"
#endif

namespace {

// Settings for every question of a run; a default stands when its option is not given. maxSize
// starts at 41, the size of the whole data field, and a sensor record needs all of it.
struct Options {
    std::string pipe = kDefaultRequestPipe;
    bool raw = false;
    DWord maxSize = kResponseDataSize;
    // Milliseconds, while the command line takes seconds.
    int timeoutMs = 5000;
};

// One round trip; false (with a message on stderr) when no answer came.
bool AskService(const Options &opt, CReplyPipe &reply, DWord opCode, DWord iPackage, DWord iUnit,
                ResponseBlock *rsp)
{
    // The message names the reply pipe the service must answer on, so the same reply object has to
    // go to Ask below.
    RequestMessage msg = MakeRequest(reply.Path(), opCode, opt.maxSize, iPackage, iUnit);
    AskOutcome o = ::Ask(opt.pipe.c_str(), reply, msg, opt.timeoutMs, rsp);
    if (o.result == AskOutcome::kOk)
        return true;
    // The string from DescribeOutcome is a temporary; it lives until fprintf returns, so its
    // c_str() may be used here but not stored.
    std::fprintf(stderr, "ekipmquery: %s\n", DescribeOutcome(o, opt.pipe.c_str(), opt.timeoutMs).c_str());
    return false;
}

// Dumps the whole block in memory order, header included: 53 bytes give 106 digits. On a
// little-endian machine an opCode of 1 therefore starts the line as 01000000.
void PrintHex(const ResponseBlock &rsp)
{
    // Unsigned, because a signed char of 0x80 or above would be sign-extended and print as eight
    // digits.
    const auto *b = reinterpret_cast<const unsigned char *>(&rsp);
    for (std::size_t i = 0; i < sizeof rsp; ++i)
        std::printf("%02x", b[i]);
    std::printf("\n");
}

void PrintStatus(const ResponseBlock &rsp)
{
    std::printf("  status: %s (0x%x)", StatusName(rsp.status), rsp.status);
    // An error answer carries no valid data, so its byte count is not shown.
    if (DataValid(rsp.status))
        std::printf(", %u data bytes", rsp.cbData);
    std::printf("\n");
}

void PrintSystem(const ResponseBlock &rsp)
{
    IpmiInfoType info = DecodeSystem(rsp);
    std::printf("  version byte: %u\n", info.bVersion);
    // Bit 7 is not part of the major revision, and the minor one is BCD, hence the hex format:
    // bytes 0x83 and 0x52 print as 3.52.
    std::printf("  firmware revision: %u.%02x\n", info.bFWRev1 & 0x7F, info.bFWRev2);
    // The revision is in the low four bits; 0x81 prints as 1.
    std::printf("  device revision: %u\n", info.bDevRev & 0x0F);
    std::printf("  packages: %u\n  sensors: %u\n  FRUs: %u\n", info.nPackages, info.nSensors, info.nFRUs);
}

void PrintPackage(const ResponseBlock &rsp)
{
    PkgInfoType info = DecodePackage(rsp);
    std::string fw = FirmwareText(info);
    std::printf("  sensors: %u\n  FRUs: %u\n", info.nSensors, info.nFRUs);
    std::printf("  firmware version: %s\n", !fw.empty() ? fw.c_str() : "(none)");
    std::printf("  controller address: 0x%02x\n", info.bAddr);
}

// ValueOf sorts the reading into a kind, and the kind decides which fields are printed. tAnalog
// and tDiscrete both start at offset 8 of the reading, so the tAnalog fields mean something only
// in the analogue case.
void PrintReading(const ResponseBlock &rsp)
{
    SensorReadingStruct r = DecodeReading(rsp);
    SensorValue v = ValueOf(r);
    std::printf("  sensor type: 0x%02x\n", r.SensorType);
    switch (v.kind) {
    case SensorValue::kAnalog:
        std::printf("  analogue: %.2f %s (raw 0x%02x, threshold status 0x%02x, units %u, modifier %u)\n",
                    v.value, v.unit, r.tAnalog.bRawReading, r.tAnalog.bThresholdStatus, v.unitCode,
                    r.tAnalog.SensorUnitsModifier);
        break;
    case SensorValue::kDiscrete:
        std::printf("  discrete: state assertions 0x%04x\n", v.assertions);
        break;
    case SensorValue::kOther:
        std::printf("  reading type %u\n", v.readingType);
        break;
    }
}

void PrintRecord(const ResponseBlock &rsp)
{
    PipeSDR s = DecodeRecord(rsp);
    std::string name = SensorName(s);
    // The service's conversion sets version 1 and length 17 itself, so these two describe the pipe
    // layout and not the stored record.
    std::printf("  record id: %u (version %u, length %u)\n", s.recordId, s.sdrVersion, s.recordLength);
    std::printf("  name: \"%s\" (type/length 0x%02x)\n", name.c_str(), s.nameTypeLength);
    std::printf("  owner: 0x%02x LUN %u, sensor number 0x%02x\n", s.sensorOwnerId, s.sensorOwnerLUN,
                s.sensorNumber);
    std::printf("  entity: 0x%02x instance %u\n", s.entityId, s.entityInstance);
    std::printf("  initialization 0x%02x, sensor type 0x%02x, event/reading type 0x%02x\n",
                s.sensorInitialization, s.sensorType, s.eventReadingBaseType);
    std::printf("  masks: assertion 0x%04x, deassertion 0x%04x, reading 0x%04x\n", s.eventAssertionMask,
                s.eventDeassertionMask, s.eventReadingMask);
    std::printf("  units: 0x%02x 0x%02x 0x%02x, record sharing 0x%04x, OEM 0x%02x\n", s.sensorUnits1,
                s.sensorUnits2, s.sensorUnits3, s.sensorRecordSharing, s.oem);
}

// Asks and prints one question; the answer goes to *rsp for the caller.
bool Query(const Options &opt, CReplyPipe &reply, const char *title, DWord op, DWord p, DWord s,
           ResponseBlock *rsp)
{
    // False means that no answer came. An answer with an error status still returns true, so a
    // caller that needs the data must check rsp->status too.
    if (!AskService(opt, reply, op, p, s, rsp))
        return false;
    std::printf("%s\n", title);
    // Comes before the status check so that error answers are dumped as well.
    if (opt.raw) {
        std::printf("  ");
        PrintHex(*rsp);
    }
    PrintStatus(*rsp);
    if (!DataValid(rsp->status))
        return true;
    switch (op) {
    case REQ_SYSTEM_INFO: PrintSystem(*rsp); break;
    case REQ_PACKAGE_INFO: PrintPackage(*rsp); break;
    case REQ_SENSOR_READING: PrintReading(*rsp); break;
    case REQ_SENSOR_RECORD: PrintRecord(*rsp); break;
    default: break;
    }
    return true;
}

// Everything: the system, each package, each sensor's reading and record.
int QueryAll(const Options &opt)
{
    // One reply pipe and one response block serve the whole walk. Each Query overwrites rsp, so
    // the counts are copied out before the next question. Two packages of three sensors each take
    // 1 + 2 + 12 = 15 round trips.
    CReplyPipe reply;
    ResponseBlock rsp;
    if (!Query(opt, reply, "system", REQ_SYSTEM_INFO, 0, 0, &rsp))
        return 1;
    // Without valid data there is no package count to loop over.
    if (!DataValid(rsp.status))
        return 1;
    IpmiInfoType info = DecodeSystem(rsp);
    for (DWord p = 0; p < info.nPackages; ++p) {
        std::string title = "package " + std::to_string(p);
        if (!Query(opt, reply, title.c_str(), REQ_PACKAGE_INFO, p, 0, &rsp))
            return 1;
        DWord nSensors = PackageSensorCount(rsp);
        for (DWord s = 0; s < nSensors; ++s) {
            std::string t = "reading " + std::to_string(p) + " " + std::to_string(s);
            // Only a missing answer ends the walk; a sensor answered with an error status is
            // printed and the next question follows.
            if (!Query(opt, reply, t.c_str(), REQ_SENSOR_READING, p, s, &rsp))
                return 1;
            t = "record " + std::to_string(p) + " " + std::to_string(s);
            if (!Query(opt, reply, t.c_str(), REQ_SENSOR_RECORD, p, s, &rsp))
                return 1;
        }
    }
    return 0;
}

void Usage(std::FILE *out)
{
    // The pipe and data size come from their constants, but the 53 bytes and the 5 seconds are
    // plain text and must be kept in step with ResponseBlock and Options.
    std::fprintf(out,
                 "usage: ekipmquery [--pipe PATH] [--raw] [--max-size N] [--timeout SECONDS]\n"
                 "                  system | package P | reading P S | record P S | all\n"
                 "       ekipmquery --help | --version\n"
                 "  --pipe PATH      the service's request pipe (default %s)\n"
                 "  --raw            also print each answer's 53 bytes in hex\n"
                 "  --max-size N     largest data size to accept (default %zu)\n"
                 "  --timeout S      how long to wait for an answer (default 5)\n",
                 kDefaultRequestPipe, kResponseDataSize);
}

// Returns the exit status for a bad command line, so main can return the call directly; 1 is kept
// for questions that fail.
int UsageError(const std::string &message)
{
    std::fprintf(stderr, "ekipmquery: %s\nTry 'ekipmquery --help'\n", message.c_str());
    return 2;
}

// Accepts decimal, 0x hex and leading-zero octal: "0x10" is 16 and "010" is 8. On failure *out is
// left untouched.
bool ParseIndex(const char *s, DWord *out)
{
    // Null arrives when an option is the last argument. Signs are refused here because strtoull
    // accepts a minus and wraps the value.
    if (s == nullptr || *s == '\0' || *s == '-' || *s == '+')
        return false;
    // strtoull sets errno on overflow but does not clear it on success.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(s, &end, 0);
    // *end catches trailing text such as "12x"; the last test keeps the cast to 32 bits lossless.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<DWord>(v);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    std::vector<const char *> words;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument by advancing the loop's own i, so the loop does not see it
        // again; null when none is left.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("ekipmquery %s\n", EK_VERSION);
            return 0;
        } else if (a == "--raw") {
            opt.raw = true;
        } else if (a == "--pipe") {
            const char *v = value();
            if (v == nullptr || *v == '\0')
                return UsageError("option --pipe needs a path");
            opt.pipe = v;
        } else if (a == "--max-size") {
            DWord n;
            if (!ParseIndex(value(), &n))
                return UsageError("option --max-size needs a number");
            opt.maxSize = n;
        } else if (a == "--timeout") {
            DWord n;
            // n is set only if parsing succeeded, so that test must come first. The upper limit
            // keeps the product at 3,600,000 or less, well within int.
            if (!ParseIndex(value(), &n) || n == 0 || n > 3600)
                return UsageError("option --timeout needs 1 to 3600 seconds");
            opt.timeoutMs = static_cast<int>(n) * 1000;
        } else if (a.size() > 1 && a[0] == '-') {
            // A negative index such as "-1" ends up here too, while a lone "-" counts as a word.
            return UsageError("unknown option '" + a + "'");
        } else {
            words.push_back(argv[i]);
        }
    }
    if (words.empty())
        return UsageError("no question given");

    std::string what = words[0];
    struct Question {
        const char *word;
        DWord op;
        std::size_t indices;
    };
    // A new row also needs a case in Query's switch, or its answer prints without its payload.
    // More than two indices would overrun idx below.
    constexpr Question kQuestions[] = {
        {"system", REQ_SYSTEM_INFO, 0},
        {"package", REQ_PACKAGE_INFO, 1},
        {"reading", REQ_SENSOR_READING, 2},
        {"record", REQ_SENSOR_RECORD, 2},
    };
    if (what == "all") {
        if (words.size() != 1)
            return UsageError("all takes no indices");
        return QueryAll(opt);
    }
    for (const auto &q : kQuestions) {
        if (what != q.word)
            continue;
        // The question word itself is counted: "reading 0 3" is three words for two indices.
        if (words.size() != q.indices + 1)
            return UsageError(what + " takes " + std::to_string(q.indices) + " index(es)");
        // Indices a question does not take are sent as 0.
        DWord idx[2] = {0, 0};
        for (std::size_t k = 0; k < q.indices; ++k)
            if (!ParseIndex(words[k + 1], &idx[k]))
                return UsageError("bad index '" + std::string(words[k + 1]) + "'");
        // Built from the parsed numbers, so "reading 0x1 2" is headed "reading 1 2".
        std::string title = what;
        for (std::size_t k = 0; k < q.indices; ++k)
            title += " " + std::to_string(idx[k]);
        CReplyPipe reply;
        ResponseBlock rsp;
        if (!Query(opt, reply, title.c_str(), q.op, idx[0], idx[1], &rsp))
            return 1;
        // An error status has been printed by now but still makes the exit status 1.
        return DataValid(rsp.status) ? 0 : 1;
    }
    return UsageError("unknown question '" + what + "'");
}
