// Replays fuzz inputs without the fuzzer: each argument is a file, or a
// directory whose files are replayed in name order.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/harness.h"

namespace {

// True means only that the file was opened and handed to the target, whose own return value is
// dropped.
bool replay(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
        return false;
    }
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    // Printed before the target runs, so if an input ends the process, the last such line on
    // stderr names it.
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_DIR...\n", argv[0]);
        return 2;
    }
    // Absolute paths first: the targets change the working directory.
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg = std::filesystem::absolute(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> inside;
            // Directory iteration has no fixed order and does not enter subdirectories; sorting
            // each directory on its own keeps the order of the arguments.
            for (const auto& e : std::filesystem::directory_iterator(arg)) {
                if (e.is_regular_file()) inside.push_back(e.path());
            }
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else {
            // A path that does not exist also lands here, and replay() then stops the run.
            files.push_back(arg);
        }
    }
    int replayed = 0;
    for (const auto& f : files) {
        if (!replay(f)) return 1;
        ++replayed;
    }
    std::fprintf(stderr, "replay: %d inputs, no finding\n", replayed);
    // An empty directory leaves nothing replayed and exits with 1, so a run without inputs cannot
    // pass.
    return replayed > 0 ? 0 : 1;
}
