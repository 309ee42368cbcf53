// A small, deterministic stand-in for libFuzzer's driver: it feeds LLVMFuzzerTestOneInput the seed
// files it is given and then a bounded stream of mutations of them (bit flips, byte changes,
// insertions, deletions, splices, truncations). Runs are reproducible: the same seeds, mutation
// seed and run count give the same inputs. When an input stops the program (a bugcheck, a
// sanitizer report, a fault), the input is written to a file whose name the message gives, so
// it can be replayed on its own: `<target> --runs=0 <file>`.
//
// Usage: <target> [--runs=N] [--seconds=S] [--seed=N] [--artifact-prefix=P] [seed files or dirs]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Built with the address sanitizer (gcc says so by a macro, clang by a feature test)?
#if defined(__SANITIZE_ADDRESS__)
#define TOLVAN_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVAN_SANITIZED 1
#endif
#endif
#if defined(TOLVAN_SANITIZED)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr uint64_t kDefaultSeed = 0x9E3779B97F4A7C15ull;

struct Rng {
    explicit Rng(uint64_t seed)
        : s(seed ? seed : kDefaultSeed) {}  // xorshift needs a non-zero state
    uint64_t s;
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

// What the failure handlers need, set before each input runs. They run in a signal handler or a
// sanitizer's death callback, so they only read these and call async-signal-safe functions.
struct Current {
    volatile sig_atomic_t running = 0;  // an input is in LLVMFuzzerTestOneInput
    const uint8_t* data = nullptr;      // (null for an empty input)
    size_t size = 0;
    long index = -1;  // -1: a seed file, replayed as given
    uint64_t seed = kDefaultSeed;
    char prefix[PATH_MAX] = "";
    volatile sig_atomic_t saved = 0;
} g_current;

void Put(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// Writes the running input to "<prefix>crash-<hash of its bytes>", once, and says where.
void SaveCurrentInput() {
    if (g_current.saved || !g_current.running)
        return;
    g_current.saved = 1;
    uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
    for (size_t i = 0; i < g_current.size; ++i)
        hash = (hash ^ g_current.data[i]) * 0x100000001B3ull;
    char path[PATH_MAX + 32];
    char* end = stpcpy(stpcpy(path, g_current.prefix), "crash-");
    for (int shift = 60; shift >= 0; shift -= 4)
        *end++ = "0123456789abcdef"[(hash >> shift) & 15];
    *end = 0;
    char number[24];
    char* n = number + sizeof number;
    *--n = 0;
    long index = g_current.index < 0 ? 0 : g_current.index;
    do
        *--n = static_cast<char>('0' + index % 10);
    while ((index /= 10) > 0);
    Put("fuzz: ");
    Put(g_current.index < 0 ? "a seed file" : "mutation ");
    if (g_current.index >= 0)
        Put(n);
    Put(" failed; the input is saved in ");
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t written = 0;
    while (fd >= 0 && written < g_current.size) {
        const ssize_t w = write(fd, g_current.data + written, g_current.size - written);
        if (w <= 0)
            break;
        written += static_cast<size_t>(w);
    }
    if (fd >= 0 && written == g_current.size) {
        Put(path);
        Put(" (replay it with --runs=0 and that file)\n");
    } else {
        Put("nothing: ");
        Put(path);
        Put(" could not be written\n");
    }
    if (fd >= 0)
        close(fd);
}

extern "C" void OnFatalSignal(int signal) {
    SaveCurrentInput();
    // The handler was reset on entry: the signal now does what it would have done.
    raise(signal);
}

// Saves the input whatever stops the program: an abort (a bugcheck, an uncaught exception), a
// fault, or a sanitizer report. Under a sanitizer the faults are left to its own handler, which
// reports them and then calls the death callback.
void InstallFailureHandlers() {
    struct sigaction action = {};
    action.sa_handler = OnFatalSignal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
#if defined(TOLVAN_SANITIZED)
    __sanitizer_set_death_callback(SaveCurrentInput);
    const int signals[] = {SIGABRT};
#else
    const int signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
#endif
    for (int s : signals)
        sigaction(s, &action, nullptr);
}

void Run(const std::vector<uint8_t>& input, long index) {
    g_current.data = input.data();
    g_current.size = input.size();
    g_current.index = index;
    g_current.running = 1;
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_current.running = 0;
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
    std::string prefix = std::filesystem::current_path().string() + "/";
    std::vector<std::vector<uint8_t>> corpus;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--runs=", 0) == 0) {
            runs = std::strtol(a.c_str() + 7, nullptr, 10);
        } else if (a.rfind("--seconds=", 0) == 0) {
            seconds = std::strtod(a.c_str() + 10, nullptr);
        } else if (a.rfind("--seed=", 0) == 0) {
            g_current.seed = std::strtoull(a.c_str() + 7, nullptr, 0);
        } else if (a.rfind("--artifact-prefix=", 0) == 0) {
            prefix = a.substr(18);
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "fuzz: unknown option %s\n", a.c_str());
            return 2;
        } else if (std::filesystem::is_directory(a)) {
            for (const auto& e : std::filesystem::directory_iterator(a))
                if (e.is_regular_file())
                    corpus.push_back(ReadFile(e.path()));
        } else if (std::filesystem::is_regular_file(a)) {
            corpus.push_back(ReadFile(a));
        } else {
            std::fprintf(stderr, "fuzz: no such file or folder: %s\n", a.c_str());
            return 2;
        }
    }
    if (prefix.size() >= sizeof g_current.prefix) {
        std::fprintf(stderr, "fuzz: the artifact prefix is too long\n");
        return 2;
    }
    std::memcpy(g_current.prefix, prefix.c_str(), prefix.size() + 1);
    InstallFailureHandlers();
    if (corpus.empty())
        corpus.push_back({});
    const size_t seeds = corpus.size();

    for (const auto& seed : corpus)
        Run(seed, -1);

    Rng rng(g_current.seed);
    const auto start = std::chrono::steady_clock::now();
    long done = 0;
    for (; done < runs; ++done) {
        if ((done & 255) == 0 &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >
                seconds)
            break;
        std::vector<uint8_t> input = corpus[rng.below(corpus.size())];
        Mutate(input, corpus, rng);
        Run(input, done);
        // Keep some mutants as new parents so the search can wander beyond one edit of a seed.
        if (corpus.size() < 256 && rng.below(16) == 0)
            corpus.push_back(std::move(input));
    }
    std::printf("fuzz: %ld inputs from %zu seeds (mutation seed %llu), no crash\n",
                done + static_cast<long>(seeds), seeds,
                static_cast<unsigned long long>(g_current.seed));
    return 0;
}
