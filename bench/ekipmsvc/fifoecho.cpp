// Minimal FIFO echo server: the floor the pipe transport allows. It does the
// service's round trip and nothing else: read one 58-byte message from the
// request pipe, open the reply pipe it names, write one 53-byte block, close.
//
//   ekipmsvc_fifoecho PIPE     (runs until SIGTERM/SIGINT)
#include "pipedata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }
} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ekipmsvc_fifoecho PIPE\n");
        return 2;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStop; // no SA_RESTART: the blocking read returns
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (::mkfifo(argv[1], 0700) != 0) {
        std::perror("mkfifo");
        return 1;
    }
    int fd = ::open(argv[1], O_RDWR);
    if (fd < 0) {
        std::perror("open");
        ::unlink(argv[1]);
        return 1;
    }
    RequestMessage msg;
    ResponseBlock rsp{};
    while (!g_stop) {
        ssize_t n = ::read(fd, &msg, sizeof msg);
        if (n != static_cast<ssize_t>(sizeof msg))
            continue;
        char path[kReplyPathSize + 1] = {};
        std::memcpy(path, msg.szRetPipeName, kReplyPathSize);
        int r = ::open(path, O_RDWR | O_NONBLOCK);
        if (r < 0)
            continue;
        rsp.opCode = msg.request.opCode;
        ssize_t w = ::write(r, &rsp, sizeof rsp);
        (void)w;
        ::close(r);
    }
    ::close(fd);
    ::unlink(argv[1]);
    return 0;
}
