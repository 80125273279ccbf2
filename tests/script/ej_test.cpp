// Engine instances: handles, tables of their own or the caller's, blocks,
// variables, functions, argument unpacking, evaluation entry points and the
// script dispatcher.
#include "script_fixture.h"

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

using EngineTest = ScriptTest;

TEST_F(EngineTest, OwnTablesAndTheNullVariable)
{
    ej_t *e = ep();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->flags & (EJ_OWN_VARIABLES | EJ_OWN_FUNCTIONS), EJ_OWN_VARIABLES | EJ_OWN_FUNCTIONS);
    EXPECT_EQ(var("null"), "<none>");
    // A variable without a value adds nothing to a joined string, so null + 'a' gives just "a".
    Outcome o = eval("x = null + 'a';");
    EXPECT_EQ(o.result, "a");
    // Between evaluations there is no current line, and -1 says so; a function called by a script
    // sees a real line number instead.
    EXPECT_EQ(ejGetLineNumber(eid), -1);
}

// An engine opened on tables passed in must not close them. The test therefore reads both tables
// after the engine has gone and closes them itself.
TEST_F(EngineTest, CallerTablesStayOpenWithTheScriptsVariables)
{
    sym_fd_t vars = symOpen(64);
    sym_fd_t fns = symOpen(64);
    ASSERT_GE(vars, 0);
    ASSERT_GE(fns, 0);
    // The direct form takes a table handle instead of an engine handle, so functions can be
    // entered before an engine exists.
    ASSERT_EQ(ejSetGlobalFunctionDirect(fns, "cat", catFn), 0);
    symEnter(vars, "QUERY_STRING", valueString("a=1", VALUE_COPY), 0);

    int e = ejOpenEngine(vars, fns);
    ASSERT_GE(e, 0);
    EXPECT_EQ(ejPtr(e)->flags & (EJ_OWN_VARIABLES | EJ_OWN_FUNCTIONS), 0);
    EXPECT_EQ(ejGetVariableTable(e), vars);
    char *r = ejEval(e, "x = cat(QUERY_STRING, '&b=2');", nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "a=1&b=2");
    // A block left open is the engine's own and goes with it.
    EXPECT_GE(ejOpenBlock(e), 1);
    // The engine has to close before the lookups below: finding x and cat afterwards is what
    // proves that both tables outlived it, with the script's assignment still in place.
    ejCloseEngine(e);

    sym_t *sp = symLookup(vars, "x");
    ASSERT_NE(sp, nullptr);
    EXPECT_STREQ(sp->content.value.string, "a=1&b=2");
    EXPECT_NE(symLookup(fns, "cat"), nullptr);
    symClose(vars);
    symClose(fns);
}

// A handle is valid from open to close. The accessors report a closed one through their return
// value, null or -1, and a later open may hand out the same number again.
TEST_F(EngineTest, HandlesAreCheckedAndReused)
{
    EXPECT_EQ(ejPtr(-1), nullptr);
    int second = ejOpenEngine(-1, -1);
    ASSERT_EQ(second, eid + 1);
    // One past the highest handle in use checks the upper bound, as -1 above checks the lower one.
    EXPECT_EQ(ejPtr(second + 1), nullptr);  // at ejMax
    ejCloseEngine(second);
    EXPECT_EQ(ejPtr(second), nullptr);

    // Unknown instances fail quietly.
    EXPECT_EQ(ejEval(second, "1;", nullptr), nullptr);
    EXPECT_EQ(ejGetResult(second), nullptr);
    EXPECT_EQ(ejGetUserHandle(second), -1);
    EXPECT_EQ(ejOpenBlock(second), -1);
    EXPECT_EQ(ejCloseBlock(second, 0), -1);
    EXPECT_EQ(ejSetGlobalFunction(second, "f", recFn), -1);
    EXPECT_EQ(ejRemoveGlobalFunction(second, "f"), -1);
    char *value = nullptr;
    // "null" is defined in a live engine, so -1 here comes from the handle and not from a missing
    // name.
    EXPECT_EQ(ejGetVar(second, "null", &value), -1);
    // This call and the second close are checked just by returning: both must leave a closed
    // handle alone.
    ejSetVar(second, "a", "b");
    ejCloseEngine(second);

    EXPECT_EQ(ejOpenEngine(-1, -1), second);    // lowest free handle first
    ejCloseEngine(second);
}

