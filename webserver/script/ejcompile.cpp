// Compiled statements: the straight-line statements of a kept script (calls,
// variable reads, literals, assignments and operators) kept as a list of
// operations, so that evaluating the script again reads no tokens.
//
// A statement of this kind reads the same tokens whatever its values are, so
// everything the parser does besides computing values is known in advance:
// the tokens it reads with their steps, the nesting of its parse steps, and
// the lexer's state (read position, line number, line text, pushed-back
// token) at every point where something can look at it (a function call, an
// error text) and where the statement ends. A compile pass walks the tokens
// exactly as the parser reads them and records that; values, and the steps
// they cost, are computed when the statement runs, where the parser computes
// them. When the budget runs out at one of the reads, the parser goes on with
// every further read failing (a call may still be made); that path is
// compiled as well, one per read. Anything else (if, for, var, return,
// blocks, logic operators, a lexical error) is not compiled: the parser
// takes over at the start of that statement, the lexer in the state the
// statement before it left.
//
// This file does not evaluate on its own: the statement loop of an
// evaluation (ej.cpp) runs compiled statements while it can, and each
// script's compiled form is its own.
#include "script/ej.h"

#include <climits>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Every operation first makes the token reads the parser makes before it:
// nreads of them from read rfirst on, costing rcost steps besides one each.
enum opKind : unsigned char {
    C_CLEAR,    // the result emptied
    C_LITERAL,  // the result becomes text
    C_VAR,      // the result becomes the value of variable text (in state snap
                // when it is undefined)
    C_LHS,      // left operand slot becomes a copy of the result (in state
                // snap when it does not fit in the memory left)
    C_ENDEXPR,  // the expression of left operand slot ends: its copy goes
    C_APPLY,    // the result becomes left operand slot, operator a, result
    C_CALL,     // call record slot opened for function text
    C_ARG,      // a copy of the result appended to call record slot
    C_INVOKE,   // the function of call record slot called, in state snap, at
                // nesting a
    C_ENDCALL,  // call record slot closed
    C_ASSIGN,   // variable text set to the result (in state snap when it
                // does not fit in the memory left)
    C_DONE,     // the statement ends with outcome a in state snap
};

struct cop_t {
    opKind kind;
    unsigned char slot;
    unsigned short nreads;
    int a;
    int snap;
    int rfirst;
    int rcost;
    const char *text;
    unsigned sum;           // text's hash sum (variables)
};

struct cstmt_t {
    int ops;                // its first operation
    int maxDepth;           // nested parse steps it reaches
    int operands;           // left operand slots it uses
    bool endOnly;           // it only reads the end of the script
};

// Call records and left operands of one statement: its nesting of calls and
// operators.
constexpr int MAX_SLOTS = 8;
constexpr int MAX_STMTS = 256;
// Reads of one statement: each has its own path for a budget that runs out
// there, so a statement's operations grow with the square of its reads.
constexpr int MAX_READS = 64;
// Operations and states of one script, and the memory all compiled scripts
// together may hold; past them statements are left to the parser.
constexpr size_t MAX_OPS = 8192;
constexpr long COMPILED_BYTES_MAX = 8L * 1024 * 1024;
long compiledBytes;
// Room for the argument copies of a statement's calls: they live only while
// their call does, so short ones need no block of their own.
constexpr int ARG_ROOM = 1024;

bool sameState(const ejlexstate_t &a, const ejlexstate_t &b)
{
    return a.pos == b.pos && a.lineNumber == b.lineNumber && a.lineStart == b.lineStart &&
           a.lineColumn == b.lineColumn && a.pbId == b.pbId && a.pbText == b.pbText &&
           a.tid == b.tid && a.token == b.token;
}

} // namespace

struct ejcompiled_t {
    long bytes = 0;                 // what it holds, roughly
    std::vector<cop_t> ops;
    std::vector<ejlexstate_t> snaps;
    std::vector<int> readCost;      // per read: steps besides its own one
    std::vector<int> readFail;      // per read: the operation that follows
                                    // when it fails
    std::vector<cstmt_t> stmts;
    std::vector<ejfncache_t *> texts;
    std::unordered_map<std::string, const char *> textOf;
};

