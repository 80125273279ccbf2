// The maker's libmmcapi.so.1. The sensor cache service loads it but calls
// nothing in it by name; this substitute only has to exist with its soname.
#pragma once

extern "C" {
// Version of the substitute, so the library has one visible symbol to link by.
int MmcApiVersion(void);
}