// ejGetVar returns the number of the table where it found the name: 0 for the global table, 1 or
// more for a block, -1 for none. The test uses that number to tell which of several variables
// called "g" is seen.
TEST_F(EngineTest, BlocksShadowAndOnlyInnermostAndGlobalAreVisible)
{
    ejSetGlobalVar(eid, "g", "global");
    int b1 = ejOpenBlock(eid);
    ASSERT_EQ(b1, 1);
    // ejSetVar writes to the innermost block, so the global "g" keeps its value underneath and
    // shows again once the inner one is out of sight.
    ejSetVar(eid, "g", "inner");
    ejSetVar(eid, "mid", "m");
    char *value = nullptr;
    EXPECT_EQ(ejGetVar(eid, "g", &value), 1);
    EXPECT_STREQ(value, "inner");

    int b2 = ejOpenBlock(eid);
    ASSERT_EQ(b2, 2);
    EXPECT_EQ(ejGetVar(eid, "mid", &value), -1);    // a middle block is not visible
    // With b2 innermost, the lookup goes from b2 straight to the global table and passes over the
    // "inner" value in b1.
    EXPECT_EQ(ejGetVar(eid, "g", &value), 0);
    EXPECT_STREQ(value, "global");

    // Assigning a name found only in the global table writes there;
    // declaring it makes a local.
    EXPECT_NE(ejEval(eid, "g = 'set';", nullptr), nullptr);
    EXPECT_EQ(ejGetVar(eid, "g", &value), 0);
    EXPECT_STREQ(value, "set");
    EXPECT_NE(ejEval(eid, "var g = 'local'; var t;", nullptr), nullptr);
    EXPECT_EQ(ejGetVar(eid, "g", &value), 2);
    // 25 is the length of the expected message; the rest of the error text is cut off before
    // comparing. Declaring t twice in the same block is the error, while declaring g over a global
    // was not.
    EXPECT_EQ(eval("var t;").error.substr(0, 25), "Variable already declared");

    // Blocks close from the innermost outwards. A number that is already closed or was never
    // opened gives -1 and leaves b1 open for the last close.
    EXPECT_EQ(ejCloseBlock(eid, b2), 0);
    EXPECT_EQ(ejCloseBlock(eid, b2), -1);
    EXPECT_EQ(ejCloseBlock(eid, 7), -1);
    EXPECT_EQ(ejCloseBlock(eid, 0), -1);    // the global table is no block
    EXPECT_EQ(ejCloseBlock(eid, b1), 0);
    // The value 'set' was written through to the global table while b2 was open, so it outlives
    // both blocks, while "mid" went with b1.
    EXPECT_EQ(ejGetVar(eid, "g", &value), 0);
    EXPECT_STREQ(value, "set");
    EXPECT_EQ(ejGetVar(eid, "mid", &value), -1);
}

// A name declared with var goes into the temporary block and vanishes with it. An undeclared name
// that is assigned lands in the global table and stays.
TEST_F(EngineTest, EvalBlockKeepsDeclarationsInside)
{
    char *r = ejEvalBlock(eid, "var local = 1; global = local + 1;", nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "2");
    EXPECT_EQ(var("local"), "<undefined>");
    EXPECT_EQ(var("global"), "2");
    // A count of 1 means that just the global table is left, so the evaluation closed the block it
    // opened.
    EXPECT_EQ(ep()->variableMax, 1);
}