namespace {

// A text that stays until the compiled form goes, with a look-up in front as
// kept token texts have, so that the parser may take it for one.
const char *stableText(ejcompiled_t *cc, const char *s)
{
    if (s == nullptr) {
        return nullptr;
    }
    std::string key(s);
    if (auto it = cc->textOf.find(key); it != cc->textOf.end()) {
        return it->second;
    }
    size_t len = key.size();
    auto *cache = static_cast<ejfncache_t *>(balloc(static_cast<int>(sizeof(ejfncache_t) + len + 1)));
    if (cache == nullptr) {
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(cache + 1);
    std::memcpy(text, s, len + 1);
    *cache = {-1, symHashSum(text), 0, nullptr};
    cc->texts.push_back(cache);
    cc->textOf.emplace(std::move(key), text);
    return text;
}

// Walks one statement's tokens as the parser reads them, recording
// operations. The first run reads the script (a lexer of its own on the
// kept tokens); then one run per read replays the tokens before it and has
// it and every later read fail, recording only what follows the failure.
class compiler_t {
public:
    compiler_t(ej_t *sx, ejcompiled_t *cc) : sx_(sx), cc_(cc)
    {
        empty_ = stableText(cc, "");
    }

    // Compiles the next statement; false when it cannot be compiled.
    bool statement(int *outcome);

private:
    struct read_t {
        int tid;
        const char *text;
        int before;         // the state before it
    };

    ej_t *sx_;
    ejcompiled_t *cc_;
    const char *empty_;
    std::vector<read_t> reads_;
    bool failing_ = false;  // a run with a failing read
    int failAt_ = 0;
    bool emitting_ = true;
    bool bad_ = false;
    int readNo_ = 0;
    int depth_ = 0;
    int maxDepth_ = 0;
    int calls_ = 0;
    int operands_ = 0;
    const char *text_ = nullptr;    // the current token's text
    ejlexstate_t cur_{};            // the state in a failing run

    // Reads made and not yet given to an operation.
    int pendReads_ = 0;
    int pendFirst_ = 0;
    int pendCost_ = 0;
    int maxOperands_ = 0;

    // The kind of the operation emitted last in this run, when it left
    // the result empty (a call, an emptying), else -1.
    int lastEmpty_ = -1;

    void emit(cop_t op)
    {
        if (failing_ && !emitting_) {
            return;
        }
        // An expression starting right after a call's start empties an
        // empty result: nothing to do (its reads go with what follows).
        if (op.kind == C_CLEAR && lastEmpty_ >= 0) {
            return;
        }
        if (op.kind != C_ENDEXPR) {
            lastEmpty_ = op.kind == C_CALL || op.kind == C_CLEAR ? op.kind : -1;
        }
        if (!failing_) {
            op.nreads = static_cast<unsigned short>(pendReads_);
            op.rfirst = pendFirst_;
            op.rcost = pendCost_;
            pendReads_ = 0;
            pendCost_ = 0;
        }
        if (op.kind == C_LHS && op.slot + 1 > maxOperands_) {
            maxOperands_ = op.slot + 1;
        }
        cc_->ops.push_back(op);
    }

    static cop_t op(opKind kind, int slot, int a, int snap, const char *text, unsigned sum)
    {
        return {kind, static_cast<unsigned char>(slot), 0, a, snap, 0, 0, text, sum};
    }

    int snap()
    {
        if (failing_ && !emitting_) {
            return -1;
        }
        ejlexstate_t st{};
        if (failing_) {
            st = cur_;
        } else {
            if (!ejLexCapture(sx_, &st)) {
                bad_ = true;
                return -1;
            }
            st.pbText = stableText(cc_, st.pbText);
            st.token = stableText(cc_, st.token);
            if (st.token == nullptr || (st.pbId > 0 && st.pbText == nullptr)) {
                bad_ = true;
                return -1;
            }
        }
        if (!cc_->snaps.empty() && sameState(cc_->snaps.back(), st)) {
            return static_cast<int>(cc_->snaps.size()) - 1;
        }
        cc_->snaps.push_back(st);
        return static_cast<int>(cc_->snaps.size()) - 1;
    }

    int read(int state)
    {
        if (bad_) {
            return TK_ERROR;
        }
        int i = readNo_++;
        if (!failing_) {
            if (i >= MAX_READS) {
                bad_ = true;
                return TK_ERROR;
            }
            int before = snap();
            long s0 = sx_->steps;
            int tid = ejLexGetToken(sx_, state);
            int cost = static_cast<int>(s0 - sx_->steps - 1);
            const char *text = stableText(cc_, sx_->token);
            // A lexical error records its message in the middle of a token.
            if (bad_ || tid == TK_ERROR || text == nullptr || cost < 0) {
                bad_ = true;
                return TK_ERROR;
            }
            reads_.push_back({tid, text, before});
            if (pendReads_ == 0) {
                pendFirst_ = static_cast<int>(cc_->readCost.size());
            }
            cc_->readCost.push_back(cost);
            pendReads_++;
            pendCost_ += cost;
            text_ = text;
            return tid;
        }
        if (i < failAt_) {
            text_ = reads_[i].text;
            return reads_[i].tid;
        }
        if (i == failAt_) {
            // A read past the budget changes nothing but the current token.
            emitting_ = true;
            cur_ = cc_->snaps[reads_[i].before];
            cur_.tid = TK_ERROR;
            cur_.token = empty_;
        }
        text_ = empty_;
        return TK_ERROR;
    }

    void pushback(int tid)
    {
        if (!failing_) {
            ejLexPutbackToken(sx_, tid, sx_->token);
        } else if (emitting_) {
            cur_.pbId = tid;
            cur_.pbText = tid > 0 ? text_ : nullptr;
        }
    }

    template <class Step>
    int nested(Step step)
    {
        depth_++;
        if (depth_ > maxDepth_) {
            maxDepth_ = depth_;
        }
        int outcome = step();
        depth_--;
        return outcome;
    }

    int top()
    {
        int outcome = nested([&] {
            int o = stmt(PS_STATEMENT);
            return o == PS_STATEMENT_DONE || o == PS_END ? o : PS_ERROR;
        });
        emit(op(C_DONE, 0, outcome, snap(), nullptr, 0));
        return outcome;
    }

    int stmt(int state);
    int name(int state);
    int call(int state);
    int args(int slot);
    int expr();
    void removeNewlines(int state);
};

bool compiler_t::statement(int *outcome)
{
    size_t opsMark = cc_->ops.size();
    size_t snapsMark = cc_->snaps.size();
    size_t readsMark = cc_->readCost.size();
    reads_.clear();
    failing_ = false;
    emitting_ = true;
    bad_ = false;
    readNo_ = 0;
    depth_ = maxDepth_ = 0;
    calls_ = operands_ = maxOperands_ = 0;
    pendReads_ = pendCost_ = 0;
    lastEmpty_ = -1;
    cstmt_t st{static_cast<int>(opsMark), 0, 0, false};
    *outcome = top();
    // The paths of a budget that runs out at each read.
    for (int k = 0; !bad_ && k < static_cast<int>(reads_.size()); k++) {
        cc_->readFail.push_back(static_cast<int>(cc_->ops.size()));
        failing_ = true;
        failAt_ = k;
        emitting_ = false;
        lastEmpty_ = -1;
        readNo_ = 0;
        depth_ = 0;
        calls_ = operands_ = 0;
        top();
        if (!emitting_) {
            bad_ = true;
        }
    }
    if (bad_ || cc_->ops.size() > MAX_OPS || cc_->snaps.size() > MAX_OPS) {
        cc_->ops.resize(opsMark);
        cc_->snaps.resize(snapsMark);
        cc_->readCost.resize(readsMark);
        cc_->readFail.resize(readsMark);
        return false;
    }
    st.maxDepth = maxDepth_;
    st.operands = maxOperands_;
    st.endOnly = cc_->ops[opsMark].kind == C_DONE && cc_->ops[opsMark].a == PS_END;
    cc_->stmts.push_back(st);
    return true;
}

// parseStmt in PS_STATEMENT and PS_OPERAND, for the tokens of straight-line
// code.
int compiler_t::stmt(int state)
{
    bool expectSemi = false;
    for (bool done = false; !done;) {
        int tid = read(state);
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
            if (state != PS_STATEMENT) {
                pushback(tid);
            }
            done = true;
            break;
        case TK_LITERAL:
            emit(op(C_LITERAL, 0, 0, -1, text_, 0));
            expectSemi = true;
            done = true;
            break;
        case TK_NAME:
            if (name(state) < 0) {
                return PS_ERROR;
            }
            expectSemi = true;
            done = true;
            break;
        case TK_CALL:
            if (call(state) < 0) {
                return PS_ERROR;
            }
            expectSemi = true;
            done = true;
            break;
        case TK_CLOSE_PAREN:
            pushback(tid);
            return PS_OPERAND_DONE;
        case TK_COMMA:
        case TK_OPERATOR:
        case TK_LOGIC:
        case TK_ASSIGN:
        case TK_STEP:
        case TK_ELSE:
            pushback(TK_OPERATOR);
            done = true;
            break;
        default:
            bad_ = true;
            return PS_ERROR;
        }
    }
    if (expectSemi && state == PS_STATEMENT) {
        int tid = read(state);
        if (tid != TK_SEMICOLON && tid != TK_NEWLINE) {
            return PS_ERROR;
        }
        removeNewlines(state);
    }
    switch (state) {
    case PS_STATEMENT: return PS_STATEMENT_DONE;
    case PS_OPERAND: return PS_OPERAND_DONE;
    case PS_END: return PS_END;
    default: return PS_ERROR;
    }
}

void compiler_t::removeNewlines(int state)
{
    int tid;
    do {
        tid = read(state);
    } while (tid == TK_NEWLINE);
    pushback(tid);
}

// parseName without declarations and steps.
int compiler_t::name(int state)
{
    const char *identifier = text_;
    unsigned sum = symHashSum(identifier);
    int tid = read(state);
    if (tid == TK_ASSIGN) {
        if (nested([&] { return expr(); }) != PS_EXPR_DONE) {
            return -1;
        }
        emit(op(C_ASSIGN, 0, 0, snap(), identifier, sum));
        return 0;
    }
    if (tid == TK_STEP) {
        bad_ = true;
        return -1;
    }
    emit(op(C_VAR, 0, 0, snap(), identifier, sum));
    pushback(tid);
    return 0;
}

int compiler_t::call(int state)
{
    if (calls_ >= MAX_SLOTS) {
        bad_ = true;
        return -1;
    }
    auto slot = static_cast<unsigned char>(calls_++);
    emit(op(C_CALL, slot, 0, -1, text_, 0));
    int rc = -1;
    if (read(state) == TK_OPEN_PAREN && nested([&] { return args(slot); }) == PS_ARGS_DONE) {
        emit(op(C_INVOKE, slot, depth_, snap(), nullptr, 0));
        rc = 0;
    }
    emit(op(C_ENDCALL, slot, 0, -1, nullptr, 0));
    calls_--;
    if (rc == 0 && read(state) != TK_CLOSE_PAREN) {
        rc = -1;
    }
    return rc;
}

int compiler_t::args(int slot)
{
    int tid;
    do {
        if (nested([&] { return expr(); }) != PS_EXPR_DONE) {
            return PS_ERROR;
        }
        emit(op(C_ARG, static_cast<unsigned char>(slot), 0, snap(), nullptr, 0));
        tid = read(PS_ARGS);
    } while (tid == TK_COMMA);
    pushback(tid);
    return PS_ARGS_DONE;
}

// parseExpr without logic operators.
int compiler_t::expr()
{
    if (operands_ >= MAX_SLOTS) {
        bad_ = true;
        return PS_ERROR;
    }
    auto slot = static_cast<unsigned char>(operands_++);
    emit(op(C_CLEAR, 0, 0, -1, nullptr, 0));
    int rel = 0;
    bool kept = false;      // the slot holds a left operand (rel may be 0)
    int rc = PS_ERROR;
    for (;;) {
        int o = nested([&] {
            int r = stmt(PS_OPERAND);
            return r != PS_OPERAND_DONE && r != PS_END ? PS_ERROR : r;
        });
        if (o != PS_OPERAND_DONE) {
            break;
        }
        if (rel > 0) {
            emit(op(C_APPLY, slot, rel, snap(), nullptr, 0));
        }
        int tid = read(PS_EXPR);
        if (tid == TK_OPERATOR || tid == TK_STEP) {
            emit(op(C_LHS, slot, 0, snap(), nullptr, 0));
            kept = true;
            rel = static_cast<unsigned char>(text_[0]);
            continue;
        }
        if (tid == TK_LOGIC) {
            bad_ = true;
            break;
        }
        pushback(tid);
        rc = PS_EXPR_DONE;
        break;
    }
    // The parser frees the left operand where the expression ends; on a
    // failure the statement ends too, and with it every slot.
    if (rc == PS_EXPR_DONE && kept) {
        emit(op(C_ENDEXPR, slot, 0, -1, nullptr, 0));
    }
    operands_--;
    return rc;
}

} // namespace

