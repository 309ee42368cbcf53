// Designs the programs of the V2 headphone virtualiser, one per rate code, and prints them as the
// source file driver/effects/spatial/vantor_headphone_v2_programs.cpp:
//
//   vantor_programs_design > driver/effects/spatial/vantor_headphone_v2_programs.cpp
//
// The memory is addressed by offsets behind a write position that advances one slot a frame: a
// value written at offset a is read by a tap at offset b > a exactly b - a frames later, and a
// tap reads the most recent write at an offset not above its own (through the wrap of the
// memory, the largest write of all). The layout, in offsets from the write position:
//   - early groups 1 to 4 read K taps each at 5, 22, 41.5 and 66 ms;
//   - the diffusion sections follow (24 slots), then the seven sparse sections, the two output
//     sums (20 slots) and the first feedback row, which the wrap of the memory brings back to
//     the first early group; rows 2 to 4 are written just past the taps of the group before
//     the one that reads them. So the four rows are four delay lines of 11 to 25 ms closed
//     through the early groups (each the mean of its K taps) and the diffusion outputs.
//   - the feedback matrix is an orthogonal 4 x 4 Hadamard matrix / 2 times a per-line gain
//     10^(-3 d / (RT60 fs)) for a reverberation time of 0.5 s, so the loop gain stays below 1
//     and the tail decays by 60 dB in 0.5 s whatever the rate;
//   - each diffusion section is the two-pole filter 2 (T8 x + T9 x' + T10 x'' + T11 y' +
//     T12 y'') with poles of radius 0.32;
//   - the first sparse section smears the centre over 12 taps (2 ms); sections 2 to 7 read the
//     zero the section before them writes, so their coefficients are 0;
//   - the outputs take the direct front, side and surround of their own side at unity (the
//     front exactly 1, so a lone front sample passes bit for bit), the centre at 0.7, the
//     centre smear, and the early reflections through the direct-path terms.
// Deterministic: every value is computed in double and printed so that it reads back as the
// same float.
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double kEarlyMs[4] = {5.0, 22.0, 41.5, 66.0};
constexpr double kReverbSeconds = 0.5;
constexpr int kSparseTaps[7] = {12, 9, 7, 5, 4, 3, 3};
constexpr double kHadamard[4][4] = {{1, 1, 1, 1}, {1, -1, 1, -1}, {1, 1, -1, -1}, {1, -1, -1, 1}};

struct Program {
    int rateCode;
    int rate;
    int memoryLength;
    int earlyTaps;
    std::vector<float> table;
};

std::vector<float> Build(double rate, int memoryLength, int k) {
    std::vector<float> t;
    // Early groups: the decrement before each group, then its K coefficients.
    int o[4];
    int end = 0;
    for (int g = 0; g < 4; ++g) {
        o[g] = static_cast<int>(std::lround(kEarlyMs[g] * rate / 1000.0));
        t.push_back(static_cast<float>(o[g] - end));
        for (int j = 0; j < k; ++j)
            t.push_back(static_cast<float>(1.0 / k));
        end = o[g] + k;
    }
    const int d0 = end;

    // T[0..36]: inputs, diffusion, centre, direct paths, unused, first sparse count.
    const float inputs[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    t.insert(t.end(), inputs, inputs + 8);
    const float diffusion[5] = {0.25f, 0.1f, 0.0f, 0.2f, -0.05f};
    t.insert(t.end(), diffusion, diffusion + 5);
    t.push_back(0.70710678f);  // T13 centre
    const float direct[10] = {1.0f, 0.35f, 1.0f, 0.35f, 1.0f, 1.0f, 0.9f, 0.35f, 0.9f, 0.35f};
    t.insert(t.end(), direct, direct + 10);
    for (int i = 24; i < 36; ++i)
        t.push_back(0.0f);

    // Sparse sections.
    int p = d0 + 26;
    int q0 = 0;
    for (int r = 0; r < 7; ++r) {
        const int n = kSparseTaps[r];
        t.push_back(static_cast<float>(n));
        for (int j = 0; j < n; ++j)
            t.push_back(r == 0 ? static_cast<float>(0.25 * std::pow(0.75, j)) : 0.0f);
        const int e = p + 2 * n - 1;
        if (r < 6)
            p = e + 2;
        else
            q0 = e;
    }

    // V: the two mixes, the output terms, the feedback rows.
    std::array<float, 63> v{};
    v[0] = 0.4f;    // S1 from the centre smear
    v[7] = 0.4f;    // S2 likewise
    v[14] = 1.0f;   // left: S1
    v[17] = 0.7f;   // centre
    v[20] = 1.0f;   // W1: front left and early reflections
    v[23] = 0.85f;  // side left (seven channels)
    v[26] = 0.85f;  // W3: surround left and early reflections
    v[29] = 1.0f;
    v[32] = 0.7f;
    v[35] = 1.0f;
    v[38] = 0.85f;
    v[41] = 0.85f;
    const int f1 = q0 + 20;
    int w[4] = {f1, 0, 0, 0};
    for (int g = 1; g < 4; ++g)
        w[g] = o[g - 1] + k + 1;
    int delay[4] = {memoryLength - f1 + o[0], 0, 0, 0};
    for (int g = 1; g < 4; ++g)
        delay[g] = o[g] - w[g];
    const int rowStart[4] = {44, 49, 54, 59};
    for (int r = 0; r < 4; ++r) {
        const double gain = std::pow(10.0, -3.0 * delay[r] / (kReverbSeconds * rate));
        for (int c = 0; c < 4; ++c)
            v[rowStart[r] + c] = static_cast<float>(gain * kHadamard[r][c] / 2.0);
    }
    v[48] = static_cast<float>(w[1] - w[0]);
    v[53] = static_cast<float>(w[2] - w[1]);
    v[58] = static_cast<float>(w[3] - w[2]);
    t.insert(t.end(), v.begin(), v.end());
    return t;
}

}  // namespace

int main() {
    std::vector<Program> programs = {
        {0, 48000, 3588, 2, {}},  {1, 44100, 3307, 2, {}},  {2, 32000, 2408, 3, {}},
        {16, 96000, 7155, 4, {}}, {17, 88200, 6595, 4, {}},
    };
    for (Program& p : programs)
        p.table = Build(p.rate, p.memoryLength, p.earlyTaps);

    std::printf(
        "// Generated by driver/effects/spatial/tools/vantor_programs_design.cpp; do not edit.\n"
        "// vantor_programs_design > driver/effects/spatial/vantor_headphone_v2_programs.cpp\n"
        "#include \"driver/effects/spatial/vantor_headphone_v2.h\"\n\n"
        "// clang-format off\n"
        "namespace {\n\n");
    for (const Program& p : programs) {
        std::printf("// %d Hz\nconst float kProgram%d[%zu] = {", p.rate, p.rate, p.table.size());
        for (size_t i = 0; i < p.table.size(); ++i)
            std::printf("%s%.9g,", i % 8 == 0 ? "\n    " : " ", p.table[i]);
        std::printf("\n};\n\n");
    }
    std::printf(
        "}  // namespace\n\nconst VantorProgram kVantorPrograms[kVantorProgramCount] = {\n");
    for (const Program& p : programs)
        std::printf("    {%d, %d, %d, kProgram%d, %zu},\n", p.rateCode, p.memoryLength, p.earlyTaps,
                    p.rate, p.table.size());
    std::printf("};\n// clang-format on\n");
    return 0;
}
