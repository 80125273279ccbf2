// The script dispatcher of the server pages: one entry point over the script
// kinds, of which only this engine's is served.
#include "script/ej.h"

int scriptEval(int kind, const char *script, char **result, int eid)
{
    if (kind != SCRIPT_KIND_EJ) {
        return -1;
    }
    // The error text of a failed evaluation comes back through result.
    return ejEval(eid, script, result) != nullptr ? 0 : -1;
}