int ejCompileKept(const char *script, ejkept_t *kept)
{
    if (ejLexKeptCompileTried(kept)) {
        return ejCompiledCount(ejLexKeptCompiled(kept));
    }
    ej_t scratch{};
    scratch.eid = -1;
    scratch.functions = -1;
    if (ejLexOpenScript(&scratch, script, kept) < 0) {
        return 0;
    }
    int count = 0;
    // Only on the kept tokens, read in place: compiled positions are
    // positions in the script's text. An evaluation reading them now makes
    // the compile wait.
    if (scratch.input->kept == kept && scratch.input->scriptInPlace) {
        scratch.input->traceTokens = false;
        scratch.steps = LONG_MAX / 4;
        auto *cc = new (std::nothrow) ejcompiled_t;
        if (cc != nullptr) {
            compiler_t c(&scratch, cc);
            int outcome = PS_STATEMENT_DONE;
            while (static_cast<int>(cc->stmts.size()) < MAX_STMTS && c.statement(&outcome) &&
                   outcome == PS_STATEMENT_DONE) {
            }
            count = static_cast<int>(cc->stmts.size());
            cc->bytes = static_cast<long>(sizeof(ejcompiled_t) + cc->ops.size() * sizeof(cop_t) +
                                          cc->snaps.size() * sizeof(ejlexstate_t) +
                                          cc->readCost.size() * 2 * sizeof(int) +
                                          cc->stmts.size() * sizeof(cstmt_t));
            for (const auto &[text, at] : cc->textOf) {
                cc->bytes += static_cast<long>(text.size() + sizeof(ejfncache_t) + 16);
            }
            // Texts are shared only while compiling.
            std::unordered_map<std::string, const char *>().swap(cc->textOf);
            if (compiledBytes + cc->bytes > COMPILED_BYTES_MAX) {
                count = 0;
            }
            if (count == 0) {
                cc->bytes = 0;
                ejFreeCompiled(cc);
                cc = nullptr;
            } else {
                compiledBytes += cc->bytes;
            }
        }
        ejLexKeptSetCompiled(kept, cc);
    }
    ejLexCloseScript(&scratch);
    scratch.input = nullptr;
    ejLexClose(&scratch);
    bfreeSafe(scratch.error);
    bfreeSafe(scratch.result);
    return count;
}

