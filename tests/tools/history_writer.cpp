// Writes one history row into each of a series of fresh databases, each at an agreed moment
// and from several threads at once, so that these processes and threads create the same file
// together. Arguments: the directory, the number of databases, the first moment (milliseconds
// of the system clock), the step between moments, the number of threads and, optionally,
// "ahead": each row then goes as a take's does, its file made ready aside and put in place
// first. Every failure is a line on standard error; the status is 1 after any.
#include "orthavel/core/history/storage.h"

#include <atomic>
#include <barrier>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6 && !(argc == 7 && std::string(argv[6]) == "ahead"))
        return 2;
    const bool ahead = argc == 7;
    const std::filesystem::path dir = argv[1];
    const int rounds = std::stoi(argv[2]);
    const std::chrono::system_clock::time_point first{
        std::chrono::milliseconds(std::stoll(argv[3]))};
    const std::chrono::milliseconds step(std::stoi(argv[4]));
    const int threads = std::stoi(argv[5]);
    std::atomic<int> failures{0};
    std::mutex report;
    std::barrier together(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int round = 0; round < rounds; ++round) {
                std::this_thread::sleep_until(first + round * step);
                together.arrive_and_wait();
                try {
                    const auto db = dir / ("history-" + std::to_string(round) + ".db");
                    if (ahead)
                        orthavel::storage::StoreAhead(db).publish();
                    orthavel::storage::Storage store(db);
                    orthavel::storage::Entry entry;
                    entry.kind = "file";
                    entry.text = "строка";
                    store.add(entry);
                } catch (const std::exception& e) {
                    const std::lock_guard lock(report);
                    std::cerr << "round " << round << ": " << e.what() << "\n";
                    ++failures;
                }
            }
        });
    for (auto& w : workers)
        w.join();
    return failures ? 1 : 0;
}
