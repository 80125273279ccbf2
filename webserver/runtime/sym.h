// Symbol tables: fixed-size hash tables from a name to a value_t plus one
// integer, addressed by a handle.
//
// Tables never rehash (the bucket count is the largest "prime" not above the
// request), names compare exactly, and there is one iteration cursor for the
// whole process: while iterating, only the entry just returned may be
// deleted, and no other table may be iterated.
#pragma once

#include "runtime/value.h"

#include <cstddef>
#include <cstdint>

typedef int sym_fd_t;

struct sym_t {
    sym_t *forw;        // next entry in the same bucket
    value_t name;       // own copy of the name (in the entry's block)
    value_t content;    // as the caller gave it; owned when allocated is set
    int arg;
    bool pooled;        // lies in the table's pool, not in a block of its own
};

struct sym_tabent_t {
    int hash_size;
    sym_t **hash_table;
    uint64_t stamp;     // see symStamp
    char *pool;         // room for entries after the buckets (symOpenPooled)
    size_t poolLeft;
    bool owning;        // some entry or content may have a block of its own
};

// A new table, or -1 when out of memory.
sym_fd_t symOpen(int hash_size);
// As symOpen, for a table that lives briefly (a request's variables): its
// entries are laid out after the buckets in one block of blockBytes while
// they fit, and go with it in one step. The room of a removed or replaced
// entry is not reused.
sym_fd_t symOpenPooled(int hash_size, int blockBytes);
// Releases every entry (name, owned content), the buckets and the handle.
void symClose(sym_fd_t sd);
// The entry, or null (also for a null or empty name or an unknown table).
sym_t *symLookup(sym_fd_t sd, const char *name);
// As symLookup, with the name's symHashSum given.
sym_t *symLookupSum(sym_fd_t sd, const char *name, unsigned sum);
// Adds or replaces an entry (a replaced owned content is released).
// The entry, or null when the table is unknown or memory runs out.
sym_t *symEnter(sym_fd_t sd, const char *name, value_t v, int arg);
// As symEnter with a copy of value (not null) as the content and arg 0;
// a new entry holds the copy in its own block.
sym_t *symEnterString(sym_fd_t sd, const char *name, const char *value);
// A name known when the program is built, with its length and hash sum
// worked out then (symNameOf): entering it skips both.
struct symName {
    const char *name;
    size_t len;
    unsigned sum;
};
// Bytes count as signed 8-bit numbers, byte i shifted left by 7 * i % 24;
// the sum stops at the first zero byte.
constexpr unsigned symHashSum(const char *name)
{
    unsigned sum = 0;
    for (unsigned i = 0; name[i] != '\0'; i++) {
        sum += static_cast<unsigned>(static_cast<signed char>(name[i])) << (7 * i % 24);
    }
    return sum;
}
template <size_t N>
consteval symName symNameOf(const char (&name)[N])
{
    return {name, N - 1, symHashSum(name)};
}
// As symEnterString, for a name given with its length and sum.
sym_t *symEnterStringNamed(sym_fd_t sd, const symName &name, const char *value);
// As symEnterString with a copy of at most valueLen bytes of value, up to
// its first zero byte.
sym_t *symEnterStringN(sym_fd_t sd, const char *name, const char *value, size_t valueLen);
// Changes whenever an entry of the table is added, replaced or removed, and
// differs from every stamp an earlier table on the same handle had: what was
// looked up in a table stays valid while its stamp stays. 0 for no table.
uint64_t symStamp(sym_fd_t sd);
// 0 when the entry was found and removed, -1 otherwise.
int symDelete(sym_fd_t sd, const char *name);
// Iteration in bucket order, oldest first within a bucket; null at the end.
sym_t *symFirst(sym_fd_t sd);
sym_t *symNext(sym_fd_t sd);

// The function address an entry holds, or null when there is no entry (e.g.
// a failed symLookup) or it holds no function.
template <class Fn>
Fn symFunctionOf(const sym_t *sp)
{
    return sp != nullptr ? valueFunctionOf<Fn>(sp->content) : nullptr;
}

// Reference-counted open and close of the module; the first open empties
// the list of tables. The module also works without them.
int symSubOpen();
void symSubClose();
