#pragma once
// Start-up of the client; `main` only calls this.
int runPellowmere(int argc, char **argv);
