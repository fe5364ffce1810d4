#include "tests/support/event_loop_checker.h"

#include <QtCore/QFile>

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dirent.h>
#include <execinfo.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace tallisk::test {
namespace {

// The stack sampler: one watchdog thread for all live checkers. When no checker has ticked for
// a while, it interrupts the loop thread with a signal whose handler records the stack; the
// samples of one stall are kept until the next tick, which keeps them if the stall was the
// longest so far.
constexpr int kSampleAfterMs = 40;
constexpr int kSampleEveryMs = 25;
constexpr int kFrames = 48;
constexpr int kSamples = 6;

struct Samples {
    void* frames[kSamples][kFrames];
    std::atomic<int> depth[kSamples];
    std::atomic<int> count{0};
};

Samples g_stall;
std::atomic<qint64> g_lastTickNs{0};
std::atomic<int> g_users{0};
pthread_t g_loopThread;
std::mutex g_mutex;
std::condition_variable g_wake;
std::thread g_watchdog;
bool g_stop = false;

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void sampleHandler(int)
{
    const int n = g_stall.count.load();
    if (n >= kSamples)
        return;
    g_stall.depth[n].store(::backtrace(g_stall.frames[n], kFrames));
    g_stall.count.store(n + 1);
}

void watch()
{
    // On a loaded machine a plain thread may not run for tens of milliseconds, and the stall
    // would pass unsampled; a real-time priority (where the process may take one) wakes it on
    // time. It sleeps nearly always, so it takes nothing from anyone.
    sched_param priority{};
    priority.sched_priority = 1;
    ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &priority);
    std::unique_lock lock(g_mutex);
    qint64 lastSample = 0;
    while (!g_stop) {
        g_wake.wait_for(lock, std::chrono::milliseconds(10));
        if (g_stop || g_users.load() == 0)
            continue;
        const qint64 now = steadyNs();
        const qint64 stalled = now - g_lastTickNs.load();
        if (stalled > qint64(kSampleAfterMs) * 1000000 && now - lastSample > qint64(kSampleEveryMs) * 1000000) {
            lastSample = now;
            ::pthread_kill(g_loopThread, SIGURG);
        }
    }
}

void startSampler()
{
    if (g_users.fetch_add(1) > 0)
        return;
    static std::once_flag installed;
    std::call_once(installed, [] {
        void* warm[2];
        ::backtrace(warm, 2); // loads the unwinder outside the signal handler
        struct sigaction action {};
        action.sa_handler = sampleHandler;
        action.sa_flags = SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGURG, &action, nullptr);
    });
    g_loopThread = ::pthread_self();
    g_lastTickNs.store(steadyNs());
    std::lock_guard lock(g_mutex);
    if (!g_watchdog.joinable()) {
        g_stop = false;
        g_watchdog = std::thread(watch);
    }
}

void stopSampler()
{
    if (g_users.fetch_sub(1) > 1)
        return;
    {
        std::lock_guard lock(g_mutex);
        g_stop = true;
    }
    g_wake.notify_all();
    if (g_watchdog.joinable())
        g_watchdog.join();
}

std::string describeStall()
{
    std::string out;
    const int n = std::min(g_stall.count.load(), kSamples);
    for (int i = 0; i < n; ++i) {
        const int depth = g_stall.depth[i].load();
        char** names = ::backtrace_symbols(g_stall.frames[i], depth);
        out += "  sample " + std::to_string(i + 1) + ":\n";
        // Frame 0 and 1 are the handler and the signal trampoline.
        for (int f = 2; names && f < depth && f < 26; ++f) {
            std::string line = names[f];
            const auto open = line.find('('), plus = line.find('+', open);
            if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
                int status = 0;
                const std::string mangled = line.substr(open + 1, plus - open - 1);
                if (char* plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status)) {
                    line = std::string(plain).substr(0, 160);
                    std::free(plain);
                }
            }
            out += "    " + line + "\n";
        }
        std::free(names);
    }
    return out;
}

} // namespace

EventLoopChecker::EventLoopChecker(int limitMs) : limitMs_(limitMs)
{
    wall_.start();
    const ThreadTimes times = threadTimes();
    lastWaitNs_ = times.waitingNs;
    lastRunNs_ = times.runningNs;
    lastProcessWaitNs_ = processRunQueueWaitNs();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
    startSampler();
}

EventLoopChecker::~EventLoopChecker()
{
    stopSampler();
}

EventLoopChecker::ThreadTimes EventLoopChecker::threadTimes()
{
    // The first two fields: nanoseconds this thread ran, and spent runnable but waiting for a
    // processor.
    QFile f(QStringLiteral("/proc/thread-self/schedstat"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> fields = f.readAll().simplified().split(' ');
    if (fields.size() < 2)
        return {};
    return {fields[0].toLongLong(), fields[1].toLongLong()};
}

qint64 EventLoopChecker::processRunQueueWaitNs()
{
    // Summed over every thread of the process; plain C reads, as this runs every tick.
    qint64 total = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir)
        return 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%s/schedstat", entry->d_name);
        if (FILE* f = std::fopen(path, "r")) {
            unsigned long long onCpu = 0, waiting = 0;
            if (std::fscanf(f, "%llu %llu", &onCpu, &waiting) == 2)
                total += qint64(waiting);
            std::fclose(f);
        }
    }
    ::closedir(dir);
    return total;
}

void EventLoopChecker::tick()
{
    const qint64 now = wall_.nsecsElapsed();
    const ThreadTimes times = threadTimes();
    const qint64 waited = times.waitingNs;
    const qint64 processWaited = processRunQueueWaitNs();
    qint64 blockedNs = (now - lastWallNs_) - (waited - lastWaitNs_) - qint64(timer_.interval()) * 1000000;
    // The loop may wait for a worker that holds a lock while the worker waits for a processor:
    // that too is the machine's load, not a blocking call. Other threads' waiting in the same
    // stretch is taken off as well; on a quiet machine it is near zero.
    const qint64 othersWaited = (processWaited - lastProcessWaitNs_) - (waited - lastWaitNs_);
    if (blockedNs > 0 && othersWaited > 0)
        blockedNs -= std::min(blockedNs, othersWaited);
    if (blockedNs / 1000000 > longest_) {
        longest_ = blockedNs / 1000000;
        longestRunningMs_ = (times.runningNs - lastRunNs_) / 1000000;
        if (longest_ > limitMs_)
            longestStacks_ = describeStall();
    }
    // The next stretch starts after this tick's own reads: reading every thread's counters (and
    // naming a stall) can take a loaded machine tens of milliseconds, which is no block of the
    // code under test, and a sample taken meanwhile would be dropped right here.
    const ThreadTimes after = threadTimes();
    g_stall.count.store(0);
    g_lastTickNs.store(steadyNs());
    lastWallNs_ = wall_.nsecsElapsed();
    lastWaitNs_ = after.waitingNs;
    lastRunNs_ = after.runningNs;
    lastProcessWaitNs_ = processWaited;
}

void EventLoopChecker::verify(const char* what)
{
    tick();
    timer_.stop();
    if (limitMs_ > 0 && longest_ > limitMs_)
        ADD_FAILURE() << what << ": the event loop was blocked for " << longest_ << " ms (limit " << limitMs_
                      << " ms; on a processor for " << longestRunningMs_ << " ms of it)"
                      << (longestStacks_.empty() ? std::string() : "; where the loop was meanwhile:\n" + longestStacks_);
}

} // namespace tallisk::test
