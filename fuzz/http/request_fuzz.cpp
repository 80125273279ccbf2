// Fuzz target: arbitrary bytes as a whole request from a peer that then
// closes, through the real accept, read events, parser and handler chain
// (the document handler over a small tree). Every request must end: no
// record may be left once the peer is gone. The same bytes also go to the
// URL splitter and the path resolver, whose result must hold no "." or
// ".." segment.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "doctree.h"
#include "http/webs.h"

namespace {

bool setUp()
{
    bopen(nullptr, 60 * 1024, BA_HEAP_FALLBACK);
    socketOpen();
    fuzzServeDocumentTree("httpfuzz");
    websOpenServer(0, 0);
    websUrlHandlerDefine("", nullptr, 0, websDefaultHandler, UH_LAST);
    return true;
}

void checkPath(const std::string &text)
{
    char *buf = nullptr, *path = nullptr;
    if (websUrlParse(text.c_str(), &buf, nullptr, &path, nullptr, nullptr, nullptr, nullptr,
                     nullptr) < 0)
        return;
    char *resolved = websNormalizePath(path);
    if (resolved != nullptr) {
        std::string r(resolved);
        std::string ends = r + (r.empty() || r.back() != '/' ? "/" : "");
        if (ends.find("/../") != std::string::npos || ends.find("/./") != std::string::npos ||
            r.find("//") != std::string::npos)
            abort();
        bfree(resolved);
    }
    bfree(buf);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setUp();
    (void)ready;
    if (size > 60000)
        return 0;
    checkPath(std::string(reinterpret_cast<const char *>(data), size).c_str());

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0)
        return 0;
    int sid = socketAlloc(nullptr, 80, nullptr, 0);
    socketPtr(sid)->sock = sv[0];
    socketSetBlock(sid, 0);
    websAccept(sid, const_cast<char *>("127.0.0.1"), 1, -1);
    if (size > 0 && write(sv[1], data, size) < 0)
        abort();
    shutdown(sv[1], SHUT_WR);
    char sink[65536];
    for (int i = 0; i < 2000 && (websMax > 0 || socketMax > 1); i++) {
        if (socketReady(-1) || socketSelect(-1, 1) > 0)
            socketProcess(-1);
        while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    if (websMax != 0)
        abort(); // a request that never ended
    close(sv[1]);
    return 0;
}
