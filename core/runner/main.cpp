// Headless runner placeholder; the engine issue fills it in.
#include <cstdio>

int main() {
    std::fputs("clash-core: engine not built yet\n", stderr);
    return 1;
}
