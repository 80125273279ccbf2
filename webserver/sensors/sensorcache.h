// The agent's view of the sensor cache service: a cache of everything the
// service reports (system, packages, each sensor's reading and record),
// refreshed from the event loop, and the page functions and URL handlers
// that show it.
//
//   sensorcache.cpp  the cache and its refresh: one exchange at a time over
//                    the service's pipes, the reply FIFO and a timer in the
//                    agent's poll, requests waiting for fresh data
//   sensorhealth.cpp the health of each sensor, package and the server,
//                    and the names of entities (sensorhealth.h)
//   sensorviews.cpp  the data as HTML rows, a JSON document and Prometheus
//                    text: states, numbers, escaping
//   sensorweb.cpp    the page functions and the "/api/sensors" and
//                    "/metrics" handlers
//
// Nothing here waits. Page functions read the cache and at most start a
// refresh; the two URL handlers may park their request until the refresh
// ends or the wait bound passes, while the loop serves everyone else.
#pragma once

#include <string>
#include <vector>

#include "ipmiclient.h"
#include "http/webs.h"

// ---- Options ------------------------------------------------------------------

constexpr int SENSOR_LIFETIME_MS = 2000; // answers kept this long for every viewer
constexpr int SENSOR_WAIT_MS = 300;      // longest wait of a request, and of one exchange
constexpr int SENSOR_WAIT_MAX_MS = 10000;
// What one refresh asks for at most, whatever the service claims.
constexpr unsigned SENSOR_MAX_PACKAGES = 64;
constexpr unsigned SENSOR_MAX_SENSORS = 1024;

void sensorSetPipe(const char *path);
void sensorSetLifetime(int ms);
void sensorSetWaitBound(int ms);
int sensorGetWaitBound();

// ---- The cache ----------------------------------------------------------------

struct sensorPackage_t {
    DWord index;
    ResponseBlock info; // REQ_PACKAGE_INFO answer
};

struct sensorEntry_t {
    DWord package;
    DWord index;
    ResponseBlock reading; // REQ_SENSOR_READING answer
    ResponseBlock record;  // REQ_SENSOR_RECORD answer
};

struct sensorSnapshot_t {
    ResponseBlock system {}; // REQ_SYSTEM_INFO answer
    std::vector<sensorPackage_t> packages;
    std::vector<sensorEntry_t> sensors;
    long long takenAt = 0; // monotonic ms
};

// What the cache holds now, for the views.
struct sensorView_t {
    const sensorSnapshot_t *data; // the last complete data, or null
    long long ageMs;              // of data
    bool attempted;               // a refresh has ended at least once
    bool answered;                // the last refresh got every answer
    bool refreshing;
    const char *failure;          // why the last refresh failed ("" if it did not)
    // Changes whenever data, attempted, answered or failure do: what is
    // shown from them alone may be kept until it does.
    unsigned long long generation;
};
sensorView_t sensorGetView();

// Starts a refresh when the last one ended longer than the lifetime ago and
// none is running. Never waits: at most it opens the request pipe and sends
// the first question.
void sensorRequestRefresh();

// Answers wp through answer() once the cache is fresh: at once when it is,
// else when the refresh started now ends or the wait bound passes, whichever
// comes first. answer() runs only while wp is still the same live request.
typedef void (*sensorAnswer_t)(webs_t wp);
void sensorWaitFresh(webs_t wp, sensorAnswer_t answer);

// Removes the reply FIFO and its directory, and stops the timer.
void sensorClose();
// Removes the reply FIFOs' directories that earlier agents, killed before
// they could, left behind; how many.
int sensorSweepStale();

// ---- Views (sensorviews.cpp) ----------------------------------------------------

// Shortest text that reads back as the same double ("NaN", "+Inf", "-Inf").
std::string sensorNumber(double v);
std::string sensorJson(const sensorView_t &v);
std::string sensorMetrics(const sensorView_t &v);
std::string sensorStatusHtml(const sensorView_t &v);
std::string sensorTableHtml(const sensorView_t &v);
std::string sensorSystemHtml(const sensorView_t &v);
// The server's health and the summary of counts, for the top of the sensors
// page; and the server's health with its worst sensors, for the home page.
std::string sensorHealthHtml(const sensorView_t &v);
std::string sensorServerHtml(const sensorView_t &v);

// ---- Page functions and URL handlers (sensorweb.cpp) ---------------------------

// «sensorStatus()»: where the data comes from and how old it is, or that the
// service has not answered. «sensorTable()»: every package's sensors.
// «systemInfo()»: system and firmware information.
int sensorStatusAsp(int eid, intptr_t wp, int argc, char **argv);
int sensorTableAsp(int eid, intptr_t wp, int argc, char **argv);
int systemInfoAsp(int eid, intptr_t wp, int argc, char **argv);
// «sensorHealth()»: the summary line of the sensors page. «serverHealth()»:
// the server's health and its worst sensors, for the home page.
int sensorHealthAsp(int eid, intptr_t wp, int argc, char **argv);
int serverHealthAsp(int eid, intptr_t wp, int argc, char **argv);

// "/api/sensors" (JSON) and "/metrics" (Prometheus text); other paths below
// the prefixes are passed on.
int sensorApiHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                     char *query);
int sensorMetricsHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                         char *query);
// "/sensors.asp" and "/home.asp": held until a due refresh ends (or the
// bound passes), then served by the document handler; passed on at once
// when the cache is fresh.
int sensorPageHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path, char *query);
