// Script parser and evaluator: evaluates while it parses, with no syntax tree.
//
// The same code runs with execution on or off. Off (the branch of an "if"
// not taken, the first pass over a loop's step and body) it reads over the
// text, still computing expressions on empty values, without assigning,
// calling or returning. A loop runs by putting the lexer back to saved
// positions and parsing the same text again, so each pass costs one parse.
//
// Values are strings. Operators apply strictly left to right; operands that
// are all digits count as numbers, anything else as a string ("-3" is a
// string). Every intermediate value travels in ep->result.
#include "script/ej.h"

#include <cctype>
#include <climits>
#include <cstring>

#ifdef EJ_FUZZING
// Fuzzing builds bound the work of one input: loop passes (the fuzz target
// resets the budget before each evaluation) and the length of joined strings
// (a loop can double a string on every pass). Unbounded, they would only
// report time and memory limits and hide real findings.
long ejFuzzPassesLeft;
constexpr size_t EJ_FUZZ_STRING_MAX = 1 << 16;
#endif

namespace {

// Nested parse steps in progress, over every instance and nested evaluation:
// it is the stack that the limit protects.
int parseDepth;

char firstChar(const char *s)
{
    return s != nullptr ? s[0] : '\0';
}

const char *orEmpty(const char *s)
{
    return s != nullptr ? s : "";
}

// Digits only; the empty string counts (as 0).
bool isNumeric(const char *s)
{
    for (; *s != '\0'; s++) {
        if (!std::isdigit(static_cast<unsigned char>(*s))) {
            return false;
        }
    }
    return true;
}

void setResultInt(ej_t *ep, int v)
{
    char buf[16];
    stritoa(v, buf, sizeof(buf));
    setstring(&ep->result, buf);
}

// 32-bit arithmetic that wraps instead of overflowing.
int wrap(unsigned int v)
{
    return static_cast<int>(v);
}

int evalExpr(ej_t *ep, const char *lhs, int rel, const char *rhs)
{
    lhs = orEmpty(lhs);
    rhs = orEmpty(rhs);
    if (isNumeric(lhs) && isNumeric(rhs)) {
        int l = ejAtoi(lhs);
        int r = ejAtoi(rhs);
        auto ul = static_cast<unsigned int>(l);
        auto ur = static_cast<unsigned int>(r);
        int v;
        switch (rel) {
        case OP_LESS: v = l < r; break;
        case OP_LESS_EQ: v = l <= r; break;
        case OP_GREATER: v = l > r; break;
        case OP_GREATER_EQ: v = l >= r; break;
        case OP_EQ: v = l == r; break;
        case OP_NOT_EQ: v = l != r; break;
        case OP_PLUS: v = wrap(ul + ur); break;
        case OP_MINUS: v = wrap(ul - ur); break;
        case OP_MUL: v = wrap(ul * ur); break;
        case OP_DIV: v = r != 0 ? l / r : 0; break;
        case OP_MOD: v = r != 0 ? l % r : 0; break;
        case OP_SHL: v = wrap(ul << (r & 31)); break;
        case OP_SHR: v = l >> (r & 31); break;
        case OP_INC: v = wrap(ul + 1); break;
        case OP_DEC: v = wrap(ul - 1); break;
        case OP_NOT: v = r == 0; break;
        default:
            ejError(ep, "Bad operator %d", rel);
            return -1;
        }
        setResultInt(ep, v);
        return 0;
    }

    int cmp = std::strcmp(lhs, rhs);
    int v;
    switch (rel) {
    case OP_PLUS: {
#ifdef EJ_FUZZING
        if (std::strlen(lhs) + std::strlen(rhs) > EJ_FUZZ_STRING_MAX) {
            ejError(ep, "String too long");
            return -1;
        }
#endif
        // A loop can make a string grow on every pass: the bytes cost, and
        // must fit in the memory left before they are allocated.
        size_t left = std::strlen(lhs);
        size_t right = std::strlen(rhs);
        size_t len = left + right;
        if (!ejMemoryFits(ep, len)) {
            ejMemoryError(ep);
            return -1;
        }
        ejSpend(ep, len / EJ_STEP_BYTES);
        // One block of the joined size: no copy of the left one to grow.
        auto *joined = static_cast<char *>(len < INT_MAX ? balloc(static_cast<int>(len + 1)) : nullptr);
        if (joined != nullptr) {
            std::memcpy(joined, lhs, left);
            std::memcpy(joined + left, rhs, right + 1);
        }
        bfreeSafe(ep->result);
        ep->result = joined;
        return 0;
    }
    case OP_LESS: v = cmp < 0; break;
    case OP_LESS_EQ: v = cmp <= 0; break;
    case OP_GREATER: v = cmp > 0; break;
    case OP_GREATER_EQ: v = cmp >= 0; break;
    case OP_EQ: v = cmp == 0; break;
    case OP_NOT_EQ: v = cmp != 0; break;
    default:
        ejError(ep, "Bad operator");
        return -1;
    }
    setResultInt(ep, v);
    return 0;
}

// Logic operators: both operands always evaluated. A non-numeric operand
// records a message but does not fail: the value is 0 and parsing goes on.
int evalCond(ej_t *ep, const char *lhs, int rel, const char *rhs)
{
    lhs = orEmpty(lhs);
    rhs = orEmpty(rhs);
    int v = 0;
    if (std::isdigit(static_cast<unsigned char>(lhs[0])) &&
        std::isdigit(static_cast<unsigned char>(rhs[0]))) {
        int l = ejAtoi(lhs);
        int r = ejAtoi(rhs);
        switch (rel) {
        case LOGIC_AND: v = l != 0 && r != 0; break;
        case LOGIC_OR: v = l != 0 || r != 0; break;
        default:
            ejError(ep, "Bad operator %d", rel);
            return -1;
        }
    } else {
        ejError(ep, "Conditional must be numeric");
    }
    setResultInt(ep, v);
    return 0;
}

int parseStmt(ej_t *ep, int state, int flags);

// A copy of the result as the left operand of an operator, in *lhs, whose
// bytes (*bytes) are taken from the memory budget in place of the copy it
// replaces; false, with the message recorded, when it does not fit.
bool keepOperand(ej_t *ep, char **lhs, size_t *bytes)
{
    size_t len = ep->result != nullptr ? std::strlen(ep->result) : 0;
    if (!ejMemoryTake(ep, len, *bytes)) {
        ejMemoryError(ep);
        return false;
    }
    setstring(lhs, ep->result);
    *bytes = len;
    return true;
}

// One nested parse step as parse() takes it (the nesting limit, the message
// for a failure that recorded none), for the steps whose state is known
// where they are taken: no dispatch on the state.
template <class Step>
inline int nested(ej_t *ep, Step step)
{
    if (parseDepth >= EJ_MAX_NESTING) {
        ejError(ep, "Script nested too deeply");
        return PS_ERROR;
    }
    parseDepth++;
    int outcome = step();
    parseDepth--;
    if (outcome == PS_ERROR && ep->error == nullptr) {
        ejError(ep, "Syntax error");
    }
    return outcome;
}

int operandOutcome(int outcome)
{
    return outcome != PS_OPERAND_DONE && outcome != PS_END ? PS_ERROR : outcome;
}

bool isOperatorToken(int tid)
{
    return tid == TK_OPERATOR || tid == TK_STEP || tid == TK_LOGIC;
}

int opCode(const ej_t *ep)
{
    return static_cast<unsigned char>(ep->token[0]);
}

// Operands and operators, left to right without precedence; after a logic
// operator the whole rest of the expression is its right operand.
int parseExpr(ej_t *ep, int flags)
{
    setstring(&ep->result, "");
    char *lhs = nullptr;
    size_t lhsBytes = 0;        // taken from the memory budget for lhs
    int rel = 0;
    int tid = 0;
    int rc = PS_ERROR;
    for (;;) {
        bool logic = tid == TK_LOGIC;
        if (logic ? parse(ep, PS_EXPR, flags) != PS_EXPR_DONE
                  : nested(ep, [&] { return operandOutcome(parseStmt(ep, PS_OPERAND, flags)); }) !=
                        PS_OPERAND_DONE) {
            break;
        }
        if (rel > 0) {
            // Both evaluators read their operands before they set the
            // result: the right one may be the result itself.
            int r = logic ? evalCond(ep, lhs, rel, ep->result) : evalExpr(ep, lhs, rel, ep->result);
            if (r < 0) {
                break;
            }
        }
        tid = ejLexGetToken(ep, PS_EXPR);
        if (isOperatorToken(tid)) {
            // The left operand of what follows; a lone operand needs no copy.
            if (!keepOperand(ep, &lhs, &lhsBytes)) {
                break;
            }
            rel = opCode(ep);
            if (!logic) {
                continue;
            }
        } else {
            ejLexPutbackToken(ep, tid, ep->token);
        }
        rc = PS_EXPR_DONE;
        break;
    }
    bfreeSafe(lhs);
    ejMemoryGive(ep, lhsBytes);
    return rc;
}

// Expressions joined by logic operators, up to a ")" or ";".
int parseCond(ej_t *ep, int flags)
{
    setstring(&ep->result, "");
    char *lhs = nullptr;
    size_t lhsBytes = 0;
    int op = 0;
    int rc = PS_ERROR;
    for (;;) {
        if (parse(ep, PS_EXPR, flags) != PS_EXPR_DONE) {
            break;
        }
        if (op > 0 && evalCond(ep, lhs, op, ep->result) < 0) {
            break;
        }
        int tid = ejLexGetToken(ep, PS_COND);
        if (tid == TK_LOGIC) {
            if (!keepOperand(ep, &lhs, &lhsBytes)) {
                break;
            }
            op = opCode(ep);
            continue;
        }
        ejLexPutbackToken(ep, tid, ep->token);
        if (tid == TK_CLOSE_PAREN || tid == TK_SEMICOLON) {
            rc = PS_COND_DONE;
            break;
        }
    }
    bfreeSafe(lhs);
    ejMemoryGive(ep, lhsBytes);
    return rc;
}

// Names after "var", each parsed as a declaration, ending with ";".
int parseDeclaration(ej_t *ep, int flags)
{
    for (;;) {
        if (ejLexGetToken(ep, PS_DECLS) != TK_NAME) {
            return PS_ERROR;
        }
        ejLexPutbackToken(ep, TK_NAME, ep->token);
        if (parse(ep, PS_DECL, flags) != PS_DECL_DONE) {
            return PS_ERROR;
        }
        int tid = ejLexGetToken(ep, PS_DECLS);
        if (tid == TK_SEMICOLON) {
            return PS_DECLS_DONE;
        }
        if (tid != TK_COMMA) {
            return PS_ERROR;
        }
    }
}

// Appends an owned argument, keeping the array null-terminated; false out of
// memory.
bool addArg(ejfunc_t *fp, char *arg)
{
    if (fp->args == nullptr) {
        fp->args = fp->inlineArgs;
    }
    int cap = fp->args == fp->inlineArgs ? EJ_INLINE_ARGS : fp->argCap;
    if (fp->nArgs + 1 >= cap) {
        if (cap > INT_MAX / 2 / static_cast<int>(sizeof(char *))) {
            return false;
        }
        int grownCap = cap * 2;
        auto *grown = static_cast<char **>(balloc(grownCap * static_cast<int>(sizeof(char *))));
        if (grown == nullptr) {
            return false;
        }
        std::memcpy(grown, fp->args, static_cast<size_t>(fp->nArgs) * sizeof(char *));
        if (fp->args != fp->inlineArgs) {
            bfree(fp->args);
        }
        fp->args = grown;
        fp->argCap = grownCap;
    }
    fp->args[fp->nArgs++] = arg;
    fp->args[fp->nArgs] = nullptr;
    return true;
}

// Argument values, appended to the current call record. An empty list is
// one empty expression: "f()" passes one empty argument.
int parseArgs(ej_t *ep, int flags)
{
    ejfunc_t *fp = ep->func;
    if (fp == nullptr) {
        return PS_ERROR;
    }
    int tid;
    do {
        if (nested(ep, [&] { return parseExpr(ep, flags); }) != PS_EXPR_DONE) {
            return PS_ERROR;
        }
        size_t len = ep->result != nullptr ? std::strlen(ep->result) : 0;
        if (!ejMemoryTake(ep, len)) {
            ejMemoryError(ep);
            return PS_ERROR;
        }
        fp->argBytes += len;
        char *copy = bstrdup(ep->result);
        if (copy == nullptr || !addArg(fp, copy)) {
            bfreeSafe(copy);
            return PS_ERROR;
        }
        tid = ejLexGetToken(ep, PS_ARGS);
    } while (tid == TK_COMMA);
    ejLexPutbackToken(ep, tid, ep->token);
    return PS_ARGS_DONE;
}

void freeFunc(ej_t *ep, ejfunc_t *fp)
{
    ejMemoryGive(ep, fp->argBytes);
    fp->argBytes = 0;
    for (int i = 0; i < fp->nArgs && fp->args != nullptr; i++) {
        bfreeSafe(fp->args[i]);
    }
    if (fp->args != nullptr && fp->args != fp->inlineArgs) {
        bfree(fp->args);
    }
    fp->args = nullptr;
    fp->nArgs = 0;
    if (!fp->nameKept) {
        clearString(&fp->fname);
    }
    fp->fname = nullptr;
}

// A name: assignment, step, declaration or plain read. 0, or -1 on failure.
int parseName(ej_t *ep, int state, int flags)
{
    bool execute = flags & EJ_EXECUTE;
    // Reading the next token replaces the token text, unless it is a kept
    // one.
    const char *kept = ejLexStableToken(ep);
    char *owned = kept == nullptr ? bstrdup(ep->token) : nullptr;
    const char *identifier = kept != nullptr ? kept : owned;
    if (identifier == nullptr) {
        return -1;
    }
    // A kept text carries its hash sum.
    auto getVar = [&](char **value) {
        return kept != nullptr ? ejGetVarSum(ep->eid, kept, ejLexKeptCache(kept)->nameSum, value)
                               : ejGetVar(ep->eid, identifier, value);
    };
    int rc = -1;
    char *value = nullptr;
    int tid = ejLexGetToken(ep, state);

    if (tid == TK_ASSIGN) {
        if (parse(ep, PS_EXPR, flags) != PS_EXPR_DONE) {
            goto done;
        }
        if (execute) {
            // Assigning a name that is not in a block table makes a global.
            int vid = getVar(&value);
            bool local = state == PS_DECL || vid > 0;
            int target = local ? ep->variableMax - 1 : 0;
            if (ejAssignVar(ep, identifier, local, vid == target ? value : nullptr, ep->result) < 0) {
                ejMemoryError(ep);
                goto done;
            }
        }
    } else if (tid == TK_STEP) {
        if (execute) {
            int code = opCode(ep);
            int vid = getVar(&value);
            if (vid < 0) {
                ejError(ep, "Undefined variable %s\n", identifier);
                goto done;
            }
            setstring(&ep->result, value);
            if (evalExpr(ep, value, code, "1") < 0) {
                goto done;
            }
            if (ejAssignVar(ep, identifier, vid > 0, value, ep->result) < 0) {
                ejMemoryError(ep);
                goto done;
            }
        }
    } else {
        if (state == PS_DECL) {
            // Declared even when not executing.
            int vid = getVar(&value);
            if (vid > 0) {
                ejError(ep, "Variable already declared");
                goto done;
            }
            // With no block open, a global's value goes.
            ejAssignVar(ep, identifier, true, vid == ep->variableMax - 1 ? value : nullptr, nullptr);
            value = nullptr;
        } else if (execute) {
            if (getVar(&value) < 0) {
                ejError(ep, "Undefined variable %s\n", identifier);
                goto done;
            }
            if (value != nullptr) {
                ejSpend(ep, std::strlen(value) / EJ_STEP_BYTES);
            }
        }
        setstring(&ep->result, value);
        ejLexPutbackToken(ep, tid, ep->token);
    }
    rc = 0;
done:
    bfreeSafe(owned);
    return rc;
}

// A call; the lexer has pushed the "(" back. The value is what the function
// left in ep->result: the last argument's value unless it set its own.
int parseCall(ej_t *ep, int state, int flags)
{
    ejfunc_t func{};
    ejfunc_t *saveFunc = ep->func;
    if (const char *kept = ejLexStableToken(ep); kept != nullptr) {
        func.fname = const_cast<char *>(kept);
        func.nameKept = true;
        func.cache = ejLexKeptCache(kept);
    } else {
        func.fname = bstrdup(ep->token);
    }
    ep->func = &func;
    setstring(&ep->result, "");

    int rc = -1;
    if (ejLexGetToken(ep, state) == TK_OPEN_PAREN &&
        nested(ep, [&] { return parseArgs(ep, flags); }) == PS_ARGS_DONE &&
        (!(flags & EJ_EXECUTE) || evalFunction(ep) >= 0)) {
        rc = 0;
    }
    freeFunc(ep, &func);
    ep->func = saveFunc;
    if (rc == 0 && ejLexGetToken(ep, state) != TK_CLOSE_PAREN) {
        rc = -1;
    }
    return rc;
}

// One branch of an "if": PS_STATEMENT_DONE, PS_RETURN or PS_ERROR.
int parseBranch(ej_t *ep, int flags)
{
    int st = parse(ep, PS_STATEMENT, flags);
    return st == PS_RETURN || st == PS_STATEMENT_DONE ? st : PS_ERROR;
}

// After "if". The condition holds when its value starts with "1".
int parseIf(ej_t *ep, int state, int flags)
{
    if (ejLexGetToken(ep, state) != TK_OPEN_PAREN || parse(ep, PS_COND, flags) != PS_COND_DONE ||
        ejLexGetToken(ep, state) != TK_CLOSE_PAREN) {
        return PS_ERROR;
    }
    bool cond = firstChar(ep->result) == '1';
    int thenFlags = cond ? flags : flags & ~EJ_EXECUTE;
    int elseFlags = cond ? flags & ~EJ_EXECUTE : flags;

    int st = parseBranch(ep, thenFlags);
    if (st != PS_STATEMENT_DONE) {
        return st;
    }
    ejRemoveNewlines(ep, state);
    if (ejLexGetToken(ep, state) != TK_ELSE) {
        ejLexPutbackToken(ep, ep->tid, ep->token);
        return PS_STATEMENT_DONE;
    }
    return parseBranch(ep, elseFlags);
}

// After "for". The first pass reads the step and body without executing
// them and remembers where each starts; the passes then jump back. The loop
// runs while the condition does not start with "0" (unlike "if"); only the
// evaluation's step budget bounds its passes.
int parseFor(ej_t *ep, int state, int flags)
{
    ejinput_t condState{};
    ejinput_t stepState{};
    ejinput_t bodyState{};
    ejinput_t endState{};
    int rc = PS_ERROR;
    int noExec = flags & ~EJ_EXECUTE;
    bool runs;

    if (ejLexGetToken(ep, state) != TK_OPEN_PAREN || parse(ep, PS_OPERAND, flags) != PS_OPERAND_DONE ||
        ejLexGetToken(ep, state) != TK_SEMICOLON) {
        goto done;
    }
    ejLexSaveInputState(ep, &condState);
    if (parse(ep, PS_COND, flags) != PS_COND_DONE) {
        goto done;
    }
    runs = firstChar(ep->result) != '0';
    if (ejLexGetToken(ep, state) != TK_SEMICOLON) {
        goto done;
    }
    ejLexSaveInputState(ep, &stepState);
    if (parse(ep, PS_OPERAND, noExec) != PS_OPERAND_DONE || ejLexGetToken(ep, state) != TK_CLOSE_PAREN) {
        goto done;
    }
    ejLexSaveInputState(ep, &bodyState);
    if (parse(ep, PS_STATEMENT, noExec) != PS_STATEMENT_DONE) {
        goto done;
    }
    ejLexSaveInputState(ep, &endState);

    while (runs && (flags & EJ_EXECUTE)) {
        ejLexRestoreInputState(ep, &bodyState);
        int st = parseBranch(ep, flags);
        if (st != PS_STATEMENT_DONE) {
            rc = st;
            goto done;
        }
        ejLexRestoreInputState(ep, &stepState);
        if (parse(ep, PS_OPERAND, flags) != PS_OPERAND_DONE) {
            goto done;
        }
        ejLexRestoreInputState(ep, &condState);
        if (parse(ep, PS_COND, flags) != PS_COND_DONE) {
            goto done;
        }
        runs = firstChar(ep->result) != '0';
#ifdef EJ_FUZZING
        if (--ejFuzzPassesLeft <= 0) {
            break;
        }
#endif
    }
    ejLexRestoreInputState(ep, &endState);
    rc = PS_STATEMENT_DONE;

done:
    // Also on a "return" from the body, which ends the evaluation.
    ejLexFreeInputState(ep, &condState);
    ejLexFreeInputState(ep, &stepState);
    ejLexFreeInputState(ep, &bodyState);
    ejLexFreeInputState(ep, &endState);
    return rc;
}

// A "{": statements up to the matching "}". A token that cannot start a
// statement comes back on every round; as at the top level, that fails
// instead of looping for ever.
int parseBlock(ej_t *ep, int flags)
{
    ejprogress_t progress{};
    int st;
    do {
        st = parse(ep, PS_STATEMENT, flags);
        if (st == PS_STATEMENT_DONE && ejNoProgress(ep, &progress)) {
            return PS_ERROR;
        }
    } while (st == PS_STATEMENT_DONE);
    if (st == PS_RETURN) {
        return st;
    }
    if (st == PS_ERROR || ejLexGetToken(ep, PS_STATEMENT) != TK_CLOSE_BRACE) {
        return PS_ERROR;
    }
    return PS_STATEMENT_DONE;
}

// One statement (PS_STATEMENT), operand (PS_OPERAND) or declared name
// (PS_DECL).
int parseStmt(ej_t *ep, int state, int flags)
{
    bool expectSemi = false;
    bool execute = flags & EJ_EXECUTE;
    int st;

    for (bool done = false; !done;) {
        int tid = ejLexGetToken(ep, state);
        switch (tid) {
        case TK_ERROR:
            state = PS_ERROR;
            done = true;
            break;

        case TK_END:
            state = PS_END;
            done = true;
            break;

        case TK_NEWLINE:
            break;

        case TK_SEMICOLON:
            // An empty statement; elsewhere it ends what came before.
            if (state != PS_STATEMENT) {
                ejLexPutbackToken(ep, tid, ep->token);
            }
            done = true;
            break;

        case TK_LITERAL:
            setstring(&ep->result, ep->token);
            expectSemi = true;
            done = true;
            break;

        case TK_NAME:
            if (parseName(ep, state, flags) < 0) {
                return PS_ERROR;
            }
            expectSemi = true;
            done = true;
            break;

        case TK_CALL:
            if (parseCall(ep, state, flags) < 0) {
                return PS_ERROR;
            }
            expectSemi = true;
            done = true;
            break;

        case TK_OPEN_PAREN:
            if (state == PS_OPERAND) {
                if (parse(ep, PS_EXPR, flags) != PS_EXPR_DONE ||
                    ejLexGetToken(ep, state) != TK_CLOSE_PAREN) {
                    return PS_ERROR;
                }
                return PS_OPERAND_DONE;
            }
            done = true;        // dropped
            break;

        case TK_CLOSE_PAREN:
            ejLexPutbackToken(ep, tid, ep->token);
            return PS_OPERAND_DONE;

        case TK_OPEN_BRACE:
            if (state != PS_STATEMENT) {
                return PS_ERROR;
            }
            return parseBlock(ep, flags);

        case TK_CLOSE_BRACE:
            if (state != PS_STATEMENT) {
                return PS_ERROR;
            }
            ejLexPutbackToken(ep, tid, ep->token);
            return PS_BLOCK_END;

        case TK_IF:
        case TK_FOR:
            if (state != PS_STATEMENT) {
                return PS_ERROR;
            }
            st = tid == TK_IF ? parseIf(ep, state, flags) : parseFor(ep, state, flags);
            if (st != PS_STATEMENT_DONE) {
                return st;
            }
            done = true;
            break;

        case TK_VAR:
            if (parse(ep, PS_DECLS, flags) != PS_DECLS_DONE) {
                return PS_ERROR;
            }
            done = true;
            break;

        case TK_RETURN:
            if (parse(ep, PS_EXPR, flags) != PS_EXPR_DONE) {
                return PS_ERROR;
            }
            if (execute) {
                // Lexical errors in what follows are read over; running out
                // of budget is not.
                while (ejLexGetToken(ep, state) != TK_END) {
                    if (ep->steps < 0) {
                        return PS_ERROR;
                    }
                }
                return PS_RETURN;
            }
            break;              // not executing: the ";" ends it

        default:
            // ",", operators, "=", "++", "else": left for the expression
            // around, as an operator with the same text.
            ejLexPutbackToken(ep, TK_OPERATOR, ep->token);
            done = true;
            break;
        }
    }

    if (expectSemi && state == PS_STATEMENT) {
        int tid = ejLexGetToken(ep, state);
        if (tid != TK_SEMICOLON && tid != TK_NEWLINE) {
            return PS_ERROR;
        }
        ejRemoveNewlines(ep, state);
    }

    switch (state) {
    case PS_STATEMENT: return PS_STATEMENT_DONE;
    case PS_DECL: return PS_DECL_DONE;
    case PS_OPERAND: return PS_OPERAND_DONE;
    case PS_END: return PS_END;
    default: return PS_ERROR;
    }
}

} // namespace

