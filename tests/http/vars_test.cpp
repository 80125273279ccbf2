// Every request variable a reader sees, in the table's own order, for a few
// requests and the ways a reader first reaches the table (a form reading a
// variable, a page engine opening the table, a handler setting a variable,
// a test of one), compared with a dump recorded earlier
// (replay/vars.txt; VARS_RECORD=1 writes it anew). However and whenever
// the table is built, every reader must find exactly this.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "http/webs.h"

namespace {

// Sends each raw request once per Reader value through the server's own socket code and compares
// the collected text with a file. The test sets the global reader, then run() hands one end of a
// socket pair to the server and turns the event loop until the reply ends. During that loop
// dumper() makes the chosen first access, walks the variable table and appends it to the global
// dump. All of this happens on one thread, so the globals need no lock. The sockets, the server,
// its names and the handler must be set up before the first run.
enum class Reader { Form, Page, Set, Test };
Reader reader = Reader::Form;
std::string dump;

// Keeps each variable on one line of plain ASCII. The backslash is escaped too, as \x5c, so a
// literal "\x41" in a value can't be mistaken for an escape. Null gives an empty string.
std::string quoted(const char *s)
{
    std::string out;
    for (const char *p = s; p != nullptr && *p != '\0'; p++) {
        // With a signed char, byte 0xE9 would be widened to ffffffe9 when printed and would not
        // fit in hex.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c >= 0x7F || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Registered with an empty prefix, so it serves every request of this test. Returning 1 tells the
// server that the request was handled.
int dumper(webs_t wp, char *, char *, int, char *, char *, char *)
{
    switch (reader) {
    case Reader::Form:
        dump += std::string("name read: ") + quoted(websGetVar(wp, "name", "(unset)")) + "\n";
        break;
    case Reader::Page:
        // What the document handler does before it runs a page.
        websSetRequestLpath(wp, "/docs/page.asp");
        break;
    case Reader::Set:
        websSetRequestPath(wp, nullptr, "/moved");
        websSetVar(wp, "EXTRA", "1");
        websSetRequestLpath(wp, "/docs/moved");
        break;
    case Reader::Test:
        dump += std::string("QUERY_STRING set: ") +
                (websTestVar(wp, "QUERY_STRING") ? "yes" : "no") + "\n";
        break;
    }
    // The first access may not have built the table, so it is ensured before cgiVars is walked.
    // The walk ends before websDone, which finishes the request.
    websEnsureVars(wp);
    for (sym_t *sp = symFirst(wp->cgiVars); sp != nullptr; sp = symNext(wp->cgiVars))
        dump += quoted(sp->name.value.string) + "=" + quoted(sp->content.value.string) + "\n";
    websWrite(wp, "ok");
    websDone(wp, 200);
    return 1;
}

// Each pass handles sockets that are already ready, or else waits briefly for one; -1 means all
// sockets.
void pump(int passes)
{
    for (int i = 0; i < passes; i++) {
        if (socketReady(-1) || socketSelect(-1, 2) > 0)
            socketProcess(-1);
    }
}

void run(const std::string &request)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int sid = socketAlloc(nullptr, 80, nullptr, 0);
    // Puts the pair's end into a fresh socket entry, so the server takes it for an accepted
    // connection and no port is needed.
    socketPtr(sid)->sock = sv[0];
    // Client and server share this thread, so a blocking read in the server would hang the test.
    socketSetBlock(sid, 0);
    ASSERT_EQ(websAccept(sid, const_cast<char *>("127.0.0.1"), 4000, -1), 0);
    ASSERT_EQ(write(sv[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    char buf[4096];
    for (int i = 0; i < 200; i++) {
        pump(1);
        ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
        // Zero means the server closed its end. A negative result only means nothing has arrived
        // yet, and reply bytes are discarded.
        if (n == 0)
            break;
    }
    close(sv[1]);
}

TEST(RequestVars, EveryReaderSeesTheRecordedTable)
{
    socketOpen();
    ASSERT_EQ(websOpenServer(0, 0), 0);
    // Fixed names keep the dump independent of the machine it runs on.
    websSetHost("varhost");
    websSetIpaddr("10.1.2.3");
    websSetHostUrl("varhost:81");
    websSetDefaultDir("/docs");
    websUrlHandlerDefine("", nullptr, 0, dumper, UH_LAST);

    // The Content-Length of the form must match its body: 12 bytes for the name, 1 for '&' and 13
    // for the address make 26.
    const std::vector<std::pair<const char *, std::string>> requests = {
        {"get-plain", "GET /index.html HTTP/1.0\r\n\r\n"},
        {"get-headers",
         "GET /home.asp?a=1&b=%3Cx%3E&a=2&REMOTE_ADDR=q&flag&%zz=1 HTTP/1.1\r\n"
         "Host: example:8080\r\nUser-Agent: t/1\r\nX-My-Header:  v  \r\nCookie: c=1\r\n"
         "Authorization: Basic dXNlcjpwdw==\r\nX-Empty:\r\nContent-Type: text/x\r\n\r\n"},
        {"post-form",
         "POST /goform/formTest?name=Url HTTP/1.1\r\nHost: h\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 26\r\n\r\n"
         "name=Bo+Lind&address=1%20H"},
        {"head-digest",
         "HEAD /sub/ HTTP/1.1\r\nAuthorization: Digest username=\"u\", realm=\"r\", "
         "nonce=\"n\", uri=\"/sub/\", response=\"abc\"\r\nX-Dup: 1\r\nX-Dup: 2\r\n\r\n"},
    };
    const std::pair<Reader, const char *> readers[] = {
        {Reader::Form, "form"}, {Reader::Page, "page"}, {Reader::Set, "set"},
        {Reader::Test, "test"}};
    dump.clear();
    for (const auto &[name, request] : requests) {
        for (const auto &[r, rname] : readers) {
            reader = r;
            dump += std::string("== ") + name + " / " + rname + "\n";
            // A failed ASSERT inside run() leaves only run(), so the remaining combinations are
            // still tried.
            run(request);
        }
    }
    websCloseServer();
    socketClose();

    const std::string golden = std::string(TEST_SOURCE_DIR) + "/replay/vars.txt";
    if (getenv("VARS_RECORD") != nullptr) {
        std::ofstream(golden, std::ios::binary) << dump;
        GTEST_SKIP() << "recorded " << golden;
    }
    std::ifstream in(golden, std::ios::binary);
    ASSERT_TRUE(in) << golden;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(dump, want.str());
}

} // namespace
