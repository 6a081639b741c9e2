#pragma once
// The console debug log: one line per event, no levels, no files. Never pass a token or password.

#include <QString>

void debugLog(const QString &line);
