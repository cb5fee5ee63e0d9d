// Preloaded into a test child: the notification thread of one JACK client of
// the process, and only it, is slow over the notice of another client's
// arrival or departure, as a thread on a busy machine can be. libjack
// handles that notice under a process-wide recursive lock, which the thread
// then holds for VORLUME_SLOW_NOTICE_HOLD_MS. The client is the one whose own
// socket's name holds VORLUME_SLOW_NOTICE_CLIENT; the thread is slow only
// while the file VORLUME_SLOW_NOTICE_ARMED exists.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

static __thread int slow;

// A notification thread starts by taking its server's connection on its
// client's own socket, which libjack names "<folder>/jack_<client>_...".
int accept(int fd, __SOCKADDR_ARG addr, socklen_t* restrict size) {
    static int (*real)(int, __SOCKADDR_ARG, socklen_t* restrict);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "accept");
    const char* client = getenv("VORLUME_SLOW_NOTICE_CLIENT");
    struct sockaddr_un own;
    socklen_t own_size = sizeof own;
    if (client && getsockname(fd, (struct sockaddr*)&own, &own_size) == 0 && own.sun_family == AF_UNIX &&
        strstr(own.sun_path, "/jack_") && strstr(own.sun_path, client))
        slow = 1;
    return real(fd, addr, size);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    static int (*real)(pthread_mutex_t*);
    if (!real) *(void**)&real = dlsym(RTLD_NEXT, "pthread_mutex_lock");
    const int result = real(mutex);
    const char* armed = getenv("VORLUME_SLOW_NOTICE_ARMED");
    if (slow && (mutex->__data.__kind & 3) == PTHREAD_MUTEX_RECURSIVE_NP && armed && access(armed, F_OK) == 0) {
        const char* hold = getenv("VORLUME_SLOW_NOTICE_HOLD_MS");
        const long ms = hold ? atol(hold) : 0;
        struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&left, &left) != 0) {
        }
    }
    return result;
}
