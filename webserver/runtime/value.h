// Tagged values: an integer or a string (and, by tag, other kinds) that knows
// whether it owns its string.
#pragma once

enum vtype_t : unsigned short {
    undefined = 0,
    byteint = 1,
    shortint = 2,
    integer = 3,
    hex = 4,
    percent = 5,
    octal = 6,
    big = 7,
    flag = 8,
    floating = 9,
    string = 10,
    bytes = 11,
    symbol = 12,
    errmsg = 13,
};

// Option of valueString: the value takes its own copy and owns it.
constexpr int VALUE_COPY = 0x1;

struct value_t {
    union {
        char flag;
        char byteint;
        short shortint;
        char percent;
        int integer;        // 32 bits, as are hex and octal
        int hex;
        int octal;
        int big[2];
        char *string;
        char *bytes;
        char *errmsg;
        void *symbol;
    } value;
    vtype_t type;
    unsigned char valid;     // 1 when the value holds something
    unsigned char allocated; // 1 when value.string is a block this value owns
};

// An integer value.
value_t valueInteger(int value);
// A string value; with VALUE_COPY a bstrdup copy that the value owns,
// otherwise the given pointer, not owned.
value_t valueString(const char *value, int flags);
// Releases an owned string and leaves the value undefined.
void valueFree(value_t *v);

// A function address as a value. Addresses do not fit the 32-bit integer
// member on this host, so they ride in the pointer member, tagged `symbol`.
template <class Fn>
value_t valueFunction(Fn fn)
{
    value_t v = valueInteger(0);
    v.type = symbol;
    v.value.symbol = reinterpret_cast<void *>(fn);
    return v;
}

// The function address a value holds, or null when it holds none.
template <class Fn>
Fn valueFunctionOf(const value_t &v)
{
    if (v.type != symbol)
        return nullptr;
    return reinterpret_cast<Fn>(v.value.symbol);
}
