// Formatter conversions and limits, string helpers, error and trace, and the
// product directory.
#include "runtime_fixture.h"

#include <climits>
#include <string>

namespace {

using FmtTest = RuntimeTest;
using StrTest = RuntimeTest;
using ErrorTraceTest = RuntimeTest;

// Formats through fmtValloc with room to spare. The formats come from the
// tables below, never from outside.
std::string format(const char *fmt, ...)
{
    char *s = nullptr;
    va_list args;
    va_start(args, fmt);
    // A maximum of 4096 leaves room for 4095 characters, far more than the rows below produce.
    int n = fmtValloc(&s, 4096, fmt, args);
    va_end(args);
    std::string out = s ? s : "<null>";
    // Each call also checks that the returned count equals the length of the text. This has to be
    // an EXPECT, because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(n, static_cast<int>(out.size()));
    bfreeSafe(s);
    return out;
}

TEST_F(FmtTest, IntegerConversions)
{
    // Every row passes one int, even where the format uses none. An h keeps the low 16 bits, so
    // 65535 prints as -1 with %hd. A precision turns zero padding off: %08.3d of 5 gives five
    // blanks and 005. An unknown conversion prints its own letter without width, and a lone
    // percent sign at the end prints nothing.
    const struct {
        const char *fmt;
        int arg;
        const char *want;
    } cases[] = {
        {"%d", 0, "0"},           {"%d", -17, "-17"},        {"%i", 123, "123"},
        {"%5d", 42, "   42"},     {"%-5d|", 42, "42   |"},   {"%05u", 42, "00042"},
        {"%.3d", 7, "007"},       {"%.0d", 0, "0"},          {"%+d", 5, "+5"},
        {"% d", 5, " 5"},         {"%+d", -5, "-5"},         {"%x", 255, "ff"},
        {"%X", 255, "FF"},        {"%#x", 255, "0xff"},      {"%#X", 255, "0XFF"},
        {"%#x", 0, "0"},          {"%o", 8, "10"},           {"%#o", 8, "010"},
        {"%#o", 0, "0"},          {"%hd", 65535, "-1"},      {"%hu", 65535, "65535"},
        {"%hx", 0x12345, "2345"}, {"%u", -1, "4294967295"},  {"%d", INT_MIN, "-2147483648"},
        {"%8.3d|", -5, "    -005|"}, {"%-6.2x|", 10, "0a    |"}, {"%05d", -42, "-0042"},
        {"%08.3d", 5, "     005"}, {"%c", 'A', "A"},         {"%5c", 'B', "B"},
        {"%q", 0, "q"},           {"%5.2q", 0, "q"},         {"100%%", 0, "100%"},
        {"%d%", 1, "1"},          {"ab%", 0, "ab"},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.fmt);
        EXPECT_EQ(format(c.fmt, c.arg), c.want);
    }
}

TEST_F(FmtTest, StarWidthAndPrecisionComeFromTheArguments)
{
    EXPECT_EQ(format("%*d|", 4, 1), "   1|");
    // A negative star width means left-justified in the absolute width, so -4 puts three blanks
    // after the 1.
    EXPECT_EQ(format("%*d|", -4, 1), "1   |");
    EXPECT_EQ(format("%.*s|", 2, "abcdef"), "ab|");
    EXPECT_EQ(format("%*.*s|", 5, 1, "xyz"), "    x|");
}

TEST_F(FmtTest, LongAndPointerConversionsReadFullWidthArguments)
{
    // 5000000000 does not fit in 32 bits; reading only an int would print 705032704.
    EXPECT_EQ(format("%ld", 5000000000L), "5000000000");
    EXPECT_EQ(format("%lx", 0x123456789abcUL), "123456789abc");
    // The int after a long checks that the argument list has moved on correctly.
    EXPECT_EQ(format("%lu %d", 1UL, 2), "1 2");
    // A null pointer keeps its 0x prefix, unlike %#x, which prints zero as a bare 0.
    EXPECT_EQ(format("%p", static_cast<void *>(nullptr)), "0x0");
    EXPECT_EQ(format("%p", reinterpret_cast<void *>(0xdeadbeef0UL)), "0xdeadbeef0");
}

