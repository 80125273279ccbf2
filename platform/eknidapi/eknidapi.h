// Platform identification: is this machine one of the maker's supported
// server models? Our substitute for the maker's libeknidapi.so.1.
#pragma once

extern "C" {
// Non-zero on a supported server model.
int IsOstraneId(void);
}
