// A small, deterministic stand-in for libFuzzer's driver: it feeds LLVMFuzzerTestOneInput the seed
// files it is given and then a bounded stream of mutations of them (bit flips, byte changes,
// insertions, deletions, splices, truncations). Runs are reproducible: the same seeds and run count
// give the same inputs, so a crash found in CI can be replayed locally.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

struct Rng {
    uint64_t s = 0x9E3779B97F4A7C15ull;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    size_t below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(next() % n); }
};

void Mutate(std::vector<uint8_t>& d, const std::vector<std::vector<uint8_t>>& corpus, Rng& rng) {
    const int steps = 1 + static_cast<int>(rng.below(4));
    for (int i = 0; i < steps; ++i) {
        switch (rng.below(8)) {
            case 0:
                if (!d.empty())
                    d[rng.below(d.size())] ^= static_cast<uint8_t>(1u << rng.below(8));
                break;
            case 1:
                if (!d.empty())
                    d[rng.below(d.size())] = static_cast<uint8_t>(rng.next());
                break;
            case 2: {
                static const uint8_t kInteresting[] = {0,   1,   0x7F, 0x80, 0xFF, '<', '>', '&',
                                                       '"', '=', '[',  ']',  '\n', '/', '.', '\\'};
                d.insert(d.begin() + static_cast<long>(rng.below(d.size() + 1)),
                         kInteresting[rng.below(sizeof(kInteresting))]);
                break;
            }
            case 3:
                if (!d.empty()) {
                    size_t at = rng.below(d.size());
                    size_t n = 1 + rng.below(std::min<size_t>(16, d.size() - at));
                    d.erase(d.begin() + static_cast<long>(at),
                            d.begin() + static_cast<long>(at + n));
                }
                break;
            case 4:
                if (!d.empty())
                    d.resize(rng.below(d.size()));
                break;
            case 5:
                if (!corpus.empty()) {
                    const auto& other = corpus[rng.below(corpus.size())];
                    if (!other.empty()) {
                        size_t from = rng.below(other.size());
                        size_t n = 1 + rng.below(std::min<size_t>(64, other.size() - from));
                        d.insert(d.begin() + static_cast<long>(rng.below(d.size() + 1)),
                                 other.begin() + static_cast<long>(from),
                                 other.begin() + static_cast<long>(from + n));
                    }
                }
                break;
            case 6:
                if (!d.empty() && d.size() < (1u << 20)) {
                    size_t from = rng.below(d.size());
                    size_t n = 1 + rng.below(std::min<size_t>(32, d.size() - from));
                    std::vector<uint8_t> chunk(d.begin() + static_cast<long>(from),
                                               d.begin() + static_cast<long>(from + n));
                    d.insert(d.begin() + static_cast<long>(rng.below(d.size() + 1)), chunk.begin(),
                             chunk.end());
                }
                break;
            default:
                if (d.size() >= 4) {
                    size_t at = rng.below(d.size() - 3);
                    uint32_t v = static_cast<uint32_t>(rng.next());
                    std::memcpy(&d[at], &v, 4);
                }
                break;
        }
    }
}

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 10000;
    double seconds = 60;
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) {
            runs = std::strtol(a.c_str() + 7, nullptr, 10);
        } else if (a.rfind("--seconds=", 0) == 0) {
            seconds = std::strtod(a.c_str() + 10, nullptr);
        } else if (std::filesystem::is_directory(a)) {
            for (const auto& e : std::filesystem::directory_iterator(a))
                if (e.is_regular_file())
                    corpus.push_back(ReadFile(e.path()));
        } else if (std::filesystem::is_regular_file(a)) {
            corpus.push_back(ReadFile(a));
        }
    }
    if (corpus.empty())
        corpus.push_back({});

    for (const auto& seed : corpus)
        LLVMFuzzerTestOneInput(seed.data(), seed.size());

    Rng rng;
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < runs; ++done) {
        if ((done & 255) == 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
                seconds)
            break;
        std::vector<uint8_t> input = corpus[rng.below(corpus.size())];
        Mutate(input, corpus, rng);
        LLVMFuzzerTestOneInput(input.data(), input.size());
        // Keep some mutants as new parents so the search can wander beyond one edit of a seed.
        if (corpus.size() < 256 && rng.below(16) == 0)
            corpus.push_back(std::move(input));
    }
    std::printf("fuzz: %ld inputs from %zu seeds, no crash\n",
                done + static_cast<long>(corpus.size()), corpus.size());
    return 0;
}
