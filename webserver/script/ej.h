// The script engine of the server pages: lexer, instances, parser/evaluator.
//
//   ejlex.cpp    tokens out of the script text, with one token of push-back
//                and saved read positions (how loops run again)
//   ej.cpp       instances, variable and function tables, evaluation entry
//                points, error reporting, helpers for script functions
//   ejparse.cpp  the parser, which evaluates while it parses (no syntax tree)
//   ejcompile.cpp  a kept script's straight-line statements as operations
//                that run without reading tokens, exactly as the parser
//                would run them
//
// Every value of the language is a string; numbers are decimal text. There is
// no operator precedence, keywords are keywords only where a statement
// starts, and errors carry the line number and the text of the line. Pages
// rely on the language's oddities (a "(" lost after "if", "f()" passing one
// empty argument, "-3" being a string), so they are kept as they are.
//
// Memory is the block allocator's; ownership follows the runtime's rules.
#pragma once

#include "runtime/uoxa.h"

#include <cstdint>

// ---- Tokens (ejLexGetToken, ej_t.tid) ----------------------------------

constexpr int TK_ERROR = -1;         // lexical error; message recorded
constexpr int TK_OPEN_PAREN = 1;
constexpr int TK_CLOSE_PAREN = 2;
constexpr int TK_IF = 3;             // keywords only in PS_STATEMENT
constexpr int TK_ELSE = 4;
constexpr int TK_OPEN_BRACE = 5;
constexpr int TK_CLOSE_BRACE = 6;
constexpr int TK_LOGIC = 7;          // text: one character, the LOGIC_ code
constexpr int TK_OPERATOR = 8;       // text: one character, the OP_ code
constexpr int TK_SEMICOLON = 9;
constexpr int TK_LITERAL = 10;       // a number or a string, escapes resolved
constexpr int TK_CALL = 11;          // a name followed by "("
constexpr int TK_NEWLINE = 12;
constexpr int TK_NAME = 13;
constexpr int TK_END = 14;
constexpr int TK_COMMA = 15;
constexpr int TK_VAR = 16;
constexpr int TK_ASSIGN = 17;        // a single "="; empty text
constexpr int TK_FOR = 18;
constexpr int TK_STEP = 19;          // "++" or "--": OP_INC or OP_DEC
constexpr int TK_RETURN = 20;

// Operator codes (the character of a TK_OPERATOR or TK_STEP token). 14 is
// not produced.
constexpr int OP_LESS = 1;
constexpr int OP_LESS_EQ = 2;
constexpr int OP_GREATER = 3;
constexpr int OP_GREATER_EQ = 4;
constexpr int OP_EQ = 5;
constexpr int OP_NOT_EQ = 6;
constexpr int OP_PLUS = 7;
constexpr int OP_MINUS = 8;
constexpr int OP_DIV = 9;
constexpr int OP_MOD = 10;
constexpr int OP_SHL = 11;
constexpr int OP_SHR = 12;
constexpr int OP_MUL = 13;
constexpr int OP_INC = 15;
constexpr int OP_DEC = 16;
constexpr int OP_NOT = 17;

// Logic codes (the character of a TK_LOGIC token).
constexpr int LOGIC_AND = 1;
constexpr int LOGIC_OR = 2;

// ---- Parse states (parse: the state asked for and the outcome) ----------

constexpr int PS_ERROR = -1;
constexpr int PS_END = 1;
constexpr int PS_COND = 2;
constexpr int PS_COND_DONE = 3;
constexpr int PS_EXPR = 4;
constexpr int PS_EXPR_DONE = 5;
constexpr int PS_OPERAND = 6;
constexpr int PS_OPERAND_DONE = 7;
constexpr int PS_STATEMENT = 8;      // the only state the lexer looks at
constexpr int PS_STATEMENT_DONE = 9;
constexpr int PS_BLOCK_END = 10;
constexpr int PS_ARGS = 11;
constexpr int PS_ARGS_DONE = 12;
constexpr int PS_DECLS = 16;
constexpr int PS_DECLS_DONE = 17;
constexpr int PS_DECL = 18;
constexpr int PS_DECL_DONE = 19;
constexpr int PS_RETURN = 20;