TEST_F(FmtTest, StringConversions)
{
    const char *null = nullptr;
    EXPECT_EQ(format("%s", null), "(null)");
    EXPECT_EQ(format("%.2s", "abc"), "ab");
    EXPECT_EQ(format("%5s", "ab"), "   ab");
    EXPECT_EQ(format("%-5s|", "ab"), "ab   |");
    // The zero flag has no effect on strings, which are still padded with blanks.
    EXPECT_EQ(format("%05s", "ab"), "   ab");
    EXPECT_EQ(format("%s=%s", "name", "value"), "name=value");
    // Precision bounds the read: the source need not be terminated.
    const char unterminated[3] = {'x', 'y', 'z'};
    EXPECT_EQ(format("%.3s", unterminated), "xyz");
}

TEST_F(FmtTest, HashStringIsLengthPrefixed)
{
    // The #/S forms differ from the C library's, so the checker must not see
    // them as literals.
    const char *hashFmt = "[%#s]";
    const char *upperFmt = "%S";
    // The first byte is the length, so 3 takes abc and leaves def. The literal is split because a
    // hex escape would otherwise swallow the letters after it, which are hex digits too.
    EXPECT_EQ(format(hashFmt, "\x03" "abcdef"), "[abc]");
    EXPECT_EQ(format(hashFmt, "\x00" "abc"), "[]");
    EXPECT_EQ(format(upperFmt, "plain"), "plain");
}

TEST_F(FmtTest, PercentNStoresTheCountSoFar)
{
    int n = -1;
    short h = -1;
    // %n prints nothing itself: it stores 3 after "abc", and %hn stores 6 after "abc de" through a
    // pointer to short.
    EXPECT_EQ(format("abc%n de%hn", &n, &h), "abc de");
    EXPECT_EQ(n, 3);
    EXPECT_EQ(h, 6);
}

// A growable result holds at most (the largest multiple of 64 not above the
// maximum, at least 64) - 1 characters.
TEST_F(FmtTest, GrowableResultsAreCutByTheMaximum)
{
    // For 254 the largest multiple is 192, which leaves 191 characters and the terminator. 0 and
    // 20 are raised to 64, and 4176 gives 4160 - 1 = 4159.
    const struct {
        int max, longest;
    } cases[] = {{0, 63},     {20, 63},     {64, 63},     {65, 63},     {127, 63},   {128, 127},
                 {254, 191},  {255, 191},   {256, 255},   {1000, 959},  {4048, 4031}, {4096, 4095},
                 {4176, 4159}};
    // Longer than the largest limit in the table, so every row really is cut.
    const std::string big(5000, 'x');
    for (auto c : cases) {
        SCOPED_TRACE(c.max);
        char *s = nullptr;
        EXPECT_EQ(fmtAlloc(&s, c.max, "%s", big.c_str()), c.longest);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), big.substr(0, static_cast<size_t>(c.longest)));
        bfree(s);
    }
}

TEST_F(FmtTest, JoinedTextIsCutAt191ForMaximum254)
{
    std::string value(300, 'v');
    char *s = nullptr;
    // The limit covers the whole result: "key=" takes 4 of the 191 characters and leaves 187 for
    // the value.
    EXPECT_EQ(fmtAlloc(&s, 254, "%s=%s", "key", value.c_str()), 191);
    EXPECT_EQ(std::string(s), ("key=" + value).substr(0, 191));
    bfree(s);
}

