// Form procedures: the table from name to procedure and the "/goform"
// dispatch. The name is matched exactly, whatever the method.

#include "pages/form.h"

#include <cstring>

namespace {

sym_fd_t formSymtab = -1;

// Only the first segment of a path this long or shorter names the form.
constexpr int FORM_PATH_MAX = 254;

} // namespace

void websFormRegister()
{
    websFormFamilyDefine({websFormOpen, websFormClose});
}

void websFormOpen()
{
    if (formSymtab == -1)
        formSymtab = symOpen(64);
}

void websFormClose()
{
    if (formSymtab != -1) {
        symClose(formSymtab);
        formSymtab = -1;
    }
}

int websFormDefine(const char *name, websFormProc_t fn)
{
    if (name == nullptr || fn == nullptr)
        return -1;
    // Out of memory here only shows later, as an undefined form.
    symEnter(formSymtab, name, valueFunction(fn), 0);
    return 0;
}

int websFormHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                    char *query)
{
    (void)urlPrefix;
    (void)webDir;
    (void)arg;
    (void)url;
    (void)path;
    websStats.formHits++;

    char formBuf[FORM_PATH_MAX];
    std::strncpy(formBuf, websGetRequestPath(wp), sizeof formBuf - 1);
    formBuf[sizeof formBuf - 1] = '\0';

    char *name = formBuf[0] != '\0' ? std::strchr(&formBuf[1], '/') : nullptr;
    if (name == nullptr) {
        websError(wp, 200, "Missing form name");
        return 1;
    }
    name++;
    if (char *rest = std::strchr(name, '/'); rest != nullptr)
        *rest = '\0';

    websFormProc_t fn = symFunctionOf<websFormProc_t>(symLookup(formSymtab, name));
    if (fn == nullptr) {
        websError(wp, 200, "Form %s is not defined", name);
        return 1;
    }
    fn(wp, name, query);
    return 1;
}

void websHeader(webs_t wp)
{
    websWrite(wp, "HTTP/1.0 200 OK\n");
    websWrite(wp, "Server: %s\r\n", WEBS_NAME);
    websWrite(wp, "Pragma: no-cache\n");
    websWrite(wp, "Cache-control: no-cache\n");
    websWrite(wp, "Content-Type: text/html\n");
    websWrite(wp, "\n");
    websWrite(wp, "<html>\n");
}

void websFooter(webs_t wp)
{
    websWrite(wp, "</html>\n");
}
