// Test helper for the registry's process tests.
//   regprobe hold FILE               takes FILE's lock, prints "held", keeps it until stdin ends
//   regprobe read FILE KEY SECONDS   reads KEY in a loop; prints "reads N failures F"
//   regprobe write FILE KEY SECONDS  writes KEY in a loop; prints "writes N failures F"
// read and write exit 1 when any call failed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "registry.h"

namespace {

int Hold(const char *path)
{
    CRegistry reg(path);
    const ErrorType rc = reg.Open(REG_ACCESS_WRITE);
    if (rc != 0) {
        std::printf("failed %u\n", rc);
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

int Loop(bool writing, const char *key, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    unsigned long calls = 0;
    unsigned long failures = 0;
    ErrorType last = 0;
    while (std::chrono::steady_clock::now() < end) {
        char value[32];
        ErrorType rc;
        if (writing) {
            const int n = std::snprintf(value, sizeof value, "%lu", calls);
            rc = SetRegData(key, value, static_cast<Quad>(n));
        } else {
            rc = GetRegData(key, value, sizeof value - 1);
        }
        calls++;
        if (rc != 0) {
            failures++;
            last = rc;
        }
    }
    std::printf("%s %lu failures %lu last %u\n", writing ? "writes" : "reads", calls, failures, last);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "hold") == 0)
        return Hold(argv[2]);
    if (argc != 5 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "write") != 0)) {
        std::fputs("usage: regprobe hold FILE | read|write FILE KEY SECONDS\n", stderr);
        return 2;
    }
    if (SetRegistryPath(argv[2]) != 0)
        return 2;
    return Loop(std::strcmp(argv[1], "write") == 0, argv[3], std::atof(argv[4]));
}
