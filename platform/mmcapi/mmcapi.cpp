// Substitute for libmmcapi.so.1: present so the service links and loads as it
// would against the maker's library.
#include "mmcapi.h"

extern "C" int MmcApiVersion(void)
{
    return 1;
}
