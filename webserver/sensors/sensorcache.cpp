// The sensor cache and its refresh from the event loop.
//
// A refresh asks the service, one exchange at a time, for the system, then
// each package, then each of its sensors' reading and record: 1 + P + 2S
// exchanges, each one 58-byte write and one 53-byte read, driven by poll
// events (the reply FIFO) and a timer (the time-outs), never by a wait. Its
// result is kept for the lifetime, so any number of viewers within it cost
// the service nothing more.
//
// An answer carries no package or sensor index. So an exchange that times
// out abandons its reply FIFO for one under a new name: the service, should
// it answer late, writes to a path that no longer exists, and the next
// question never reads an old answer.

#include "sensors/sensorcache.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/sock.h"

namespace {

enum Step { STEP_SYSTEM, STEP_PACKAGE, STEP_READING, STEP_RECORD };

constexpr char REPLY_PREFIX[] = "ekw"; // the reply FIFOs' directories: ekwXXXXXX

struct Waiter {
    webs_t wp;
    unsigned serial; // the record is reused for the next request of a kept connection
    long long deadline;
    sensorAnswer_t answer;
};

struct Cache {
    std::string pipe = kDefaultRequestPipe;
    int lifetimeMs = SENSOR_LIFETIME_MS;
    int waitMs = SENSOR_WAIT_MS;

    CReplyPipe reply {REPLY_PREFIX};
    int replySid = -1; // the reply FIFO in the poll; the record owns the descriptor
    int timerSid = -1; // a timerfd in the poll, armed for the next deadline
    int timerFd = -1;

    sensorSnapshot_t data;
    bool haveData = false;
    bool attempted = false;
    bool answered = false;
    long long endedAt = 0; // when the last refresh ended
    std::string failure;
    unsigned long long generation = 0; // counts the ends of refreshes

    // The refresh under way.
    bool running = false;
    sensorSnapshot_t next;
    Step step = STEP_SYSTEM;
    DWord pkg = 0, unit = 0, nPackages = 0, nUnits = 0;
    DWord expectOp = 0;
    int reqFd = -1;
    CReplyReader reader;
    long long exchangeBy = 0; // the answer's deadline; 0: no question out
    long long retryAt = 0;    // the request pipe was full: send again then

