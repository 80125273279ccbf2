// Detaching a daemon without hiding how its start ended, and telling a
// service manager when it serves.
//
// DaemonDetach forks; the parent stays until the child says it serves
// (DaemonReady) or why it cannot (DaemonFailed), over a pipe between them,
// and exits with the child's status after printing the child's line on its
// own standard error. A child that dies without a word makes the parent
// exit 255 with a line of its own. What the daemon logs is not this
// module's business.
#pragma once

// In the child: true. The parent never returns. false when fork failed.
bool DaemonDetach(const char *program);

// True in a detached child whose parent still waits.
bool DaemonParentWaits();

// The start succeeded: the waiting parent exits 0, and a service manager
// that asked (NOTIFY_SOCKET) is told READY=1. Harmless when neither waits.
void DaemonReady();

// The start failed with status (1..255) and one line, prefix included: the
// waiting parent prints the line and exits with the status. Does nothing
// when no parent waits.
void DaemonFailed(int status, const char *line);