TEST_F(FmtTest, EmptyResultIsAValidString)
{
    char *s = nullptr;
    const char *empty = "";
    EXPECT_EQ(fmtAlloc(&s, 4096, empty, 0), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    bfree(s);
}

TEST_F(FmtTest, StaticBufferIsCutAndTerminated)
{
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    // Eight bytes hold seven characters and the terminator. The return value counts what was
    // stored, where snprintf would return the uncut length of 12.
    EXPECT_EQ(fmtStatic(buf, sizeof(buf), "%s-%d", "abcdef", 12345), 7);
    EXPECT_STREQ(buf, "abcdef-");
    EXPECT_EQ(fmtStatic(buf, 1, "%d", 5), 0);
    EXPECT_STREQ(buf, "");
    buf[0] = '#';
    // With size 0 there is no room even for a terminator, so the call returns -1 and must leave
    // the buffer alone.
    EXPECT_EQ(fmtStatic(buf, 0, "%d", 5), -1);
    EXPECT_EQ(buf[0], '#');
    EXPECT_EQ(fmtStatic(buf, sizeof(buf), "%*d", 1000000, 1), 7);
}

TEST_F(FmtTest, ReallocAppendsAndReturnsTheBlockSize)
{
    char *s = nullptr;
    // A size of -1 starts a new string. The result is the block size, not the text length, and has
    // to be passed to the next call, which then appends.
    int size = fmtRealloc(&s, 4096, -1, "%s", "head");
    EXPECT_EQ(size, 64);
    EXPECT_STREQ(s, "head");
    std::string tail(100, 't');
    size = fmtRealloc(&s, 4096, size, "+%s", tail.c_str());
    // 4 + 1 + 100 characters and a terminator need 106 bytes, which rounds up to 128.
    EXPECT_EQ(size, 128);
    EXPECT_EQ(std::string(s), "head+" + tail);
    bfree(s);
}

TEST_F(StrTest, Stritoa)
{
    // The width counts the terminator, and the last digits are the ones kept: width 4 turns 123456
    // into 456, and -12345 into -45 because the sign takes a place.
    const struct {
        int n, width;
        const char *want;
    } cases[] = {{123456, 4, "456"}, {-5, 16, "-5"}, {0, 16, "0"},
                 {-12345, 4, "-45"}, {INT_MIN, 16, "-2147483648"}, {2147483647, 16, "2147483647"},
                 {42, 1, ""}};
    for (auto c : cases) {
        SCOPED_TRACE(c.n);
        char buf[32];
        EXPECT_EQ(stritoa(c.n, buf, c.width), buf);
        EXPECT_STREQ(buf, c.want);
    }
    // Without a buffer the function allocates one, which the caller must free.
    char *s = stritoa(7, nullptr, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "7");
    EXPECT_EQ(capacityOf(s), 16); // 11 bytes asked
    bfree(s);
}

TEST_F(StrTest, NumberParsing)
{
    // hextoi reads hex with or without a prefix, while gstrtoi needs 0x for hex and otherwise
    // reads decimal: 1F is 31 for one and 1 for the other. Only gstrtoi takes leading blanks and a
    // sign. Nine hex digits overflow, and the low eight remain.
    const struct {
        const char *text;
        unsigned hex, any;
    } cases[] = {
        {"0x1F", 31, 31},   {"0X1f", 31, 31},  {"1F", 31, 1},      {"fg", 15, 0},   {"42abc", 0x42abc, 42},
        {"  -3", 0, static_cast<unsigned>(-3)}, {"+7", 0, 7},       {"", 0, 0},      {"xyz", 0, 0},
        {"123456789", 0x23456789, 123456789},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hextoi(c.text), c.hex);
        EXPECT_EQ(gstrtoi(c.text), c.any);
    }
}