int parse(ej_t *ep, int state, int flags)
{
    if (parseDepth >= EJ_MAX_NESTING) {
        ejError(ep, "Script nested too deeply");
        return PS_ERROR;
    }
    parseDepth++;
    int outcome;
    switch (state) {
    case PS_COND:
        outcome = parseCond(ep, flags);
        break;
    case PS_EXPR:
        outcome = parseExpr(ep, flags);
        break;
    case PS_OPERAND:
        outcome = parseStmt(ep, state, flags);
        if (outcome != PS_OPERAND_DONE && outcome != PS_END) {
            outcome = PS_ERROR;
        }
        break;
    case PS_STATEMENT:
        outcome = parseStmt(ep, state, flags);
        if (outcome != PS_STATEMENT_DONE && outcome != PS_END && outcome != PS_BLOCK_END &&
            outcome != PS_RETURN) {
            outcome = PS_ERROR;
        }
        break;
    case PS_ARGS:
        outcome = parseArgs(ep, flags);
        break;
    case PS_DECLS:
        outcome = parseDeclaration(ep, flags);
        break;
    case PS_DECL:
        outcome = parseStmt(ep, state, flags);
        if (outcome != PS_DECL_DONE && outcome != PS_END) {
            outcome = PS_ERROR;
        }
        break;
    default:
        outcome = state;
        break;
    }
    parseDepth--;
    // An older message may stand for a later failure that records none.
    if (outcome == PS_ERROR && ep->error == nullptr) {
        ejError(ep, "Syntax error");
    }
    return outcome;
}

int &ejParseDepth()
{
    return parseDepth;
}

int ejEvalExpr(ej_t *ep, const char *lhs, int rel, const char *rhs)
{
    return evalExpr(ep, lhs, rel, rhs);
}

bool ejAddArg(ejfunc_t *fp, char *arg)
{
    return addArg(fp, arg);
}
