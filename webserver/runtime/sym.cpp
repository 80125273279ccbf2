// Symbol tables: chained hash tables with a fixed bucket count, kept in a
// handle array of tables.
//
// Tables never rehash, so chains grow with the entries; the agent's tables
// are small (request variables, MIME types, registered procedures). Lookups
// compare the first character before the whole name.
#include "runtime/sym.h"

#include "runtime/balloc.h"
#include "runtime/handle.h"

#include <climits>
#include <cstring>

namespace {

sym_tabent_t **sym;     // the tables, by handle
int symMax;             // one past the highest handle in use
int symOpenCount;
// Stamps every table takes at its opening and at each change, from one
// counter: a (table, stamp) pair never comes back once the table changed,
// even when a closed table's handle is reused.
uint64_t symStamps;   // 64 bits: never wraps

// The one iteration cursor of the process: the bucket of the entry to return
// next, and that entry.
struct {
    int htIndex;
    sym_t *next;
} cursor;

sym_tabent_t *tableOf(sym_fd_t sd)
{
    if (sd < 0 || sd >= symMax || sym == nullptr) {
        return nullptr;
    }
    return sym[sd];
}

// Bytes count as signed 8-bit numbers, each shifted by a rotating 0..23:
// byte i by 7 * i % 24. The rotation repeats after 24 bytes, so a name is
// taken 24 bytes at a time with each shift a constant; the name's length
// comes out on the way (*len, when asked).
unsigned hashSum(const char *name, size_t *len)
{
    unsigned sum = 0;
    const char *cp = name;
    for (;; cp += 24) {
#define SYM_HASH_BYTE(i)                                                                           \
    if (cp[i] == '\0') {                                                                           \
        cp += i;                                                                                   \
        break;                                                                                     \
    }                                                                                              \
    sum += static_cast<unsigned>(static_cast<signed char>(cp[i])) << (7 * i % 24)
        SYM_HASH_BYTE(0); SYM_HASH_BYTE(1); SYM_HASH_BYTE(2); SYM_HASH_BYTE(3);
        SYM_HASH_BYTE(4); SYM_HASH_BYTE(5); SYM_HASH_BYTE(6); SYM_HASH_BYTE(7);
        SYM_HASH_BYTE(8); SYM_HASH_BYTE(9); SYM_HASH_BYTE(10); SYM_HASH_BYTE(11);
        SYM_HASH_BYTE(12); SYM_HASH_BYTE(13); SYM_HASH_BYTE(14); SYM_HASH_BYTE(15);
        SYM_HASH_BYTE(16); SYM_HASH_BYTE(17); SYM_HASH_BYTE(18); SYM_HASH_BYTE(19);
        SYM_HASH_BYTE(20); SYM_HASH_BYTE(21); SYM_HASH_BYTE(22); SYM_HASH_BYTE(23);
#undef SYM_HASH_BYTE
    }
    if (len != nullptr) {
        *len = static_cast<size_t>(cp - name);
    }
    return sum;
}

int hashIndex(const sym_tabent_t *tp, const char *name, size_t *len = nullptr)
{
    return static_cast<int>(hashSum(name, len) % static_cast<unsigned>(tp->hash_size));
}

bool isPrime(int n)
{
    for (int i = 2; i <= n / 2; i++) {
        if (n % i == 0) {
            return false;
        }
    }
    return true;
}

// The largest number <= size without a divisor in 2 .. n / 2 (1 counts).
int calcPrime(int size)
{
    // Tables are opened with the same few sizes over and over (one per
    // request); the last answer serves again.
    static int lastSize = -1;
    static int lastPrime = 1;
    if (size == lastSize) {
        return lastPrime;
    }
    lastSize = size;
    lastPrime = 1;
    for (int count = size; count > 0; count--) {
        if (isPrime(count)) {
            lastPrime = count;
            break;
        }
    }
    return lastPrime;
}

bool sameName(const sym_t *sp, const char *name)
{
    const char *cp = sp->name.value.string;
    return cp && *cp == *name && std::strcmp(cp, name) == 0;
}

sym_t *find(const sym_tabent_t *tp, const char *name)
{
    for (sym_t *sp = tp->hash_table[hashIndex(tp, name)]; sp; sp = sp->forw) {
        if (sameName(sp, name)) {
            return sp;
        }
    }
    return nullptr;
}

// Points the cursor at the entry after sp, which lies in bucket i.
void advanceCursor(const sym_tabent_t *tp, int i, sym_t *sp)
{
    if (sp->forw) {
        cursor.htIndex = i;
        cursor.next = sp->forw;
        return;
    }
    for (int j = i + 1; j < tp->hash_size; j++) {
        if (tp->hash_table[j]) {
            cursor.htIndex = j;
            cursor.next = tp->hash_table[j];
            return;
        }
    }
    cursor.htIndex = tp->hash_size;
    cursor.next = nullptr;
}

// A new entry with its name, and with a copy of the vlen bytes at value
// when given, in one block (of its own, or in the table's pool): neither
// needs a block of its own, so neither is marked as owned.
sym_t *newEntry(sym_tabent_t *tp, const char *name, size_t nameLen, const char *value,
                size_t vlen)
{
    size_t nlen = nameLen + 1;
    size_t bytes = sizeof(sym_t) + nlen + (value != nullptr ? vlen + 1 : 0);
    if (bytes > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    sym_t *sp;
    size_t rounded = (bytes + alignof(sym_t) - 1) & ~(alignof(sym_t) - 1);
    if (rounded <= tp->poolLeft) {
        sp = reinterpret_cast<sym_t *>(tp->pool);
        tp->pool += rounded;
        tp->poolLeft -= rounded;
        sp->pooled = true;
    } else {
        sp = static_cast<sym_t *>(balloc(static_cast<int>(bytes)));
        if (sp == nullptr) {
            return nullptr;
        }
        sp->pooled = false;
        tp->owning = true;
    }
    char *text = reinterpret_cast<char *>(sp + 1);
    std::memcpy(text, name, nlen);
    sp->name = valueString(text, 0);
    if (value != nullptr) {
        char *copy = text + nlen;
        std::memcpy(copy, value, vlen);
        copy[vlen] = '\0';
        sp->content = valueString(copy, 0);
    }
    sp->forw = nullptr;
    return sp;
}

// Finds name for an entry or a replacement; *link is where a new entry goes,
// *len the name's length.
sym_t *findForEnter(sym_tabent_t *tp, const char *name, sym_t ***link, size_t *len)
{
    sym_t **lp = &tp->hash_table[hashIndex(tp, name, len)];
    for (; *lp; lp = &(*lp)->forw) {
        if (sameName(*lp, name)) {
            return *lp;
        }
    }
    *link = lp;
    return nullptr;
}

// Adds or replaces the entry of name (nameLen bytes, hash sum sum) with a
// copy of the vlen bytes at value as its content and arg 0.
sym_t *enterCopy(sym_tabent_t *tp, const char *name, size_t nameLen, unsigned sum,
                 const char *value, size_t vlen)
{
    tp->stamp = ++symStamps;
    sym_t **lp = &tp->hash_table[sum % static_cast<unsigned>(tp->hash_size)];
    for (; *lp; lp = &(*lp)->forw) {
        sym_t *sp = *lp;
        if (!sameName(sp, name)) {
            continue;
        }
        // Copied before the old content goes: value may lie in it.
        char *copy = vlen < static_cast<size_t>(INT_MAX)
                         ? static_cast<char *>(balloc(static_cast<int>(vlen + 1)))
                         : nullptr;
        if (copy != nullptr) {
            std::memcpy(copy, value, vlen);
            copy[vlen] = '\0';
        }
        if (sp->content.valid) {
            valueFree(&sp->content);
        }
        sp->content = valueString(copy, 0);
        sp->content.allocated = 1;
        tp->owning = true;
        sp->arg = 0;
        return copy != nullptr ? sp : nullptr;
    }
    sym_t *sp = newEntry(tp, name, nameLen, value, vlen);
    if (sp == nullptr) {
        return nullptr;
    }
    sp->arg = 0;
    *lp = sp;
    return sp;
}

void freeEntry(sym_t *sp)
{
    // The name lies in the entry's block; the content needs releasing only
    // when it owns a block of its own.
    if (sp->content.allocated) {
        valueFree(&sp->content);
    }
    if (!sp->pooled) {
        bfree(sp);
    }
}

} // namespace

int symSubOpen()
{
    if (++symOpenCount == 1) {
        symMax = 0;
        sym = nullptr;
    }
    return 0;
}

void symSubClose()
{
    if (--symOpenCount < 0) {
        symOpenCount = 0;
    }
}

sym_fd_t symOpenPooled(int hash_size, int blockBytes)
{
    int sd = hAllocEntry(reinterpret_cast<void ***>(&sym), &symMax, sizeof(sym_tabent_t));
    if (sd < 0) {
        return -1;
    }
    sym_tabent_t *tp = sym[sd];
    tp->hash_size = calcPrime(hash_size);
    int bytes = tp->hash_size * static_cast<int>(sizeof(sym_t *));
    tp->hash_table = static_cast<sym_t **>(balloc(bytes > blockBytes ? bytes : blockBytes));
    if (tp->hash_table == nullptr) {
        symMax = hFree(reinterpret_cast<void ***>(&sym), sd);
        bfree(tp);
        return -1;
    }
    std::memset(tp->hash_table, 0, static_cast<size_t>(bytes));
    // The buckets are pointers: what follows them is aligned for entries.
    static_assert(alignof(sym_t) <= alignof(sym_t *));
    tp->pool = reinterpret_cast<char *>(tp->hash_table + tp->hash_size);
    tp->poolLeft = bytes < blockBytes ? static_cast<size_t>(blockBytes - bytes) : 0;
    tp->stamp = ++symStamps;
    return sd;
}

sym_fd_t symOpen(int hash_size)
{
    return symOpenPooled(hash_size, 0);
}

void symClose(sym_fd_t sd)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr) {
        return;
    }
    // Entries that all lie in the pool with contents in their own room go
    // with the buckets' block.
    for (int i = 0; tp->owning && i < tp->hash_size; i++) {
        for (sym_t *sp = tp->hash_table[i], *forw; sp; sp = forw) {
            forw = sp->forw;
            freeEntry(sp);
        }
    }
    bfree(tp->hash_table);
    symMax = hFree(reinterpret_cast<void ***>(&sym), sd);
    bfree(tp);
}

