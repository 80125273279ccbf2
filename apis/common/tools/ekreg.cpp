// ekreg: reads and writes single values of the settings registry file.
//
//   ekreg [--file PATH] get KEY                 value bytes on stdout, exit 0
//   ekreg [--file PATH] set [--hex] KEY VALUE   exit 0
//
// KEY is the full key, section "=" value name. With --hex VALUE is the bytes
// as hexadecimal digits, for binary values. A failure prints the registry's
// result code on stderr and exits 1; a bad command line exits 2.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "registry.h"

namespace {

int Usage()
{
    std::fputs("usage: ekreg [--file PATH] get KEY\n"
               "       ekreg [--file PATH] set [--hex] KEY VALUE\n",
               stderr);
    return 2;
}

int Fail(ErrorType rc)
{
    if (rc == REG_END_OF_FILE)
        std::fprintf(stderr, "ekreg: result %u (0xFFFFFFFF)\n", rc);
    else
        std::fprintf(stderr, "ekreg: result %u (%s)\n", rc, std::strerror(static_cast<int>(rc)));
    return 1;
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

// The whole value in one open of the file, so that its length and its
// bytes come from the same version even while writers swap it.
ErrorType ReadWhole(const char *full, char **data, Index *count)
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
    if (rc == 0) {
        *data = static_cast<char *>(std::malloc(size + 1));
        rc = *data != nullptr ? reg.ReadValue(valuePos, *data, size) : ENOMEM;
    }
    *count = size;
    return rc;
}

int Get(const char *key)
{
    char *data = nullptr;
    Index count = 0;
    const ErrorType rc = ReadWhole(key, &data, &count);
    if (rc != 0) {
        std::free(data);
        return Fail(rc);
    }
    const bool written = std::fwrite(data, 1, count, stdout) == count && std::fflush(stdout) == 0;
    std::free(data);
    return written ? 0 : 1;
}

int Set(const char *key, const char *value, bool hex)
{
    std::size_t len = std::strlen(value);
    if (!hex) {
        // SetRegData only reads the value, so the argument goes as it is.
        const ErrorType rc = SetRegData(key, const_cast<char *>(value), static_cast<Quad>(len));
        return rc == 0 ? 0 : Fail(rc);
    }
    char *bytes = static_cast<char *>(std::malloc(len + 1));
    if (bytes == nullptr)
        return Fail(ENOMEM);
    if (len % 2 != 0) {
        std::free(bytes);
        std::fputs("ekreg: --hex needs an even number of hexadecimal digits\n", stderr);
        return 2;
    }
    for (std::size_t j = 0; j < len; j += 2) {
        const int hi = HexDigit(value[j]);
        const int lo = HexDigit(value[j + 1]);
        if (hi < 0 || lo < 0) {
            std::free(bytes);
            std::fputs("ekreg: --hex needs hexadecimal digits\n", stderr);
            return 2;
        }
        bytes[j / 2] = static_cast<char>(hi << 4 | lo);
    }
    len /= 2;
    const ErrorType rc = SetRegData(key, bytes, static_cast<Quad>(len));
    std::free(bytes);
    return rc == 0 ? 0 : Fail(rc);
}

} // namespace

int main(int argc, char **argv)
{
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--file") == 0) {
        if (SetRegistryPath(argv[i + 1]) != 0) {
            std::fputs("ekreg: registry path too long\n", stderr);
            return 2;
        }
        i += 2;
    }
    if (i >= argc)
        return Usage();
    if (std::strcmp(argv[i], "get") == 0 && argc == i + 2)
        return Get(argv[i + 1]);
    if (std::strcmp(argv[i], "set") != 0)
        return Usage();
    i++;
    const bool hex = i < argc && std::strcmp(argv[i], "--hex") == 0;
    if (hex)
        i++;
    if (argc != i + 2)
        return Usage();
    return Set(argv[i], argv[i + 1], hex);
}
