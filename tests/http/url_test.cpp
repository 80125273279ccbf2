// URL splitting, request path resolution, decoding, MIME types, status
// texts, escaping and the handler ordering.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "http/webs.h"

namespace {

// Feeds the URL and text helpers tables of input and expected output, with no server running. Each
// row's input is streamed into the failure message, so a failed row can be told from its
// neighbours. Results that the helpers allocate go back through bfree or bfreeSafe after the
// comparison. The str helper turns null into "(null)", which lets a refused path be compared like
// any other result. The MIME test depends on the global websMime table, which it opens, fills and
// closes itself.
std::string str(const char *s)
{
    return s != nullptr ? s : "(null)";
}

TEST(UrlParse, SplitsIntoPartsWithDefaults)
{
    struct Case {
        const char *url, *host, *path, *query, *proto, *ext;
    } cases[] = {
        {"/a/b.html?x=1#top", "localhost", "/a/b.html", "x=1", "http", ".html"},
        {"/dir.old/file", "localhost", "/dir.old/file", "", "http", ".htm"},
        {"/pic.GIF", "localhost", "/pic.GIF", "", "http", ".GIF"},
        {"http://box:8080/x.asp", "box", "/x.asp", "", "http", ".asp"},
        {"http://box", "box", "/", "", "http", ".htm"},
        {"/a?#b", "localhost", "", "", "http", ".htm"},
        {"HTTP://box/x", "localhost", "HTTP://box/x", "", "http", ".htm"},
    };
    for (const Case &c : cases) {
        char *buf = nullptr, *host, *path, *port, *query, *proto, *tag, *ext;
        // Apart from buf, the pointers start without a value, so a failed parse has to stop the
        // test here, before they are read.
        ASSERT_EQ(websUrlParse(c.url, &buf, &host, &path, &port, &query, &proto, &tag, &ext), 0);
        EXPECT_EQ(str(host), c.host) << c.url;
        EXPECT_EQ(str(path), c.path) << c.url;
        EXPECT_EQ(str(query), c.query) << c.url;
        EXPECT_EQ(str(proto), c.proto) << c.url;
        EXPECT_EQ(str(ext), c.ext) << c.url;
        // Expected empty in every row, even for "/a/b.html?x=1#top": the query ends before the '#'
        // as "x=1", and "top" is not handed out.
        EXPECT_STREQ(tag, "");
        if (std::string(c.url) == "http://box:8080/x.asp") {
            EXPECT_STREQ(port, "8080");
        }
        // Only buf is freed, and only after the last part has been compared.
        bfree(buf);
    }
}

TEST(NormalizePath, DecodesOnceAndResolvesDotSegments)
{
    struct Case {
        const char *raw, *want; // want null: refused
    } cases[] = {
        {"/", "/"},
        {"", ""},
        {"//", "/"},
        {"/a/../b.html", "/b.html"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/%2e%2e/x", "/x"},
        {"/%61dmin/x", "/admin/x"},
        {"/./admin/x", "/admin/x"},
        {"/z/../admin/x", "/admin/x"},
        {"/./cgi-bin/prog", "/cgi-bin/prog"},
        {"/%252e%252e/x", "/%2e%2e/x"},
        {"/sub/", "/sub/"},
        {"/sub/.", "/sub/"},
        {"/a%2f..%2fb", "/b"},
        {"/a+b", "/a b"},
        {"/..", nullptr},
        {"/.", nullptr},
        {"/a/..", nullptr},
        {"/a%00b", nullptr},
        {"/a+b%00", nullptr},
        {"/a%41/%00", nullptr},
        {"/%2500", "/%00"},
        {"/a/b/..", "/a/"},
        {"/a%2f", "/a/"},
        {"a//b//", "/a/b/"},
        // Plain paths, their own normal form, and near misses of one.
        {"/a/b.c/", "/a/b.c/"},
        {"/a./b..", "/a./b.."},
        {"/x/.y", "/x/.y"},
        {"/x/..y/", "/x/..y/"},
        {"/a\\b", "/a\\b"},
        {"/a/", "/a/"},
        {"/a//", "/a/"},
    };
    for (const Case &c : cases) {
        // Decoding comes before the split into segments, so "/a%2f..%2fb" becomes "/a/../b" and
        // then "/b". It happens once: "/%252e%252e/x" yields "/%2e%2e/x", which is no longer read
        // as dot segments. A null result means the path was refused.
        char *got = websNormalizePath(c.raw);
        EXPECT_EQ(str(got), str(c.want)) << c.raw;
        bfreeSafe(got);
    }
    // 64 segments are the most accepted; the 65th, added below, makes the result null.
    std::string deep;
    for (int i = 0; i < 64; i++)
        deep += "/d";
    char *ok = websNormalizePath(deep.c_str());
    EXPECT_NE(ok, nullptr);
    bfreeSafe(ok);
    EXPECT_EQ(websNormalizePath((deep + "/d").c_str()), nullptr);
    // 64 segments and a trailing "/": one slash more than segments.
    char *deepDir = websNormalizePath((deep + "/").c_str());
    EXPECT_EQ(str(deepDir), deep + "/");
    bfreeSafe(deepDir);
    // A path longer than any short buffer, with a segment dropped.
    std::string name(700, 'n');
    // The segments are name, ".", "x", ".." and name plus "%2e". The ".." removes "x", while the
    // decoded final dot is just the last character of a long name and stays.
    char *longPath = websNormalizePath(("/" + name + "/./x/../" + name + "%2e").c_str());
    EXPECT_EQ(str(longPath), "/" + name + "/" + name + ".");
    bfreeSafe(longPath);
}

TEST(DecodeUrl, PlusPercentAndBadEscapes)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"a%20b", "a b"}, {"c+d", "c d"}, {"%41%6a", "Aj"}, {"100%", "100%"},
        {"%zz1", "%zz1"}, {"%4", "%4"},   {"", ""},
    };
    for (const Case &c : cases) {
        char buf[64];
        // The length leaves out the terminator and buf starts uninitialised, so the string
        // comparison also proves that the decoder ends its output. An escape needs two hex digits:
        // "%41" gives 'A', while "%4" and "%zz1" are copied as they are.
        websDecodeUrl(buf, c.in, static_cast<int>(std::strlen(c.in)));
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    char inplace[] = "x%2fy+z";
    // Source and destination may be the same buffer, because the output never gets ahead of the
    // input: 7 characters shrink to 5.
    websDecodeUrl(inplace, inplace, 7);
    EXPECT_STREQ(inplace, "x/y z");
}

