// Server pages in process, with page functions of the test's own: what the
// shipped functions cannot show (a function that finishes its request and
// still succeeds, a replaced "write"), and the scanner's word helpers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "pages/asp.h"
#include "pages/form.h"
#include "runtime/uoxa.h"
#include "http/webs.h"

namespace {

// Serves small pages from a temporary directory over loopback TCP and compares what a plain client
// receives. A test defines its page functions, writes a page file and calls serve(), which fetches
// from a second thread while the calling thread turns the event loop. Page functions therefore run
// on the test's own thread and can change the global counter without a lock. SetUp opens the
// modules before anything is defined in them, and TearDown closes them for each test. The last
// test needs no server and checks the word helpers on strings.
int freePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // The port is still 0 here, so the system picks a free one; getsockname then reads it back.
    // The socket is closed so the server can bind that port.
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

// The whole response to one GET, read by a plain client.
std::string fetch(int port, const std::string &target)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // Shorter than the 30 seconds in serve(), so a silent server ends the client's read before the
    // loop there gives up.
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string out;
    // A failed connection leaves the result empty, which bodyOf() reports as "<no header>".
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0) {
        std::string req = "GET " + target + " HTTP/1.0\r\n\r\n";
        if (write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
            char buf[4096];
            ssize_t n;
            // The reply's length is not parsed: the end of the reply is the server closing the
            // connection.
            while ((n = read(fd, buf, sizeof buf)) > 0)
                out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    return out;
}

std::string bodyOf(const std::string &response)
{
    size_t at = response.find("\r\n\r\n");
    // The first blank line ends the header; 4 skips its two line ends.
    return at == std::string::npos ? "<no header>" : response.substr(at + 4);
}

int finishesRequest(int, intptr_t handle, int, char **)
{
    // The engine passes the request as an integer handle.
    webs_t wp = reinterpret_cast<webs_t>(handle);
    websWrite(wp, "done");
    // The request is over after this call, so wp is not used again. The 0 below still reports
    // success, leaving the engine to notice the end by itself.
    websDone(wp, 200);
    return 0;
}

int counted = 0;

// Runs only while its page is still being served.
int count(int, intptr_t, int, char **)
{
    counted++;
    return 0;
}

// Brackets each argument, which sets its output apart from the built-in "write", whose arguments
// are joined by a space.
int shout(int, intptr_t handle, int argc, char **argv)
{
    webs_t wp = reinterpret_cast<webs_t>(handle);
    for (int i = 0; i < argc; i++)
        websWrite(wp, "[%s]", argv[i]);
    return 0;
}

// The server on a private document tree, driven from the test's thread
// while a client thread asks for one page.
class AspServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/asp-test-XXXXXX";
        // mkdtemp fills in the X's in place, so it needs the string's own writable buffer.
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        bopen(nullptr, 60 * 1024, BA_HEAP_FALLBACK);
        socketOpen();
        websSetDefaultDir(dir.c_str());
        websSetDefaultPage("home.asp");
        websSetHost("localhost");
        websSetIpaddr("127.0.0.1");
        EXPECT_EQ(websAspDefine("early", shout), -1) << "defined while the module is closed";
        websAspRegister();
        websFormRegister();
        port = websOpenServer(freePort(), 5);
        ASSERT_GT(port, 0);
        // The empty prefix matches any path and UH_LAST sorts it behind other handlers, so
        // "/goform" can still be served by its own.
        websUrlHandlerDefine("", nullptr, 0, websDefaultHandler, UH_LAST);
    }

    // The allocator was opened before the other modules and is closed after them.
    void TearDown() override
    {
        websCloseServer();
        websDefaultClose();
        socketClose();
        bclose();
        // The quotes keep a directory name with spaces in one argument.
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }

    void page(const char *name, const char *text)
    {
        // The temporary stream is closed at the end of the statement, so the page is complete on
        // disk before it is requested.
        std::ofstream(dir + "/" + name) << text;
    }

    std::string serve(const std::string &target)
    {
        // Tells the loop below to stop. The response itself is read only after join(), when the
        // client thread can no longer write to it.
        std::atomic<bool> done{false};
        std::string response;
        std::thread client([&] {
            response = fetch(port, target);
            done = true;
        });
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // The wait is kept short so that the loop soon looks at done and the deadline again.
            if (socketReady(-1) || socketSelect(-1, 50) > 0)
                socketProcess(-1);
        }
        client.join();
        return response;
    }

    std::string dir;
    int port = -1;
};

TEST_F(AspServer, PageFunctionThatFinishesTheRequestEndsThePage)
{
    ASSERT_EQ(websAspDefine("finish", finishesRequest), 0);
    ASSERT_EQ(websAspDefine("count", count), 0);
    counted = 0;
    // "a" and "done" go out before the request ends. The "b", the second block and the "d" must
    // all be dropped, leaving "adone".
    page("finish.asp", "a<% finish(); %>b<% count(); write('c'); %>d");
    EXPECT_EQ(bodyOf(serve("/finish.asp")), "adone");
    EXPECT_EQ(counted, 0) << "the page went on after its request was finished";
    // The server goes on serving.
    page("after.asp", "<% write('ok'); %>");
    EXPECT_EQ(bodyOf(serve("/after.asp")), "ok");
}

