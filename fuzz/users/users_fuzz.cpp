// libFuzzer target for the data-file loader: any bytes as "umconfig.txt",
// loaded into the user model's tables. Beyond not crashing, a file the
// loader accepted must reach a fixed point: once saved and reloaded, saving
// again writes the same bytes (a value that forged or lost lines would not),
// and the checked reload finds nothing wrong with what was saved.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "users/um.h"
#include "runtime/uoxa.h"

namespace {

std::string dir;

bool writeData(const uint8_t *data, size_t size)
{
    FILE *f = std::fopen((dir + "/umconfig.txt").c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

std::string readData()
{
    std::string s;
    FILE *f = std::fopen((dir + "/umconfig.txt").c_str(), "rb");
    if (f == nullptr)
        return s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

std::string saveAndReload()
{
    if (umCommit(nullptr) != 0)
        std::abort();
    std::string saved = readData();
    if (!saved.empty() && saved.back() != '\n')
        std::abort();
    if (umRestore(nullptr) != 0)
        std::abort();
    return saved;
}

void removeDir()
{
    for (const char *name : {"umconfig.txt", "data.tmp", "umconfig.key"})
        unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    bopen(nullptr, 61440, BA_HEAP_FALLBACK);
    // Memory-backed where there is such a directory: every save is flushed.
    char tmpl[] = "/dev/shm/ekdb-fuzz-XXXXXX";
    if (access("/dev/shm", W_OK) != 0)
        std::snprintf(tmpl, sizeof tmpl, "/tmp/ekdbfz-XXXXXX");
    if (mkdtemp(tmpl) == nullptr)
        std::abort();
    dir = tmpl;
    std::atexit(removeDir);
    umOpen();
    basicSetProductDir(dir.c_str());
    umSetPasswordKey("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqr");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!writeData(data, size))
        return 0;
    // The checked reload takes the bytes whole or leaves the model as it was.
    umReload(nullptr, nullptr, nullptr);
    if (umRestore(nullptr) != 0)
        return 0;
    // Walk what was loaded the way the agent does; a few users are enough,
    // and every step is a linear search.
    int n = 0;
    for (char *u = umGetFirstUser(); u != nullptr && n < 8; u = umGetNextUser(u), n++) {
        bfreeSafe(umGetUserPassword(u));
        umUserCanAccessURL(u, "/admin/index.asp");
    }
    umGetAccessMethodForURL("/admin/index.asp");
    saveAndReload();
    std::string second = saveAndReload();
    if (saveAndReload() != second)
        std::abort();
    // Whatever was saved loads whole under the checked reload as well.
    if (umReload(nullptr, nullptr, nullptr) != DBL_WHOLE)
        std::abort();
    return 0;
}
