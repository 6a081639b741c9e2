#pragma once
// The console debug log: one line per event, no levels, no files. Never pass a token or password.

#include <QString>

#include <functional>

void debugLog(const QString &line);

// Also hands every line to `sink` (tests read the log through this); an empty function removes it.
void setDebugLogSink(std::function<void(const QString &)> sink);