TEST_F(AspServer, DefiningWriteReplacesTheBuiltIn)
{
    page("w.asp", "<% write('x', 'y'); %>");
    EXPECT_EQ(bodyOf(serve("/w.asp")), "x y");
    // The page file stays the same; only the definition changes, so "x y" turns into "[x][y]".
    ASSERT_EQ(websAspDefine("write", shout), 0);
    EXPECT_EQ(bodyOf(serve("/w.asp")), "[x][y]");
}

// Stands in for escapeHtml. Its text goes back through ejSetResult, so the enclosing write()
// receives it as its argument.
int lower(int eid, intptr_t, int argc, char **argv)
{
    std::string s = argc > 0 ? argv[0] : "";
    // tolower is undefined for negative values, hence the unsigned cast.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ejSetResult(eid, s.c_str());
    return 0;
}

// Blocks that only write a variable are done without the engine while the
// built-ins are in place: a replaced "write" or "escapeHtml" must still be
// the one that runs, on a page read anew and on a kept one alike.
TEST_F(AspServer, ReplacedBuiltInsServeTheBlocksThatOnlyWriteAVariable)
{
    const char *text = "<% write(escapeHtml(QUERY_STRING)); %>|<% write(QUERY_STRING); %>";
    page("fresh.asp", text);
    page("kept.asp", text);
    // Changed long ago: its split is kept from the first request on.
    std::string kept = dir + "/kept.asp";
    // utimes takes the access time first, then the modification time.
    timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(kept.c_str(), old), 0);
    for (const char *url : {"/fresh.asp", "/kept.asp"}) {
        SCOPED_TRACE(url);
        std::string target = std::string(url) + "?A<b>";
        EXPECT_EQ(bodyOf(serve(target)), "A&lt;b&gt;|A<b>");
        // The same request again, so that a page whose split was kept is also served from the kept
        // copy.
        EXPECT_EQ(bodyOf(serve(target)), "A&lt;b&gt;|A<b>");
    }
    // Only the first block calls escapeHtml, so only its half changes: "A<b>" is now lowered
    // instead of escaped.
    ASSERT_EQ(websAspDefine("escapeHtml", lower), 0);
    for (const char *url : {"/fresh.asp", "/kept.asp"})
        EXPECT_EQ(bodyOf(serve(std::string(url) + "?A<b>")), "a<b>|A<b>") << url;
    ASSERT_EQ(websAspDefine("write", shout), 0);
    for (const char *url : {"/fresh.asp", "/kept.asp"})
        EXPECT_EQ(bodyOf(serve(std::string(url) + "?A<b>")), "[a<b>]|[A<b>]") << url;
}

TEST_F(AspServer, FormDefinedTwiceKeepsTheSecond)
{
    auto first = [](webs_t wp, char *, char *) {
        websWrite(wp, "first");
        websDone(wp, 200);
    };
    auto second = [](webs_t wp, char *path, char *query) {
        websWrite(wp, "second %s %s", path, query);
        websDone(wp, 200);
    };
    // The form handler must be defined before the request, or the catch-all from SetUp would get
    // it.
    websUrlHandlerDefine("/goform", nullptr, 0, websFormHandler, 0);
    EXPECT_EQ(websFormDefine("f", first), 0);
    EXPECT_EQ(websFormDefine("f", second), 0);
    EXPECT_EQ(websFormDefine(nullptr, second), -1);
    EXPECT_EQ(websFormDefine("g", nullptr), -1);
    // The form writes no header, so the whole response is compared. The handler receives "f", the
    // path after the prefix, and the query "x=1".
    EXPECT_EQ(serve("/goform/f?x=1"), "second f x=1");
}

TEST(AspWords, StrtokcmpAndSkipWhite)
{
    struct Case {
        const char *s;
        const char *w;
        int after; // offset in s just after the match, -1 for none
    };
    // Leading white space is skipped and counted: in "  \t\nLANGUAGE x" 4 blanks and 8 letters
    // give 12. Case is ignored, and no word boundary is needed, so "languagefoo" matches. Blanks
    // inside the word are not skipped, which is why " = javascript" fails.
    static constexpr Case cases[] = {
        {"language=javascript", "language", 8},
        {"  \t\nLANGUAGE x", "language", 12},
        {"lang", "language", -1},
        {"languagefoo", "language", 8},
        {" =JavaScript write(1)", "=javascript", 12},
        {" = javascript", "=javascript", -1},
        {"anything", "", 0},
        {"   ", "", 3},
        {"", "x", -1},
    };
    for (const Case &c : cases) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", c.s);
        char *r = strtokcmp(buf, c.w);
        if (c.after < 0)
            EXPECT_EQ(r, nullptr) << c.s << " / " << c.w;
        else
            EXPECT_EQ(r, buf + c.after) << c.s << " / " << c.w;
    }
    char text[] = " \t\r\n\v\fx ";
    // Six white-space characters stand before the 'x'; the blank after it is left alone.
    EXPECT_EQ(skipWhite(text), text + 6);
    EXPECT_EQ(skipWhite(nullptr), nullptr);
}

} // namespace
