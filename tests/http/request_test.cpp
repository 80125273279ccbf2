// Request parsing in-process: requests written into one end of a socket
// pair reach a capturing handler at the end of the chain through the real
// accept, read events and state machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "http/webs.h"

namespace {

// Stands in for the CGI family's name maker: an empty private file.
char *bodyFileName()
{
    // mkstemp writes the generated name over the X's, so the template has to be a writable local
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/cgiXXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return nullptr;
    // Only the name is wanted. The empty file stays on disk after the descriptor is closed, to be
    // filled through its name and later read and unlinked by capture.
    close(fd);
    // tmpl ends with this call, so the caller gets a heap copy of the name.
    return bstrdup(tmpl);
}

// What the last request looked like to the handlers. The fields are own copies, because the
// request record is finished before the test looks at them. Nothing clears them between requests:
// a test that sends several assigns a fresh Seen before each run, or values of the earlier request
// would satisfy the later checks.
struct Seen {
    bool reached = false;
    std::string path, url, query, proto, type, userName, password, authType, userAgent;
    std::string realm, nonce, digest, uri, nc, cgiBody, host, protocol, dir, rawUrl, lpath, lpathAgain;
    int flags = 0;
    std::map<std::string, std::string> vars;
    std::vector<std::string> passed; // prefixes of the handlers that passed it on
} seen;

// Only variables named here are copied into seen.vars. A test that looks at another name has to
// add it to this list first, since operator[] on the map quietly yields an empty string for a name
// that was not copied.
const char *watched[] = {"REQUEST_METHOD", "CONTENT_TYPE", "HTTP_CONTENT_TYPE", "HTTP_X_MY_HEADER",
                         "CONTENT_LENGTH", "a",            "a b",               "flag",
                         "REMOTE_ADDR",    "QUERY_STRING", "SERVER_SOFTWARE",   "PATH_INFO",
                         "HTTP_AUTHORIZATION"};

// Keeps a null field apart from an empty one, so that a test can expect "(null)" for something
// never sent and "" for something sent empty. Building a std::string straight from a null pointer
// would be undefined.
std::string s(const char *p)
{
    return p != nullptr ? p : "(null)";
}

// The end of the handler chain: copies the request into seen, answers 200 and returns 1 to say the
// request is dealt with. The other handlers of these tests return 0, which lets the chain go on to
// this one.
int capture(webs_t wp, char *, char *, int, char *url, char *path, char *query)
{
    seen.reached = true;
    seen.path = s(path);
    seen.url = s(url);
    seen.rawUrl = s(wp->rawUrl);
    seen.query = s(query);
    seen.proto = s(wp->protoVersion);
    seen.host = s(wp->host);
    seen.protocol = s(wp->protocol);
    seen.dir = s(wp->dir);
    seen.type = wp->type;
    seen.userName = s(wp->userName);
    seen.password = s(wp->password);
    seen.authType = s(wp->authType);
    seen.userAgent = s(wp->userAgent);
    seen.realm = s(wp->realm);
    seen.nonce = s(wp->nonce);
    seen.digest = s(wp->digest);
    seen.uri = s(wp->uri);
    seen.nc = s(wp->nc);
    seen.flags = wp->flags;
    for (const char *v : watched) {
        if (websTestVar(wp, v))
            seen.vars[v] = websGetVar(wp, v, nullptr);
    }
    // Set when the body was stored in a file for a CGI program. If the file cannot be opened, fd
    // is -1, the loop is skipped and cgiBody stays empty, which the comparison in the test then
    // reports.
    if (wp->cgiStdin != nullptr) {
        int fd = open(wp->cgiStdin, O_RDONLY);
        char buf[4096];
        ssize_t n;
        // Appending by byte count keeps NUL bytes, which a string append would stop at.
        while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0)
            seen.cgiBody.append(buf, static_cast<size_t>(n));
        if (fd >= 0)
            close(fd);
        // No CGI program runs here to use up the file, so the handler removes it itself.
        unlink(wp->cgiStdin);
    }
    // Checked on each captured request: a variable that was never set compares equal to the
    // marker, blanks included, and not equal to the empty string.
    EXPECT_EQ(websCompareVar(wp, "unset-name", " __UNDEF__ "), 1);
    EXPECT_EQ(websCompareVar(wp, "unset-name", ""), 0);
    websWrite(wp, "ok");
    // This finishes the request, so whatever the tests need from wp has to be copied above this
    // line.
    websDone(wp, 200);
    return 1;
}

