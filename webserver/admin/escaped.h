// An HTML-escaped copy of request text for a form's answer, freed with its
// holder: the forms echo names back, and every one of them is request text.
#pragma once

#include "http/webs.h"
#include "runtime/balloc.h"

struct Escaped {
    char *s;
    explicit Escaped(const char *text) : s(websEscapeHtml(text != nullptr ? text : "")) {}
    ~Escaped() { bfreeSafe(s); }
    Escaped(const Escaped &) = delete;
    Escaped &operator=(const Escaped &) = delete;
    const char *get() const { return s != nullptr ? s : ""; }
};
