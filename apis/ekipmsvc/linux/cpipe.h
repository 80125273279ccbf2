// The named-pipe transport: one well-known request pipe that the service
// creates and keeps open, and per message the client's own reply pipe,
// opened for one answer and closed again.
//
// Transfers report success through an error flag (0 success, 1 failure); the
// return values carry nothing but 0.
#pragma once

#include "stdtypes.h"

#include <climits>

class CIpmiPipe {
public:
    explicit CIpmiPipe(const char *pszPipeName);
    ~CIpmiPipe();
    CIpmiPipe(const CIpmiPipe &) = delete;
    CIpmiPipe &operator=(const CIpmiPipe &) = delete;

    // 0 when the request pipe exists afterwards (created now with mode 0700,
    // or already there as a pipe); 1 otherwise.
    ErrorType InitPipe();
    // Opens the request pipe for reading and writing, so that reads wait for
    // the next client instead of seeing the end of the pipe.
    ErrorType ConnectPipe(Flag *pfError);
    // A descriptor that, once readable, ends a wait for the next message
    // (Read then fails with the error flag set); -1 for none.
    void SetWakeFd(int fd) { hWakeFd = fd; }
    // Reads one message, waiting for it unless one is queued, opens its reply
    // pipe and copies the request record (cbSize bytes) into pBuffer. A
    // dropped message, a wake-up or a signal sets the error flag; the request
    // pipe is closed only when reading from it failed.
    ErrorType Read(void *pBuffer, Index cbSize, Index *pcbRead, Flag *pfError);
    // Writes the answer to the reply pipe in one write and closes it.
    ErrorType Write(const void *pData, Index cbSize, Index *pcbWritten, Flag *pfError);
    void DisconnectPipe();

    bool IsConnected() const { return hNamedPipe >= 0; }
    const char *GetPipeName() const { return szPipeName; }

private:
    // Waits until a message can be read, or until the wake descriptor becomes
    // readable or a signal arrives (then 0).
    Flag WaitMessage();
    void CloseRetPipe();
    // Reply paths that opened as pipes lately (the clients that keep asking).
    bool IsKnownPipe(const char *path) const;
    void RememberPipe(const char *path);
    void ForgetPipe(const char *path);

    static constexpr int kKnownPipes = 16;

    char szPipeName[PATH_MAX];
    char szRetPipeName[50];
    int hNamedPipe = -1;
    int hRetPipe = -1;
    int hWakeFd = -1;
    char szKnownPipes[kKnownPipes][27]; // a reply path and its terminator
    int iNextKnown = 0;
};
