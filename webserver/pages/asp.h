// Server pages: HTML documents with "<% %>" blocks of script, rendered by the
// document handler through websAspRequest, and the shared table of page
// functions that their scripts call.
//
//   asp.cpp   the page processor, the page-function table, the built-in
//             "write" and "escapeHtml"
//
// Each page request gets its own engine instance whose global variables are
// the request's variables and whose user handle is the request, so a page
// function receives the webs_t of its request. A page's split into literal
// text and blocks is kept between requests while the file stays the same
// (device, inode, size, modification and change times); each block is
// still a fresh evaluation, except that a block which only writes a
// variable (plain or through escapeHtml) is done without the engine when
// its outcome is certain. The kept splits go with the last websAspClose.
#pragma once

#include <cstdint>

#include <sys/stat.h>

#include "script/ej.h"
#include "http/webs.h"

// A page function: the script function signature; handle is the webs_t.
typedef ejfn_t websAspFunc_t;

// Hands the server the page processor and its open and close
// (websPageFamilyDefine); before websOpenServer.
void websAspRegister();

// Counted open and close, done by the URL handler module. The first open
// makes the table (size 128) with the built-in "write" and "escapeHtml".
int websAspOpen();
void websAspClose();

// Defines (or replaces) a page function; 0, or -1 while the module is
// closed or when the entry cannot be made.
int websAspDefine(const char *name, websAspFunc_t fn);

// Renders the page at lpath, already opened by the document handler, which
// has also written the status line and headers. 0 when the page was
// processed (a failing block's error is written into the page); -1 when the
// request was answered with an error page or is gone, so the caller must
// not finish it again.
int websAspRequest(webs_t wp, const char *lpath);

// Whether the page st describes has a kept split, so that it can be played
// without being opened: the document handler then only stats it and calls
// websAspPlay with that stat instead of websAspRequest.
bool websAspKept(const struct stat &st);
// websAspRequest for a page not opened, st its stat just taken.
int websAspPlay(webs_t wp, const char *lpath, const struct stat *st);

// "write": the arguments to the client, one blank between them.
int websAspWrite(int eid, intptr_t handle, int argc, char **argv);

// "escapeHtml": its result is the argument with < > & " ' replaced by
// entities, so a page can show request text (query fields, headers) without
// the request adding markup to it.
int websAspEscapeHtml(int eid, intptr_t handle, int argc, char **argv);

// The position in s just after the word w (white space before it skipped,
// letter case ignored), or null when s does not begin with w.
char *strtokcmp(char *s, const char *w);
// The first character of s that is not white space (null for null).
char *skipWhite(char *s);
