// Holds the launch lock at the given path until standard input closes, so a test can hold
// the lock in another process. Writes "locked" or "refused" into the marker file once it
// knows.
#include "orthavel/core/platform/single_instance.h"

#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    orthavel::single_instance::SingleInstance lock("test", std::filesystem::path(argv[1]));
    const bool ok = lock.acquire();
    {
        std::ofstream tmp(std::string(argv[2]) + ".tmp");
        tmp << (ok ? "locked" : "refused");
    }
    std::filesystem::rename(std::string(argv[2]) + ".tmp", argv[2]);
    std::string line;
    std::getline(std::cin, line);
    lock.release();
    return ok ? 0 : 1;
}
