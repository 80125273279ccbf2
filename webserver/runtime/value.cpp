// Tagged values: constructors and release. Only integer and string values are
// made here; the other tags exist for users of the record.
#include "runtime/value.h"

#include "runtime/balloc.h"

value_t valueInteger(int value)
{
    value_t v{};
    v.value.integer = value;
    v.type = integer;
    v.valid = 1;
    return v;
}

value_t valueString(const char *value, int flags)
{
    value_t v{};
    v.type = string;
    v.valid = 1;
    if (flags & VALUE_COPY) {
        v.value.string = bstrdup(value);
        v.allocated = 1;
    } else {
        // Not owned: the record's string member is not const, the caller's
        // text is never written through it.
        v.value.string = const_cast<char *>(value);
    }
    return v;
}

void valueFree(value_t *v)
{
    if (v->valid && v->allocated && v->type == string && v->value.string != nullptr) {
        bfree(v->value.string);
    }
    v->type = undefined;
    v->valid = 0;
    v->allocated = 0;
}
