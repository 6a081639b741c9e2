#pragma once
// An exclusive OS lock on a whole file (flock on Unix, LockFileEx on Windows). The OS drops it
// when the process ends, however it ends.

#include <QString>

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Creates the file (and missing parents), opens it for writing (emptying it) and takes a
    // non-blocking exclusive lock. False when any step fails, e.g. another process holds it.
    bool tryLock(const QString &path);
    void release();
    bool isLocked() const { return locked_; }
    QString path() const { return path_; }

private:
    QString path_;
    bool locked_ = false;
#if defined(Q_OS_WIN)
    void *handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};