// Parse flag: execution on. Without it the parser only reads over the text.
constexpr int EJ_EXECUTE = 1;

// Instance flags: the instance made (and closes) its own tables.
constexpr int EJ_OWN_VARIABLES = 2;
constexpr int EJ_OWN_FUNCTIONS = 4;

// Nesting limit of the recursive parser, counted in nested parse steps (a
// parenthesis costs two, a block or a logic operator one or two, a call
// three). It keeps a hostile page from overflowing the stack; real pages
// stay far below it.
constexpr int EJ_MAX_NESTING = 1000;

// Work budget of one evaluation, in steps: one step per token read (a
// pushed-back token included), one more per 8 characters the lexer reads
// and per 64 bytes a value copies (a variable read, a joined string), so
// that no step costs more than a bounded amount of work. Every loop of the parser
// reads tokens, so the budget bounds the time a page holds the agent's one
// thread; past it the evaluation fails with "Script ran too long". A step
// costs about 80 ns in an optimised build: the default is worth about a
// second of work, far above what a management page needs. Evaluations
// nested in a script function share the budget of the one around them.
constexpr long EJ_DEFAULT_STEPS = 12000000;
constexpr int EJ_STEP_CHARS = 8;
constexpr int EJ_STEP_BYTES = 64;

// Memory budget of one instance (a page: all its blocks), in bytes of the
// strings its scripts hold: the values of the variables they assigned (net
// of the values those replaced) and the copies an evaluation keeps while it
// runs (left operands, call arguments). Each new string is checked against
// what is left before it is made: past the budget the evaluation fails with
// "Script used too much memory" and nothing of that size is allocated. The
// value in the making (a joined string) is not counted, being one string at
// a time, but must fit in what is left; a page function whose result may
// be far longer than its arguments checks it the same way (ejMemoryFits).
constexpr long EJ_DEFAULT_MEMORY = 16L * 1024 * 1024;

// ---- Records -------------------------------------------------------------

// The tokens of one script kept between its evaluations (ejEvalKept): what
// the lexer read from each position, with its effects on the line count, the
// line text and the step budget, so that a script evaluated again is not
// lexed again. Opaque; made by ejEvalKept, freed by ejFreeKept.
struct ejkept_t;

// The input of one evaluation (and, by value, a saved read position).
struct ejinput_t {
    ringq_t tokbuf;         // text of the token being read
    ringq_t script;         // the not yet read rest of the script
    char *putBackToken;     // text of the pushed-back token (own copy)
    int putBackTokenId;     // its id; 0 or less: none pushed back
    char *line;             // text of the current line so far, terminated
    int lineLength;         // capacity of line
    int lineNumber;         // from 1
    int lineColumn;         // length of the text in line
    int charsRead;          // characters read for the token being read
    int putBackSize;        // capacity of putBackToken, reused while it fits
    ejkept_t *kept;         // the script's kept tokens, or null
    const char *putBackKept;// text of the pushed-back token when it is a kept
                            // one (then putBackToken is not used)
    bool tokenKept;         // ep->token is a kept text: stable until the
                            // evaluation ends
    bool traceTokens;       // every token is traced
    bool scriptInPlace;     // script reads the caller's text (a script with
                            // kept tokens), not a copy; then ownScript holds
                            // the queue's own block
    ringq_t ownScript;
    // Replayed tokens leave the line text where it lies in the script: from
    // column lineBase on, the line is lineColumn - lineBase bytes at
    // lineFrom, not yet copied into line. Null: line holds it all.
    const unsigned char *lineFrom;
    int lineBase;
};

// Arguments a call holds without an allocation of its own.
constexpr int EJ_INLINE_ARGS = 4;

