// Page functions and URL handlers of the sensor views.
//
// A page function runs in the middle of a page: it reads the cache as it is
// and at most starts a refresh for the next view. The two machine-readable
// URLs may wait for the refresh instead, parked in the cache's list until
// it ends or the bound passes; the loop serves everyone else meanwhile.

#include "sensors/sensorcache.h"

#include <cstring>

namespace {

int writeView(intptr_t handle, std::string (*view)(const sensorView_t &))
{
    webs_t wp = reinterpret_cast<webs_t>(handle);
    sensorRequestRefresh();
    std::string text = view(sensorGetView());
    return websWriteBlock(wp, text.data(), static_cast<int>(text.size())) < 0 ? -1 : 0;
}

// The home page's health: the same text until a refresh ends, so it is
// made once per refresh rather than once per page.
int writeServerHealth(intptr_t handle)
{
    static std::string text;
    static unsigned long long made = 0;
    static bool have = false;
    webs_t wp = reinterpret_cast<webs_t>(handle);
    sensorRequestRefresh();
    sensorView_t v = sensorGetView();
    if (!have || made != v.generation) {
        text = sensorServerHtml(v);
        made = v.generation;
        have = true;
    }
    return websWriteBlock(wp, text.data(), static_cast<int>(text.size())) < 0 ? -1 : 0;
}

void answer(webs_t wp, const char *type, const std::string &body)
{
    std::string h = "HTTP/1.0 200 OK\r\nServer: " WEBS_NAME "\r\n";
    char *date = websGetDateString(nullptr);
    if (date != nullptr) {
        h += "Date: ";
        h += date;
        h += "\r\n";
        bfree(date);
    }
    h += "Pragma: no-cache\r\nCache-Control: no-cache\r\nContent-Type: ";
    h += type;
    h += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!(wp->flags & REQF_HEAD))
        h += body;
    wp->flags |= REQF_HEADERS_SENT;
    websWriteBlock(wp, h.data(), static_cast<int>(h.size()));
    websDone(wp, 200);
}

void answerJson(webs_t wp)
{
    answer(wp, "application/json", sensorJson(sensorGetView()));
}

void answerMetrics(webs_t wp)
{
    answer(wp, "text/plain; version=0.0.4; charset=utf-8", sensorMetrics(sensorGetView()));
}

// The exact path, or the path with one trailing "/".
bool isPath(const char *path, const char *want)
{
    std::size_t n = std::strlen(want);
    return std::strncmp(path, want, n) == 0 && (path[n] == '\0' || (path[n] == '/' && path[n + 1] == '\0'));
}

// 1 when path is want: the request then waits for the refresh (or its
// bound) and is answered by reply; 0 leaves it to the next handler.
int answerFresh(webs_t wp, const char *path, const char *want, sensorAnswer_t reply)
{
    if (!isPath(path, want))
        return 0;
    sensorWaitFresh(wp, reply);
    return 1;
}

// The page's request, once the cache is fresh, goes on to the document
// handler as if nothing had held it.
void runPage(webs_t wp)
{
    websDefaultHandler(wp, const_cast<char *>(""), nullptr, 0, wp->url, websGetRequestPath(wp),
                       wp->query);
}

} // namespace

int sensorPageHandler(webs_t wp, char *, char *, int, char *, char *path, char *)
{
    // A page that shows the sensors waits for a refresh due (within the
    // bound) before it runs, so a first view after idling is not stale.
    if (!isPath(path, "/sensors.asp") && !isPath(path, "/home.asp"))
        return 0;
    sensorRequestRefresh();
    if (!sensorGetView().refreshing)
        return 0;
    sensorWaitFresh(wp, runPage);
    return 1;
}

int sensorHealthAsp(int eid, intptr_t wp, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    return writeView(wp, sensorHealthHtml);
}

int serverHealthAsp(int eid, intptr_t wp, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    return writeServerHealth(wp);
}

int sensorStatusAsp(int eid, intptr_t wp, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    return writeView(wp, sensorStatusHtml);
}

int sensorTableAsp(int eid, intptr_t wp, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    return writeView(wp, sensorTableHtml);
}

int systemInfoAsp(int eid, intptr_t wp, int argc, char **argv)
{
    (void)eid;
    (void)argc;
    (void)argv;
    return writeView(wp, sensorSystemHtml);
}

// The URL handlers' unnamed arguments are the chain's, which they do not
// need.
int sensorApiHandler(webs_t wp, char *, char *, int, char *, char *path, char *)
{
    return answerFresh(wp, path, "/api/sensors", answerJson);
}

int sensorMetricsHandler(webs_t wp, char *, char *, int, char *, char *path, char *)
{
    return answerFresh(wp, path, "/metrics", answerMetrics);
}