TEST(MimeType, ByLowerCaseExtension)
{
    websMime = symOpen(256);
    // The list ends at the entry whose type is null. The table has to be filled before the first
    // lookup below.
    for (const websMimeType *mt = websMimeList; mt->type != nullptr; mt++)
        symEnter(websMime, mt->ext, valueString(mt->type, 0), 0);
    struct Case {
        const char *url, *type;
    } cases[] = {
        {"/a.html", "text/html"},   {"/pic.GIF", "image/gif"},      {"/data.xml", "text/plain"},
        {"/dir.old/file", "text/html"}, {"/cgi-bin/prog", "text/html"}, {"", "text/plain"},
        {"/x.jar", "application/java"},
        // The same extension again, in other cases, and one too long to keep.
        {"/x.JAR", "application/java"}, {"/x.Jar", "application/java"},
        {"/y.averyveryverylongname", "text/plain"}, {"/y.averyveryverylongname", "text/plain"},
        {"/z.css", "text/css"},
    };
    for (const Case &c : cases) {
        char buf[64];
        EXPECT_STREQ(websUrlType(c.url, buf, sizeof buf), c.type) << c.url;
        // Both lookups must agree on each non-empty row. A name without an extension counts as
        // HTML, even when a directory has a dot as in "/dir.old/file"; an unknown extension gives
        // plain text.
        if (*c.url != '\0') {
            EXPECT_STREQ(websPathType(c.url, buf, sizeof buf), c.type) << c.url;
        }
    }
    symClose(websMime);
    // Marks the table as closed for the lookup below, which must not repeat the "text/css" found
    // for the same name a moment ago.
    websMime = -1;
    // With the table closed nothing is known, not even what was asked last.
    char buf[64];
    EXPECT_STREQ(websPathType("/z.css", buf, sizeof buf), "text/plain");
}