// Gives each test a freshly opened server with no listening port involved. Client and server share
// one thread: run writes as the client, then pump gives the server its turns.
class RequestTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // seen is a global shared by the whole program, so what the previous test left in it has
        // to go first.
        seen = Seen {};
        socketOpen();
        websCgiBodyFileDefine(bodyFileName);
        ASSERT_EQ(websOpenServer(0, 0), 0);
        // A directory that should not exist is enough, as capture answers without opening a
        // document. Tests also compare wp->dir and the start of local paths with this string.
        websSetDefaultDir("/nonexistent");
        // The empty prefix matches any path, and UH_LAST keeps capture behind handlers that a test
        // defines later, so those see the request first.
        websUrlHandlerDefine("", nullptr, 0, capture, UH_LAST);
    }

    // Undoes SetUp in reverse: the server is closed while the socket layer it works through is
    // still open.
    void TearDown() override
    {
        websCloseServer();
        socketClose();
    }

    // Sends the pieces, each after the server handled the previous one;
    // returns what the server answered before closing.
    std::string run(const std::vector<std::string> &pieces, bool closeAfter = false)
    {
        // sv[0] becomes the server's end of the connection and sv[1] stays with the test as the
        // client.
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // A socket record is made by hand and given the descriptor, taking the place of one that a
        // listening socket would have accepted.
        int sid = socketAlloc(nullptr, 80, nullptr, 0);
        socketPtr(sid)->sock = sv[0];
        // The server reads on the same thread that writes the requests, so a blocking read with no
        // data waiting would hang the test for good.
        socketSetBlock(sid, 0);
        // The address given here is the one the handlers find in REMOTE_ADDR; a socket pair has no
        // peer address of its own.
        EXPECT_EQ(websAccept(sid, const_cast<char *>("127.0.0.1"), 4000, -1), 0);
        for (const std::string &p : pieces) {
            EXPECT_EQ(write(sv[1], p.data(), p.size()), static_cast<ssize_t>(p.size()));
            // Lets the server use up this piece before the next is written. Without these turns
            // the pieces could merge in the socket buffer, and the splits chosen by the tests
            // would not be exercised.
            pump(20);
        }
        // Closes the sending direction only: the server reads end of input, while its answer can
        // still be received below.
        if (closeAfter)
            shutdown(sv[1], SHUT_WR);
        std::string out;
        char buf[4096];
        // The number of turns is bounded, so a server that never closes makes the test fail on
        // what has arrived and not hang. A recv of 0 means the server closed; a negative result,
        // normally no data yet, just leads to another turn.
        for (int i = 0; i < 500; i++) {
            pump(1);
            ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0)
                break;
            if (n > 0)
                out.append(buf, static_cast<size_t>(n));
        }
        // Only the client's end is closed here, because sv[0] was handed to the server.
        close(sv[1]);
        return out;
    }

    // Gives the server up to the stated number of turns. Sockets already marked ready are
    // processed at once; otherwise select waits briefly for events, and a turn in which nothing
    // happens does nothing.
    void pump(int passes)
    {
        for (int i = 0; i < passes; i++) {
            if (socketReady(-1) || socketSelect(-1, 2) > 0)
                socketProcess(-1);
        }
    }
};

