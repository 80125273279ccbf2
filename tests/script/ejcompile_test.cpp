// Compiled statements against the parser: every script the script and page
// tests use, the shipped pages' blocks and the edge cases of compiling are
// evaluated both ways (ejEval, and ejEvalKept on kept tokens compiled ahead)
// under every budget that runs out inside them and at nesting depths near
// the limit, and everything an evaluation leaves must be the same: outcome,
// result, error text, steps left, variables, and what each function call saw
// (arguments, result so far, line number, current token, nesting).
#include "script_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "script_corpus.h"

namespace {

std::vector<std::string> gLog;

std::string seen(int eid, const char *fn, int argc, char **argv)
{
    ej_t *ep = ejPtr(eid);
    std::string s = std::string(fn) + "(";
    for (int i = 0; i < argc; i++) {
        s += std::string(argv[i]) + "|";
    }
    s += ") result=" + std::string(ep->result != nullptr ? ep->result : "<null>");
    s += " line=" + std::to_string(ejGetLineNumber(eid));
    s += " tid=" + std::to_string(ep->tid) + " token=" + std::string(ep->token);
    s += " depth=" + std::to_string(ejParseDepth());
    s += " steps=" + std::to_string(ep->steps);
    s += " memory=" + std::to_string(ep->memory);
    return s;
}

// A page's "write": records and sets no result.
int writeFn(int eid, intptr_t, int argc, char **argv)
{
    gLog.push_back(seen(eid, "write", argc, argv));
    return 0;
}

int escapeFn(int eid, intptr_t, int argc, char **argv)
{
    gLog.push_back(seen(eid, "escape", argc, argv));
    ejSetResult(eid, ("<" + std::string(argc > 0 ? argv[0] : "") + ">").c_str());
    return 0;
}

// Records an error and succeeds: the error text shows the line as it is.
int noteFn(int eid, intptr_t, int argc, char **argv)
{
    gLog.push_back(seen(eid, "note", argc, argv));
    ejError(ejPtr(eid), "note");
    gLog.push_back(ejPtr(eid)->error);
    return 0;
}

int setvFn(int eid, intptr_t, int argc, char **argv)
{
    gLog.push_back(seen(eid, "setv", argc, argv));
    if (argc >= 2) {
        ejSetVar(eid, argv[0], argv[1]);
    }
    return 0;
}

// Changes the function table: "later" appears, "gone" goes, "write" becomes
// the value-setting one.
int redefineFn(int eid, intptr_t, int argc, char **argv)
{
    gLog.push_back(seen(eid, "redefine", argc, argv));
    ejSetGlobalFunction(eid, "later", catFn);
    ejRemoveGlobalFunction(eid, "gone");
    ejSetGlobalFunction(eid, "write", escapeFn);
    return 0;
}

// Evaluates its argument nested, logging what it gave; succeeds either way.
int tryFn(int eid, intptr_t, int argc, char **argv)
{
    gLog.push_back(seen(eid, "try", argc, argv));
    std::string script = argc > 0 ? argv[0] : "";
    char *emsg = nullptr;
    char *r = ejEval(eid, script.c_str(), &emsg);
    gLog.push_back(r != nullptr ? std::string("ok ") + r : std::string("error ") + (emsg ? emsg : ""));
    bfreeSafe(emsg);
    return 0;
}

struct Trace {
    bool ok;
    std::string value;
    std::string emsg;
    std::string error;
    std::string result;
    long steps;
    long memory;
    std::string vars;
    std::vector<std::string> log;
    int depthAfter;

    bool operator==(const Trace &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Trace &r)
{
    os << "ok=" << r.ok << " value=[" << r.value << "] emsg=[" << r.emsg << "] error=[" << r.error
       << "] result=[" << r.result << "] steps=" << r.steps << " memory=" << r.memory << " depth=" << r.depthAfter
       << " vars=[" << r.vars << "]";
    for (const auto &l : r.log) {
        os << "\n  " << l;
    }
    return os;
}

class CompileTest : public ScriptTest {
protected:
    // Far above what any of the scripts spends, short of the endless ones.
    static constexpr long BUDGET = 20000;

