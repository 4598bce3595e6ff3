// Holds a history database the way another program can: "write" takes its write lock (BEGIN
// EXCLUSIVE, which readers pass in the store's journal mode), "all" keeps every other
// connection out, readers too. Writes "locked" into the marker file once it holds the lock and
// lets go when standard input closes.
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const std::string mode = argv[2];
    sqlite3* db = nullptr;
    if (sqlite3_open(argv[1], &db) != SQLITE_OK)
        return 1;
    const char* take = mode == "all" ? "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                                       "UPDATE transcriptions SET id = id WHERE 0;"
                                     : "BEGIN EXCLUSIVE;";
    char* error = nullptr;
    if (sqlite3_exec(db, take, nullptr, nullptr, &error) != SQLITE_OK) {
        std::cerr << (error ? error : "cannot lock") << "\n";
        return 1;
    }
    {
        std::ofstream tmp(std::string(argv[3]) + ".tmp");
        tmp << "locked";
    }
    std::rename((std::string(argv[3]) + ".tmp").c_str(), argv[3]);
    std::string line;
    std::getline(std::cin, line);
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}
