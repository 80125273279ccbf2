// CGI programs: a request under "/cgi-bin/NAME" runs NAME from the web
// tree's "cgi-bin" directory as a child process; its standard input is the
// posted body, its standard output a file that the loop sends to the
// client as it grows.
//
//   cgi/cgi.cpp     the URL handler, the child's arguments and environment,
//                   and the records of running programs: sending their
//                   output, noticing a client that went away, finishing
//   linux/cgi.cpp   what depends on the process model: the private
//                   temporary files, starting, checking and stopping a
//                   child, and the wake-up of the loop when one ends
//
// Nothing here waits: the handler starts the child and returns, output goes
// out as the connection takes it, and a child's end wakes the loop.
#pragma once

#include <sys/types.h>

#include "http/webs.h"

// ---- Settings ---------------------------------------------------------------

constexpr int CGI_DEFAULT_MAX_PROCS = 64;  // running programs; more get 503
constexpr int CGI_DEFAULT_GRACE_MS = 2000; // SIGTERM to SIGKILL of an abandoned program
constexpr int CGI_DEFAULT_MAX_PER_ADDRESS = 8; // running programs of one client address
// Output written but not yet sent past which the program's group is
// stopped until the client has taken half of it.
constexpr long CGI_DEFAULT_MAX_SPOOL = 8L * 1024 * 1024;
// The only PATH a program sees.
#define CGI_PATH "/usr/local/bin:/usr/bin:/bin"

// <= 0 restores the default.
void websCgiSetMaxProcs(int n);
void websCgiSetGraceMs(int ms);
void websCgiSetMaxSpool(long bytes);
// 0: no cap; < 0 restores the default.
void websCgiSetMaxPerAddress(int n);

// ---- The module (cgi.cpp) ---------------------------------------------------

// The counting key of a client address: an IPv4 address whole, an IPv6
// one by its /64 prefix (one host holds a whole /64), as a family byte and
// the address bytes kept; false for text that is no address.
constexpr int CGI_PEER_KEY = 17;
bool websCgiPeerKey(const char *ipaddr, unsigned char key[CGI_PEER_KEY]);

struct cgiRec {
    webs_t wp;          // the request; null once it was abandoned
    char *stdIn;        // not kept: the input file is unlinked once the child has it
    char *stdOut;       // output file name until it is unlinked (owned)
    char *cgiPath;      // the program (owned)
    char **argp;        // arguments (owned array; strings in argBuf or cgiPath)
    char **envp;        // environment (owned array and entries)
    char *argBuf;       // decoded copy of the query the arguments point into
    pid_t handle;       // the child, leader of its own process group
    long fplacemark;    // bytes of the output file sent or queued
    int outFd;          // the output file, for reading
    bool ended;         // the child was reaped
    long long progressMs; // last progress of the output (monotonic ms)
    long outSize;       // size of the output file at the last look
    int queued;         // bytes in the connection's queue at the last look
    long long killAtMs; // abandoned: when the group gets SIGKILL
    bool killSent;
    bool stopped;       // the group was sent SIGSTOP for a full spool
    long reclaimed;     // output below this was handed back to the file system
    int watch;          // wake-up on the output file's growth; -1: none
    unsigned char peer[CGI_PEER_KEY]; // the client's address as counted per address
};

// Hands the server the body file maker (websCgiBodyFileDefine), makes the
// private temporary directory and arms the wake-up on a child's end; 0, or
// -1 (CGI requests are then answered with an error page).
int websCgiOpen();
// Stops every program still running and frees the records.
void websCgiClose();

// URL handler for "/cgi-bin": 1 when it took the request; 0 for a path that
// only begins like the prefix ("/cgi-binx"), which is not ours.
int websCgiHandler(webs_t wp, char *urlPrefix, char *webDir, int arg, char *url, char *path,
                   char *query);
// From the main loop on every pass: reaps ended children, sends what they
// wrote, finishes their requests and stops abandoned programs.
void websCgiCleanup();
// Sends output that appeared since the last call, as far as the connection
// takes it; 0, or -1 when the connection failed.
int websCgiGatherOutput(cgiRec *cgip);
// Programs running (abandoned ones until they are gone).
int websCgiRunning();

// ---- Process model (linux/cgi.cpp) ------------------------------------------

// A new name of an empty file made for it, created exclusively (mode 0600)
// in the agent's private directory (mode 0700, made again when it was
// removed); null on failure.
char *websGetCgiCommName();
// Starts path with argp and envp; standard input is the file stdIn (null:
// /dev/null), standard output the descriptor stdOut. The child runs in its own
// process group in dir, with default signal handling and no descriptor of
// the agent's. Its pid, or -1 with errno, also when the program cannot be
// run (no such interpreter, not a program): the launch waits for the
// child's exec to learn that.
pid_t websLaunchCgiProc(const char *path, char **argp, char **envp, const char *stdIn,
                        int stdOut, const char *dir);
// A program's output file, empty and already unlinked, in the private
// directory: rw the agent's descriptor (read and written), wr the child's
// standard output, watch what wakes the loop when it is written to (-1:
// the loop's passes alone look). False on failure.
bool websCgiTakeOutput(int *rw, int *wr, int *watch);
// Makes the next program's output file ahead, so that its client does not
// wait for that; called while no program runs.
void websCgiMakeSpare();
// 0 once the child has ended (it is then reaped), 1 while it runs.
int websCheckCgiProc(pid_t pid);
// Signals the child's process group (CGI_STOP_PROBE sends nothing, it
// only asks; PAUSE is SIGSTOP, RESUME SIGCONT). 0 when the group still had
// members, -1 when it is gone.
enum cgiStop { CGI_STOP_PROBE, CGI_STOP_TERM, CGI_STOP_KILL, CGI_STOP_PAUSE, CGI_STOP_RESUME };
int websStopCgiProc(pid_t pid, cgiStop how);
// The private directory and the wake-up descriptor of a child's end.
int websCgiPlatformOpen();
void websCgiPlatformClose();
// Removes the private directories that earlier agents, killed before they
// could, left in the temporary directory; how many.
int websCgiSweepStale();
// Whether the environment and arguments fit what exec can pass.
bool websCgiEnvFits(char **argp, char **envp);
// The watch of an output file (which wakes the loop whenever the file is
// written to, so that a full spool is seen at once and not at the next
// pass) goes.
void websCgiUnwatchOutput(int watch);
// Bytes the connection's descriptor has taken that its peer has not yet
// acknowledged; 0 when unknown.
long websCgiInFlight(int fd);
// Gives the blocks of fd's bytes from from (a result of an earlier call,
// or 0) up to about to back to the file system, keeping its size and the
// rest of its content: the new from, or -1 when the file system cannot.
long websCgiReclaim(int fd, long from, long to);
