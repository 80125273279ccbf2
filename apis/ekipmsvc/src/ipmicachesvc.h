// The request protocol: taking a request record over and answering it from
// the session's figures and fresh calls on the library's objects. Library
// objects are asked for afresh on every request and never kept.
#pragma once

#include "ekipmapi.h"
#include "pipedata.h"
#include "stdtypes.h"

// Copies the first 32 received bytes into *pRequest; the transport has
// already made sure a whole message arrived. Always 0.
ErrorType RequestParser(const void *pReceived, Index cbReceived, RequestBlock *pRequest);

// Fills status, cbData and data of *pResponse (opCode is the caller's).
// Data beyond what the operation sets is left as the caller had it.
void RequestHandler(RequestBlock request, ResponseBlock *pResponse);

// The session's package or sensor objects, or null when missing.
CIPMPackageExport *GetPackage(Index iPackage);
CSensorExport *GetSensor(Index iPackage, Index iUnit);