TEST_F(EngineTest, FailedEvaluationKeepsItsResultAndTheNextStartsAfresh)
{
    // A junk pointer shows that ejEval really stores something here: the text on failure, and null
    // on success further down. The caller frees the text.
    char *emsg = reinterpret_cast<char *>(1);
    EXPECT_EQ(ejEval(eid, "x = 'kept'; nope;", &emsg), nullptr);
    ASSERT_NE(emsg, nullptr);
    EXPECT_EQ(messageOf(emsg), "Undefined variable nope\n");
    bfree(emsg);
    // The statement before the failing one had already run, so its value is still the engine's
    // result, and x keeps it for the next evaluation.
    EXPECT_STREQ(ejGetResult(eid), "kept");

    char *r = ejEval(eid, "y = x + '!';", &emsg);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(emsg, nullptr);
    EXPECT_STREQ(r, "kept!");

    // Without an address for the text the error is still recorded.
    EXPECT_EQ(ejEval(eid, "}", nullptr), nullptr);
    EXPECT_EQ(messageOf(ep()->error), "Syntax error");
    // The text survives a later successful evaluation.
    EXPECT_NE(ejEval(eid, "1;", nullptr), nullptr);
    EXPECT_EQ(messageOf(ep()->error), "Syntax error");
}

TEST_F(EngineTest, ResultAndUserHandle)
{
    ejSetResult(eid, "r");
    EXPECT_STREQ(ejGetResult(eid), "r");
    ejSetUserHandle(eid, 0x1234);
    EXPECT_EQ(ejGetUserHandle(eid), 0x1234);

    // The function table takes plain function pointers, and a lambda converts to one only if it
    // captures nothing, so the observed values go through statics.
    static intptr_t seenHandle;
    static int seenLine;
    ejSetGlobalFunction(eid, "probe", [](int e, intptr_t h, int, char **) {
        seenHandle = h;
        seenLine = ejGetLineNumber(e);
        return 0;
    });
    EXPECT_NE(ejEval(eid, "\n\nprobe();", nullptr), nullptr);
    EXPECT_EQ(seenHandle, 0x1234);
    EXPECT_EQ(seenLine, 3);
}

TEST_F(EngineTest, FunctionTable)
{
    EXPECT_EQ(ejGetGlobalFunction(eid, "cat"), &catFn);
    EXPECT_EQ(ejGetGlobalFunction(eid, "none"), nullptr);
    EXPECT_EQ(ejRemoveGlobalFunction(eid, "cat"), 0);
    EXPECT_EQ(ejRemoveGlobalFunction(eid, "cat"), -1);
    EXPECT_EQ(messageOf(eval("cat(1);").error), "Undefined procedure cat");
    // Entering a null function is accepted, but calling the name then fails just as if it had been
    // removed.
    ASSERT_EQ(ejSetGlobalFunction(eid, "cat", nullptr), 0);
    EXPECT_EQ(messageOf(eval("cat(1);").error), "Undefined procedure cat");
    EXPECT_EQ(ejSetGlobalFunctionDirect(-1, "x", catFn), -1);
}

// ejArgs returns how many arguments it went through, skipped ones included. It stops at the end of
// the format, at argc or at a null entry, whichever comes first.
TEST_F(EngineTest, ArgsUnpacksByFormat)
{
    char a0[] = "12", a1[] = "ab", a2[] = "-7", a3[] = "99999999999";
    char *argv[] = {a0, a1, a2, a3, nullptr};
    int n = 0;
    char *s = nullptr;
    EXPECT_EQ(ejArgs(2, argv, "%d %s", &n, &s), 2);
    EXPECT_EQ(n, 12);
    // This compares pointers: %s hands back the argument itself and not a copy, so the result
    // lives no longer than argv's strings.
    EXPECT_EQ(s, a1);

    // An unknown conversion skips one argument and takes no pointer.
    int m = 0, big = 0;
    // The two %x pass over "12" and "ab", so the first %d reads "-7" and the second "99999999999",
    // which is held at the largest int, 2147483647.
    EXPECT_EQ(ejArgs(4, argv, "%x %x %d %d", &m, &big), 4);
    EXPECT_EQ(m, -7);
    EXPECT_EQ(big, 2147483647);

    char x[] = "x";
    // This array has no null entry at its end, so argc alone keeps ejArgs from reading past it.
    char *one[] = {x};
    char *first = nullptr;
    char *second = reinterpret_cast<char *>(&n);
    EXPECT_EQ(ejArgs(1, one, "%s %s", &first, &second), 1);
    EXPECT_EQ(first, x);
    EXPECT_EQ(second, reinterpret_cast<char *>(&n));     // untouched

    EXPECT_EQ(ejArgs(0, argv, "%s", &first), 0);
    EXPECT_EQ(ejArgs(3, nullptr, "%s", &first), 0);
    // argc claims five, but argv holds four strings and then null. The same s is written four
    // times and the count is 4.
    EXPECT_EQ(ejArgs(5, argv, "%s%s%s%s%s", &s, &s, &s, &s, &s), 4);  // stops at the null entry
}