// The function a kept call name was last found to be, and in which state
// of which table: it serves while that table's stamp stays (symStamp).
struct ejfncache_t {
    sym_fd_t table;
    unsigned nameSum;       // the text's symHashSum, for variable look-ups
    uint64_t stamp;
    void *fn;               // an ejfn_t; null: not found yet
};

// One function call in progress.
struct ejfunc_t {
    char *fname;            // owned unless nameKept
    bool nameKept;          // fname is a kept token text
    ejfncache_t *cache;     // the kept name's look-up, or null
    char **args;            // nArgs owned strings in call order, then a null;
                            // inlineArgs while they fit there
    int nArgs;
    int argCap;             // capacity of args when it is a block of its own
    size_t argBytes;        // taken from the memory budget for the arguments
    char *inlineArgs[EJ_INLINE_ARGS];
};

// Script function: (instance, user handle, argument count, arguments) -> 0 or
// more for success; a negative result fails the evaluation. It gives its
// value with ejSetResult and unpacks its arguments with ejArgs.
typedef int (*ejfn_t)(int eid, intptr_t handle, int argc, char **argv);

// One engine instance.
struct ej_t {
    ejinput_t *input;       // evaluation in progress, or null
    sym_fd_t functions;     // name -> function
    void **variables;       // handle array: symbol table handle + 1 per slot
                            // (0 marks a free slot); slot 0 is the global table
    int variableMax;        // one past the highest slot: the innermost table
    ejfunc_t *func;         // the call being evaluated, or null
    char *result;           // value of the last statement or expression
    char *error;            // last recorded error text, or null
    char *token;            // current token text (the lexer's storage)
    int tid;                // current token id
    int eid;                // the instance's own handle
    int flags;              // EJ_OWN_VARIABLES, EJ_OWN_FUNCTIONS
    intptr_t userHandle;    // passed to every script function
    long steps;             // steps left to the evaluation in progress; -1
                            // once it ran past its budget
    long memory;            // bytes of strings the instance's scripts hold
                            // (EJ_DEFAULT_MEMORY)
    ejinput_t *spareInput;  // an ended evaluation's input, emptied, for the
                            // next one (a page evaluates many blocks)
};

// ---- Instances and blocks (ej.cpp) ---------------------------------------

// A new instance on the given tables (-1: make its own), or -1.
int ejOpenEngine(sym_fd_t variables, sym_fd_t functions);
void ejCloseEngine(int eid);
// Opens a new innermost variable table; its index, or -1.
int ejOpenBlock(int eid);
// 0, or -1 for an unknown instance or an index without an open block table
// (0, the global table, is not a block).
int ejCloseBlock(int eid, int vid);
// The record, or null for an unknown or freed handle.
ej_t *ejPtr(int eid);

// ---- Evaluation ----------------------------------------------------------

// The result (the instance's storage, valid until its next evaluation) or
// null; on failure *emsg (when given) receives a new copy of the error text.
char *ejEval(int eid, const char *script, char **emsg);
// As ejEval, reading the script's tokens from *kept (made on first use) and
// keeping there what it lexes. The same script text must come with the same
// *kept every time, and stay as it is until the evaluation ends (it is read
// where it lies, never written); kept == null is ejEval.
char *ejEvalKept(int eid, const char *script, ejkept_t **kept, char **emsg);
void ejFreeKept(ejkept_t *kept);
// The kept tokens of script in *kept (made when null) with its compiled
// statements, made ahead of a first evaluation; the number of statements
// compiled, or -1 when none can be kept.
int ejPrepareKept(const char *script, ejkept_t **kept);
// As ejEval inside a new block, closed again afterwards.
char *ejEvalBlock(int eid, const char *script, char **emsg);
// As ejEvalBlock on the whole contents of a file; null when unusable.
char *ejEvalFile(int eid, const char *path, char **emsg);
// Parses the script with execution off, as a syntax check: nothing is
// assigned or called. 0, or -1 with *emsg as for ejEval.
int ejCheck(int eid, const char *script, char **emsg);

