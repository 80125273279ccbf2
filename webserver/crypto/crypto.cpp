// Loading the crypto module: once, on the first call that needs it, from the
// program's own folder or the install's library folder beside it, so an
// agent that never needs it never maps OpenSSL.

#include "crypto/crypto.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <sys/random.h>
#include <unistd.h>

#include "runtime/errtrace.h"

#ifndef EK_CRYPTO_RELDIR
#define EK_CRYPTO_RELDIR "../lib/ekagent"
#endif

namespace ekcrypto_detail {
const ekCryptoApi *loaded = nullptr;
}

#ifdef EK_CRYPTO_LINKED
// Built into the program (the fuzz targets): nothing to find or load.
bool cryptoFind(char *buf, size_t size)
{
    std::snprintf(buf, size, "(built in)");
    return true;
}

const ekCryptoApi *cryptoLoad()
{
    ekcrypto_detail::loaded = ekCryptoModule();
    return ekcrypto_detail::loaded;
}
#else
namespace {

bool triedLoad = false;

// The program's folder, with its final slash; false when unknown.
bool programDir(char *buf, size_t size)
{
    ssize_t n = readlink("/proc/self/exe", buf, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1)
        return false;
    buf[n] = '\0';
    char *slash = std::strrchr(buf, '/');
    if (slash == nullptr)
        return false;
    slash[1] = '\0';
    return true;
}

} // namespace

bool cryptoFind(char *buf, size_t size)
{
    char dir[PATH_MAX];
    if (!programDir(dir, sizeof dir)) {
        std::snprintf(buf, size, "%s", EK_CRYPTO_FILE);
        return false;
    }
    // Beside the program (the build tree), else where the install puts it.
    int n = std::snprintf(buf, size, "%s%s", dir, EK_CRYPTO_FILE);
    if (n > 0 && static_cast<size_t>(n) < size && access(buf, R_OK) == 0)
        return true;
    n = std::snprintf(buf, size, "%s%s/%s", dir, EK_CRYPTO_RELDIR, EK_CRYPTO_FILE);
    return n > 0 && static_cast<size_t>(n) < size && access(buf, R_OK) == 0;
}

const ekCryptoApi *cryptoLoad()
{
    if (ekcrypto_detail::loaded != nullptr || triedLoad)
        return ekcrypto_detail::loaded;
    triedLoad = true;
    char path[PATH_MAX + 64];
    if (!cryptoFind(path, sizeof path)) {
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: cannot load the crypto module %s: %s",
              path, std::strerror(ENOENT));
        return nullptr;
    }
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    const char *why = nullptr;
    const ekCryptoApi *api = nullptr;
    if (lib == nullptr) {
        why = dlerror();
    } else {
        using Entry = const ekCryptoApi *(*)();
        auto entry = reinterpret_cast<Entry>(dlsym(lib, EK_CRYPTO_ENTRY));
        api = entry != nullptr ? entry() : nullptr;
        if (api == nullptr || api->abi != EK_CRYPTO_ABI) {
            why = "not a crypto module of this agent";
            api = nullptr;
            dlclose(lib);
        }
    }
    if (api == nullptr) {
        error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: cannot load the crypto module %s: %s",
              path, why != nullptr ? why : "unknown error");
        return nullptr;
    }
    ekcrypto_detail::loaded = api;
    trace(2, "webs: loaded the crypto module %s\n", path);
    return api;
}
#endif

bool cryptoIsLoaded()
{
    return ekcrypto_detail::loaded != nullptr;
}

bool cryptoSha256(const void *const *parts, const size_t *lens, int n,
                  unsigned char (&out)[EK_SHA256_LEN])
{
    const ekCryptoApi *api = cryptoApi();
    return api != nullptr && api->sha256(parts, lens, n, out) == 1;
}

bool cryptoRandom(void *buf, size_t len)
{
    auto *p = static_cast<unsigned char *>(buf);
    size_t have = 0;
    while (have < len) {
        ssize_t n = getrandom(p + have, len - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += static_cast<size_t>(n);
    }
    return true;
}

bool cryptoEqual(const void *a, const void *b, size_t n)
{
    // Eight bytes a step, then the tail; the empty asm hides diff from the
    // optimiser, so no test of it can end the loop at the first difference.
    const unsigned char *pa = static_cast<const unsigned char *>(a);
    const unsigned char *pb = static_cast<const unsigned char *>(b);
    uint64_t diff = 0;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t wa, wb;
        memcpy(&wa, pa + i, sizeof wa);
        memcpy(&wb, pb + i, sizeof wb);
        diff |= wa ^ wb;
        asm volatile("" : "+r"(diff));
    }
    for (; i < n; i++) {
        diff |= static_cast<uint64_t>(pa[i] ^ pb[i]);
        asm volatile("" : "+r"(diff));
    }
    return diff == 0;
}