sym_t *symLookup(sym_fd_t sd, const char *name)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr || name == nullptr || *name == '\0') {
        return nullptr;
    }
    return find(tp, name);
}

sym_t *symLookupSum(sym_fd_t sd, const char *name, unsigned sum)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr || name == nullptr || *name == '\0') {
        return nullptr;
    }
    for (sym_t *sp = tp->hash_table[sum % static_cast<unsigned>(tp->hash_size)]; sp; sp = sp->forw) {
        if (sameName(sp, name)) {
            return sp;
        }
    }
    return nullptr;
}

sym_t *symEnter(sym_fd_t sd, const char *name, value_t v, int arg)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr || name == nullptr) {
        return nullptr;
    }
    tp->stamp = ++symStamps;
    sym_t **link = nullptr;
    size_t nameLen = 0;
    if (v.allocated) {
        tp->owning = true;
    }
    if (sym_t *sp = findForEnter(tp, name, &link, &nameLen); sp != nullptr) {
        if (sp->content.valid) {
            valueFree(&sp->content);
        }
        sp->content = v;
        sp->arg = arg;
        return sp;
    }
    sym_t *sp = newEntry(tp, name, nameLen, nullptr, 0);
    if (sp == nullptr) {
        return nullptr;
    }
    sp->content = v;
    sp->arg = arg;
    *link = sp;
    return sp;
}

