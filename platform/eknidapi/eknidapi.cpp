// Simulated platform identification. Every machine counts as supported unless
// EK_PLATFORM_SUPPORTED=0, which lets tests drive the daemons' refusal path.
#include "eknidapi.h"

#include <cstdlib>
#include <cstring>

extern "C" int IsOstraneId(void)
{
    const char *v = std::getenv("EK_PLATFORM_SUPPORTED");
    if (v != nullptr && std::strcmp(v, "0") == 0)
        return 0;
    return 1;
}