void ejFreeCompiled(ejcompiled_t *cc)
{
    if (cc == nullptr) {
        return;
    }
    for (ejfncache_t *block : cc->texts) {
        bfree(block);
    }
    compiledBytes -= cc->bytes;
    delete cc;
}

int ejCompiledCount(const ejcompiled_t *cc)
{
    return cc != nullptr ? static_cast<int>(cc->stmts.size()) : 0;
}

namespace {

// Compiled statement i: its outcome as parse(PS_STATEMENT, EJ_EXECUTE) gives
// it, or 0 when it cannot run here. A statement that ends well leaves only
// the read position in place, and in *left the state to put the lexer in
// before anything else reads it: the next compiled statement puts its own
// states in place before anything can see them.
int runStatement(ej_t *ep, const ejcompiled_t *cc, int i, const ejlexstate_t **left)
{
    const cstmt_t &st = cc->stmts[i];
    int &depth = ejParseDepth();
    const int base = depth;
    // Past the budget, the statement before ended on a path that leaves the
    // lexer elsewhere than where this one starts; the parser fails the next
    // read. Too deep, the parser reports where it happens.
    if (ep->steps < 0 || base + st.maxDepth > EJ_MAX_NESTING) {
        return 0;
    }
    char *lhs[MAX_SLOTS];
    size_t lhsBytes[MAX_SLOTS];     // taken from the memory budget
    for (int k = 0; k < st.operands; k++) {
        lhs[k] = nullptr;
        lhsBytes[k] = 0;
    }
    ejfunc_t rec[MAX_SLOTS];
    ejfunc_t *saved[MAX_SLOTS];
    int roomMark[MAX_SLOTS];
    bool ownArgs[MAX_SLOTS];
    char room[ARG_ROOM];
    int roomUsed = 0;
    // A call's arguments go with it; those in room need no freeing.
    auto release = [ep, &room, &ownArgs, &rec](ejfunc_t *fp) {
        ejMemoryGive(ep, fp->argBytes);
        fp->argBytes = 0;
        for (int k = 0; ownArgs[fp - rec] && k < fp->nArgs; k++) {
            if (fp->args[k] < room || fp->args[k] >= room + ARG_ROOM) {
                bfreeSafe(fp->args[k]);
            }
        }
        if (fp->args != nullptr && fp->args != fp->inlineArgs) {
            bfree(fp->args);
        }
        fp->args = nullptr;
        fp->nArgs = 0;
    };
    int open = 0;
    ejfunc_t *funcAtStart = ep->func;
    const cop_t *ops = cc->ops.data();
    const ejlexstate_t *snaps = cc->snaps.data();
    int outcome = PS_ERROR;

    for (const cop_t *op = ops + st.ops;; op++) {
        if (op->nreads != 0) {
            long need = static_cast<long>(op->nreads) + op->rcost;
            if (ep->steps >= need) [[likely]] {
                ep->steps -= need;
            } else {
                // Read by read, as the lexer charges them, up to one that
                // finds the budget spent.
                int j = 0;
                for (; j < op->nreads && ep->steps > 0; j++) {
                    ep->steps--;
                    if (int cost = cc->readCost[op->rfirst + j]; cost > 0) {
                        ejSpend(ep, static_cast<size_t>(cost));
                    }
                }
                if (j < op->nreads) {
                    ep->steps = -1;
                    op = ops + cc->readFail[op->rfirst + j] - 1;
                    continue;
                }
            }
        }
        switch (op->kind) {
        case C_CLEAR:
            setstring(&ep->result, "");
            break;
        case C_LITERAL:
            setstring(&ep->result, op->text);
            break;
        case C_VAR: {
            char *value = nullptr;
            if (ejGetVarOf(ep, op->text, op->sum, &value) < 0) {
                ejLexApply(ep, &snaps[op->snap]);
                ejError(ep, "Undefined variable %s\n", op->text);
                goto fail;
            }
            if (value != nullptr) {
                ejSpend(ep, std::strlen(value) / EJ_STEP_BYTES);
            }
            setstring(&ep->result, value);
            break;
        }
        case C_LHS: {
            size_t len = ep->result != nullptr ? std::strlen(ep->result) : 0;
            if (!ejMemoryTake(ep, len, lhsBytes[op->slot])) [[unlikely]] {
                ejLexApply(ep, &snaps[op->snap]);
                ejMemoryError(ep);
                goto fail;
            }
            setstring(&lhs[op->slot], ep->result);
            lhsBytes[op->slot] = len;
            break;
        }
        case C_ENDEXPR:
            // A short copy's block serves the next expression of the slot.
            ejMemoryGive(ep, lhsBytes[op->slot]);
            if (lhsBytes[op->slot] > ARG_ROOM) {
                clearString(&lhs[op->slot]);
            }
            lhsBytes[op->slot] = 0;
            break;
        case C_APPLY:
            // An operator that does not apply records its message here.
            ejLexApply(ep, &snaps[op->snap]);
            if (ejEvalExpr(ep, lhs[op->slot], op->a, ep->result) < 0) {
                goto fail;
            }
            break;
        case C_CALL: {
            ejfunc_t *fp = &rec[op->slot];
            fp->fname = const_cast<char *>(op->text);
            fp->nameKept = true;
            fp->cache = ejLexKeptCache(op->text);
            fp->args = nullptr;
            fp->nArgs = 0;
            fp->argCap = 0;
            fp->argBytes = 0;
            saved[op->slot] = ep->func;
            roomMark[op->slot] = roomUsed;
            ownArgs[op->slot] = false;
            ep->func = fp;
            open = op->slot + 1;
            setstring(&ep->result, "");
            break;
        }
        case C_ARG: {
            ejfunc_t *fp = &rec[op->slot];
            const char *value = ep->result != nullptr ? ep->result : "";
            size_t len = std::strlen(value);
            if (!ejMemoryTake(ep, len)) [[unlikely]] {
                ejLexApply(ep, &snaps[op->snap]);
                ejMemoryError(ep);
                goto fail;
            }
            fp->argBytes += len;
            if (fp->nArgs + 1 < EJ_INLINE_ARGS && (fp->args == nullptr || fp->args == fp->inlineArgs) &&
                len < static_cast<size_t>(ARG_ROOM - roomUsed)) {
                char *copy = room + roomUsed;
                std::memcpy(copy, value, len + 1);
                roomUsed += static_cast<int>(len) + 1;
                fp->args = fp->inlineArgs;
                fp->args[fp->nArgs++] = copy;
                fp->args[fp->nArgs] = nullptr;
                break;
            }
            char *copy = bstrdup(value);
            ownArgs[op->slot] = true;
            if (copy == nullptr || !ejAddArg(fp, copy)) {
                bfreeSafe(copy);
                ejLexApply(ep, &snaps[op->snap]);
                goto fail;
            }
            break;
        }
        case C_INVOKE: {
            // The function sees the lexer and the nesting as the parser
            // leaves them at this call.
            ejLexApply(ep, &snaps[op->snap]);
            depth = base + op->a;
            int r = evalFunction(ep);
            depth = base;
            if (r < 0) {
                goto fail;
            }
            break;
        }
        case C_ENDCALL:
            release(&rec[op->slot]);
            roomUsed = roomMark[op->slot];
            ep->func = saved[op->slot];
            open = op->slot;
            break;
        case C_ASSIGN: {
            char *value = nullptr;
            int vid = ejGetVarOf(ep, op->text, op->sum, &value);
            if (ejAssignVar(ep, op->text, vid > 0, vid >= 0 ? value : nullptr, ep->result) < 0)
                [[unlikely]] {
                ejLexApply(ep, &snaps[op->snap]);
                ejMemoryError(ep);
                goto fail;
            }
            break;
        }
        case C_DONE:
            if (op->a == PS_ERROR) {
                ejLexApply(ep, &snaps[op->snap]);
                goto fail;
            }
            ep->input->script.servp = ep->input->script.buf + snaps[op->snap].pos;
            *left = &snaps[op->snap];
            outcome = op->a;
            goto out;
        }
    }

fail:
    // As the parser unwinds: the calls in progress end, and a failure that
    // recorded nothing of its own is a syntax error.
    for (int k = open - 1; k >= 0; k--) {
        release(&rec[k]);
    }
    ep->func = funcAtStart;
    if (ep->error == nullptr) {
        ejError(ep, "Syntax error");
    }
    outcome = PS_ERROR;
out:
    for (int k = 0; k < st.operands; k++) {
        bfreeSafe(lhs[k]);
        ejMemoryGive(ep, lhsBytes[k]);
    }
    depth = base;
    return outcome;
}

} // namespace

