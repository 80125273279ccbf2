// Parser and evaluator: tables of scripts with their results, variables and
// error messages. Operators apply left to right, operands of digits only are
// numbers, and the language's oddities are part of what is tested.
#include "script_fixture.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

using Vars = std::vector<std::pair<const char *, const char *>>;

struct Case {
    const char *script;
    const char *result;     // expected result, or null when it must fail
    const char *message;    // expected message when it fails
    Vars vars;              // expected afterwards ("<undefined>", "<none>")
};

class ParseTest : public ScriptTest {
protected:
    void run(const Case *cases, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            const Case &c = cases[i];
            SCOPED_TRACE(c.script);
            // A fresh instance per case: variables persist across evaluations.
            ejCloseEngine(eid);
            openEngine();

            Outcome o = eval(c.script);
            if (c.result != nullptr) {
                EXPECT_TRUE(o.ok) << o.error;
                EXPECT_EQ(o.result, c.result);
            } else {
                EXPECT_FALSE(o.ok) << o.result;
                EXPECT_EQ(messageOf(o.error), c.message);
            }
            for (const auto &[name, value] : c.vars) {
                EXPECT_EQ(var(name), value) << name;
            }
        }
    }
};

TEST_F(ParseTest, ArithmeticLeftToRightWithoutPrecedence)
{
    const Case cases[] = {
        {"x = 1 + 2 * 3;", "9", nullptr, {{"x", "9"}}},
        {"x = 2 * (1 + 2);", "6", nullptr, {{"x", "6"}}},
        {"x = 2 < 3 + 1;", "2", nullptr, {}},
        {"x = 10 - 2 - 3;", "5", nullptr, {}},
        {"x = 7 / 2;", "3", nullptr, {}},
        {"x = 7 % 3;", "1", nullptr, {}},
        {"x = 7 / 0;", "0", nullptr, {}},
        {"x = 7 % 0;", "0", nullptr, {}},
        {"x = 1 << 4;", "16", nullptr, {}},
        {"x = 256 >> 4;", "16", nullptr, {}},
        {"x = 1 << 33;", "2", nullptr, {}},             // shift count modulo 32
        {"x = 3 - 5;", "-2", nullptr, {}},
        {"x = 2147483647 + 1;", "-2147483648", nullptr, {}},
        {"x = 65536 * 65536;", "0", nullptr, {}},
        {"x = 99999999999 + 0;", "2147483647", nullptr, {}},
        // Unary forms take the value so far: "" at the start.
        {"x = -5;", "-5", nullptr, {}},
        {"x = 5 - -3;", "-3", nullptr, {}},
        {"x = !0;", "1", nullptr, {}},
        {"x = !7;", "0", nullptr, {}},
        {"x = '' + 1;", "1", nullptr, {}},               // the empty string is 0
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, ComparisonsNumericAndString)
{
    const Case cases[] = {
        {"x = 10 < 9;", "0", nullptr, {}},
        {"x = '10' < '9';", "0", nullptr, {}},          // digits compare as numbers
        {"x = 'a' < 'b';", "1", nullptr, {}},
        {"x = 'b' > 'a';", "1", nullptr, {}},
        {"x = 3 <= 3;", "1", nullptr, {}},
        {"x = 3 >= 4;", "0", nullptr, {}},
        {"x = 3 == 3;", "1", nullptr, {}},
        {"x = 3 != 3;", "0", nullptr, {}},
        {"x = 'ab' == 'ab';", "1", nullptr, {}},
        {"x = 'ab' != 'ab';", "0", nullptr, {}},
        {"x = 'a' <= 'a';", "1", nullptr, {}},
        {"x = 'a' >= 'b';", "0", nullptr, {}},
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, StringsAndNegativeNumbers)
{
    const Case cases[] = {
        {"x = 'a' + 1;", "a1", nullptr, {}},
        {"x = 'x' + 'y' + 3;", "xy3", nullptr, {}},
        {"x = 'caf\xc3\xa9' + '!';", "caf\xc3\xa9!", nullptr, {}},
        {"x = 'b' - 1;", nullptr, "Bad operator", {}},
        {"x = 'b' * 'c';", nullptr, "Bad operator", {}},
        // A negative result is a string from then on.
        {"x = 0 - 3; y = x + 1;", "-31", nullptr, {{"y", "-31"}}},
        {"x = 0 - 3; x++;", nullptr, "Bad operator", {{"x", "-3"}}},
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, LogicTakesTheRestAsItsRightOperand)
{
    const Case cases[] = {
        {"x = 1 && 0;", "0", nullptr, {}},
        {"x = 0 || 2;", "1", nullptr, {}},
        {"x = 1 && 0 || 1;", "1", nullptr, {}},
        {"x = 0 && 0 || 1;", "0", nullptr, {}},         // 0 && (0 || 1)
        {"x = 1 && 2 + 3;", "1", nullptr, {}},
        {"x = 12abc && 1;", nullptr, "Syntax error", {{"x", "12"}}},
        // A non-numeric operand records a message but does not fail.
        {"a = 'yes'; if (a && 1) x = 1;", "1", nullptr, {{"x", "<undefined>"}}},
        {"x = 'y' || 1;", "0", nullptr, {{"x", "0"}}},
    };
    run(cases, std::size(cases));
    EXPECT_EQ(messageOf(ep()->error), "Conditional must be numeric");
}

TEST_F(ParseTest, StepOperators)
{
    const Case cases[] = {
        {"x = 5; x++;", "6", nullptr, {{"x", "6"}}},
        {"x = 5; x--; x--;", "3", nullptr, {{"x", "3"}}},
        {"x = 5; y = x++ + 1;", "7", nullptr, {{"x", "6"}, {"y", "7"}}},
        {"var v; v++;", "1", nullptr, {{"v", "1"}}},    // no value counts as 0
        {"y++;", nullptr, "Undefined variable y\n", {}},
        {"x = 5 ++ 2;", "6", nullptr, {}},              // a step between operands
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, TerminatorsAndLineFeeds)
{
    const Case cases[] = {
        {"x = 5", nullptr, "Syntax error", {{"x", "5"}}},
        {"x = 5;", "5", nullptr, {}},
        {"x = 5\n", "5", nullptr, {}},
        {"x = 5\nz = 1;", "1", nullptr, {{"x", "5"}, {"z", "1"}}},
        // A name swallows the line feed after it: the line needs a ";".
        {"y = 1; x = y\nz = 1;", nullptr, "Syntax error", {{"x", "1"}, {"z", "<undefined>"}}},
        {"y = 1; x = y;\nz = 1;", "1", nullptr, {{"z", "1"}}},
        {";;;", "", nullptr, {}},
        {"", "", nullptr, {}},
        {"\n\n", "", nullptr, {}},
        {"'lit';", "lit", nullptr, {}},
        {"x = 1; // note\ny = 2;", "2", nullptr, {{"y", "2"}}},
        {"/* a\nb */ x = 3;", "3", nullptr, {{"x", "3"}}},
        {"x = ;", "", nullptr, {{"x", ""}}},
        {"a = b = 5;", "5", nullptr, {{"a", "5"}, {"b", "5"}}},
        {"x = y;", nullptr, "Undefined variable y\n", {}},
        {"x = null;", "", nullptr, {{"x", ""}, {"null", "<none>"}}},
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, DeclarationsAndBlocks)
{
    const Case cases[] = {
        {"var a, b = 2;", "2", nullptr, {{"a", "<none>"}, {"b", "2"}}},
        {"var a\n", nullptr, "Syntax error", {}},
        {"var a", nullptr, "Syntax error", {}},
        {"var 1;", nullptr, "Syntax error", {}},
        // Declared although the branch is not executed.
        {"x = 5; if (0) { var x; }", "", nullptr, {{"x", "<none>"}}},
        {"{ x = 1; y = 2; }", "2", nullptr, {{"x", "1"}, {"y", "2"}}},
        {"{ x = 1;", nullptr, "Syntax error", {{"x", "1"}}},
        {"{ { x = 1; } }", "1", nullptr, {{"x", "1"}}},
        // A failure inside a block fails the evaluation, even when a "}"
        // happens to follow.
        {"{ x = 1 }}", nullptr, "Syntax error", {}},
        {"{ nope; } x = 1;", nullptr, "Undefined variable nope\n", {{"x", "<undefined>"}}},
        {"}", nullptr, "Syntax error", {}},
        // A token that cannot start a statement fails inside a block as it
        // does at the top level, instead of being read again for ever.
        {"{ else }", nullptr, "Syntax error", {}},
        {"x = 1; { + 1; }", nullptr, "Syntax error", {{"x", "1"}}},
        {"for (i = 0; i < 2; i++) { , }", nullptr, "Syntax error", {}},
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, IfAndElse)
{
    const Case cases[] = {
        {"if (1) x = 1;", "1", nullptr, {{"x", "1"}}},
        {"if (0) x = 1;", "1", nullptr, {{"x", "<undefined>"}}},
        // True means a first character "1".
        {"if (2) x = 1; else x = 0;", "0", nullptr, {{"x", "0"}}},
        {"if (10) x = 1; else x = 0;", "0", nullptr, {{"x", "1"}}},
        {"if ('') x = 1; else x = 0;", "0", nullptr, {{"x", "0"}}},
        {"if (0) x = 1; else { x = 2; y = 3; }", "3", nullptr, {{"x", "2"}, {"y", "3"}}},
        {"if (1)\n  x = 1;\nelse\n  x = 2;\n", "2", nullptr, {{"x", "1"}}},
        {"if (1 < 2 && 2 < 3) x = 'both';", "both", nullptr, {{"x", "both"}}},
        {"if (0) if (1) x = 1; else x = 2;", "2", nullptr, {{"x", "<undefined>"}}},
        // The lexer drops the "(" after "if".
        {"if(x) y = 1;", nullptr, "Syntax error", {}},
        {"x = 0; if (x) y = 1;", "1", nullptr, {{"y", "<undefined>"}}},
        // The branch not taken is read without executing: no lookups, no calls.
        {"if (0) x = nope + g();", "0", nullptr, {{"x", "<undefined>"}}},
        // But its literal operands are still computed.
        {"if (0) x = 'b' - 1;", nullptr, "Bad operator", {}},
        {"else", nullptr, "Syntax error", {}},
        {"+ 1;", nullptr, "Syntax error", {}},
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, ForLoops)
{
    const Case cases[] = {
        {"s = 0; for (i = 0; i < 3; i++) s = s + i;", "0", nullptr, {{"s", "3"}, {"i", "3"}}},
        {"for (i = 0; i < 0; i++) s = 1;", "1", nullptr, {{"s", "<undefined>"}, {"i", "0"}}},
        {"n = 0; for (i = 0; i < 3; i++) { n = n + 1; n = n + 1; }", "0", nullptr, {{"n", "6"}}},
        {"n = 0; for (i = 0; i < 3; i++) for (j = 0; j < 2; j++) n = n + 1;", "0", nullptr,
         {{"n", "6"}, {"j", "2"}}},
        // "for" runs on anything not starting with "0": "2" runs, unlike "if".
        {"n = 0; for (i = 2; i; i = i - 1) n = n + 1;", "0", nullptr, {{"n", "2"}}},
        {"s = 'n'; for (i = 0; i < 3; i++)\n  s = s + i;\nx = s;", "n012", nullptr, {{"x", "n012"}}},
        {"i = 0; for (; i < 2;) i++;", "0", nullptr, {{"i", "2"}}},
        {"for (i = 0; i < 3; i++ s = 1;", nullptr, "Syntax error", {}},
        {"for (i = 0; i < 3; i++) x = 1", nullptr, "Syntax error", {}},
        {"for (i = 0 i < 3; i++) x = 1;", nullptr, "Syntax error", {}},
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, Return)
{
    const Case cases[] = {
        {"x = 1; return x; x = 2;", "1", nullptr, {{"x", "1"}}},
        {"return;", "", nullptr, {}},
        {"return(4 + 1); x = 2;", "5", nullptr, {{"x", "<undefined>"}}},
        // A return that is not executed does not end the evaluation.
        {"if (0) return 5; x = 2;", "2", nullptr, {{"x", "2"}}},
        {"if (1) { return 'early'; } x = 2;", "early", nullptr, {{"x", "<undefined>"}}},
        {"for (i = 0; i < 5; i++) { if (i == 2) return i; }", "2", nullptr, {{"i", "2"}}},
        {"for (i = 0; i < 5; i++) for (j = 0; j < 5; j++) if (j == 1) return i + j;", "1", nullptr, {}},
        // What follows a return is read over, errors and all.
        {"return 3; 'unterminated", "3", nullptr, {}},
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, CallsAndArguments)
{
    const Case cases[] = {
        {"x = cat('a', 1, 'b');", "a1b", nullptr, {{"x", "a1b"}}},
        {"x = cat('a', cat('b', 'c')) + 'd';", "abcd", nullptr, {}},
        // A function that sets no value leaves its last argument's value.
        {"x = rec('ab');", "ab", nullptr, {{"x", "ab"}}},
        {"x = rec(1, 2 + 3);", "5", nullptr, {}},
        {"x = cat ('spaced');", "spaced", nullptr, {}},
        {"x = cat\n('next line');", "next line", nullptr, {}},
        {"cat('a');", "a", nullptr, {}},
        {"cat('a')", nullptr, "Syntax error", {}},
        {"f(,1);", nullptr, "Bad operator 44", {}},
        {"x = g(1);", nullptr, "Undefined procedure g", {}},
        {"if (0) g();", "", nullptr, {}},
        {"fail();", nullptr, "Syntax error", {}},
        {"boom();", nullptr, "boom", {}},
        {"x = cat('a';", nullptr, "Syntax error", {}},
        {"If (1) x = 1;", nullptr, "Undefined procedure If", {}},
        // Nested evaluation on the same instance shares its variables.
        {"x = 1; eval('y = x + 1;'); z = y;", "2", nullptr, {{"y", "2"}, {"z", "2"}}},
        {"x = eval('1;') + eval('2;');", "3", nullptr, {}},
        {"x = eval('\\'a\\';') + eval('2;');", "a2", nullptr, {}},
        {"eval('q = ;;'); eval('r = s;');", nullptr, "Undefined variable s\n", {{"q", ""}}},
    };
    run(cases, std::size(cases));
}

TEST_F(ParseTest, CallArgumentsReachTheFunction)
{
    struct Case {
        const char *script;
        std::vector<std::vector<std::string>> calls;
    };
    const Case cases[] = {
        {"rec();", {{""}}},
        {"rec(1, 'a');", {{"1", "a"}}},
        {"rec(rec('in'), 'out');", {{"in"}, {"in", "out"}}},
        {"x = 'v'; rec(x, x + 1, (2));", {{"v", "v1", "2"}}},
        {"rec(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17);",
         {{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16", "17"}}},
        {"for (i = 0; i < 2; i++) rec(i);", {{"0"}, {"1"}}},
        {"if (0) rec(1);", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        gCalls.clear();
        Outcome o = eval(c.script);
        EXPECT_TRUE(o.ok) << o.error;
        EXPECT_EQ(gCalls, c.calls);
    }
}

TEST_F(ParseTest, ErrorTextNamesLineAndLineText)
{
    Outcome o = eval("x = y;");
    EXPECT_EQ(o.error, "Undefined variable y\n\n At line 1, line => \n\nx = y;\n");

    o = eval("a = 1;\nb = 2;\nc = 'b' - 1;\n");
    EXPECT_EQ(o.error, "Bad operator\n At line 3, line => \n\nc = 'b' - 1\n");

    // The loop's text is read again on every pass; the line count goes on.
    o = eval("for (i = 0; i < 2; i++)\n{\n  x = 1;\n}\nq = 'b' - 1;");
    EXPECT_EQ(messageOf(o.error), "Bad operator");
    EXPECT_NE(o.error.find("At line 11,"), std::string::npos) << o.error;
}

TEST_F(ParseTest, DeepNestingFailsInsteadOfOverflowingTheStack)
{
    const size_t deep = 100000;
    const std::string scripts[] = {
        "x = " + std::string(deep, '(') + "1" + std::string(deep, ')') + ";",
        std::string(deep, '{') + std::string(deep, '}'),
        "x = " + [&] {
            std::string s;
            for (size_t i = 0; i < deep; i++) {
                s += "cat(";
            }
            return s;
        }() + "1" + std::string(deep, ')') + ";",
        [&] {
            std::string s = "x = 1";
            for (size_t i = 0; i < deep; i++) {
                s += " && 1";
            }
            return s + ";";
        }(),
        "x = " + std::string(deep, '(') + "1",
    };
    for (const std::string &s : scripts) {
        SCOPED_TRACE(s.substr(0, 20));
        Outcome o = eval(s);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(messageOf(o.error), "Script nested too deeply");
    }

    // Nesting as deep as any page goes still works.
    const size_t fine = 200;
    Outcome o = eval("x = " + std::string(fine, '(') + "7" + std::string(fine, ')') + ";");
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result, "7");
    o = eval(std::string(fine, '{') + "y = 3;" + std::string(fine, '}'));
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(var("y"), "3");

    // Nested evaluations count too: a function that evaluates a call of
    // itself, without end.
    ejSetGlobalFunction(eid, "again", [](int e, intptr_t, int, char **) {
        return ejEval(e, "again();", nullptr) != nullptr ? 0 : -1;
    });
    o = eval("again();");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(messageOf(o.error), "Script nested too deeply");
}

TEST_F(ParseTest, CheckParsesWithoutExecuting)
{
    struct Case {
        const char *script;
        bool ok;
    };
    const Case cases[] = {
        {"x = 1;", true},
        {"x = nope; g(1, 2);", true},
        {"for (;;) x = 1;", true},      // the body is read once, not run
        {"return 1; x = 2;", true},
        {"x = 5", false},
        {"if(x) y = 1;", false},
        {"{ x = 1;", false},
        {"x = 'b' - 1;", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        char *emsg = nullptr;
        EXPECT_EQ(ejCheck(eid, c.script, &emsg), c.ok ? 0 : -1);
        EXPECT_EQ(emsg == nullptr, c.ok);
        bfreeSafe(emsg);
        EXPECT_EQ(var("x"), "<undefined>");
    }
}

} // namespace

namespace {

long gProbed;

// Notes the allocator's bytes in use, in the middle of an evaluation.
int probeFn(int, intptr_t, int, char **)
{
    gProbed = bInUse();
    return 0;
}

class BudgetTest : public ScriptTest {
protected:
    void TearDown() override
    {
        ejSetStepLimit(EJ_DEFAULT_STEPS);
        ScriptTest::TearDown();
    }
};

TEST_F(BudgetTest, EndlessScriptsFailPastTheBudget)
{
    ejSetStepLimit(200000);
    ejSetGlobalFunction(eid, "probe", probeFn);
    std::string rest;
    for (int i = 0; i < 100000; i++) {
        rest += " y";
    }
    const std::string scripts[] = {
        "for (i = 0; 1; i++) { x = i; }",
        "for (;;) ;",
        "for (i = 0; ; i++)\n  x = i;\n",
        "s = ''; for (;;) s = s + 'abc';",
        "s = 'ab'; for (i = 0; i < 30; i++) s = s + s;",
        // A nested evaluation goes on with the budget of the outer one.
        "for (;;) eval('x = 1;');",
        "eval('for (;;) x = 1;');",
        // What follows a return is read over, within the budget too.
        "x = 1; return x;" + rest + rest + rest,
    };
    for (const std::string &s : scripts) {
        SCOPED_TRACE(s.substr(0, 60));
        Outcome o = eval(s);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(messageOf(o.error), "Script ran too long");
    }
    // The instance goes on serving, with a fresh budget per evaluation.
    Outcome o = eval("for (i = 0; i < 100; i++) x = i; x;");
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result, "99");
}

TEST_F(BudgetTest, StepsAreCountedExactly)
{
    // The smallest budget a script runs within; one step less fails, and
    // the count is the same on every run (also under the sanitizers).
    const char *script = "s = 0; for (i = 0; i < 50; i++) { s = s + i; } s;";
    long need = 0;
    for (long steps = 1; steps < 100000 && need == 0; steps++) {
        ejSetStepLimit(steps);
        if (ejEval(eid, script, nullptr) != nullptr) {
            need = steps;
        }
    }
    ASSERT_GT(need, 500);
    for (int run = 0; run < 3; run++) {
        ejSetStepLimit(need);
        Outcome o = eval(script);
        EXPECT_TRUE(o.ok) << o.error;
        EXPECT_EQ(o.result, "1225");
        ejSetStepLimit(need - 1);
        o = eval(script);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(messageOf(o.error), "Script ran too long");
    }
}

TEST_F(BudgetTest, LoopMemoryDoesNotGrowWithItsPasses)
{
    ejSetGlobalFunction(eid, "probe", probeFn);
    auto inUse = [&](int passes, bool oneLine) {
        std::string n = std::to_string(passes);
        std::string script = oneLine ? "for (i = 0; i < " + n + "; i++) { x = i; } probe();"
                                     : "for (i = 0; i < " + n + "; i++) {\n  x = i;\n}\nprobe();";
        Outcome o = eval(script);
        EXPECT_TRUE(o.ok) << o.error;
        return std::pair{gProbed, bInUse()};
    };
    for (bool oneLine : {true, false}) {
        SCOPED_TRACE(oneLine ? "one line" : "lines");
        auto [during1k, after1k] = inUse(1000, oneLine);
        auto [during100k, after100k] = inUse(100000, oneLine);
        EXPECT_EQ(during100k, during1k);
        EXPECT_EQ(after100k, after1k);
    }
}

TEST_F(BudgetTest, ErrorTextShowsTheHeadOfALongLine)
{
    // The error text shows at most 4096 bytes; the line kept for it stops
    // there, and a long line still shows as much as before.
    std::string script = "x = '" + std::string(5000, 'a') + "' + nope;";
    Outcome o = eval(script);
    EXPECT_FALSE(o.ok);
    std::string head = "Undefined variable nope\n\n At line 1, line => \n\nx = '";
    ASSERT_EQ(o.error.size(), 4095u);
    EXPECT_EQ(o.error.substr(0, head.size()), head);
    EXPECT_EQ(o.error.substr(head.size()), std::string(4095 - head.size(), 'a'));
}

} // namespace

namespace {

// The process's peak resident memory since the last reset, in KiB; -1 when
// the system does not let it be reset or read.
long peakResidentKb(bool reset)
{
    if (reset) {
        FILE *f = std::fopen("/proc/self/clear_refs", "w");
        if (f == nullptr) {
            return -1;
        }
        bool ok = std::fputs("5", f) >= 0;
        if (std::fclose(f) != 0 || !ok) {
            return -1;
        }
    }
    FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) {
            break;
        }
    }
    std::fclose(f);
    return kb;
}

std::string repeated(const std::string &statement, int times)
{
    std::string s;
    for (int i = 0; i < times; i++) {
        s += statement;
    }
    return s;
}

class MemoryTest : public ScriptTest {
protected:
    void TearDown() override
    {
        ejSetMemoryLimit(EJ_DEFAULT_MEMORY);
        ScriptTest::TearDown();
    }

    // The bytes of every value in the instance's own global table: what its
    // scripts hold once an evaluation has ended.
    long heldByVariables()
    {
        long bytes = 0;
        sym_fd_t sd = ejGetVariableTable(eid);
        for (sym_t *sp = symFirst(sd); sp != nullptr; sp = symNext(sd)) {
            if (sp->content.type == string && sp->content.value.string != nullptr) {
                bytes += static_cast<long>(std::strlen(sp->content.value.string));
            }
        }
        return bytes;
    }
};

TEST_F(MemoryTest, ScriptsFailPastTheBudgetParsedAndCompiled)
{
    const std::string ten = "'0123456789'";
    struct Case {
        const char *what;
        std::string script;
        long budget;
        const char *result;     // null: fails with the memory message
        long held;              // bytes the variables hold afterwards; -1: any
    };
    const Case cases[] = {
        // s doubles up to 512 KiB; the join of two 512 KiB halves with the
        // left one kept needs 2 MiB.
        {"doubling", "s = 'x';\n" + repeated("s = s + s;\n", 40), 1 << 20, nullptr, 1 << 19},
        {"doubling in a loop", "s = 'x'; for (i = 0; i < 40; i++) s = s + s;", 1 << 20, nullptr, -1},
        {"appends into many variables",
         "a = ''; b = ''; c = ''; d = '';\nfor (i = 0; i < 100000; i++) { a = a + " + ten + "; b = b + " + ten + "; c = c + " +
             ten + "; d = d + " + ten + "; }",
         65536, nullptr, -1},
        {"appends into many variables, straight",
         "a = ''; b = ''; c = '';\n" + repeated("a = a + " + ten + ";\nb = b + a;\nc = b + a + c;\n", 200), 65536, nullptr, -1},
        {"call arguments", "x = '" + std::string(1000, 'a') + "';\nrec(x, x, x, x, x, x, x, x);", 8000,
         nullptr, 1000},
        {"under the budget", "s = 'x';\n" + repeated("s = s + s;\n", 10) + "s;", 1 << 20,
         "", 1024},
        // The last join needs the 1024 bytes of s, the 1024 of its copy
        // as left operand and the 2048 of the joined string: all of it.
        {"exactly reached", "s = '" + std::string(1024, 'x') + "';\ns = s + s;\ns;", 4096, "", 2048},
        {"one byte short", "s = '" + std::string(1024, 'x') + "';\ns = s + s;\ns;", 4095, nullptr,
         1024},
        {"an assignment exactly reached", "s = '" + std::string(100, 'x') + "';\ns;", 100, "", 100},
        {"an assignment one byte short", "s = '" + std::string(101, 'x') + "';\ns;", 100, nullptr, 0},
        // Replaced values are given back.
        {"replacing", repeated("s = '" + std::string(1000, 'x') + "';\n", 50) + "s = 1;", 1000, "1",
         1},
    };
    for (const Case &c : cases) {
        for (bool compiled : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (compiled ? ", compiled" : ", parsed"));
            ejCloseEngine(eid);
            long before = bInUse();
            openEngine();
            ejSetMemoryLimit(c.budget);
            ejkept_t *kept = nullptr;
            if (compiled) {
                ASSERT_GT(ejPrepareKept(c.script.c_str(), &kept), 0);
            }
            char *emsg = nullptr;
            char *r = compiled ? ejEvalKept(eid, c.script.c_str(), &kept, &emsg)
                               : ejEval(eid, c.script.c_str(), &emsg);
            std::string error = emsg != nullptr ? emsg : "";
            bfreeSafe(emsg);
            if (c.result != nullptr) {
                EXPECT_TRUE(r != nullptr) << error;
                if (*c.result != '\0' && r != nullptr) {
                    EXPECT_EQ(std::string(r), c.result);
                }
            } else {
                EXPECT_TRUE(r == nullptr);
                EXPECT_EQ(messageOf(error), "Script used too much memory");
            }
            // What the evaluation kept is in its variables, and counted.
            EXPECT_EQ(ep()->memory, heldByVariables());
            EXPECT_LE(ep()->memory, c.budget);
            if (c.held >= 0) {
                EXPECT_EQ(ep()->memory, c.held);
            }
            ejFreeKept(kept);
            // Closing the instance frees everything its scripts made.
            ejCloseEngine(eid);
            EXPECT_EQ(bInUse(), before);
            openEngine();
        }
    }
}

TEST_F(MemoryTest, TheBudgetIsThePagesAndTheInstanceServesOn)
{
    // Blocks of one page share the budget: variables stay between them.
    ejSetMemoryLimit(3000);
    const std::string kilo = "'" + std::string(1000, 'k') + "'";
    EXPECT_TRUE(eval("a = " + kilo + ";").ok);
    EXPECT_TRUE(eval("b = " + kilo + ";").ok);
    Outcome o = eval("c = a + b;");
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(messageOf(o.error), "Script used too much memory");
    EXPECT_EQ(var("c"), "<undefined>");
    // Giving a value up makes room again.
    o = eval("a = 1; c = 'x' + b; c;");
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result.size(), 1001u);
    EXPECT_EQ(ep()->memory, 2002);
    // The step budget keeps its own message.
    ejSetStepLimit(1000);
    o = eval("for (;;) x = 1;");
    ejSetStepLimit(EJ_DEFAULT_STEPS);
    EXPECT_EQ(messageOf(o.error), "Script ran too long");
}

TEST_F(MemoryTest, ABigJoinFailsBeforeItIsMade)
{
    // A 10 MiB string made by the caller (not counted); its copy as the
    // left operand fits in 16 MiB, the 20 MiB join does not, and is never
    // allocated: the peak stays below the 20 MiB the join would have
    // touched.
    const std::string tenMiB(10 << 20, 's');
    ejSetGlobalVar(eid, "s", tenMiB.c_str());
    for (bool compiled : {false, true}) {
        SCOPED_TRACE(compiled ? "compiled" : "parsed");
        const char *script = "x = s + s;";
        ejkept_t *kept = nullptr;
        if (compiled) {
            ASSERT_GT(ejPrepareKept(script, &kept), 0);
        }
        long start = peakResidentKb(true);
        if (start < 0) {
            ejFreeKept(kept);
            GTEST_SKIP() << "the peak resident memory cannot be reset here";
        }
        char *emsg = nullptr;
        char *r = compiled ? ejEvalKept(eid, script, &kept, &emsg) : ejEval(eid, script, &emsg);
        std::string error = emsg != nullptr ? emsg : "";
        bfreeSafe(emsg);
        long grown = peakResidentKb(false) - start;
        ejFreeKept(kept);
        EXPECT_TRUE(r == nullptr);
        EXPECT_EQ(messageOf(error), "Script used too much memory");
        EXPECT_EQ(var("x"), "<undefined>");
        EXPECT_EQ(ep()->memory, 0);
        // The copies of s read as operands: 20 MiB; the join would add 20.
        EXPECT_LT(grown, 30 * 1024) << "KiB";
    }
}

} // namespace