TEST_F(StrTest, CaseHelpers)
{
    EXPECT_EQ(strcmpci("Content-Length", "content-LENGTH"), 0);
    // A null on either side compares as equal, so a result of 0 does not prove that two strings
    // match.
    EXPECT_EQ(strcmpci(nullptr, "x"), 0);
    EXPECT_EQ(strcmpci("x", nullptr), 0);
    EXPECT_LT(strcmpci("abc", "abd"), 0);
    EXPECT_GT(strcmpci("abc", "AB"), 0);
    EXPECT_LT(strcmpci("ab", "ABC"), 0);

    // Both helpers change the text in place, so this must be a writable array. The byte 0xC9 is
    // outside ASCII and stays as it is.
    char mixed[] = "MiXeD 123 \xC9";
    EXPECT_STREQ(strlower(mixed), "mixed 123 \xC9");
    EXPECT_STREQ(strupper(mixed), "MIXED 123 \xC9");
    EXPECT_EQ(strlower(nullptr), nullptr);
    EXPECT_EQ(strupper(nullptr), nullptr);
}

TEST_F(StrTest, CopyHelpers)
{
    char *s = ballocAscToUni("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    bfree(s);
    s = ballocUniToAsc("ab\0cd", 5);
    EXPECT_STREQ(s, "ab");
    bfree(s);

    char buf[6];
    std::memset(buf, '#', sizeof(buf));
    // Like strncpy, the copy fills the rest of its 5 bytes with zeros; the sixth byte keeps its
    // mark. The next copy fills all 6 and adds no terminator, hence the comparisons by length.
    ascToUni(buf, "xy", 5);
    EXPECT_EQ(std::string(buf, 6), std::string("xy\0\0\0#", 6));
    uniToAsc(buf, "abcdefgh", 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(strnlen("abcdef", 3u), 3u);
}

TEST_F(StrTest, ProductDirectoryAndAddress)
{
    EXPECT_STREQ(basicGetProductDir(), ".");
    basicSetProductDir("/var/tmp/agent/");
    EXPECT_STREQ(basicGetProductDir(), "/var/tmp/agent");
    basicSetProductDir("data");
    EXPECT_STREQ(basicGetProductDir(), "data");
    // Null restores the default directory, so the setting does not leak into later tests.
    basicSetProductDir(nullptr);
    EXPECT_STREQ(basicGetProductDir(), ".");
    EXPECT_STREQ(basicGetAddress(), "localhost");
}

TEST_F(ErrorTraceTest, ErrorAppendsANewlineForLogAndUserTypes)
{
    error(__FILE__, __LINE__, ERROR_TYPE_LOG, "Bad end pointer");
    error(__FILE__, __LINE__, ERROR_TYPE_USER, "webs: port %d in use", 280);
    // Type 1 gets no newline added, unlike the log and user types above.
    error(__FILE__, __LINE__, 1, "%s", "as is");
    ASSERT_EQ(gErrors.size(), 3u);
    EXPECT_EQ(gErrors[0].code, 2);
    EXPECT_EQ(gErrors[0].text, "Bad end pointer\n");
    EXPECT_EQ(gErrors[1].code, 3);
    EXPECT_EQ(gErrors[1].text, "webs: port 280 in use\n");
    EXPECT_EQ(gErrors[2].text, "as is");
}

TEST_F(ErrorTraceTest, RequestTextIsEscapedForALogLine)
{
    // size includes the terminator. In 9 bytes, abcdefghi keeps 5 characters before the three
    // dots. With a newline after abcd, the four-character escape would not fit before the dots, so
    // it is dropped whole.
    struct Case {
        const char *in;
        int size;
        const char *out;
    };
    const Case cases[] = {
        {"alice", 64, "alice"},
        {"al\nice\r\n", 64, "al\\x0aice\\x0d\\x0a"},
        {"a\\x0a", 64, "a\\x5cx0a"}, // a client's own "\x0a" stays told apart
        {"\x01\x1f\x7f ~\xc3\xa9", 64, "\\x01\\x1f\\x7f ~\xc3\xa9"},
        {"", 64, ""},
        {nullptr, 64, "(null)"},
        {"abcdefgh", 9, "abcdefgh"},       // fits exactly
        {"abcdefghi", 9, "abcde..."},      // cut, marked
        {"abcd\nefgh", 9, "abcd..."},      // an escape is never cut in two
        {"\n\n\n", 8, "\\x0a..."},
    };
    for (const Case &c : cases) {
        char buf[64];
        EXPECT_EQ(errEscape(buf, c.size, c.in), buf);
        EXPECT_STREQ(buf, c.out) << (c.in ? c.in : "(null)");
    }
    std::string longName(1000, 'n');
    // The temporary LogText lives until the end of this statement, so its text is valid for the
    // trace call but must not be kept longer.
    trace(3, "SEC: user <%s>\n", LogText(("x\n" + longName).c_str()).str());
    ASSERT_EQ(gTraces.size(), 1u);
    const std::string &t = gTraces[0].text;
    // The only newline left is the one from the format; the one in the name was escaped.
    EXPECT_EQ(t.find('\n'), t.size() - 1);
    EXPECT_EQ(t.substr(0, 15), "SEC: user <x\\x0");
    EXPECT_EQ(t.size(), std::string("SEC: user <>\n").size() + LogText::MAX - 1);
    EXPECT_NE(t.find("...>\n"), std::string::npos);
}

TEST_F(ErrorTraceTest, LongTextsAreCut)
{
    std::string msg(5000, 'm');
    error(__FILE__, __LINE__, ERROR_TYPE_LOG, "%s", msg.c_str());
    trace(4, "%s", msg.c_str());
    ASSERT_EQ(gErrors.size(), 1u);
    EXPECT_EQ(gErrors[0].text, std::string(4095, 'm')); // no room left for the newline
    ASSERT_EQ(gTraces.size(), 1u);
    EXPECT_EQ(gTraces[0].code, 4);
    EXPECT_EQ(gTraces[0].text, std::string(4031, 'm'));
}

TEST_F(ErrorTraceTest, TraceKeepsTheTextAsFormatted)
{
    trace(9, "DB: %s %d", "row", 3);
    // Raw text is not formatted, so %d stays as written, and it arrives with level 0.
    traceRaw("raw %d text");
    ASSERT_EQ(gTraces.size(), 2u);
    EXPECT_EQ(gTraces[0].code, 9);
    EXPECT_EQ(gTraces[0].text, "DB: row 3");
    EXPECT_EQ(gTraces[1].code, 0);
    EXPECT_EQ(gTraces[1].text, "raw %d text");
}

TEST_F(ErrorTraceTest, TracesAboveTheLevelAreDropped)
{
    // The setter returns the previous level. Messages at or below the level pass, so 3 is kept and
    // 4 dropped.
    EXPECT_EQ(traceSetLevel(3), INT_MAX);
    trace(4, "dropped");
    trace(3, "kept %d", 3);
    traceRaw("raw");
    // Level -1 silences even level 0, and raw text with it.
    EXPECT_EQ(traceSetLevel(-1), 3);
    trace(0, "dropped");
    traceRaw("dropped");
    traceSetLevel(INT_MAX);
    ASSERT_EQ(gTraces.size(), 2u);
    EXPECT_EQ(gTraces[0].text, "kept 3");
    EXPECT_EQ(gTraces[1].text, "raw");
}

TEST_F(ErrorTraceTest, HandlerSetters)
{
    // A null error handler is accepted and discards errors, so the next swap returns null.
    EXPECT_EQ(errorSetHandler(nullptr), captureError);
    error(__FILE__, __LINE__, ERROR_TYPE_LOG, "dropped");
    EXPECT_TRUE(gErrors.empty());
    EXPECT_EQ(errorSetHandler(captureError), nullptr);

    EXPECT_EQ(traceSetHandler(nullptr), captureTrace);
    trace(0, "kept");
    EXPECT_EQ(gTraces.size(), 1u); // a null trace handler changes nothing
}

} // namespace
