// Load generator for the pipe protocol: N client processes, each with its
// own reply pipe, send requests back to back (one 58-byte write, one 53-byte
// read) for a fixed time; prints the total requests per second.
//
//   ekipmsvc_pipebench PIPE CLIENTS SECONDS [OPCODE]
//
// Clients keep the request pipe open between requests, so the figure is the
// server's round trip, not the cost of opening the pipe per request.
#include "pipedata.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double Now()
{
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// One client; writes its request count to resultFd.
int Client(const char *pipe, int id, double seconds, DWord op, int startFd, int resultFd)
{
    char dir[] = "/tmp/ekbXXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return 1;
    std::string reply = std::string(dir) + "/r";
    int rc = 1;
    long count = 0;
    int rfd = -1, wfd = -1;
    RequestMessage msg;
    std::memset(&msg, 0, sizeof msg);
    std::memcpy(msg.szRetPipeName, reply.data(), reply.size());
    msg.request.opCode = op;
    msg.request.cbMaxSize = kResponseDataSize;
    msg.request.iPackage = 0;
    msg.request.iUnit = static_cast<DWord>(id % 4);
    char go;

    if (::mkfifo(reply.c_str(), 0600) != 0)
        goto out;
    rfd = ::open(reply.c_str(), O_RDWR); // reader and holder of the reply pipe
    wfd = ::open(pipe, O_WRONLY);
    if (rfd < 0 || wfd < 0)
        goto out;
    if (::read(startFd, &go, 1) < 0)
        goto out;
    {
        double end = Now() + seconds;
        while (Now() < end) {
            if (::write(wfd, &msg, sizeof msg) != static_cast<ssize_t>(sizeof msg))
                goto out;
            ResponseBlock rsp;
            std::size_t got = 0;
            while (got < sizeof rsp) {
                ssize_t n = ::read(rfd, reinterpret_cast<char *>(&rsp) + got, sizeof rsp - got);
                if (n <= 0)
                    goto out;
                got += static_cast<std::size_t>(n);
            }
            ++count;
        }
    }
    rc = 0;
out:
    if (::write(resultFd, &count, sizeof count) < 0)
        rc = 1;
    if (wfd >= 0)
        ::close(wfd);
    if (rfd >= 0)
        ::close(rfd);
    ::unlink(reply.c_str());
    ::rmdir(dir);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: ekipmsvc_pipebench PIPE CLIENTS SECONDS [OPCODE]\n");
        return 2;
    }
    const char *pipe = argv[1];
    int clients = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    DWord op = argc == 5 ? static_cast<DWord>(std::strtoul(argv[4], nullptr, 0)) : 1;
    if (clients < 1 || clients > 64 || seconds <= 0 || seconds > 60) {
        std::fprintf(stderr, "pipebench: 1-64 clients, 0-60 seconds\n");
        return 2;
    }
    int start[2], result[2];
    if (::pipe(start) != 0 || ::pipe(result) != 0)
        return 1;
    std::vector<pid_t> pids;
    for (int i = 0; i < clients; ++i) {
        pid_t pid = ::fork();
        if (pid < 0)
            return 1;
        if (pid == 0) {
            ::close(start[1]);
            ::close(result[0]);
            ::_exit(Client(pipe, i, seconds, op, start[0], result[1]));
        }
        pids.push_back(pid);
    }
    ::close(start[0]);
    ::close(result[1]);
    ::usleep(200000); // let every client open its pipes
    double t0 = Now();
    ::close(start[1]); // go
    long total = 0, count;
    while (::read(result[0], &count, sizeof count) == sizeof count)
        total += count;
    double elapsed = Now() - t0;
    int failed = 0;
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::printf("%d %ld %.3f %.0f\n", clients, total, elapsed, total / elapsed);
    return failed ? 1 : 0;
}
