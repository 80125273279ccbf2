// Where the daemons' own messages go: the system log or standard error.
//
// Detached, a daemon's standard streams lead nowhere, so its errors and its
// start-up summary go to the system log as datagrams on a local socket
// (normally "/dev/log", which the journal collects; an option can name
// another so a test can listen on its own). In the foreground they go to
// standard error only: a service manager collects that, and a message must
// not reach the journal twice.
//
// glibc's syslog() cannot be pointed at another socket, hence this small
// sender. It keeps no connection: each line is one sendto(), so a log
// daemon that restarts costs nothing but the lines sent while it was away.
#pragma once

#define LOG_DEFAULT_SOCKET "/dev/log"

// Severities of the system log (RFC 5424); the facility is "daemon" but for
// LogWriteAuth's records.
constexpr int LOG_PRI_ERR = 3;
constexpr int LOG_PRI_WARNING = 4;
constexpr int LOG_PRI_NOTICE = 5;
constexpr int LOG_PRI_INFO = 6;
constexpr int LOG_PRI_DEBUG = 7;

// Sends to the socket at `socketPath`, or to standard error when it is null
// (the initial state). `ident` names the program in each log record.
void LogOpen(const char *ident, const char *socketPath);
// True while lines go to the system log.
bool LogToSyslog();
// Writes text, line by line. On standard error it is written as it stands
// (a line feed added when missing); in the system log a leading "IDENT: "
// is dropped, as the record names the program already.
void LogWrite(int priority, const char *text);
// The security facility (authpriv, 10) for records of who logged in and
// what they changed: one line, to the system log with that facility, or to
// standard error as LogWrite writes it.
constexpr int LOG_FACILITY_AUTHPRIV = 10 << 3;
void LogWriteAuth(int priority, const char *line);
void LogPrintf(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
