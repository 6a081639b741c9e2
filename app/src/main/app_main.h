#pragma once
// Start-up of the client; `main` only calls this.
#include <QCoroTask>
#include <QStringList>

int runPellowmere(int argc, char **argv);
// What runPellowmere does once the application object exists: start-up, then the window as the
// command line asks. Tests start the client through it with their own arguments.
QCoro::Task<> startPellowmere(QStringList arguments);
