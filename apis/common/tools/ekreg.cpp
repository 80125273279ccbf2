// ekreg: reads and writes single values of the settings registry file.
//
//   ekreg [--file PATH] get [--raw] KEY        the value and a line feed
//   ekreg [--file PATH] set [--hex] KEY VALUE
//   ekreg [--file PATH] delete KEY
//   ekreg [--file PATH] list [SECTION]         one "KEY<TAB>VALUE" line each
//
// KEY is the full key, section "=" value name. A binary value ("b" type) is
// shown as hexadecimal digits unless --raw asks for its bytes as they are
// (then nothing is added). With --hex VALUE is the bytes as hexadecimal
// digits. A failure names the file and says what is wrong and exits 1; a bad
// command line exits 2.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "registry.h"

#ifndef EK_VERSION
#define EK_VERSION "unknown"
#endif

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

const char usageText[] =
    "usage: ekreg [--file PATH] get [--raw] KEY\n"
    "       ekreg [--file PATH] set [--hex] KEY VALUE\n"
    "       ekreg [--file PATH] delete KEY\n"
    "       ekreg [--file PATH] list [SECTION]\n"
    "       ekreg --help | --version\n"
    "KEY is SECTION=NAME. The file defaults to " REG_DEFAULT_PATH ".\n"
    "  --raw   a binary value's bytes as they are, not as hexadecimal digits\n"
    "  --hex   VALUE is hexadecimal digits, two per byte\n";

int Usage(const char *problem, const char *arg = "")
{
    std::fprintf(stderr, "ekreg: %s%s\nTry 'ekreg --help'\n", problem, arg);
    return EXIT_USAGE;
}

// What a result code means for the key asked for, in words.
std::string Explain(ErrorType rc, const char *key, bool writing)
{
    std::string section = key;
    section = section.substr(0, section.find('='));
    switch (rc) {
    case ENOENT: {
        FILE *f = std::fopen(GetRegistryPath(), "rb");
        if (f == nullptr)
            return "no such file";
        std::fclose(f);
        CRegistry reg(GetRegistryPath());
        long pos = 0;
        if (reg.Open(REG_ACCESS_READ) == 0 && reg.LocateKey(section.c_str(), &pos) != 0)
            return "no such section \"" + section + "\"";
        return std::string("no such value \"") + key + "\"";
    }
    case ENODATA:
        // LocateValue reports a missing value before another section with
        // this code too; the header check tells the two apart.
        {
            CRegistry reg(GetRegistryPath());
            long pos = 0;
            if (reg.Open(REG_ACCESS_READ) == 0 && reg.LocateFullKey(key, &pos) == 0)
                return std::string("value \"") + key + "\" has no type";
        }
        return std::string("no such value \"") + key + "\"";
    case REG_END_OF_FILE:
        return writing ? "lock busy: another program holds it (waited 5 seconds)"
                       : std::string("the file ends inside the value \"") + key + "\"";
    case ENAMETOOLONG:
        return std::string("key too long: ") + key;
    case EINVAL:
        return std::string("a name that cannot be stored: ") + key;
    default:
        return std::strerror(static_cast<int>(rc));
    }
}