    std::vector<Waiter> waiters;
} cache;

void armTimer();
void ask();

void closeRequestPipe()
{
    if (cache.reqFd >= 0)
        close(cache.reqFd);
    cache.reqFd = -1;
}

// The reply FIFO is given up: a late answer to it is never read.
void abandonReplyPipe()
{
    if (cache.replySid >= 0)
        socketCloseConnection(cache.replySid);
    cache.replySid = -1;
    cache.reply.Renew();
}

void answerWaiters(bool all, long long now)
{
    std::vector<Waiter> due;
    for (auto it = cache.waiters.begin(); it != cache.waiters.end();) {
        if (all || now >= it->deadline) {
            due.push_back(*it);
            it = cache.waiters.erase(it);
        } else {
            ++it;
        }
    }
    for (const Waiter &w : due) {
        if (websStillSame(w.wp, w.serial))
            w.answer(w.wp);
    }
}

void finish(bool ok, const std::string &why)
{
    long long now = ClientNowMs();
    cache.running = false;
    cache.exchangeBy = 0;
    cache.retryAt = 0;
    closeRequestPipe();
    cache.attempted = true;
    cache.answered = ok;
    cache.endedAt = now;
    if (ok) {
        cache.data = std::move(cache.next);
        cache.data.takenAt = now;
        cache.haveData = true;
        cache.failure.clear();
    } else {
        cache.failure = why;
    }
    cache.next = sensorSnapshot_t {};
    cache.generation++;
    answerWaiters(true, now);
    armTimer();
}

void failWith(AskOutcome::Result r, int err, std::size_t got = 0)
{
    AskOutcome o {r, err, got};
    finish(false, DescribeOutcome(o, cache.pipe.c_str(), cache.waitMs));
}

void nextPackage()
{
    if (++cache.pkg < cache.nPackages)
        cache.step = STEP_PACKAGE;
    else
        finish(true, "");
}

// Takes one answer and moves to the next question, or ends the refresh.
void onAnswer(const ResponseBlock &rsp)
{
    cache.exchangeBy = 0;
    switch (cache.step) {
    case STEP_SYSTEM:
        cache.next.system = rsp;
        if (!DataValid(rsp.status)) {
            finish(true, ""); // the service answered: it has no system to show
            return;
        }
        cache.nPackages = DecodeSystem(rsp).nPackages;
        if (cache.nPackages > SENSOR_MAX_PACKAGES)
            cache.nPackages = SENSOR_MAX_PACKAGES;
        cache.pkg = 0;
        if (cache.nPackages == 0) {
            finish(true, "");
            return;
        }
        cache.step = STEP_PACKAGE;
        break;
    case STEP_PACKAGE: {
        cache.next.packages.push_back({cache.pkg, rsp});
        std::size_t room = SENSOR_MAX_SENSORS - cache.next.sensors.size();
        DWord n = PackageSensorCount(rsp);
        cache.nUnits = n > room ? static_cast<DWord>(room) : n;
        cache.unit = 0;
        if (cache.nUnits > 0)
            cache.step = STEP_READING;
        else
            nextPackage();
        break;
    }
    case STEP_READING:
        cache.next.sensors.push_back({cache.pkg, cache.unit, rsp, ResponseBlock {}});
        cache.step = STEP_RECORD;
        break;
    case STEP_RECORD:
        cache.next.sensors.back().record = rsp;
        if (++cache.unit < cache.nUnits)
            cache.step = STEP_READING;
        else
            nextPackage();
        break;
    }
    if (cache.running)
        ask();
}

void onReplyEvent(int sid, int mask, intptr_t data)
{
    (void)sid;
    (void)mask;
    (void)data;
    if (!cache.running || cache.exchangeBy == 0) {
        // Nothing was asked: whatever this is, it belongs to no question.
        abandonReplyPipe();
        return;
    }
    switch (cache.reader.Feed(socketGetHandle(cache.replySid))) {
    case CReplyReader::kPending:
        return;
    case CReplyReader::kComplete:
        break;
    case CReplyReader::kEnd:
    case CReplyReader::kError:
    {
        int err = errno;
        std::size_t got = cache.reader.Got();
        abandonReplyPipe();
        failWith(AskOutcome::kShortAnswer, err, got);
        return;
    }
    }
    ResponseBlock rsp = cache.reader.Response();
    if (rsp.opCode != cache.expectOp) {
        abandonReplyPipe();
        finish(false, "answer to another question (operation " + std::to_string(rsp.opCode) + ")");
        return;
    }
    onAnswer(rsp);
}

bool ensureReplyPipe()
{
    if (cache.replySid >= 0)
        return true;
    if (!cache.reply.OpenHeld())
        return false;
    int fd = cache.reply.Fd();
    int sid = socketAttachDescriptor(fd, SOCK_EV_READ, onReplyEvent, 0);
    if (sid < 0)
        return false;
    cache.reply.ReleaseFd();
    cache.replySid = sid;
    return true;
}

// Sends the question of the current step. A full request pipe (the service
// is busy with other clients) is tried again shortly, within the exchange's
// bound.
void ask()
{
    static const DWord ops[] = {REQ_SYSTEM_INFO, REQ_PACKAGE_INFO, REQ_SENSOR_READING, REQ_SENSOR_RECORD};
    long long now = ClientNowMs();
    if (!ensureReplyPipe()) {
        failWith(AskOutcome::kNoReplyPipe, errno);
        return;
    }
    if (cache.reqFd < 0) {
        cache.reqFd = OpenRequestPipe(cache.pipe.c_str());
        if (cache.reqFd < 0) {
            failWith(AskOutcome::kCannotOpen, errno);
            return;
        }
    }
    cache.expectOp = ops[cache.step];
    RequestMessage msg = MakeRequest(cache.reply.Path(), cache.expectOp, kResponseDataSize,
                                     cache.pkg, cache.unit);
    if (cache.retryAt == 0)
        cache.exchangeBy = now + cache.waitMs;
    ssize_t n = write(cache.reqFd, &msg, sizeof msg);
    if (n < 0 && (errno == EAGAIN || errno == EINTR) && now < cache.exchangeBy) {
        cache.retryAt = now + 5;
        armTimer();
        return;
    }
    cache.retryAt = 0;
    if (n != static_cast<ssize_t>(sizeof msg)) {
        failWith(AskOutcome::kCannotSend, n < 0 ? errno : EIO);
        return;
    }
    cache.reader.Reset();
    armTimer();
}

void startRefresh()
{
    cache.running = true;
    cache.next = sensorSnapshot_t {};
    cache.step = STEP_SYSTEM;
    cache.pkg = cache.unit = 0;
    cache.exchangeBy = cache.retryAt = 0;
    ask();
}

void onTimerEvent(int sid, int mask, intptr_t data)
{
    (void)sid;
    (void)mask;
    (void)data;
    uint64_t expirations;
    while (read(cache.timerFd, &expirations, sizeof expirations) > 0) {
    }
    long long now = ClientNowMs();
    if (cache.running && cache.retryAt != 0 && now >= cache.retryAt) {
        ask();
    } else if (cache.running && cache.exchangeBy != 0 && now >= cache.exchangeBy) {
        abandonReplyPipe();
        failWith(AskOutcome::kNoAnswer, 0);
    }
    answerWaiters(false, now);
    armTimer();
}

bool ensureTimer()
{
    if (cache.timerSid >= 0)
        return true;
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0)
        return false;
    int sid = socketAttachDescriptor(fd, SOCK_EV_READ, onTimerEvent, 0);
    if (sid < 0) {
        close(fd);
        return false;
    }
    cache.timerFd = fd;
    cache.timerSid = sid;
    return true;
}

