#pragma once

// std::mutex and std::shared_mutex with the attributes clang's thread-safety analysis needs,
// and their scoped locks. A condition variable waits on MutexLock::native(); its predicate,
// a lambda the analysis cannot follow, is marked REQUIRES(the mutex).

#include <mutex>
#include <shared_mutex>

#include "platform/base/ThreadAnnotations.h"

namespace kavlo {

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
    std::mutex& native() { return m_; }

private:
    std::mutex m_;
};

// Taken again by the thread that holds it (a handler that posts from inside its own call).
class CAPABILITY("recursive mutex") RecursiveMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }

private:
    std::recursive_mutex m_;
};

class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~RecursiveMutexLock() RELEASE() { mutex_.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& mutex_;
};

class CAPABILITY("shared mutex") SharedMutex {
public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Holds the mutex for its scope; unlock() and lock() let a caller step out in between.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() { lock_.unlock(); }
    void lock() ACQUIRE() { lock_.lock(); }
    // For std::condition_variable::wait.
    std::unique_lock<std::mutex>& native() { return lock_; }

private:
    std::unique_lock<std::mutex> lock_;
};

// Holds both mutexes for its scope, taken without deadlock whatever order others use.
class SCOPED_CAPABILITY MutexLock2 {
public:
    MutexLock2(Mutex& a, Mutex& b) ACQUIRE(a, b) : lock_(a.native(), b.native()) {}
    ~MutexLock2() RELEASE() {}
    MutexLock2(const MutexLock2&) = delete;
    MutexLock2& operator=(const MutexLock2&) = delete;

private:
    std::scoped_lock<std::mutex, std::mutex> lock_;
};

class SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mutex_;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReaderLock() RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace kavlo