int Fail(ErrorType rc, const char *key, bool writing)
{
    std::fprintf(stderr, "ekreg: %s: %s\n", GetRegistryPath(), Explain(rc, key, writing).c_str());
    return EXIT_FAILED;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The value as get and list show it: text as it stands, binary as hex.
std::string Shown(const std::string &data, char type)
{
    if (type != 'b')
        return data;
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : data) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The whole value and its type in one open of the file, so that its length
// and its bytes come from the same version even while writers swap it.
ErrorType ReadWhole(const char *full, std::string *data, char *type)
{
    CRegistry reg(GetRegistryPath());
    long valuePos = 0;
    long eof = 0;
    Index size = 0;
    ErrorType rc = reg.Open(REG_ACCESS_READ);
    if (rc == 0)
        rc = reg.LocateFullKey(full, &valuePos);
    if (rc == 0)
        rc = reg.ReadValueSize(valuePos, &size);
    if (rc == 0)
        rc = reg.LocateEOF(&eof);
    // A length beyond the file cannot be satisfied; do not allocate for it.
    if (rc == 0 && size > static_cast<unsigned long>(eof - valuePos))
        rc = REG_END_OF_FILE;
    if (rc != 0)
        return rc;
    data->assign(size + 1, '\0');
    rc = reg.ReadValue(valuePos, data->data(), size);
    data->resize(size);
    // The type is the header's first byte, at the value's position.
    *type = 'c';
    if (FILE *f = std::fopen(GetRegistryPath(), "rb")) {
        if (std::fseek(f, valuePos, SEEK_SET) == 0 && std::fgetc(f) == 'b')
            *type = 'b';
        std::fclose(f);
    }
    return rc;
}

int Get(const char *key, bool raw)
{
    std::string data;
    char type = 'c';
    const ErrorType rc = ReadWhole(key, &data, &type);
    if (rc != 0)
        return Fail(rc, key, false);
    const std::string out = raw ? data : Shown(data, type) + "\n";
    const bool written = std::fwrite(out.data(), 1, out.size(), stdout) == out.size() &&
                         std::fflush(stdout) == 0;
    return written ? 0 : EXIT_FAILED;
}

int Set(const char *key, const char *value, bool hex)
{
    std::string bytes = value;
    if (hex) {
        if (bytes.size() % 2 != 0)
            return Usage("--hex needs an even number of hexadecimal digits: ", value);
        std::string decoded;
        for (std::size_t j = 0; j < bytes.size(); j += 2) {
            const int hi = HexDigit(bytes[j]);
            const int lo = HexDigit(bytes[j + 1]);
            if (hi < 0 || lo < 0)
                return Usage("--hex needs hexadecimal digits: ", value);
            decoded += static_cast<char>(hi << 4 | lo);
        }
        bytes = decoded;
    }
    const ErrorType rc = SetRegData(key, bytes.data(), static_cast<Quad>(bytes.size()));
    return rc == 0 ? 0 : Fail(rc, key, true);
}

int Delete(const char *key)
{
    const ErrorType rc = DeleteRegData(key);
    return rc == 0 ? 0 : Fail(rc, key, true);
}

// Walks the file as text: "[section]" lines and "name=t(n)data" lines,
// where n counts bytes (two digits each for "b").
int List(const char *onlySection)
{
    FILE *f = std::fopen(GetRegistryPath(), "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "ekreg: %s: %s\n", GetRegistryPath(),
                     errno == ENOENT ? "no such file" : std::strerror(errno));
        return EXIT_FAILED;
    }
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        text.append(buf, n);
    std::fclose(f);

    std::string section;
    bool found = onlySection == nullptr;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t eol = text.find('\n', i);
        if (eol == std::string::npos)
            eol = text.size();
        std::string line = text.substr(i, eol - i);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            if (onlySection != nullptr && section == onlySection)
                found = true;
        } else if (std::size_t eq = line.find('='); eq != std::string::npos && eq > 0) {
            const std::string name = line.substr(0, eq);
            const char type = eq + 1 < line.size() ? line[eq + 1] : '?';
            const std::size_t open = eq + 2;
            const std::size_t close = line.find(')', open);
            if (open < line.size() && line[open] == '(' && close != std::string::npos) {
                const unsigned long count = std::strtoul(line.c_str() + open + 1, nullptr, 10);
                const std::size_t start = i + close + 1;
                const std::size_t len = type == 'b' ? count * 2 : count;
                std::string data = text.substr(start, len);
                if (onlySection == nullptr || section == onlySection)
                    std::printf("%s=%s\t%s\n", section.c_str(), name.c_str(), data.c_str());
            }
        }
        i = eol + 1;
    }
    if (!found) {
        std::fprintf(stderr, "ekreg: %s: no such section \"%s\"\n", GetRegistryPath(), onlySection);
        return EXIT_FAILED;
    }
    return std::fflush(stdout) == 0 ? 0 : EXIT_FAILED;
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    if (i < argc && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (i < argc && std::strcmp(argv[i], "--version") == 0) {
        std::printf("ekreg %s\n", EK_VERSION);
        return 0;
    }
    if (i < argc && std::strcmp(argv[i], "--file") == 0) {
        if (i + 1 >= argc)
            return Usage("--file needs a path");
        if (SetRegistryPath(argv[i + 1]) != 0)
            return Usage("registry path too long: ", argv[i + 1]);
        i += 2;
    }
    if (i >= argc)
        return Usage("no command given");
    const std::string cmd = argv[i++];
    const bool flag = i < argc && ((cmd == "get" && std::strcmp(argv[i], "--raw") == 0) ||
                                   (cmd == "set" && std::strcmp(argv[i], "--hex") == 0));
    if (flag)
        i++;
    const int left = argc - i;
    if (cmd == "get" || cmd == "delete") {
        if (left != 1)
            return Usage(left == 0 ? "missing KEY for " : "too many arguments for ", cmd.c_str());
        return cmd == "get" ? Get(argv[i], flag) : Delete(argv[i]);
    }
    if (cmd == "set") {
        if (left != 2)
            return Usage(left < 2 ? "set needs KEY and VALUE" : "too many arguments for set");
        return Set(argv[i], argv[i + 1], flag);
    }
    if (cmd == "list") {
        if (left > 1)
            return Usage("too many arguments for list");
        return List(left == 1 ? argv[i] : nullptr);
    }
    if (argv[i - 1][0] == '-')
        return Usage("unknown option: ", argv[i - 1]);
    return Usage("unknown command: ", cmd.c_str());
}