// The budget of every evaluation from now on (at least 1 step); the current
// budget.
void ejSetStepLimit(long steps);
long ejGetStepLimit();
// Charges the evaluation in progress n steps.
void ejSpend(ej_t *ep, size_t n);
// The memory budget of every instance from now on, in bytes (at least 0);
// the current budget.
void ejSetMemoryLimit(long bytes);
long ejGetMemoryLimit();
// Takes n bytes of the instance's memory budget for a string about to be
// made, after giving back freed bytes that it replaces; false, with "Script
// used too much memory" recorded and nothing taken, when they do not fit.
bool ejMemoryTake(ej_t *ep, size_t n, size_t freed = 0);
// Whether a string of n bytes that is not kept (a value in the making) fits
// in what is left.
bool ejMemoryFits(const ej_t *ep, size_t n);
// Gives back n bytes taken for a string now freed.
inline void ejMemoryGive(ej_t *ep, size_t n)
{
    ep->memory -= static_cast<long>(n);
}
// Records "Script used too much memory".
void ejMemoryError(ej_t *ep);
// Assigns a copy of value to the named variable of the innermost table
// (local) or the global one, as a script does it: the value it replaces
// (replaced, as the caller's look-up found it in that table; null for
// none) is given back and the copy taken from the memory budget. 0, or -1
// when the copy does not fit (nothing changed; no message recorded).
int ejAssignVar(ej_t *ep, const char *var, bool local, const char *replaced, const char *value);

// ---- Result, user value, line --------------------------------------------

void ejSetResult(int eid, const char *s);
// As ejSetResult with s itself, a block that the instance then owns (freed
// here when there is no instance).
void ejSetResultOwned(int eid, char *s);
char *ejGetResult(int eid);
void ejSetUserHandle(int eid, intptr_t handle);
intptr_t ejGetUserHandle(int eid);          // -1 for an unknown instance
int ejGetLineNumber(int eid);               // -1 when no evaluation runs

// ---- Variables -------------------------------------------------------------

// Create or replace in the innermost table; a copy of value is stored, null
// stores a variable without a value.
void ejSetVar(int eid, const char *var, const char *value);
void ejSetLocalVar(int eid, const char *var, const char *value);
// The same in the global table.
void ejSetGlobalVar(int eid, const char *var, const char *value);
// Looks in the innermost, then the global table (none between). The index of
// the table that holds it, or -1; *value is the stored string (not a copy;
// null for a variable without a value).
int ejGetVar(int eid, const char *var, char **value);
// As ejGetVar, with var's symHashSum given (a kept token's, ejfncache_t).
int ejGetVarSum(int eid, const char *var, unsigned sum, char **value);
// As ejGetVarSum on the instance's record.
int ejGetVarOf(ej_t *ep, const char *var, unsigned sum, char **value);
sym_fd_t ejGetVariableTable(int eid);

// ---- Functions -------------------------------------------------------------

int ejSetGlobalFunction(int eid, const char *name, ejfn_t fn);
// Enters a function in a function table without an instance.
int ejSetGlobalFunctionDirect(sym_fd_t functions, const char *name, ejfn_t fn);
int ejRemoveGlobalFunction(int eid, const char *name);
ejfn_t ejGetGlobalFunction(int eid, const char *name);
// Calls ep->func; its result, or -1 ("Undefined procedure %s").
int evalFunction(ej_t *ep);

// ---- Helpers for script functions and the parser --------------------------