// Nothing here registered a page processor: a server page is refused as a
// document that cannot be opened, and its script text is never sent.
TEST_F(RequestTest, ServerPageWithoutProcessorIsRefused)
{
    // The test rests on no page family being set in this process; with one registered, the page
    // would be processed instead of refused.
    ASSERT_EQ(websGetPageFamily(), nullptr);
    const char *tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nopages-XXXXXX";
    // mkdtemp fills in the X's inside the string's own buffer, so dir names the new directory
    // afterwards.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    // Both files get the same 17 bytes and differ in their extension, so a difference in the
    // answers comes from how the name is typed and not from the content.
    for (const char *name : {"/page.asp", "/plain.txt"}) {
        int fd = open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "<% secret_text %>", 17), 17);
        close(fd);
    }
    websSetDefaultDir(dir.c_str());
    // capture would answer before any file was opened, so the handler that serves documents takes
    // its place at the end of the chain.
    websUrlHandlerDelete(capture);
    websUrlHandlerDefine("", nullptr, 0, websDefaultHandler, UH_LAST);

    std::string page = run({"GET /page.asp HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(page.substr(0, 13), "HTTP/1.1 400 ") << page;
    EXPECT_EQ(page.find("secret_text"), std::string::npos) << page;
    std::string plain = run({"GET /plain.txt HTTP/1.0\r\n\r\n"});
    // Skips the eight characters of the protocol version and compares the status alone.
    EXPECT_EQ(plain.substr(8, 5), " 200 ") << plain;
    EXPECT_NE(plain.find("secret_text"), std::string::npos) << plain;

    websDefaultClose();
    for (const char *name : {"/page.asp", "/plain.txt"})
        unlink((dir + name).c_str());
    rmdir(dir.c_str());
}

TEST_F(RequestTest, RequestLineAndMimeType)
{
    run({"GET /index.html HTTP/1.0\r\n\r\n"});
    ASSERT_TRUE(seen.reached);
    EXPECT_EQ(seen.vars["REQUEST_METHOD"], "GET");
    EXPECT_EQ(seen.path, "/index.html");
    EXPECT_EQ(seen.vars["PATH_INFO"], "/index.html");
    EXPECT_EQ(seen.proto, "HTTP/1.0");
    EXPECT_EQ(seen.type, "text/html");
    EXPECT_EQ(seen.vars["SERVER_SOFTWARE"], "Velmora-Webs/2.1.1");
    EXPECT_EQ(seen.vars["HTTP_AUTHORIZATION"], "");
}

// A form body is added to the query with "&" between them, but only when both have content: "c=3"
// and "a=1&b=2" give "c=3&a=1&b=2", while a body of length 0 leaves "c=3" with no trailing "&".
TEST_F(RequestTest, PostBodiesJoinTheQuery)
{
    struct Case {
        std::vector<std::string> pieces;
        const char *query;
    } cases[] = {
        {{"POST /goform/x HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2"}, "a=1&b=2"},
        {{"POST /goform/x?c=3 HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1&b=2"}, "c=3&a=1&b=2"},
        {{"POST /goform/x HTTP/1.0\r\nContent-Length: 7\r\n\r\na=1", "&b=2"}, "a=1&b=2"},
        {{"POST /goform/x?c=3 HTTP/1.0\r\nContent-Length: 0\r\n\r\n"}, "c=3"},
        // Arriving in pieces: the request line alone, then the headers.
        {{"POST /goform/x HTTP/1.0\r\n", "Content-Le", "ngth: 3\r\n", "\r\n", "z=9"}, "z=9"},
    };
    for (const Case &c : cases) {
        seen = Seen {};
        run(c.pieces);
        ASSERT_TRUE(seen.reached) << c.query;
        EXPECT_EQ(seen.query, c.query);
        EXPECT_TRUE(seen.flags & REQF_POST);
    }
}

TEST_F(RequestTest, LineModeBodyEndsWithTheInput)
{
    // Without a Content-Length only the end of input ends the body, hence the true for closeAfter.
    // Each line replaces the one before it in the query, so "last=2" is what remains.
    run({"POST /goform/x HTTP/1.0\r\n\r\nfirst=1\r\nlast=2\r\n"}, true);
    ASSERT_TRUE(seen.reached);
    EXPECT_EQ(seen.query, "last=2");
}

TEST_F(RequestTest, CgiBodyGoesToTheInputFileWhole)
{
    std::string body;
    for (int i = 0; i < 600; i++)
        body += static_cast<char>('a' + i % 26);
    body[100] = '\0'; // stored as read, not cut at a NUL byte
    // The 600 bytes arrive as 250 together with the headers, then 250, then 100, so the file is
    // put together from the rest of the header read and from later reads.
    run({"POST /cgi-bin/prog HTTP/1.0\r\nContent-Length: 600\r\n\r\n" + body.substr(0, 250),
         body.substr(250, 250), body.substr(500)});
    ASSERT_TRUE(seen.reached);
    EXPECT_TRUE(seen.flags & REQF_CGI);
    EXPECT_EQ(seen.cgiBody, body);
    EXPECT_EQ(seen.query, "");
}

// Blanks before a header value are dropped and those after it are kept, so "  v  " is stored as "v
// ". Of two User-Agent lines the later one counts, and Content-Type is stored under two names.
TEST_F(RequestTest, HeadersBecomeVariables)
{
    run({"GET / HTTP/1.1\r\nContent-Type: text/plain\r\nX-My-Header:  v  \r\n"
         "User-Agent: tester/1\r\nUser-Agent: tester/2\r\nCookie: k=v\r\n\r\n"});
    ASSERT_TRUE(seen.reached);
    EXPECT_EQ(seen.vars["CONTENT_TYPE"], "text/plain");
    EXPECT_EQ(seen.vars["HTTP_CONTENT_TYPE"], "text/plain");
    EXPECT_EQ(seen.vars["HTTP_X_MY_HEADER"], "v  ");
    EXPECT_EQ(seen.userAgent, "tester/2");
    EXPECT_TRUE(seen.flags & REQF_COOKIE);
}

TEST_F(RequestTest, WordsAndHeaderValuesWhereverTheyEnd)
{
    // Words of the request line may be separated by runs of blanks or tabs, and blanks after the
    // version are not part of it. A header splits at its first colon, so " \t a:b c " gives "a:b c
    // ". A request line without a version leaves protoVersion null and its headers are still read.
    struct Case {
        const char *request, *path, *version, *header;
    } cases[] = {
        {"GET /a HTTP/1.0\r\nX-My-Header:v\r\n\r\n", "/a", "HTTP/1.0", "v"},
        {"GET\t/a\tHTTP/1.0\r\nX-My-Header:\r\n\r\n", "/a", "HTTP/1.0", ""},
        {"GET  /a  HTTP/1.1  \r\nX-My-Header: \t a:b c \r\n\r\n", "/a", "HTTP/1.1", "a:b c "},
        {"GET /a\r\nHost: h\r\nX-My-Header:x\r\n\r\n", "/a", "(null)", "x"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.request);
        seen = Seen {};
        run({c.request});
        ASSERT_TRUE(seen.reached);
        EXPECT_EQ(seen.path, c.path);
        EXPECT_EQ(seen.proto, c.version);
        EXPECT_EQ(seen.vars["HTTP_X_MY_HEADER"], c.header);
    }
}

TEST_F(RequestTest, BasicCredentials)
{
    run({"GET / HTTP/1.0\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n"}); // user:pw
    ASSERT_TRUE(seen.reached);
    EXPECT_EQ(seen.authType, "Basic");
    EXPECT_EQ(seen.userName, "user");
    EXPECT_EQ(seen.password, "pw");
    EXPECT_TRUE(seen.flags & REQF_AUTH_BASIC);
    // Decoded credentials without a colon give neither a name nor a password. The reset matters
    // here, as "user" and "pw" are still stored from the first request.
    seen = Seen {};
    run({"GET / HTTP/1.0\r\nAuthorization: Basic bm9jb2xvbg==\r\n\r\n"}); // "nocolon"
    EXPECT_EQ(seen.userName, "");
    EXPECT_EQ(seen.password, "");
}

TEST_F(RequestTest, DigestFields)
{
    run({"GET / HTTP/1.0\r\nAuthorization: Digest username=\"joe\", realm=\"Velmora\", "
         "nonce=\"abc123\", uri=\"/a/b.asp?x=1\", response=\"0f3e\", opaque=\"a b\"\r\n\r\n"});
    ASSERT_TRUE(seen.reached);
    EXPECT_TRUE(seen.flags & REQF_AUTH_DIGEST);
    EXPECT_EQ(seen.authType, "Digest");
    EXPECT_EQ(seen.userName, "joe");
    EXPECT_EQ(seen.realm, "Velmora");
    EXPECT_EQ(seen.nonce, "abc123");
    EXPECT_EQ(seen.uri, "/a/b.asp?x=1"); // kept whole, query and all
    // The parameter is called response in the header but is kept in the record's digest field.
    EXPECT_EQ(seen.digest, "0f3e");
}

// Digest auth-params as clients write them: quoted or bare values, blanks
// around "=" and ",", escaped quotes, unknown and empty parameters.
TEST_F(RequestTest, DigestParamsKeepValuesWhole)
{
    struct Case {
        const char *header;
        const char *userName, *realm, *uri, *nc;
    };
    // The C++ escapes hide what is sent: the second header carries "q\"t" and "r\\s", which the
    // parser must turn into q"t and r\s. In the third, the comma inside the quotes belongs to the
    // uri and does not end the parameter. "(null)" marks a parameter that was absent or never
    // completed.
    const Case cases[] = {
        {"Digest username=\"a b\", realm=\"Vel mora\", uri=\"/goform/DisplayUser?user=a\"",
         "a b", "Vel mora", "/goform/DisplayUser?user=a", "(null)"},
        {"Digest username = \"q\\\"t\" ,realm= \"r\\\\s\" , nc=00000001,qop=auth",
         "q\"t", "r\\s", "(null)", "00000001"},
        {"Digest algorithm=MD5, username=\"joe\", uri=\"/a, b\", x=\"\", nc = 0000000a",
         "joe", "(null)", "/a, b", "0000000a"},
        // A malformed parameter ends the parse; what came before stays.
        {"Digest username=\"joe\", realm=\"unterminated", "joe", "(null)", "(null)", "(null)"},
    };
    for (const Case &c : cases) {
        seen = Seen {};
        run({std::string("GET / HTTP/1.0\r\nAuthorization: ") + c.header + "\r\n\r\n"});
        ASSERT_TRUE(seen.reached) << c.header;
        EXPECT_EQ(seen.userName, c.userName) << c.header;
        EXPECT_EQ(seen.realm, c.realm) << c.header;
        EXPECT_EQ(seen.uri, c.uri) << c.header;
        EXPECT_EQ(seen.nc, c.nc) << c.header;
    }
}

// Values of a repeated name are joined with a blank, so a=1&a=2 reads "1 2". A query parameter
// named like a server variable is joined in the same way, after the server's own value. Names and
// values are decoded, with "+" as a blank, while QUERY_STRING keeps the text as sent.
TEST_F(RequestTest, QueryVariables)
{
    run({"GET /x?a=1&a=2&a%20b=c+d&flag&REMOTE_ADDR=spoof&&=z HTTP/1.0\r\n\r\n"});
    ASSERT_TRUE(seen.reached);
    EXPECT_EQ(seen.vars["a"], "1 2");
    EXPECT_EQ(seen.vars["a b"], "c d");
    EXPECT_EQ(seen.vars["flag"], "");
    EXPECT_EQ(seen.vars["REMOTE_ADDR"], "127.0.0.1 spoof");
    EXPECT_EQ(seen.vars["QUERY_STRING"], "a=1&a=2&a%20b=c+d&flag&REMOTE_ADDR=spoof&&=z");
}

TEST_F(RequestTest, ResolvedPathIsWhatHandlersSee)
{
    // Step by step: the double slash is condensed, %61 decodes to "a", "." is dropped and "x/.."
    // cancels out, leaving /admin/y.asp. The url field has its slashes condensed but keeps its
    // escapes and dots.
    run({"GET //%61dmin/./x/../y.%61sp?q=1 HTTP/1.0\r\n\r\n"});
    ASSERT_TRUE(seen.reached);
    EXPECT_EQ(seen.path, "/admin/y.asp");
    EXPECT_TRUE(seen.flags & REQF_ASP); // typed and flagged by the path served
    EXPECT_EQ(seen.type, "text/html");
    EXPECT_EQ(seen.url, "/%61dmin/./x/../y.%61sp?q=1"); // as received, runs condensed
    seen = Seen {};
    // %2e is an encoded dot, so the first segment vanishes. The request counts as CGI although its
    // raw text does not begin with /cgi-bin.
    run({"GET /%2e/cgi-bin/prog HTTP/1.0\r\n\r\n"});
    EXPECT_EQ(seen.path, "/cgi-bin/prog");
    EXPECT_TRUE(seen.flags & REQF_CGI);
}

TEST_F(RequestTest, TargetsSplitAsTheUrlParserSplitsThem)
{
    // The path and query a handler sees are those of websUrlParse, for the
    // usual targets and for the odd ones, absolute ones included.
    const char *targets[] = {"/a",         "/a?b=1",    "/a#f",       "/a?b#c",     "/a?#c",
                             "/?",         "/a?b?c",    "/x#y?z",     "/a%20b?c=%41", "/a+b",
                             "/a#",        "/d/../e?",  "http://h:81/x?y", "http://h/x#z",
                             "/a//b?c=//d"};
    for (const char *target : targets) {
        SCOPED_TRACE(target);
        char *buf = nullptr, *path = nullptr, *query = nullptr;
        // The expected values come from the parser itself and not from a table, so this test pins
        // that two routes agree, not what either of them yields.
        ASSERT_EQ(websUrlParse(target, &buf, nullptr, &path, nullptr, &query, nullptr, nullptr,
                               nullptr),
                  0);
        // A null result means the path is refused; for such a target the handler must not be
        // reached at all. The results are copied into strings before the buffers are freed.
        char *resolved = websNormalizePath(path);
        std::string wantPath = resolved != nullptr ? resolved : "(refused)";
        std::string wantQuery = query;
        bfreeSafe(resolved);
        bfree(buf);
        seen = Seen {};
        std::string out = run({std::string("GET ") + target + " HTTP/1.0\r\n\r\n"});
        if (wantPath == "(refused)") {
            EXPECT_FALSE(seen.reached);
            continue;
        }
        ASSERT_TRUE(seen.reached) << out;
        EXPECT_EQ(seen.path, wantPath);
        EXPECT_EQ(seen.query, wantQuery);
        EXPECT_EQ(seen.vars["QUERY_STRING"], wantQuery);
        std::string condensed = target; // the chain condenses runs of '/'
        // Shortens the C string in place and leaves the std::string's size as it was, which is why
        // the comparison below goes through c_str(). For "/a//b?c=//d" the url becomes
        // "/a/b?c=/d", while the query handlers get is still "c=//d".
        websCondenseMultipleChars(condensed.data(), '/');
        EXPECT_EQ(seen.url, condensed.c_str());
        EXPECT_EQ(seen.rawUrl, target); // for the Digest uri: as sent
    }
}

// Moves the request's directory away from the default one and back, onto
// itself on the way, and passes the request on.
int swapDir(webs_t wp, char *, char *, int, char *, char *, char *)
{
    // Passes the very string that is about to be replaced: releasing the old directory before
    // taking over the new one would read freed memory.
    websSetRequestPath(wp, wp->dir, nullptr);
    websSetRequestPath(wp, "/elsewhere", nullptr);
    websSetRequestPath(wp, wp->dir, nullptr);
    if (std::strcmp(wp->path, "/swap/back") == 0)
        websSetRequestPath(wp, websGetDefaultDir(), nullptr);
    return 0;
}

// The local path of the request's path, made the quick way (the path as
// resolved when read) and, the mark cleared, by splitting it again.
int localPaths(webs_t wp, char *, char *, int, char *, char *path, char *)
{
    seen.lpath = websValidateUrl(wp, path) == 0 ? s(wp->lpath) : "(refused)";
    // Clearing the mark makes the second call split the path afresh. The first result is already
    // copied, as both calls leave theirs in wp->lpath.
    wp->pathResolved = false;
    seen.lpathAgain = websValidateUrl(wp, path) == 0 ? s(wp->lpath) : "(refused)";
    return 0;
}

TEST_F(RequestTest, LocalPathsAsIfSplitAgain)
{
    websUrlHandlerDefine("/", nullptr, 0, localPaths, 0);
    for (const char *target : {"/", "/a", "/a/", "/a/b/", "/%61/./b/../c", "/x//y//", "/a.asp/.",
                               "/a%2f", "/+b"}) {
        SCOPED_TRACE(target);
        seen = Seen {};
        run({std::string("GET ") + target + " HTTP/1.0\r\n\r\n"});
        ASSERT_TRUE(seen.reached);
        EXPECT_EQ(seen.lpath, seen.lpathAgain);
        // Two refusals would compare equal above, so this also demands that the path really was
        // placed under the default directory.
        EXPECT_EQ(seen.lpath.rfind("/nonexistent", 0), 0u) << seen.lpath;
    }
}

TEST_F(RequestTest, HostProtocolVersionAndDirectoryAsSent)
{
    // The record may point at strings every request shares in place of its
    // own copies; what a handler reads, and what websFree gives back, must
    // be the same either way (the sanitizer build checks the second).
    websUrlHandlerDefine("/swap", nullptr, 0, swapDir, 0);
    // Versions such as "HTTP/1.10", "HTTP/1." and "HTTP/1.2" are near misses of the common ones: a
    // match by prefix or by length alone would hand out the wrong string. The host is "localhost"
    // unless an absolute target names one, and then it comes without the port.
    struct Case {
        const char *line, *host, *protocol, *version, *dir;
    } cases[] = {
        {"GET /a HTTP/1.1", "localhost", "http", "HTTP/1.1", "/nonexistent"},
        {"GET /a HTTP/1.0", "localhost", "http", "HTTP/1.0", "/nonexistent"},
        {"GET /a HTTP/1.10", "localhost", "http", "HTTP/1.10", "/nonexistent"},
        {"GET /a HTTP/1.", "localhost", "http", "HTTP/1.", "/nonexistent"},
        {"GET /a HTTP/1.2", "localhost", "http", "HTTP/1.2", "/nonexistent"},
        {"GET /a HTTP/2", "localhost", "http", "HTTP/2", "/nonexistent"},
        {"GET /a", "localhost", "http", "(null)", "/nonexistent"},
        {"GET http://h:81/x HTTP/1.1", "h", "http", "HTTP/1.1", "/nonexistent"},
        {"GET /swap/on HTTP/1.1", "localhost", "http", "HTTP/1.1", "/elsewhere"},
        {"GET /swap/back HTTP/1.0", "localhost", "http", "HTTP/1.0", "/nonexistent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        seen = Seen {};
        run({std::string(c.line) + "\r\nConnection: close\r\n\r\n"});
        ASSERT_TRUE(seen.reached);
        EXPECT_EQ(seen.host, c.host);
        EXPECT_EQ(seen.protocol, c.protocol);
        EXPECT_EQ(seen.proto, c.version);
        EXPECT_EQ(seen.dir, c.dir);
    }
}

// Notes the prefix it was called for and returns 0, so the later handlers, capture among them,
// still get the request.
int passOn(webs_t, char *prefix, char *, int, char *, char *, char *)
{
    seen.passed.emplace_back(prefix);
    return 0;
}

TEST_F(RequestTest, HandlersSeeThePathsTheirPrefixBegins)
{
    for (const char *prefix : {"/ab", "/abc", "/b", "/abcd/e"})
        websUrlHandlerDefine(prefix, nullptr, 0, passOn, 0);
    // Prefixes are compared as plain text and not by path segment, so /abd reaches the handler for
    // "/ab". Where several match, the longer prefix runs before the shorter, although "/ab" was
    // defined first.
    struct Case {
        const char *path;
        std::vector<std::string> passed;
    } cases[] = {
        {"/a", {}},
        {"/ab", {"/ab"}},
        {"/abc", {"/abc", "/ab"}},
        {"/abcd/e", {"/abcd/e", "/abc", "/ab"}},
        {"/abcd/f", {"/abc", "/ab"}},
        {"/abd", {"/ab"}},
        {"/b/x", {"/b"}},
        {"/", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        seen = Seen {};
        run({std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n"});
        ASSERT_TRUE(seen.reached);
        EXPECT_EQ(seen.passed, c.passed);
    }
}

TEST_F(RequestTest, RefusedRequestsNeverReachTheChain)
{
    // Methods must match whole and in upper case. The 413 cases send no body byte, so the declared
    // length alone decides. In the 9000-byte case the header line never ends, and the server must
    // give up on it without waiting for more.
    struct Case {
        std::vector<std::string> pieces;
        const char *status;
    } cases[] = {
        {{"get / HTTP/1.0\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"GETS / HTTP/1.0\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"HEA / HTTP/1.0\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"GET /a%00 HTTP/1.0\r\n\r\n"}, "HTTP/1.1 500 Web Error\r\n"},
        {{"GET / HTTP/1.0\r\n" + std::string(9000, 'h')}, "HTTP/1.1 400 Page not found\r\n"},
        {{"POST /x HTTP/1.0\r\nContent-Length: 65537\r\n\r\n"},
         "HTTP/1.1 413 Request Entity Too Large\r\n"},
        {{"GET / HTTP/1.0\r\nbroken line\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"GET / HTTP/1.0\r\nX-A : v\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"GET / HTTP/1.0\r\nHost: h\r\n folded: v\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"GET / HTTP/1.0\r\n:v\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"GET / HTTP/1.0\r\nnocolon\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"POST /x HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
         "HTTP/1.1 400 Page not found\r\n"},
        {{"POST /x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n"},
         "HTTP/1.1 400 Page not found\r\n"},
        {{"POST /x HTTP/1.0\r\nContent-Length: -1\r\n\r\n"}, "HTTP/1.1 400 Page not found\r\n"},
        {{"POST /x HTTP/1.0\r\nContent-Length: 3\r\nContent-Length: 3x\r\n\r\nabc"},
         "HTTP/1.1 400 Page not found\r\n"},
        {{"POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n"},
         "HTTP/1.1 413 Request Entity Too Large\r\n"},
    };
    for (const Case &c : cases) {
        seen = Seen {};
        std::string out = run(c.pieces);
        EXPECT_FALSE(seen.reached);
        // Compares the status line only and leaves the rest of the answer free.
        EXPECT_EQ(out.substr(0, std::strlen(c.status)), c.status);
    }
    EXPECT_EQ(websMax, 0); // every record was freed
}

// Only plain digits frame a body, with the blanks a header value may have
// around it; what a lenient number reader would take is refused.
TEST(ContentLength, PlainDigitsOnly)
{
    // Too many digits is not a syntax error: such a value is accepted and reported as
    // WEBS_CLEN_HUGE, leaving the refusal to the caller. 2147483648, one past the largest 32-bit
    // int, must come through exactly.
    struct Case {
        const char *value;
        bool ok;
        long long length;
    } cases[] = {
        {"0", true, 0},           {"7", true, 7},           {"007", true, 7},
        {" 7", true, 7},          {"7 ", true, 7},          {"\t7\t ", true, 7},
        {"65536", true, 65536},   {"2147483648", true, 2147483648LL},
        {"99999999999999999999999999", true, WEBS_CLEN_HUGE},
        {"", false, 0},           {" ", false, 0},          {"-1", false, 0},
        {"-0", false, 0},         {"+0", false, 0},         {"0x10", false, 0},
        {"12abc", false, 0},      {"5, 500", false, 0},     {"5,5", false, 0},
        {"5 5", false, 0},        {"1e3", false, 0},        {"5\v", false, 0},
        {"\xd9\xa3", false, 0}, {"\r5", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // A start value that no case expects, so a parser that reports success without storing a
        // length is noticed.
        long long n = -5;
        EXPECT_EQ(websParseContentLength(c.value, std::strlen(c.value), &n), c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.length);
        }
    }
    // The value ends where its length says, not at a NUL.
    long long n = 0;
    // The literal is split because "\00" would be read as one octal escape. The three bytes are
    // "5", NUL and "0", and a parser stopping at the NUL would wrongly accept them as 5.
    EXPECT_FALSE(websParseContentLength("5\0" "0", 3, &n));
    EXPECT_TRUE(websParseContentLength("50", 1, &n));
    EXPECT_EQ(n, 5);
}

// A CR counts as the line's end only right before its line feed, however
// the line is split over reads; anywhere else the header line is refused.
TEST_F(RequestTest, BareCarriageReturnsRefusedWhereverTheyFall)
{
    using namespace std::string_literals;
    // The pieces put the CR at the end of a read, alone in one, or before another byte, so the
    // verdict on it may have to wait for the next read. A bare line feed also ends a line. The
    // last case needs the s suffix, as a plain literal would be cut at its NUL.
    struct Case {
        std::vector<std::string> pieces;
        bool served;
    } cases[] = {
        {{"GET / HTTP/1.0\r\nX-My-Header: v\r", "\n\r\n"}, true},
        {{"GET / HTTP/1.0\r\nX-My-Header: v", "\r", "\n", "\r", "\n"}, true},
        {{"GET / HTTP/1.0\nX-My-Header: v\n\n"}, true},
        {{"GET / HTTP/1.0\r\nX-My-Header: a\rb\r\n\r\n"}, false},
        {{"GET / HTTP/1.0\r\nX-My-Header: a\r", "b\r\n\r\n"}, false},
        {{"GET / HTTP/1.0\r\nX-My-Header: a", "\r", "b\r\n\r\n"}, false},
        {{"GET / HTTP/1.0\r\nX-My-Header: a\r\r\n\r\n"}, false},
        {{"GET / HTTP/1.0\r\n\r", "X-My-Header: a\r\n\r\n"}, false},
        {{"GET / HTTP/1.0\r\nX-My-Header: a\r\n\r\r\n"}, false},
        {{"GET / HTTP/1.0\r\nContent-\rLength: 0\r\n\r\n"}, false},
        {{"GET / HTTP/1.0\r\nX-My-Header: a\0b\r\n\r\n"s}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pieces[0]);
        seen = Seen {};
        std::string out = run(c.pieces);
        EXPECT_EQ(seen.reached, c.served);
        if (!c.served) {
            EXPECT_EQ(out.substr(0, 29), "HTTP/1.1 400 Page not found\r\n");
            EXPECT_NE(out.find("Bad header line"), std::string::npos);
        }
    }
    EXPECT_EQ(websMax, 0);
}

TEST_F(RequestTest, PeerGoneBeforeTheBodyEnds)
{
    // Ten bytes are announced and two arrive before the end of input. The chain must not see the
    // partial body, and the client still gets an answer because it closed only its sending side.
    std::string out = run({"POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\n12"}, true);
    EXPECT_FALSE(seen.reached);
    EXPECT_NE(out.find("Incomplete request body"), std::string::npos);
    EXPECT_EQ(websMax, 0);
}

// websValid is asked of records that may be gone: it says yes exactly for
// those alive, through growth and shrinking of whatever it keeps, in any
// order of allocation and release.
TEST(RequestRecords, ValidExactlyWhileAlive)
{
    // A fixed seed, so a failing order of releases comes up again on the next run.
    std::mt19937 rng(7);
    std::set<webs_t> live;
    // Keeps pointers to freed records too; they are passed to websValid but never dereferenced
    // here. An address that is used again counts as alive once more, which live, being keyed by
    // address, shows as well.
    std::vector<webs_t> ever;
    auto check = [&] {
        for (webs_t wp : ever)
            ASSERT_EQ(websValid(wp), live.count(wp) ? 1 : 0);
    };
    // Rounds alternate between 3000 and 200 new records and free nine tenths of those alive: 3000
    // drop to 300, then 500 to 50, then 3050 to 305. The set of live records thus grows and
    // shrinks several times, with older ones surviving among new ones.
    for (int round = 0; round < 6; round++) {
        int n = round % 2 == 0 ? 3000 : 200;
        for (int i = 0; i < n; i++) {
            // websAlloc returns an index into webs, not a pointer; the record's address is taken
            // from the table at once.
            int wid = websAlloc(i);
            ASSERT_GE(wid, 0);
            live.insert(webs[wid]);
            ever.push_back(webs[wid]);
        }
        check();
        // Release most of them, in no particular order.
        std::vector<webs_t> v(live.begin(), live.end());
        std::shuffle(v.begin(), v.end(), rng);
        for (size_t i = 0; i < v.size() * 9 / 10; i++) {
            live.erase(v[i]);
            websFree(v[i]);
        }
        check();
    }
    for (webs_t wp : std::vector<webs_t>(live.begin(), live.end()))
        websFree(wp);
    live.clear();
    check();
    EXPECT_EQ(websMax, 0);
    EXPECT_EQ(websValid(nullptr), 0);
}

} // namespace
