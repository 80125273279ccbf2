// Script lexer: tokens and their texts, keywords only in statement position,
// line tracking, escapes, comments, errors, push-back and saved positions.
#include "script_fixture.h"

#include <cstring>

namespace {

struct Tok {
    int id;
    std::string text;
    bool operator==(const Tok &o) const { return id == o.id && text == o.text; }
};

std::ostream &operator<<(std::ostream &os, const Tok &t)
{
    os << "{" << t.id << ", \"";
    for (unsigned char c : t.text) {
        if (c < 32) {
            os << "\\" << static_cast<int>(c);
        } else {
            os << c;
        }
    }
    return os << "\"}";
}

std::string code(int c)
{
    return std::string(1, static_cast<char>(c));
}

class LexTest : public ScriptTest {
protected:
    void open(const char *script)
    {
        ASSERT_EQ(ejLexOpenScript(ep(), script), 0);
    }
    void close()
    {
        ejLexCloseScript(ep());
        ep()->input = nullptr;
    }
    Tok next(int state = PS_STATEMENT)
    {
        int id = ejLexGetToken(ep(), state);
        EXPECT_EQ(id, ep()->tid);
        return {id, ep()->token};
    }
    // Every token up to and including TK_END or TK_ERROR.
    std::vector<Tok> lex(const char *script, int state = PS_STATEMENT)
    {
        std::vector<Tok> out;
        open(script);
        for (int i = 0; i < 100; i++) {
            out.push_back(next(state));
            if (out.back().id == TK_END || out.back().id == TK_ERROR) {
                break;
            }
        }
        lastLine = ep()->input->lineNumber;
        close();
        return out;
    }
    int lastLine = 0;
};

const Tok END{TK_END, ""};

TEST_F(LexTest, TokenSequences)
{
    struct Case {
        const char *script;
        int state;
        std::vector<Tok> tokens;
    };
    const Case cases[] = {
        {"", PS_STATEMENT, {END}},
        {" \t \t", PS_STATEMENT, {END}},
        {"\n", PS_STATEMENT, {{TK_NEWLINE, ""}, END}},
        {"a=b", PS_STATEMENT, {{TK_NAME, "a"}, {TK_ASSIGN, ""}, {TK_NAME, "b"}, END}},
        {"a = b", PS_STATEMENT, {{TK_NAME, "a"}, {TK_ASSIGN, ""}, {TK_NAME, "b"}, END}},
        {"x = 10\n", PS_STATEMENT,
         {{TK_NAME, "x"}, {TK_ASSIGN, ""}, {TK_LITERAL, "10"}, {TK_NEWLINE, ""}, END}},
        // A line feed after a name gives no token.
        {"x = y\nz", PS_STATEMENT, {{TK_NAME, "x"}, {TK_ASSIGN, ""}, {TK_NAME, "y"}, {TK_NAME, "z"}, END}},
        {"foo (1)", PS_STATEMENT,
         {{TK_CALL, "foo"}, {TK_OPEN_PAREN, "("}, {TK_LITERAL, "1"}, {TK_CLOSE_PAREN, ")"}, END}},
        {"foo\n(1)", PS_STATEMENT,
         {{TK_CALL, "foo"}, {TK_OPEN_PAREN, "("}, {TK_LITERAL, "1"}, {TK_CLOSE_PAREN, ")"}, END}},
        // Keywords only in statement position; after "if" the "(" is lost.
        {"if(x)", PS_STATEMENT, {{TK_IF, "if"}, {TK_NAME, "x"}, {TK_CLOSE_PAREN, ")"}, END}},
        {"if (x)", PS_EXPR, {{TK_CALL, "if"}, {TK_OPEN_PAREN, "("}, {TK_NAME, "x"}, {TK_CLOSE_PAREN, ")"}, END}},
        {"else var for", PS_STATEMENT, {{TK_ELSE, "else"}, {TK_VAR, "var"}, {TK_FOR, "for"}, END}},
        {"return(x)", PS_STATEMENT,
         {{TK_RETURN, "return"}, {TK_OPEN_PAREN, "("}, {TK_NAME, "x"}, {TK_CLOSE_PAREN, ")"}, END}},
        {"return;", PS_STATEMENT, {{TK_RETURN, "return"}, {TK_SEMICOLON, ";"}, END}},
        {"return x", PS_STATEMENT, {{TK_RETURN, "return"}, {TK_NAME, "x"}, END}},
        {"If", PS_STATEMENT, {{TK_NAME, "If"}, END}},
        {"{};,", PS_STATEMENT,
         {{TK_OPEN_BRACE, "{"}, {TK_CLOSE_BRACE, "}"}, {TK_SEMICOLON, ";"}, {TK_COMMA, ","}, END}},
        // Only decimal digits make a number.
        {"9abc", PS_STATEMENT, {{TK_LITERAL, "9"}, {TK_NAME, "abc"}, END}},
        {"0x1F", PS_STATEMENT, {{TK_LITERAL, "0"}, {TK_NAME, "x1F"}, END}},
        {"\\abc", PS_STATEMENT, {{TK_NAME, "abc"}, END}},
        {"a\\b$_1", PS_STATEMENT, {{TK_NAME, "ab$_1"}, END}},
        {"a && b || c", PS_STATEMENT,
         {{TK_NAME, "a"}, {TK_LOGIC, code(LOGIC_AND)}, {TK_NAME, "b"}, {TK_LOGIC, code(LOGIC_OR)}, {TK_NAME, "c"}, END}},
        {"i++ j--", PS_STATEMENT,
         {{TK_NAME, "i"}, {TK_STEP, code(OP_INC)}, {TK_NAME, "j"}, {TK_STEP, code(OP_DEC)}, END}},
        // Quotes of the other kind are ordinary characters.
        {"'a\"b' \"a'b\" ''", PS_STATEMENT,
         {{TK_LITERAL, "a\"b"}, {TK_LITERAL, "a'b"}, {TK_LITERAL, ""}, END}},
        {"'line\nfeed'", PS_STATEMENT, {{TK_LITERAL, "line\nfeed"}, END}},
        {"x = 1; // note\n", PS_STATEMENT,
         {{TK_NAME, "x"}, {TK_ASSIGN, ""}, {TK_LITERAL, "1"}, {TK_SEMICOLON, ";"}, END}},
        {"/* a ***/ b", PS_STATEMENT, {{TK_NAME, "b"}, END}},
        {"/* a */", PS_STATEMENT, {END}},
        {"// a *\nb", PS_STATEMENT, {{TK_NAME, "b"}, END}},
        // "=" alone is the assignment; a "-" after "<" is its own operator.
        {"a<-1", PS_STATEMENT, {{TK_NAME, "a"}, {TK_OPERATOR, code(OP_LESS)}, {TK_OPERATOR, code(OP_MINUS)}, {TK_LITERAL, "1"}, END}},
        // High bytes are ordinary characters inside a literal.
        {"'caf\xc3\xa9'", PS_STATEMENT, {{TK_LITERAL, "caf\xc3\xa9"}, END}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(lex(c.script, c.state), c.tokens);
    }
}

TEST_F(LexTest, OperatorCodes)
{
    struct Case {
        const char *text;
        int id;
        int code;
    };
    const Case cases[] = {
        {"<", TK_OPERATOR, OP_LESS},        {"<=", TK_OPERATOR, OP_LESS_EQ},
        {">", TK_OPERATOR, OP_GREATER},     {">=", TK_OPERATOR, OP_GREATER_EQ},
        {"==", TK_OPERATOR, OP_EQ},         {"!=", TK_OPERATOR, OP_NOT_EQ},
        {"+", TK_OPERATOR, OP_PLUS},        {"-", TK_OPERATOR, OP_MINUS},
        {"/", TK_OPERATOR, OP_DIV},         {"%", TK_OPERATOR, OP_MOD},
        {"<<", TK_OPERATOR, OP_SHL},        {">>", TK_OPERATOR, OP_SHR},
        {"*", TK_OPERATOR, OP_MUL},         {"++", TK_STEP, OP_INC},
        {"--", TK_STEP, OP_DEC},            {"!", TK_OPERATOR, OP_NOT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Followed by a blank: a lone operator at the very end is an error.
        std::string script = std::string(c.text) + " 1";
        std::vector<Tok> want{{c.id, code(c.code)}, {TK_LITERAL, "1"}, END};
        EXPECT_EQ(lex(script.c_str()), want);
    }
}

TEST_F(LexTest, Escapes)
{
    struct Case {
        const char *script;
        std::string text;
    };
    const Case cases[] = {
        {"'\\x41'", "A"},
        {"'\\102'", "B"},
        {"'\\1019'", "A9"},          // at most three octal digits
        {"'\\u0041'", "A"},
        {"'\\u4142'", std::string(1, static_cast<char>((0x41 * 16 + 0x42) & 0xFF))},
        {"'\\n\\b\\f\\r\\t'", "\n\b\f\r\t"},
        {"'\\'\\\"\\\\'", "'\"\\"},
        {"'\\xg'", std::string()},   // no digits: a zero byte ends the text
        {"'\\8'", std::string()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        std::vector<Tok> want{{TK_LITERAL, c.text}, END};
        EXPECT_EQ(lex(c.script), want);
    }
}

TEST_F(LexTest, ErrorsRecordTheirMessage)
{
    struct Case {
        const char *script;
        const char *message;
    };
    const Case cases[] = {
        {"'\\q'", "Invalid Escape Sequence"},
        {"'\\", "Invalid Escape Sequence"},
        {"'abc", "Unmatched Quote"},
        {"'", "Syntax Error"},
        {"a & b", "Syntax Error"},
        {"a |", "Syntax Error"},
        {"x +", "Syntax Error"},
        {"x = 1; // note", "Syntax Error"},
        {"/* a **/ b", "Syntax Error"},
        {"/* a *", "Syntax Error"},
        {"#x", "Invalid identifier #x"},
        {"\f", "Invalid identifier \f"},
        {"\v1", "Invalid identifier \v1"},
        {"1.5", "Invalid identifier .5"},
        {"caf\xc3\xa9", "Invalid identifier \xc3"},
        {"\xc3\xa9", "Invalid identifier \xc3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        std::vector<Tok> toks = lex(c.script);
        ASSERT_FALSE(toks.empty());
        EXPECT_EQ(toks.back().id, TK_ERROR);
        ASSERT_NE(ep()->error, nullptr);
        EXPECT_EQ(messageOf(ep()->error), c.message);
    }
}

TEST_F(LexTest, LineNumberAndTextOfTheErrorLine)
{
    std::vector<Tok> toks = lex("x = 10\n");
    EXPECT_EQ(toks.size(), 5u);
    EXPECT_EQ(lastLine, 2);

    lex("a = 1;\n\nb = #;");
    EXPECT_STREQ(ep()->error, "Invalid identifier #\n At line 3, line => \n\nb = #;\n");
}

TEST_F(LexTest, PushedBackTokenComesNextWhateverTheState)
{
    open("if b");
    EXPECT_EQ(next(PS_EXPR), (Tok{TK_NAME, "if"}));
    ejLexPutbackToken(ep(), TK_OPERATOR, "x");
    ejLexPutbackToken(ep(), TK_LITERAL, "second");
    EXPECT_EQ(next(PS_STATEMENT), (Tok{TK_LITERAL, "second"}));
    EXPECT_EQ(next(PS_STATEMENT), (Tok{TK_NAME, "b"}));
    EXPECT_EQ(next(), END);
    close();
}

TEST_F(LexTest, RestoringASavedStateReplaysTheTokens)
{
    open("a b c d");
    EXPECT_EQ(next().text, "a");
    Tok b = next();
    ejLexPutbackToken(ep(), b.id, b.text.c_str());

    ejinput_t saved{};
    ejLexSaveInputState(ep(), &saved);
    EXPECT_EQ(next().text, "b");
    EXPECT_EQ(next().text, "c");
    ejLexRestoreInputState(ep(), &saved);
    EXPECT_EQ(next().text, "b");
    EXPECT_EQ(next().text, "c");
    EXPECT_EQ(next().text, "d");
    EXPECT_EQ(next(), END);
    ejLexFreeInputState(ep(), &saved);
    EXPECT_EQ(saved.putBackToken, nullptr);
    close();
}

TEST_F(LexTest, LongTokensGrowTheTokenQueue)
{
    std::string longName(5000, 'n');
    std::string script = "'" + std::string(3000, 's') + "' " + longName;
    std::vector<Tok> want{{TK_LITERAL, std::string(3000, 's')}, {TK_NAME, longName}, END};
    EXPECT_EQ(lex(script.c_str()), want);
}

// The token is built straight into its queue while two bytes are free before
// the buffer's end and through the queue's growth after that: texts that end
// just before, at and just after each edge come out whole.
TEST_F(LexTest, TokensAtTheEdgesOfTheTokenQueue)
{
    for (size_t n : {125u, 126u, 127u, 128u, 129u, 255u, 256u, 257u, 767u, 768u}) {
        std::string name(n, 'n');
        std::string lit(n, 'l');
        std::string script = name + " '" + lit + "' " + name + "(";
        std::vector<Tok> want{{TK_NAME, name}, {TK_LITERAL, lit}, {TK_CALL, name},
                              {TK_OPEN_PAREN, "("}, END};
        EXPECT_EQ(lex(script.c_str()), want) << n;
    }
}

// The script queue is read in place and characters go back in front of the
// read position; a script whose text wraps around the end of the buffer
// (tokens across the wrap, a look-ahead given back at the buffer's start)
// reads as the same script laid out straight.
TEST_F(LexTest, ScriptTextAcrossTheQueueWrap)
{
    const std::string text = "abc = 12; if (x) y(1)\n";
    std::vector<Tok> want = lex(text.c_str());
    for (size_t cut = 0; cut <= text.size(); cut++) {
        open("");
        ringq_t *q = &ep()->input->script;
        // The first cut bytes go at the very end of the buffer, the rest at
        // its start.
        int head = static_cast<int>(cut);
        q->servp = q->endbuf - head;
        std::memcpy(q->servp, text.data(), cut);
        std::memcpy(q->buf, text.data() + cut, text.size() - cut);
        q->endp = q->buf + (text.size() - cut);
        if (head == 0) {
            q->servp = q->buf;
        }
        std::vector<Tok> got;
        for (int i = 0; i < 40; i++) {
            got.push_back(next());
            if (got.back().id == TK_END || got.back().id == TK_ERROR) {
                break;
            }
        }
        EXPECT_EQ(ep()->input->lineNumber, 2) << cut;
        close();
        EXPECT_EQ(got, want) << "cut at " << cut;
    }
}

// The push-back text is kept in the block it already holds while it fits:
// a longer text after a shorter one, the held text itself and a tail of it,
// and a restore over a held text all give back exactly their own text.
TEST_F(LexTest, PushBackTextsReuseTheirBlock)
{
    open("z");
    std::string longer(200, 'L');
    const char *texts[] = {"ab", longer.c_str(), "x", "", "second"};
    for (const char *t : texts) {
        ejLexPutbackToken(ep(), TK_NAME, t);
        EXPECT_EQ(next(), (Tok{TK_NAME, t}));
    }
    ejLexPutbackToken(ep(), TK_NAME, "self");
    ejLexPutbackToken(ep(), TK_NAME, ep()->input->putBackToken);
    EXPECT_EQ(next(), (Tok{TK_NAME, "self"}));
    ejLexPutbackToken(ep(), TK_NAME, "tail");
    ejLexPutbackToken(ep(), TK_NAME, ep()->input->putBackToken + 2);
    EXPECT_EQ(next(), (Tok{TK_NAME, "il"}));

    ejLexPutbackToken(ep(), TK_LITERAL, "saved");
    ejinput_t saved{};
    ejLexSaveInputState(ep(), &saved);
    EXPECT_EQ(next(), (Tok{TK_LITERAL, "saved"}));
    ejLexPutbackToken(ep(), TK_NAME, longer.c_str());
    ejLexRestoreInputState(ep(), &saved);
    EXPECT_EQ(next(), (Tok{TK_LITERAL, "saved"}));
    EXPECT_EQ(next(), (Tok{TK_NAME, "z"}));
    EXPECT_EQ(next(), END);
    ejLexFreeInputState(ep(), &saved);
    close();
}

// An engine's next evaluation reuses the input of the last one: nothing of
// the earlier script (its rest, a pushed-back token, its line) shows, and a
// script too large to keep is followed by a small one as usual.
TEST_F(LexTest, AnInputServesTheNextEvaluationClean)
{
    open("first second\nthird");
    EXPECT_EQ(next().text, "first");
    ejLexPutbackToken(ep(), TK_LITERAL, "pushed");
    close();
    EXPECT_EQ(lex("a"), (std::vector<Tok>{{TK_NAME, "a"}, END}));
    EXPECT_EQ(lastLine, 1);

    std::string big = std::string(40000, ' ') + "big";
    EXPECT_EQ(lex(big.c_str()), (std::vector<Tok>{{TK_NAME, "big"}, END}));
    open("#bad");
    EXPECT_EQ(next().id, TK_ERROR);
    EXPECT_NE(std::string(ep()->error).find("At line 1, line => \n\n#bad\n"), std::string::npos)
        << ep()->error;
    close();
}

} // namespace
