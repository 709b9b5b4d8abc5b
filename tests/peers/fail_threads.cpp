// A stand-in for a process that can start no more threads: preloaded into a
// program (LD_PRELOAD), it makes pthread_create fail with EAGAIN while the
// file named by KST_FAIL_THREADS_FILE exists, and passes every call on to the
// real one otherwise.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const char* file = std::getenv("KST_FAIL_THREADS_FILE");
    if (next == nullptr || (file != nullptr && access(file, F_OK) == 0)) return EAGAIN;
    return next(thread, attr, start, arg);
}