TEST(Responses, StatusTextsAndEscaping)
{
    EXPECT_STREQ(websErrorMsg(302), "Redirect");
    EXPECT_STREQ(websErrorMsg(400), "Page not found");
    // An unlisted code gives an empty string, not null.
    EXPECT_STREQ(websErrorMsg(999), "");
    char *e = websEscapeHtml("<a href=\"x\">&'</a>");
    EXPECT_STREQ(e, "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
    bfree(e);
    EXPECT_EQ(websEscapeHtml(nullptr), nullptr);
    // Texts with no entity at all are copied whole; the others are measured
    // first, so an entity at either end or next to another must fit exactly.
    std::string longPlain(5000, 'x');
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain text, no entity", "plain text, no entity"},
        {"\xc3\xa9t\xc3\xa9 \x7f\x01", "\xc3\xa9t\xc3\xa9 \x7f\x01"},
        {"<", "&lt;"},
        {"a&", "a&amp;"},
        {"\"\"''", "&quot;&quot;&#39;&#39;"},
        {longPlain, longPlain},
        {longPlain + ">", longPlain + "&gt;"},
    };
    for (const auto &c : cases) {
        char *got = websEscapeHtml(c.in.c_str());
        // Building a std::string from null is undefined, so a null result must end the test first.
        ASSERT_NE(got, nullptr);
        // The input is cut to 40 characters to keep a failing 5000-character row readable.
        EXPECT_EQ(std::string(got), c.out) << c.in.substr(0, 40);
        bfree(got);
    }
}

TEST(HandlerChain, CondenseAndOrdering)
{
    // A writable array, since the runs are squeezed in place.
    char s[] = "//goform//x///";
    EXPECT_STREQ(websCondenseMultipleChars(s, '/'), "/goform/x/");
    EXPECT_EQ(websCondenseMultipleChars(nullptr, '/'), nullptr);
    // Runs first found late, none at all, a lone separator, another char.
    for (auto [in, out] : {std::pair {"/a/b/c//d", "/a/b/c/d"}, {"/f1k.bin", "/f1k.bin"},
                           {"a/", "a/"}, {"", ""}, {"x..y...", "x.y."}}) {
        std::string t = in;
        // Only the row "x..y..." contains "..", so it alone is condensed on '.'; the others use
        // '/'.
        char cc = std::string(in).find("..") != std::string::npos ? '.' : '/';
        EXPECT_STREQ(websCondenseMultipleChars(t.data(), cc), out) << in;
    }

    // The braces zero the remaining fields, so handlers without a flag set below have flags 0.
    websUrlHandlerType first {}, last {}, goform {}, cgi {}, root {}, goformx {};
    first.urlPrefix = const_cast<char *>("");
    first.flags = UH_FIRST;
    last.urlPrefix = const_cast<char *>("");
    last.flags = UH_LAST;
    goform.urlPrefix = const_cast<char *>("/goform");
    goformx.urlPrefix = const_cast<char *>("/goform/x");
    cgi.urlPrefix = const_cast<char *>("/cgi-bin");
    root.urlPrefix = const_cast<char *>("/");
    // A negative result puts the first argument earlier. UH_FIRST and UH_LAST outrank the prefix;
    // otherwise prefixes run in descending text order, not by length: "/goform/x", "/goform",
    // "/cgi-bin", "/". A longer prefix is thus tried before the shorter one it begins with.
    EXPECT_LT(websUrlHandlerSort(&first, &goform), 0);
    EXPECT_GT(websUrlHandlerSort(&goform, &first), 0);
    EXPECT_LT(websUrlHandlerSort(&root, &last), 0);
    EXPECT_LT(websUrlHandlerSort(&goform, &cgi), 0);
    EXPECT_LT(websUrlHandlerSort(&goform, &root), 0);
    EXPECT_LT(websUrlHandlerSort(&goformx, &goform), 0);
    EXPECT_EQ(websUrlHandlerSort(&goform, &goform), 0);
}

} // namespace