// Unpacks arguments by a format of "%d" (int *) and "%s" (char **, the
// argument itself); any other conversion skips one argument. Returns the
// number of arguments consumed.
int ejArgs(int argc, char **argv, const char *fmt, ...);
// Records "%s\n At line %d, line => \n\n%s\n" (message, line number, line
// text) as the error text; dropped when no evaluation is in progress.
void ejError(ej_t *ep, const char *fmt, ...) FMT_PRINTF(2, 3);
// Watches the read position over rounds of statements: a token that cannot
// start a statement is pushed back and read again by the next round, so a
// position that stops moving means no progress. Zero-initialise per loop.
struct ejprogress_t {
    const unsigned char *pos;
    int rounds;
};
// True, with "Syntax error" recorded, on the twelfth round in a row that ends
// at the same position.
bool ejNoProgress(ej_t *ep, ejprogress_t *pg);
// Reads over TK_NEWLINE tokens and pushes the first other one back.
void ejRemoveNewlines(ej_t *ep, int state);
// Base-10 conversion with strtol semantics on a 32-bit int: out-of-range
// values saturate.
int ejAtoi(const char *s);
// Owned-string helpers: replace by a copy (null copies ""), append, free.
void setstringCopy(char **ptr, const char *s);
inline void setstring(char **ptr, const char *s)
{
    // Emptying, the commonest case (every expression starts so): the block
    // held serves.
    if (*ptr != nullptr && (s == nullptr || *s == '\0')) {
        (*ptr)[0] = '\0';
        return;
    }
    setstringCopy(ptr, s);
}
void appendString(char **ptr, const char *s);
void clearString(char **ptr);

// ---- Lexer (ejlex.cpp) ---------------------------------------------------

int ejLexOpen(ej_t *ep);
void ejLexClose(ej_t *ep);
// A new input on a copy of script in ep->input, reading kept tokens from
// kept when given; 0, or -1 out of memory.
int ejLexOpenScript(ej_t *ep, const char *script, ejkept_t *kept = nullptr);
// Kept tokens for script, or null (too long, out of memory).
ejkept_t *ejLexNewKept(const char *script);
void ejLexFreeKept(ejkept_t *kept);
// The current token text when it stays unchanged until the evaluation ends
// (a kept token), else null: then it lasts only until the next token read.
inline const char *ejLexStableToken(const ej_t *ep)
{
    return ep->input != nullptr && ep->input->tokenKept ? ep->token : nullptr;
}
// The look-up kept with a kept token's text (as ejLexStableToken gives it).
inline ejfncache_t *ejLexKeptCache(const char *keptText)
{
    return reinterpret_cast<ejfncache_t *>(const_cast<char *>(keptText)) - 1;
}
// The text of the current line so far ("" when none is kept).
const char *ejLexLineText(ej_t *ep);
// Releases ep->input's record (ep->input itself is left to the caller).
void ejLexCloseScript(ej_t *ep);
void ejLexSaveInputState(ej_t *ep, ejinput_t *state);
void ejLexRestoreInputState(ej_t *ep, ejinput_t *state);
void ejLexFreeInputState(ej_t *ep, ejinput_t *state);
// Next token; id and text also go to ep->tid and ep->token.
int ejLexReadToken(ej_t *ep, int state);
// The read of a kept token at the read position, as ejLexReadToken makes it;
// 0 (nothing done) when there is none to apply.
int ejLexReplay(ej_t *ep, int state);
inline int ejLexGetToken(ej_t *ep, int state)
{
    // Kept tokens are most reads of a kept page, a kept token given back
    // and read again a third of them: both as the general read takes them
    // (one step, the characters' share), without its detours.
    ejinput_t *ip = ep->input;
    if (ep->steps > 0 && !ip->traceTokens) [[likely]] {
        if (ip->putBackTokenId > 0) {
            if (ip->putBackKept != nullptr) {
                ep->steps--;
                ep->tid = ip->putBackTokenId;
                ip->putBackTokenId = 0;
                ep->token = const_cast<char *>(ip->putBackKept);
                ip->tokenKept = true;
                return ep->tid;
            }
        } else if (ip->kept != nullptr) {
            if (int tid = ejLexReplay(ep, state); tid != 0) {
                return tid;
            }
        }
    }
    return ejLexReadToken(ep, state);
}
void ejLexPutbackText(ej_t *ep, const char *string);
inline void ejLexPutbackToken(ej_t *ep, int tid, const char *string)
{
    ejinput_t *ip = ep->input;
    ip->putBackTokenId = tid;
    if (ip->tokenKept && string == ep->token) {
        // A kept text stays as it is for the whole evaluation.
        ip->putBackKept = string;
        return;
    }
    ejLexPutbackText(ep, string);
}

