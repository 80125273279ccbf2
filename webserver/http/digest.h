// The Digest check between the security handler (security.cpp), which
// decides what a request needs, and the Digest machinery (digest.cpp),
// which knows the nonces, the nc windows and the secrets.
#pragma once

#include <ctime>

#include "http/webs.h"

// Refused: the header is no proof for this request (no response, no qop,
// another realm, nonce or uri), so no password was tried and nothing
// counts; Failed: a password or response did not prove the user, which
// counts towards a lockout.
enum class websVerdict { Ok, Refused, Failed, Stale };

// The Digest proof of this request, for a user who exists (known) or not.
// *why says what failed, for the trace.
websVerdict websCheckDigest(webs_t wp, const char *user, bool known, time_t now, const char **why);
