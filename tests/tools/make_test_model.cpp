// Writes the synthetic test speech model into a directory:
//   make_test_model DIR [WORD...]
// Without words it uses the default set. Prints the words and their tone frequencies.
#include "support/speech_model.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: make_test_model DIR [WORD...]\n";
        return 2;
    }
    try {
        std::vector<std::string> words(argv + 2, argv + argc);
        if (words.empty())
            words = orthavel::testkit::default_words();
        const auto model = orthavel::testkit::write_speech_model(argv[1], words);
        for (const auto& w : model.words)
            std::cout << w.word << ' ' << w.freq_hz << '\n';
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "make_test_model: " << e.what() << '\n';
        return 1;
    }
}
