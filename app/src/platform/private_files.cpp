#include "platform/private_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#if !defined(Q_OS_WIN)
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace privatefiles {
namespace {
QString g_sink;

#if !defined(Q_OS_WIN)
WriteOutcome failed(int err) {
    WriteOutcome out;
    out.diskFull = err == ENOSPC || err == EDQUOT;
    out.error = QString::fromLocal8Bit(std::strerror(err));
    return out;
}
#endif
}  // namespace

void setWriteSinkForTesting(const QString &device) { g_sink = device; }

#if defined(Q_OS_WIN)

bool makePrivateDir(const QString &) { return true; }
bool makePrivateFile(const QString &) { return true; }

WriteOutcome writeAtomically(const QString &path, const QByteArray &data) {
    QSaveFile f(path);
    WriteOutcome out;
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size() || !f.commit()) {
        out.error = f.errorString();
        return out;
    }
    out.ok = true;
    return out;
}

#else

bool makePrivateDir(const QString &dir) { return ::chmod(QFile::encodeName(dir).constData(), 0700) == 0; }
bool makePrivateFile(const QString &path) { return ::chmod(QFile::encodeName(path).constData(), 0600) == 0; }

WriteOutcome writeAtomically(const QString &path, const QByteArray &data) {
    const QByteArray target = QFile::encodeName(path);
    QByteArray temp = target + ".XXXXXX.tmp";
    const int fd = ::mkstemps(temp.data(), 4);  // mode 0600
    if (fd < 0) return failed(errno);
    if (!g_sink.isEmpty()) {
        const int sink = ::open(QFile::encodeName(g_sink).constData(), O_WRONLY | O_CLOEXEC);
        if (sink >= 0) {
            ::dup2(sink, fd);
            ::close(sink);
        }
    }
    int err = 0;
    for (qsizetype done = 0; done < data.size() && err == 0;) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        else done += n;
    }
    // A full disk may only show at the flush.
    if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err == 0 && ::rename(temp.constData(), target.constData()) != 0) err = errno;
    if (err != 0) {
        ::unlink(temp.constData());
        return failed(err);
    }
    WriteOutcome out;
    out.ok = true;
    return out;
}

#endif

WriteOutcome probeWrite(const QString &dir) {
    const QString probe = QDir(dir).filePath(QStringLiteral(".write-probe"));
    WriteOutcome out = writeAtomically(probe, QByteArray(4096, '\n'));
    QFile::remove(probe);
    return out;
}

QString setAside(const QString &path) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    QString target = path + QStringLiteral(".corrupt-") + stamp;
    for (int n = 2; QFileInfo::exists(target) && n < 1000; ++n)
        target = path + QStringLiteral(".corrupt-%1-%2").arg(stamp).arg(n);
    return QFile::rename(path, target) ? target : QString();
}

}  // namespace privatefiles