sym_t *symEnterString(sym_fd_t sd, const char *name, const char *value)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr || name == nullptr || value == nullptr) {
        return nullptr;
    }
    size_t nameLen = 0;
    unsigned sum = hashSum(name, &nameLen);
    return enterCopy(tp, name, nameLen, sum, value, std::strlen(value));
}

sym_t *symEnterStringNamed(sym_fd_t sd, const symName &name, const char *value)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr || value == nullptr) {
        return nullptr;
    }
    return enterCopy(tp, name.name, name.len, name.sum, value, std::strlen(value));
}

sym_t *symEnterStringN(sym_fd_t sd, const char *name, const char *value, size_t valueLen)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr || name == nullptr || value == nullptr) {
        return nullptr;
    }
    size_t nameLen = 0;
    unsigned sum = hashSum(name, &nameLen);
    return enterCopy(tp, name, nameLen, sum, value, strnlen(value, valueLen));
}

uint64_t symStamp(sym_fd_t sd)
{
    sym_tabent_t *tp = tableOf(sd);
    return tp != nullptr ? tp->stamp : 0;
}

int symDelete(sym_fd_t sd, const char *name)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr || name == nullptr) {
        return -1;
    }
    sym_t **link = &tp->hash_table[hashIndex(tp, name)];
    for (; *link; link = &(*link)->forw) {
        sym_t *sp = *link;
        if (sameName(sp, name)) {
            *link = sp->forw;
            freeEntry(sp);
            tp->stamp = ++symStamps;
            return 0;
        }
    }
    return -1;
}

sym_t *symFirst(sym_fd_t sd)
{
    sym_tabent_t *tp = tableOf(sd);
    if (tp == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < tp->hash_size; i++) {
        if (sym_t *sp = tp->hash_table[i]) {
            advanceCursor(tp, i, sp);
            return sp;
        }
    }
    cursor.next = nullptr;
    return nullptr;
}

sym_t *symNext(sym_fd_t sd)
{
    sym_tabent_t *tp = tableOf(sd);
    sym_t *sp = cursor.next;
    if (tp == nullptr || sp == nullptr) {
        return nullptr;
    }
    advanceCursor(tp, cursor.htIndex, sp);
    return sp;
}
