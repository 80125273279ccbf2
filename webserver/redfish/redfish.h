// The management API: the standard fleet-management protocol (HTTP, JSON
// and OData conventions) under "/redfish", for what the agent knows: the
// sensors and their health (one chassis per package), the server as one
// computer system, the agent itself as a manager with its audit log, its
// accounts and roles, read from the user model, and its sessions.
//
//   redfish.cpp     the handler: TLS redirect, protocol headers, the log-in,
//                   authentication, privileges, methods, errors
//   redfishdoc.cpp  the resources' documents
//
// Authentication is a session's X-Auth-Token (the session store's) or
// Basic, checked as the security handler checks it (the lockout included),
// whatever the access limits say; four documents and the log-in are
// public. Nothing here waits: sensor documents wait for the cache as the
// sensor views do, within their bound.
#pragma once

#include "http/webs.h"

struct redfishConfig {
    const char *dataDir = nullptr; // where the service's UUID is kept
    const char *version = "";      // the agent's version, the manager's firmware
};

// Reads the service's UUID from the data directory, or makes it there
// (mode 0600) on the first start. 0, or -1 when it can be neither read nor
// made (start-up then ends).
int redfishOpen(const redfishConfig &cfg);

// The handler for WEBS_API_PREFIX and below.
int redfishHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                   char *query);

// The service's UUID (8-4-4-4-12 hex), "" before redfishOpen.
const char *redfishServiceUuid();
