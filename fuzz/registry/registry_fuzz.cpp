// libFuzzer target for the registry file parser and writer: the input is
// the registry file. Every lookup runs on it, into a buffer exactly as large
// as asked for; then one write copies it around a change and swaps it in.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "registry.h"

namespace {

std::string gDir;
std::string gPath;

void Setup()
{
    // tmpfs when there is one: every write ends in an fsync.
    const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/ekregfuzzXXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr)
        std::abort();
    gDir = tmpl;
    gPath = gDir + "/" + gDir.substr(gDir.rfind('/') + 1) + ".ini";
    if (SetRegistryPath(gPath.c_str()) != 0)
        std::abort();
}

void Cleanup()
{
    for (const char *suffix : {".ini", ".BAK", ".TMP"})
        std::remove((gPath.substr(0, gPath.size() - 4) + suffix).c_str());
    rmdir(gDir.c_str());
    std::remove(("/tmp/" + gDir.substr(gDir.rfind('/') + 1) + "_SEM").c_str());
}

const char *const kKeys[] = {
    "SOFTWARE\\Ekvaldt\\Brindlecap=portnum", "S=v", "S", "S=", "a=b", "[=]",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (gDir.empty()) {
        Setup();
        std::atexit(Cleanup);
    }
    FILE *f = std::fopen(gPath.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    const Index max = size > 0 ? data[0] % 40 : 6;
    for (const char *key : kKeys) {
        char *buf = static_cast<char *>(std::malloc(max > 0 ? max : 1));
        GetRegData(key, buf, max);
        std::free(buf);
    }
    const char value[] = "280";
    SetRegData(kKeys[1 + (size > 1 ? data[1] % 2 : 0)], const_cast<char *>(value), sizeof value);
    return 0;
}