// The timer fires at the earliest of: the answer's deadline, the retry, the
// first waiter's bound. Both clocks are CLOCK_MONOTONIC.
void armTimer()
{
    long long at = 0;
    auto consider = [&at](long long t) {
        if (t != 0 && (at == 0 || t < at))
            at = t;
    };
    if (cache.running) {
        consider(cache.retryAt);
        consider(cache.exchangeBy);
    }
    for (const Waiter &w : cache.waiters)
        consider(w.deadline);
    if (at == 0 && cache.timerSid < 0)
        return;
    if (!ensureTimer())
        return;
    itimerspec spec {};
    if (at != 0) {
        spec.it_value.tv_sec = at / 1000;
        spec.it_value.tv_nsec = (at % 1000) * 1000000L;
        if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0)
            spec.it_value.tv_nsec = 1; // zero would disarm
    }
    timerfd_settime(cache.timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

} // namespace

void sensorSetPipe(const char *path)
{
    cache.pipe = path;
}

void sensorSetLifetime(int ms)
{
    cache.lifetimeMs = ms < 0 ? 0 : ms;
}

void sensorSetWaitBound(int ms)
{
    cache.waitMs = ms < 1 ? 1 : (ms > SENSOR_WAIT_MAX_MS ? SENSOR_WAIT_MAX_MS : ms);
}

int sensorGetWaitBound()
{
    return cache.waitMs;
}

sensorView_t sensorGetView()
{
    sensorView_t v {};
    v.data = cache.haveData ? &cache.data : nullptr;
    v.ageMs = cache.haveData ? ClientNowMs() - cache.data.takenAt : 0;
    v.attempted = cache.attempted;
    v.answered = cache.answered;
    v.refreshing = cache.running;
    v.failure = cache.failure.c_str();
    v.generation = cache.generation;
    return v;
}

void sensorRequestRefresh()
{
    if (cache.running)
        return;
    if (cache.attempted && ClientNowMs() - cache.endedAt < cache.lifetimeMs)
        return;
    startRefresh();
}

void sensorWaitFresh(webs_t wp, sensorAnswer_t answer)
{
    sensorRequestRefresh();
    if (!cache.running) {
        answer(wp);
        return;
    }
    cache.waiters.push_back({wp, wp->serial, ClientNowMs() + cache.waitMs, answer});
    armTimer();
}

void sensorClose()
{
    cache.waiters.clear();
    cache.running = false;
    closeRequestPipe();
    if (cache.replySid >= 0)
        socketCloseConnection(cache.replySid);
    cache.replySid = -1;
    if (cache.timerSid >= 0)
        socketCloseConnection(cache.timerSid);
    cache.timerSid = -1;
    cache.timerFd = -1;
    cache.reply.Discard();
}

int sensorSweepStale()
{
    return CReplyPipe::SweepStale(REPLY_PREFIX);
}
