// main.cpp - process entry: command line, run modes, exit status.
#include <cstdio>

int main() {
    std::fputs("ошибка: не реализовано\n", stderr);
    return 1;
}
