/*
 * A clock for hotplug-watch that the tests move, linked in place of
 * kernel32-linux-clock: Sleep advances virtual time by its argument at once,
 * so the 600-second limit is reached in no time and the same way every run.
 *
 *   HALVO_TEST_CLOCK_START      the time at the start, in ms (default 0)
 *   HALVO_TEST_TICKS            readings for GetTickCount64 to return in turn,
 *                               comma-separated; past the last one, time goes
 *                               on from it, moved by the sleeps since
 *   HALVO_TEST_SIGINT_IN_SLEEP  n: the n-th Sleep raises SIGINT, as a Ctrl+C
 *                               while the program sleeps
 *   HALVO_TEST_CLOCK_LOG        a file that gets one line per call, written as
 *                               it is made: "GetTickCount64() -> N", "Sleep(N)"
 *
 * A malformed setting ends the program with exit status 3, so that no test
 * passes on a clock it did not ask for.
 */
#define _POSIX_C_SOURCE 200809L
#include <windows.h>

#include <ctype.h>
#include <errno.h>
#include <inttypes.h>
#include <signal.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

static pthread_once_t setupOnce = PTHREAD_ONCE_INIT;
static pthread_mutex_t clockLock = PTHREAD_MUTEX_INITIALIZER;
static ULONGLONG now;
static ULONGLONG *ticks;
static size_t tickCount;
static size_t ticksUsed;
static uint64_t sigintInSleep;
static uint64_t sleeps;
static FILE *logFile;

static void fail(const char *name, const char *value)
{
    fprintf(stderr, "virtual clock: %s=\"%s\" is not what it takes\n", name, value);
    _Exit(3);
}

/* A decimal unsigned 64-bit number, nothing else (strtoull alone would take
 * a sign, spaces and values out of range). */
static const char *parseNumber(const char *text, uint64_t *value, const char *name,
                               const char *whole)
{
    char *end;
    if (!isdigit((unsigned char)*text)) fail(name, whole);
    errno = 0;
    *value = strtoull(text, &end, 10);
    if (errno != 0) fail(name, whole);
    return end;
}

static void setup(void)
{
    const char *start = getenv("HALVO_TEST_CLOCK_START");
    const char *list = getenv("HALVO_TEST_TICKS");
    const char *sigint = getenv("HALVO_TEST_SIGINT_IN_SLEEP");
    const char *logPath = getenv("HALVO_TEST_CLOCK_LOG");

    if (start != NULL) {
        uint64_t value;
        if (*parseNumber(start, &value, "HALVO_TEST_CLOCK_START", start) != '\0') {
            fail("HALVO_TEST_CLOCK_START", start);
        }
        now = value;
    }
    if (list != NULL) {
        const char *at = list;
        size_t capacity = 1;
        for (const char *c = list; *c != '\0'; ++c) capacity += *c == ',';
        ticks = calloc(capacity, sizeof *ticks);
        if (ticks == NULL) fail("HALVO_TEST_TICKS", "(out of memory)");
        for (;;) {
            uint64_t value;
            at = parseNumber(at, &value, "HALVO_TEST_TICKS", list);
            ticks[tickCount++] = value;
            if (*at == '\0') break;
            if (*at != ',') fail("HALVO_TEST_TICKS", list);
            ++at;
        }
    }
    if (sigint != NULL) {
        if (*parseNumber(sigint, &sigintInSleep, "HALVO_TEST_SIGINT_IN_SLEEP", sigint) != '\0' ||
            sigintInSleep == 0) {
            fail("HALVO_TEST_SIGINT_IN_SLEEP", sigint);
        }
    }
    if (logPath != NULL) {
        logFile = fopen(logPath, "w");
        if (logFile == NULL) fail("HALVO_TEST_CLOCK_LOG", logPath);
        /* Line by line, so that the log of a program killed on a timeout
         * still shows how far it got. */
        setvbuf(logFile, NULL, _IOLBF, 0);
    }
}

ULONGLONG GetTickCount64(void)
{
    ULONGLONG reading;
    pthread_once(&setupOnce, setup);
    pthread_mutex_lock(&clockLock);
    if (ticksUsed < tickCount) now = ticks[ticksUsed++];
    reading = now;
    if (logFile != NULL) fprintf(logFile, "GetTickCount64() -> %" PRIu64 "\n", reading);
    pthread_mutex_unlock(&clockLock);
    return reading;
}

void Sleep(DWORD milliseconds)
{
    bool interrupt;
    pthread_once(&setupOnce, setup);
    pthread_mutex_lock(&clockLock);
    now += milliseconds; /* wraps as the real tick count would */
    ++sleeps;
    interrupt = sleeps == sigintInSleep;
    if (logFile != NULL) fprintf(logFile, "Sleep(%" PRIu32 ")\n", milliseconds);
    pthread_mutex_unlock(&clockLock);
    if (interrupt) raise(SIGINT);
}