TEST_F(EngineTest, EvalFile)
{
    // mkstemp writes the chosen name over the X's, so the path has to be a writable array.
    char path[] = "/tmp/ejevalfileXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "var v = 'from file';\nw = v + '!';\n";
    ASSERT_EQ(write(fd, text, sizeof(text) - 1), static_cast<ssize_t>(sizeof(text) - 1));
    close(fd);

    char *emsg = nullptr;
    char *r = ejEvalFile(eid, path, &emsg);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r, "from file!");
    EXPECT_EQ(var("v"), "<undefined>");     // evaluated in a block
    EXPECT_EQ(var("w"), "from file!");
    unlink(path);

    // With the file unlinked, the call returns null and also sets emsg to null. A caller must not
    // expect an error text after each failure of ejEvalFile.
    emsg = reinterpret_cast<char *>(1);
    EXPECT_EQ(ejEvalFile(eid, path, &emsg), nullptr);
    EXPECT_EQ(emsg, nullptr);
}

// scriptEval reports success as 0 and failure as -1, and hands over an error text that the caller
// frees.
TEST_F(EngineTest, ScriptEvalServesOnlyThisEngine)
{
    char *out = nullptr;
    EXPECT_EQ(scriptEval(SCRIPT_KIND_EJ, "x = 4 + 1;", &out, eid), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(var("x"), "5");

    EXPECT_EQ(scriptEval(SCRIPT_KIND_EJ, "x = nope;", &out, eid), -1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(messageOf(out), "Undefined variable nope\n");
    bfree(out);

    char *untouched = reinterpret_cast<char *>(&out);
    // For another kind the script is not run and the output pointer is not written: x is still 5
    // and the preset address is unchanged.
    EXPECT_EQ(scriptEval(1, "x = 9;", &untouched, eid), -1);
    EXPECT_EQ(untouched, reinterpret_cast<char *>(&out));
    EXPECT_EQ(var("x"), "5");
}

TEST_F(EngineTest, TokensAreTraced)
{
    static std::vector<std::string> traces;
    // The vector is static so that the captureless handler can reach it, and so it must be emptied
    // in case the test runs more than once in a process.
    traces.clear();
    traceHandler_t old = traceSetHandler([](int level, const char *msg) {
        if (level == 9) {
            traces.emplace_back(msg);
        }
    });
    EXPECT_NE(ejEval(eid, "x = 'a';", nullptr), nullptr);
    // The handler must not stay installed after the test. If there was none before, one that does
    // nothing takes its place.
    traceSetHandler(old != nullptr ? old : [](int, const char *) {});
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ(traces[0], "ejGetToken: 13, \"x\"\n");
    // Index 2 is the third token of x = 'a', after the name and the equals sign; the string is
    // traced without its quotes.
    EXPECT_EQ(traces[2], "ejGetToken: 10, \"a\"\n");
}

// setstring keeps the block it holds when the copy fits: shorter, longer,
// null and empty values, the held string itself and a tail of it all end as
// exact copies.
TEST_F(EngineTest, SetstringOverItsOwnValue)
{
    char *s = nullptr;
    setstring(&s, "abcdef");
    EXPECT_STREQ(s, "abcdef");
    setstring(&s, "xy");
    EXPECT_STREQ(s, "xy");
    std::string longer(300, 'q');
    setstring(&s, longer.c_str());
    EXPECT_EQ(std::string(s), longer);
    setstring(&s, s);
    EXPECT_EQ(std::string(s), longer);
    // Source and destination are the same block here: the tail starts at 290 of 300 characters,
    // leaving ten. Freeing the block before copying, or copying without regard for the overlap,
    // would damage the value.
    setstring(&s, s + 290);
    EXPECT_STREQ(s, "qqqqqqqqqq");
    // Null ends as an empty string, not as a null pointer; clearString is what resets the pointer.
    setstring(&s, nullptr);
    EXPECT_STREQ(s, "");
    setstring(&s, "after empty");
    EXPECT_STREQ(s, "after empty");
    clearString(&s);
    EXPECT_EQ(s, nullptr);
}

} // namespace

// A kept call name remembers the function it found; the function table
// still decides: a function entered again, removed, entered in its place, or
// another instance's table on the same kept tokens is seen on the next
// evaluation, and within one (a loop) the same function serves every pass.
TEST_F(EngineTest, KeptCallsFollowTheFunctionTable)
{
    const std::string script = "for (i = 0; i < 3; i++) { x = f(i); }\nrec(x);";
    ejkept_t *kept = nullptr;
    // The lambda holds kept by reference, so successive runs share the same tokens whichever
    // engine they use. It returns the outcome followed by one bracket per recorded call, with each
    // argument ended by a semicolon.
    auto run = [&](int e) {
        gCalls.clear();
        char *emsg = nullptr;
        char *r = ejEvalKept(e, script.c_str(), &kept, &emsg);
        std::string out = r != nullptr ? std::string("ok ") + r : std::string("error ") + emsg;
        // The error text has been copied into out by now, so it can be freed; on success the
        // pointer is null.
        bfreeSafe(emsg);
        for (const auto &call : gCalls) {
            out += " [";
            for (const auto &a : call) {
                out += a + ";";
            }
            out += "]";
        }
        return out;
    };
    ejSetGlobalFunction(eid, "rec", recFn);
    ejSetGlobalFunction(eid, "f", recFn);
    // f records 0, 1 and 2 from the loop, and rec then records the last x, which is 2.
    EXPECT_EQ(run(eid), "ok 2 [0;] [1;] [2;] [2;]");
    ejSetGlobalFunction(eid, "f", catFn);
    // catFn records nothing, so the single bracket left is from rec. Three more brackets would
    // mean that the remembered recFn was still being called.
    EXPECT_EQ(run(eid), "ok 2 [2;]");
    ASSERT_EQ(ejRemoveGlobalFunction(eid, "f"), 0);
    EXPECT_EQ(run(eid).substr(0, 30), "error Undefined procedure f\n A");
    ejSetGlobalFunction(eid, "f", recFn);
    EXPECT_EQ(run(eid), "ok 2 [0;] [1;] [2;] [2;]");

    int other = ejOpenEngine(-1, -1);
    ASSERT_GE(other, 0);
    ejSetGlobalFunction(other, "rec", recFn);
    ejSetGlobalFunction(other, "f", failFn);
    EXPECT_EQ(run(other).substr(0, 18), "error Syntax error");
    ejCloseEngine(other);
    // A table opened on the handle of a closed one is another table.
    other = ejOpenEngine(-1, -1);
    ASSERT_GE(other, 0);
    ejSetGlobalFunction(other, "rec", recFn);
    ejSetGlobalFunction(other, "f", catFn);
    // The new engine may get the same handle as the one just closed, whose f was failFn. Success
    // here shows that a match on the handle alone is not taken as the same table.
    EXPECT_EQ(run(other), "ok 2 [2;]");
    ejCloseEngine(other);
    // Use by the other engines has not tied the tokens to them: the first engine's own functions
    // are called again.
    EXPECT_EQ(run(eid), "ok 2 [0;] [1;] [2;] [2;]");
    ejFreeKept(kept);
}

// A script evaluated from its kept tokens does what lexing it does: the same
// value, the same error text (line number and line text included), the same
// calls and the same steps spent, on the run that keeps the tokens and on
// the runs that read them back.
TEST_F(EngineTest, KeptTokensEvaluateAsLexing)
{
    // The error comes after a 5000-character string on the same line, so the line text in the
    // message is tested on a very long line.
    std::string longLine = "x = '" + std::string(5000, 'a') + "'; y = 1 +;";
    const std::string scripts[] = {
        "write(escapeHtml(SERVER_NAME));",
        "a = 5\nb = a + 7\nrec(a, b, 'x\\ty');\nzz",
        "if (1) { rec('then'); } else { rec('else'); }\nif(0) rec('x'); else rec('y');",
        "s = 0; for (i = 0; i < 20; i++) { s = s + i; } rec(s);",
        "s = '';\nfor (i = 0; i < 3; i++) {\n  s = s + i;\n  rec(s)\n}\nq = s +;",
        "var a, b; a = 'x' // comment\n/* more\n */ b = \"\\101\\x42\\u0043\\n\";\nrec(a, b); return(b);",
        "n = 1\n\nn++ ; n--; n = n << 3 >= 8 && 1 || 0; rec(n);\n  ;;\n$x_1 = 'é'; rec($x_1)",
        "rec(cat('a', 'b'), eval('1 + 2'));\nx = 'unterminated",
        "f()\n\n  g = 3 &",
        "var v = 1; var v = 2;",
        "x = 1;\ny = 2;\nif (x == 1) {\n  boom();\n}",
        "x = 1;\n\nrec(x)\n@",
        "return 5; rec('never');",
        longLine,
        "for (i = 0; i < 3; i++) { x = i; } y = 1\n+\n;",
        "for (i = 0; i < 2; i++) { x = i; } y = @;",
        "x = 1; for (i = 0; i < 2; i++) { x = x + i; if (i == 1) { z = @; } }",
    };
    struct Run {
        bool ok;
        std::string result;
        std::string error;
        long steps;
        std::vector<std::vector<std::string>> calls;
    };
    // Each run starts on a fresh engine with the same variable and functions. Otherwise variables
    // left by the previous run could change the outcome, for instance a name that should be
    // undefined.
    auto run = [&](const std::string &script, ejkept_t **kept) {
        ejCloseEngine(eid);
        openEngine();
        ejSetGlobalVar(eid, "SERVER_NAME", "<host>");
        ejSetGlobalFunction(eid, "write", recFn);
        ejSetGlobalFunction(eid, "escapeHtml", catFn);
        gCalls.clear();
        char *emsg = nullptr;
        char *r = kept != nullptr ? ejEvalKept(eid, script.c_str(), kept, &emsg)
                                  : ejEval(eid, script.c_str(), &emsg);
        // The steps and strings are copied while the engine and the message still exist; the next
        // run closes the engine and the line below frees the text.
        Run o{r != nullptr, r != nullptr ? r : "", emsg != nullptr ? emsg : "", ep()->steps, gCalls};
        bfreeSafe(emsg);
        return o;
    };
    for (const std::string &script : scripts) {
        // The label is cut to 80 characters because one of the scripts is over 5000 long.
        SCOPED_TRACE(script.substr(0, 80));
        Run lexed = run(script, nullptr);
        ejkept_t *kept = nullptr;
        // Pass 0 starts with kept null and creates the tokens, and passes 1 and 2 reuse them. Each
        // is compared with the plain ejEval run.
        for (int pass = 0; pass < 3; pass++) {
            SCOPED_TRACE(pass);
            Run o = run(script, &kept);
            EXPECT_EQ(o.ok, lexed.ok);
            EXPECT_EQ(o.result, lexed.result);
            EXPECT_EQ(o.error, lexed.error);
            EXPECT_EQ(o.steps, lexed.steps);
            EXPECT_EQ(o.calls, lexed.calls);
        }
        // Tokens are kept even for scripts that end in an error, so they need freeing in those
        // cases too.
        EXPECT_NE(kept, nullptr);
        ejFreeKept(kept);
    }
}