int ejRunCompiled(ej_t *ep, const ejcompiled_t *cc, ejprogress_t *progress)
{
    // The statement loop of the evaluation, as long as statements compiled.
    // At the end of the script nothing reads the lexer's state again; the
    // parser taking over and an error text need it.
    const ejlexstate_t *left = nullptr;
    for (int i = 0; i < static_cast<int>(cc->stmts.size()); i++) {
        const cstmt_t &st = cc->stmts[i];
        const cop_t &end = cc->ops[st.ops];
        int state;
        // The end of the script, most blocks' last statement, in short.
        if (st.endOnly && ep->steps >= end.nreads + end.rcost &&
            ejParseDepth() + st.maxDepth <= EJ_MAX_NESTING) {
            ep->steps -= end.nreads + end.rcost;
            left = &cc->snaps[end.snap];
            ep->input->script.servp = ep->input->script.buf + left->pos;
            state = PS_END;
        } else {
            state = runStatement(ep, cc, i, &left);
        }
        if (state == 0) {
            break;
        }
        // A round that ends where the one before did may be the one that
        // records no progress.
        if (left != nullptr && ep->input->script.servp == progress->pos) {
            ejLexApply(ep, left);
            left = nullptr;
        }
        if (ejNoProgress(ep, progress)) {
            state = PS_ERROR;
        }
        if (state == PS_END || state == PS_ERROR) {
            return state;
        }
    }
    if (left != nullptr) {
        ejLexApply(ep, left);
    }
    return 0;
}