    void TearDown() override
    {
        ejSetStepLimit(EJ_DEFAULT_STEPS);
        ejSetMemoryLimit(EJ_DEFAULT_MEMORY);
        ScriptTest::TearDown();
    }

    void fresh()
    {
        ejCloseEngine(eid);
        openEngine();
        const std::pair<const char *, ejfn_t> fns[] = {
            {"write", writeFn}, {"escapeHtml", escapeFn}, {"note", noteFn},  {"setv", setvFn},
            {"redefine", redefineFn}, {"try", tryFn}, {"gone", catFn},
        };
        for (const auto &[name, fn] : fns) {
            ejSetGlobalFunction(eid, name, fn);
        }
        const std::pair<const char *, std::string> vars[] = {
            {"SERVER_NAME", "<host>"}, {"QUERY_STRING", "a=1&b=2"}, {"a", "A"}, {"b", "B"},
            {"n", "5"}, {"big", std::string(700, 'x')},
        };
        for (const auto &[name, value] : vars) {
            ejSetGlobalVar(eid, name, value.c_str());
        }
    }

    std::string dumpVars()
    {
        std::vector<std::string> all;
        sym_fd_t sd = ejGetVariableTable(eid);
        for (sym_t *sp = symFirst(sd); sp != nullptr; sp = symNext(sd)) {
            const char *v = sp->content.type == string ? sp->content.value.string : nullptr;
            all.push_back(std::string(sp->name.value.string) + "=" + (v != nullptr ? v : "<none>"));
        }
        std::sort(all.begin(), all.end());
        std::string s;
        for (const auto &e : all) {
            s += e + ";";
        }
        return s;
    }

    // One evaluation on a fresh instance, at nesting depth base.
    Trace run(const char *script, ejkept_t **kept, long limit, int base,
              long memory = EJ_DEFAULT_MEMORY)
    {
        fresh();
        gCalls.clear();
        gLog.clear();
        ejSetStepLimit(limit);
        ejSetMemoryLimit(memory);
        ejParseDepth() = base;
        char *emsg = nullptr;
        char *r = kept != nullptr ? ejEvalKept(eid, script, kept, &emsg) : ejEval(eid, script, &emsg);
        Trace o{r != nullptr,
              r != nullptr ? r : "",
              emsg != nullptr ? emsg : "<none>",
              ep()->error != nullptr ? ep()->error : "<none>",
              ep()->result != nullptr ? ep()->result : "<null>",
              ep()->steps,
              ep()->memory,
              dumpVars(),
              gLog,
              ejParseDepth()};
        for (const auto &call : gCalls) {
            std::string c = "rec(";
            for (const auto &a : call) {
                c += a + "|";
            }
            o.log.push_back(c + ")");
        }
        ejParseDepth() = 0;
        bfreeSafe(emsg);
        return o;
    }

