// Reads the simulated system from a line-oriented file. Every keyword, number
// and byte string is checked, and the first fault ends the load with the file
// and line named, so a test never runs on a half-read system by accident.
#include "simmodel.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

namespace ekipmsim {
namespace {

// Parses a text file into a SimModel, one line at a time. LoadSimModel cuts off comments, splits
// the line into words and passes them to ParseLine, which picks a handler by the first word.
// Anything below that throws LineError on a fault; the single catch in LoadSimModel adds path and
// line number. Order matters, as controller, fru-count and sensor lines apply to the latest
// package. The words are views into the line buffer, so none may be kept past its line.
struct LineError {
    std::string text;
};

// Takes decimal, or hex after 0x, and *out is written only on success. A leading zero does not
// mean octal: "010" is 10 and "0x10" is 16.
bool ParseNumber(std::string_view s, std::uint32_t *out)
{
    if (s.empty())
        return false;
    // A string_view need not end in a null character, which strtoull relies on, hence the copy.
    std::string tmp(s);
    int base = 10;
    const char *p = tmp.c_str();
    // A bare "0x" is too short for this test, stays decimal and fails at the x.
    if (tmp.size() > 2 && tmp[0] == '0' && (tmp[1] == 'x' || tmp[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // strtoull would take a sign and wrap "-1" to a huge value, so signs are refused first.
    if (*p == '\0' || *p == '-' || *p == '+')
        return false;
    // strtoull sets errno on overflow but never clears it, so an older error would otherwise look
    // like a bad number.
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(p, &end, base);
    // The whole word must be used up and fit in 32 bits: 4294967295 passes, 4294967296 does not.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
        return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Two digits make a byte, in file order and without separators: "0a80" gives 0x0A, 0x80. After a
// failure *out may hold the bytes read so far.
bool ParseHex(std::string_view s, std::vector<std::uint8_t> *out)
{
    if (s.empty() || s.size() % 2 != 0)
        return false;
    out->clear();
    for (std::size_t i = 0; i < s.size(); i += 2) {
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::uint32_t Number(std::string_view key, std::string_view value)
{
    std::uint32_t n = 0;
    if (!ParseNumber(value, &n))
        throw LineError{"bad number for " + std::string(key) + ": \"" + std::string(value) + "\""};
    return n;
}

// Both limits are inclusive. Equal limits ask for an exact size, and the message then names one
// number instead of a range.
std::vector<std::uint8_t> Hex(std::string_view key, std::string_view value, std::size_t minSize,
                              std::size_t maxSize)
{
    std::vector<std::uint8_t> bytes;
    if (!ParseHex(value, &bytes))
        throw LineError{"bad hex bytes for " + std::string(key)};
    if (bytes.size() < minSize || bytes.size() > maxSize) {
        std::string want = minSize == maxSize ? std::to_string(minSize)
                                              : std::to_string(minSize) + " to " + std::to_string(maxSize);
        throw LineError{std::string(key) + " needs " + want + " bytes, got " + std::to_string(bytes.size())};
    }
    return bytes;
}

// Splits "key=value"; a word without '=' has an empty value and hasValue false.
struct Word {
    std::string_view key, value;
    bool hasValue = false;
};

// Only the first '=' splits, so "a=b=c" has the value "b=c". "sdr=" counts as having a value, an
// empty one, which Hex then refuses.
Word SplitWord(std::string_view w)
{
    auto eq = w.find('=');
    if (eq == std::string_view::npos)
        return {w, {}, false};
    return {w.substr(0, eq), w.substr(eq + 1), true};
}

// The reference points into the packages vector and holds only until the next package line adds an
// element.
SimPackage &CurrentPackage(SimModel *model, std::string_view keyword)
{
    if (model->packages.empty())
        throw LineError{std::string(keyword) + " before the first package line"};
    return model->packages.back();
}

// The sensor is built in a local and added only once it is complete, so a faulty line adds nothing
// to the package.
void ParseSensor(const std::vector<std::string_view> &words, SimPackage &pkg)
{
    SimSensor sensor;
    bool haveReading = false, haveSdr = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        Word w = SplitWord(words[i]);
        if (!w.hasValue)
            throw LineError{"sensor expects key=value, got \"" + std::string(words[i]) + "\""};
        if (w.key == "reading" || w.key == "reading-error" || w.key == "reading-throw") {
            // The three reading keys share one flag, so a sensor gets exactly one of a value, an
            // error code or a thrown code.
            if (haveReading)
                throw LineError{"sensor has more than one reading"};
            haveReading = true;
            if (w.key == "reading") {
                // The bytes are the packed structure's memory image, all 26 of them, and are
                // copied as they stand.
                auto bytes = Hex(w.key, w.value, sizeof(SensorReadingStruct), sizeof(SensorReadingStruct));
                std::memcpy(&sensor.reading, bytes.data(), bytes.size());
                sensor.mode = ReadingMode::Value;
            } else {
                sensor.code = Number(w.key, w.value);
                sensor.mode = w.key == "reading-error" ? ReadingMode::Error : ReadingMode::Throw;
            }
        } else if (w.key == "sdr") {
            if (haveSdr)
                throw LineError{"sensor has more than one sdr"};
            haveSdr = true;
            // "none" satisfies the demand for an sdr key but leaves hasSdr unset, so a missing
            // record is always stated on purpose.
            if (w.value == "none")
                continue;
            // At least the five-byte header must be there; a record shorter than 64 bytes leaves
            // the rest of sensor.sdr as it was.
            auto bytes = Hex(w.key, w.value, 5, sizeof(Sdr));
            std::memcpy(&sensor.sdr, bytes.data(), bytes.size());
            sensor.hasSdr = true;
        } else {
            throw LineError{"unknown sensor key \"" + std::string(w.key) + "\""};
        }
    }
    if (!haveReading)
        throw LineError{"sensor needs reading=, reading-error= or reading-throw="};
    if (!haveSdr)
        throw LineError{"sensor needs sdr= (HEX or none)"};
    pkg.sensors.push_back(sensor);
}

void ParseController(const std::vector<std::string_view> &words, SimPackage &pkg)
{
    if (pkg.hasController)
        throw LineError{"package has a second controller"};
    bool haveAddress = false, haveDeviceId = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        Word w = SplitWord(words[i]);
        if (w.hasValue && w.key == "address") {
            std::uint32_t a = Number(w.key, w.value);
            // Checked before the cast, which would turn 256 into 0.
            if (a > 0xFF)
                throw LineError{"address must fit in a byte"};
            pkg.address = static_cast<std::uint8_t>(a);
            haveAddress = true;
        } else if (w.hasValue && w.key == "deviceid") {
            auto bytes = Hex(w.key, w.value, sizeof(GLOB_GET_DEVICE_ID_RESPONSE),
                             sizeof(GLOB_GET_DEVICE_ID_RESPONSE));
            std::memcpy(&pkg.deviceId, bytes.data(), bytes.size());
            haveDeviceId = true;
        } else {
            throw LineError{"unknown controller word \"" + std::string(words[i]) + "\""};
        }
    }
    if (!haveAddress || !haveDeviceId)
        throw LineError{"controller needs address= and deviceid="};
    // Set last, once both parts are known. The same flag makes a second controller line for this
    // package fail.
    pkg.hasController = true;
}

void ParseLine(const std::vector<std::string_view> &words, SimModel *model)
{
    std::string_view kw = words[0];
    // Counts the words after the keyword, so expectArgs(0) demands that it stands alone.
    auto expectArgs = [&](std::size_t n) {
        if (words.size() != n + 1)
            throw LineError{std::string(kw) + " takes " + std::to_string(n) + " argument(s)"};
    };
    if (kw == "sdr-count") {
        expectArgs(1);
        // Belongs to the whole system, so it may come before any package; a later line replaces
        // the value.
        model->sdrCount = Number(kw, words[1]);
    } else if (kw == "package") {
        expectArgs(0);
        model->packages.emplace_back();
    } else if (kw == "controller") {
        ParseController(words, CurrentPackage(model, kw));
    } else if (kw == "fru-count") {
        expectArgs(1);
        CurrentPackage(model, kw).fruCount = Number(kw, words[1]);
    } else if (kw == "sensor") {
        ParseSensor(words, CurrentPackage(model, kw));
    } else if (SplitWord(kw).key == "throw-on-startup" && SplitWord(kw).hasValue) {
        expectArgs(0);
        // The code is part of the keyword's own word, as in "throw-on-startup=5". Setting the
        // optional is what arms the throw, so 0 arms it too.
        model->throwOnStartUp = Number("throw-on-startup", SplitWord(kw).value);
    } else {
        throw LineError{"unknown keyword \"" + std::string(kw) + "\""};
    }
}

// Carriage return counts as a blank, so files with CRLF line ends work; getline removes only the
// newline.
std::vector<std::string_view> SplitWords(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            ++i;
        // Trailing blanks bring the loop here with nothing collected, and no empty word is added.
        if (i > start)
            words.push_back(line.substr(start, i - start));
    }
    return words;
}

} // namespace

// On a fault *model keeps what the earlier lines set, so the caller must discard it; *error is
// written only on failure.
bool LoadSimModel(const std::string &path, SimModel *model, std::string *error)
{
    std::ifstream in(path);
    if (!in) {
        *error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    *model = SimModel{};
    std::string line;
    unsigned lineNo = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so messages match the file's own
        // numbering.
        ++lineNo;
        std::string_view text(line);
        // A '#' starts a comment anywhere, even inside a word.
        auto hash = text.find('#');
        if (hash != std::string_view::npos)
            text = text.substr(0, hash);
        auto words = SplitWords(text);
        // ParseLine reads words[0] unchecked and relies on this test.
        if (words.empty())
            continue;
        try {
            ParseLine(words, model);
        } catch (const LineError &e) {
            *error = path + ":" + std::to_string(lineNo) + ": " + e.text;
            return false;
        }
    }
    return true;
}

} // namespace ekipmsim
