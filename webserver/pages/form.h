// Form procedures: the agent's functions behind "/goform/NAME", usually the
// targets of HTML form posts, found by name in one table.
//
//   form.cpp   the form table, the "/goform" URL handler, and the fixed
//              response head and frame a procedure writes around its page
//
// A procedure reads the request's variables (query and posted fields) and
// writes the whole response itself, then finishes the request.
#pragma once

#include "http/webs.h"

// A form procedure: the request, the form name as it stood in the URL and
// the request's query. It must finish the request (websDone, websError or
// websRedirect).
typedef void (*websFormProc_t)(webs_t wp, char *path, char *query);

// Hands the server the table's open and close (websFormFamilyDefine);
// before websOpenServer.
void websFormRegister();

// The table (size 64) lives from the server's open to its close.
void websFormOpen();
void websFormClose();

// Defines (or replaces) a procedure; 0, or -1 for a null name or procedure.
int websFormDefine(const char *name, websFormProc_t fn);

// URL handler for "/goform": runs the procedure named by the path segment
// after the prefix, or answers with an error page. Always 1.
int websFormHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                    char *query);

// "HTTP/1.0 200 OK", the server, no caching, text/html, and "<html>". It
// does not mark the headers as sent: a later error answer on the same
// request writes a second status line.
void websHeader(webs_t wp);
// "</html>".
void websFooter(webs_t wp);