    // Both ways under the default budget, every budget up to what the script
    // spends (and a little past), and nesting near the limit. The number of
    // statements that compiled.
    int compare(const std::string &script)
    {
        SCOPED_TRACE(script.substr(0, 120));
        ejkept_t *kept = nullptr;
        int compiled = ejPrepareKept(script.c_str(), &kept);
        Trace parsed = run(script.c_str(), nullptr, BUDGET, 0);
        Trace fast = run(script.c_str(), &kept, BUDGET, 0);
        EXPECT_EQ(fast, parsed);
        // Every budget that runs out in the first statements, some further
        // on, and every one near the end.
        long spent = BUDGET - parsed.steps;
        std::vector<long> limits;
        for (long l = 1; l <= spent + 2; l += l < 80 ? 1 : l / 8) {
            limits.push_back(l);
        }
        for (long l = std::max(80L, spent - 24); l <= spent + 2; l++) {
            limits.push_back(l);
        }
        for (long l : limits) {
            Trace p = run(script.c_str(), nullptr, l, 0);
            Trace f = run(script.c_str(), &kept, l, 0);
            EXPECT_EQ(f, p) << "budget " << l;
            if (f != p) {
                break;
            }
        }
        for (int below : {1, 2, 3, 5, 8, 13}) {
            Trace p = run(script.c_str(), nullptr, BUDGET, EJ_MAX_NESTING - below);
            Trace f = run(script.c_str(), &kept, BUDGET, EJ_MAX_NESTING - below);
            EXPECT_EQ(f, p) << "nesting " << below;
        }
        // Memory budgets that run out at each kind of string (left
        // operands, arguments, joins, assignments) in the first statements,
        // and some further on.
        for (long bytes : {0L, 1L, 2L, 3L, 5L, 8L, 40L, 300L, 699L, 700L, 701L, 1400L, 1401L, 2100L,
                           2800L, 4000L}) {
            Trace p = run(script.c_str(), nullptr, BUDGET, 0, bytes);
            Trace f = run(script.c_str(), &kept, BUDGET, 0, bytes);
            EXPECT_EQ(f, p) << "memory " << bytes;
            if (f != p) {
                break;
            }
        }
        ejFreeKept(kept);
        return compiled;
    }
};

// A page's blocks as the page processor cuts them.
std::vector<std::string> pageBlocks(const std::string &page)
{
    std::vector<std::string> blocks;
    size_t pos = 0;
    for (;;) {
        size_t open = page.find("<%", pos);
        size_t close = open == std::string::npos ? open : page.find("%>", open + 2);
        if (close == std::string::npos) {
            return blocks;
        }
        std::string b = page.substr(open + 2, close - open - 2);
        b.erase(0, b.find_first_not_of(" \t\r\n"));
        std::string joined;
        for (size_t i = 0; i < b.size(); i++) {
            if (b[i] == '\\' && i + 1 < b.size() && (b[i + 1] == '\r' || b[i + 1] == '\n')) {
                joined += ' ';
                while (i + 1 < b.size() && (b[i + 1] == '\r' || b[i + 1] == '\n')) {
                    i++;
                }
                continue;
            }
            joined += b[i];
        }
        blocks.push_back(joined);
        pos = close + 2;
    }
}

TEST_F(CompileTest, TestScriptsEvaluateAlikeBothWays)
{
    int compiled = 0;
    for (const char *script : kTestScripts) {
        compiled += compare(script) > 0;
    }
    // Most of them are plain text or start with a call or a name.
    EXPECT_GT(compiled, static_cast<int>(std::size(kTestScripts)) / 2);
}

TEST_F(CompileTest, ShippedPagesCompileAndEvaluateAlike)
{
    int blocks = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(EK_WEB_DIR)) {
        if (entry.path().extension() != ".asp") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        for (const std::string &block : pageBlocks(text.str())) {
            compare(block);
            blocks++;
        }
        if (entry.path().filename() == "home.asp") {
            // Every block of the home page is straight-line: all of it runs
            // compiled, its end included.
            for (const std::string &block : pageBlocks(text.str())) {
                ejkept_t *kept = nullptr;
                EXPECT_EQ(ejPrepareKept(block.c_str(), &kept), 2) << block;
                ejFreeKept(kept);
            }
        }
    }
    EXPECT_GT(blocks, 20);
}

TEST_F(CompileTest, EdgeCasesEvaluateAlike)
{
    const std::string longLine = "write('" + std::string(5000, 'a') + "'); write(b);";
    const std::string manyCalls = [] {
        std::string s;
        for (int i = 0; i < 300; i++) {
            s += "write(a, " + std::to_string(i) + ");";
        }
        return s + "\nwrite(zz);";
    }();
    struct Case {
        std::string script;
        int compiled;       // statements expected compiled; -1: not checked
    };
    const Case cases[] = {
        // Undefined in the 2nd of 3 statements.
        {"write(a);\nwrite(nope);\nwrite(b);", 4},
        {"write(a); zork(1); write(b);", 4},
        {"x = a;\ny = nope + 1;\nwrite(x);", 4},
        // Failing functions, with and without their own message.
        {"write(1); fail(2); write(3);", 4},
        {"write(escapeHtml(boom('x')));", 2},
        {"rec(fail());", 2},
        // The function table changes under the statements.
        {"write(gone()); redefine(); write(later('x'), gone(1)); write('y');", 5},
        {"redefine(); write(1);", 3},
        // Line feeds, carriage returns, comments, continuation of a call.
        {"write(a);\r\nwrite(b);\r\n", 3},
        {"write(\r\n  a,\r\n  b\r\n);\r\n\r\nwrite(n)\n", 3},
        {"write(a); // note\nwrite(b); /* more\n */ write(n);", 4},
        {"write(a) // no terminator", -1},
        {"x = a\nwrite(x);", -1},
        {"write(a) write(b);", 1},
        {"write(a)", 1},
        {"x = 5", -1},
        {"'lit'\n5;\n;;\nn;", -1},
        // Error texts show the line so far: functions record errors, the
        // line number a function sees.
        {"write(a);\n  note(b,\n n); write(x);", 4},
        {"x = 'a' - 1;", 2},
        {"f(,1)", -1},
        {"x = a + b + 'c' + 1 + n; write(x, x + x);", 3},
        {"x = 1 + 2 * 3 - n; y = -5; z = !0; w = 5 - -3;", 5},
        {"x = a = b; write(x, a);", 3},
        // Values that cost steps: long variables and joined strings.
        {"write(big, big + big); x = big + big + big; write(x);", 4},
        // Strings that take memory: operands kept, arguments, assignments
        // replacing what they held, a nested expression's operand freed
        // where it ends.
        {"x = big; x = x + 'a'; y = x; x = 1; write(x, y, big);", 6},
        {"write((big + 'a') + 'b', big, (n + 1) + big);", 0},
        {"write(escapeHtml(big + big), big); x = escapeHtml(big) + big;", 3},
        // An operator read from a "=" has code 0 and applies nothing, yet
        // its left operand is kept.
        {"write('abc' >= = 20, 1);", 2},
        {"s = 'ab'; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s; s = s + s;", 9},
        // Nested evaluations share the budget and nest deeper.
        {"try('write(1); write(nope); write(2);'); write(3);", 3},
        {"try('x = 1; for (i = 0; i < 5; i++) { x = x + i; }'); write(x);", 3},
        {"try('try(\\'write(n);\\');'); write(try('write(a)'));", 3},
        {"setv('q', 'v'); write(q); setv('q', big); write(q + q);", 5},
        {"write(a); if (1) { write(b); } write(n);", 1},
        {"write(a); var v = 1; write(v);", 1},
        {"write(a && b);", 0},
        {"write(escapeHtml(escapeHtml(escapeHtml(escapeHtml(escapeHtml(escapeHtml(escapeHtml("
         "escapeHtml(escapeHtml(a))))))))));", 0},
        {longLine, -1},
        {manyCalls, -1},
        {"", 1},
        {"\n\n  \n", 1},
        {"write(a); @", -1},
        {"write(a); x = 'unterminated", -1},
    };
    for (const Case &c : cases) {
        int n = compare(c.script);
        if (c.compiled >= 0) {
            EXPECT_EQ(n, c.compiled) << c.script;
        }
    }
}

// A function that evaluates the very script that calls it reads it without
// the kept tokens (they are in use), level after level until the nesting
// limit stops it, and the outer evaluation goes on compiled.
TEST_F(CompileTest, TheSameScriptNestedInsideItself)
{
    const std::string script = "write(a); x = try(SELF); write(x);";
    ejkept_t *kept = nullptr;
    ASSERT_EQ(ejPrepareKept(script.c_str(), &kept), 4);
    auto once = [&](ejkept_t **k) {
        fresh();
        ejSetGlobalVar(eid, "SELF", script.c_str());
        gLog.clear();
        char *r = k != nullptr ? ejEvalKept(eid, script.c_str(), k, nullptr)
                               : ejEval(eid, script.c_str(), nullptr);
        std::string out = r != nullptr ? r : "<failed>";
        for (const auto &l : gLog) {
            out += "\n" + l;
        }
        return out + "\n" + std::to_string(ep()->steps);
    };
    EXPECT_EQ(once(&kept), once(nullptr));
    ejFreeKept(kept);
}

} // namespace