// The lexer's state at one point of a compiled statement (ejcompile.cpp):
// the read position, the line count and the line text (the lineColumn bytes
// of the script from lineStart on), the pushed-back token and the current
// token. The texts are stable ones with a look-up in front, as kept texts
// are (ejLexKeptCache).
struct ejlexstate_t {
    int pos;
    int lineNumber;
    int lineStart;
    int lineColumn;
    int pbId;
    const char *pbText;     // null when pbId is 0 or less
    int tid;
    const char *token;
};
// The state of ep->input, texts as they lie (not stable); false when its
// line text is not a piece of the script read in place.
bool ejLexCapture(ej_t *ep, ejlexstate_t *st);
// The line text of st when the line buffer must grow first, or is empty.
void ejLexApplyLine(ejinput_t *ip, const ejlexstate_t *st);
// Puts ep->input (reading the script st was captured on, in place) in state
// st.
inline void ejLexApply(ej_t *ep, const ejlexstate_t *st)
{
    ejinput_t *ip = ep->input;
    ringq_t *q = &ip->script;
    q->servp = q->buf + st->pos;
    ip->lineNumber = st->lineNumber;
    ip->charsRead = 0;
    // The line text stays in the script until something reads it.
    if (st->lineColumn > 0 && st->lineColumn + 3 <= ip->lineLength) [[likely]] {
        ip->lineFrom = q->buf + st->lineStart;
        ip->lineBase = 0;
        ip->lineColumn = st->lineColumn;
    } else {
        ejLexApplyLine(ip, st);
    }
    ip->putBackTokenId = st->pbId;
    ip->putBackKept = st->pbId > 0 ? st->pbText : nullptr;
    ep->tid = st->tid;
    ep->token = const_cast<char *>(st->token);
    ip->tokenKept = true;
}
// The compiled form kept with a script's tokens, or null; whether a compile
// was tried; keeping one (the kept tokens then own it).
struct ejcompiled_t;
ejcompiled_t *ejLexKeptCompiled(const ejkept_t *kept);
bool ejLexKeptCompileTried(const ejkept_t *kept);
void ejLexKeptSetCompiled(ejkept_t *kept, ejcompiled_t *compiled);

// ---- Compiled statements (ejcompile.cpp) -----------------------------------

// Compiles the straight-line statements at the start of script (calls,
// variable reads, literals, assignments and operators; no if, for, var,
// return, blocks or logic operators) into kept, once. The number of
// statements compiled (the end of the script counts as one).
int ejCompileKept(const char *script, ejkept_t *kept);
void ejFreeCompiled(ejcompiled_t *compiled);
// Statements in a compiled form.
int ejCompiledCount(const ejcompiled_t *compiled);
// Runs the compiled statements in the evaluation in progress, which reads
// the script they were compiled from with those kept tokens and has read
// nothing yet, as its statement loop would (progress included): PS_END or
// PS_ERROR when the evaluation is over, or 0 when the parser goes on from
// where they left the lexer (a statement not compiled, or one that cannot
// run here: nested too deep, or past the budget).
int ejRunCompiled(ej_t *ep, const ejcompiled_t *compiled, ejprogress_t *progress);

// ---- Parser (ejparse.cpp) ------------------------------------------------

// Parses (and, with EJ_EXECUTE, evaluates) in the given state; the outcome.
int parse(ej_t *ep, int state, int flags);
// The parser's pieces that compiled statements share with it: the nesting
// depth of the parse steps in progress, the operators, and call records.
int &ejParseDepth();
int ejEvalExpr(ej_t *ep, const char *lhs, int rel, const char *rhs);
bool ejAddArg(ejfunc_t *fp, char *arg);
