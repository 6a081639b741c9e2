#pragma once
// Files that hold secrets (profiles with node passwords, preferences with subscription tokens):
// owner-only modes, whole-or-nothing writes that say why they failed, and setting a damaged
// file aside. On Windows the modes are left to the profile folder's inherited ACL.

#include <QByteArray>
#include <QString>

namespace privatefiles {

// 0700 for a directory, 0600 for a file; false when the mode could not be set.
bool makePrivateDir(const QString &dir);
bool makePrivateFile(const QString &path);

struct WriteOutcome {
    bool ok = false;
    bool diskFull = false;  // the file system had no room (ENOSPC, EDQUOT)
    QString error;          // the system's words for the failure
};

// Writes `data` to a "<path>.XXXXXX.tmp" beside `path` (owner-only), flushes it to disk and
// renames it over `path`: a reader sees the old file or the new one, never a part.
WriteOutcome writeAtomically(const QString &path, const QByteArray &data);

// Whether a small file can be written in `dir`; tells a failed write of another writer apart.
WriteOutcome probeWrite(const QString &dir);

// Sends the bytes of every later write to this device instead (tests point it at /dev/full to
// meet a real ENOSPC); "" restores normal writes.
void setWriteSinkForTesting(const QString &device);

// Renames `path` to "<path>.corrupt-<yyyyMMdd-hhmmss>" (a counter is added when that exists) and
// returns the new path, "" when it could not be moved.
QString setAside(const QString &path);

}  // namespace privatefiles
