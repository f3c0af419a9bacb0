// Prints describe() of each file named on the command line, each followed by
// a NUL byte (a manifest's class list may hold line breaks).
#include "describe.hpp"

#include <fstream>
#include <iostream>
#include <iterator>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream file(argv[i], std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.good() && !file.eof()) {
            std::cerr << "can't read " << argv[i] << '\n';
            return 2;
        }
        std::cout << zimra_fuzz_describe(reinterpret_cast<const std::uint8_t *>(data.data()), data.size()) << '\0';
    }
    return 0;
}
