// The report's measurements and its picture, on small signals made here: levels and band levels
// of known sines, and a picture whose pixels show where the programme and the DAC's recording
// differ.
#include <cairo.h>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/testing/scratch_root.h"
#include "tools/tolvan-sim/report_picture.h"
#include "tools/tolvan-sim/signal_analysis.h"

// In the sanitizer build: the picture's text goes through fontconfig, which keeps the fonts it
// matched until the process ends, linked in a way the leak checker cannot follow.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Piece {
    double seconds, hz, amplitude;
};

// The pieces one after another on every channel.
sim::Signal Pieces(uint32_t rate, uint16_t channels, std::initializer_list<Piece> pieces) {
    sim::Signal signal;
    signal.rate = rate;
    signal.channels = channels;
    for (const Piece& p : pieces) {
        const size_t frames = size_t(p.seconds * rate);
        for (size_t n = 0; n < frames; ++n)
            for (uint16_t c = 0; c < channels; ++c)
                signal.samples.push_back(float(p.amplitude * std::sin(2 * kPi * p.hz * n / rate)));
    }
    return signal;
}

double Db(double amplitude) {
    return 20 * std::log10(amplitude);
}

TEST(SignalAnalysis, SinesReadTheirLevelOverAllAndInTheirBand) {
    struct Case {
        uint32_t rate;
        double hz, amplitude;
    };
    const Case cases[] = {
        {48000, 1000, 0.5}, {44100, 1000, 0.5}, {48000, 100, 0.1}, {44100, 12345, 0.01}};
    for (const Case& c : cases) {
        const sim::Signal s = Pieces(c.rate, 2, {{0.5, c.hz, c.amplitude}});
        EXPECT_NEAR(sim::LevelDb(s, 0, s.Frames()), Db(c.amplitude), 0.05) << c.hz;
        const auto spectrum = sim::AverageSpectrum(s, 4096, 0, s.Frames());
        EXPECT_NEAR(sim::BandLevelDb(spectrum, c.rate, 4096, c.hz / 1.2, c.hz * 1.2),
                    Db(c.amplitude), 0.2)
            << c.hz;
        // An octave away holds nothing but the window's far skirts.
        EXPECT_LT(sim::BandLevelDb(spectrum, c.rate, 4096, c.hz * 2, c.hz * 4),
                  Db(c.amplitude) - 60)
            << c.hz;
    }
    const sim::Signal silence = Pieces(48000, 2, {{0.1, 1000, 0.0}});
    EXPECT_EQ(sim::LevelDb(silence, 0, silence.Frames()), sim::kFloorDb);
    EXPECT_EQ(sim::LevelDb(silence, 10, 10), sim::kFloorDb);
}

TEST(SignalAnalysis, ChannelsAreMeasuredApartAndPcmIsReadAtItsWidth) {
    // Left at half scale, right silent, as 16- and 24-bit little-endian PCM.
    struct Case {
        int width;
        std::vector<uint8_t> half;
    };
    const Case cases[] = {{2, {0x00, 0x40}}, {3, {0x00, 0x00, 0x40}}};
    for (const Case& c : cases) {
        std::vector<uint8_t> data;
        for (int n = 0; n < 100; ++n) {
            data.insert(data.end(), c.half.begin(), c.half.end());
            data.insert(data.end(), size_t(c.width), 0);
        }
        const sim::Signal s = sim::SignalOfPcm(data, c.width, false, 2, 48000);
        ASSERT_EQ(s.Frames(), 100u);
        EXPECT_FLOAT_EQ(s.samples[0], 0.5f);
        EXPECT_NEAR(sim::ChannelLevelDb(s, 0, 0, 100), Db(0.5) + 3.01, 0.01) << c.width;
        EXPECT_EQ(sim::ChannelLevelDb(s, 1, 0, 100), sim::kFloorDb);
    }
}

// Pixels of the PNG the picture was written to.
class Png {
public:
    explicit Png(const std::string& path)
        : surface_(cairo_image_surface_create_from_png(path.c_str())) {}
    ~Png() { cairo_surface_destroy(surface_); }
    bool Ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    int Width() const { return cairo_image_surface_get_width(surface_); }
    int Height() const { return cairo_image_surface_get_height(surface_); }
    // 0..1 per component.
    std::array<double, 3> At(int x, int y) const {
        const unsigned char* row =
            cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
        uint32_t v;
        std::memcpy(&v, row + 4 * x, 4);
        return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
    }
    double Brightness(int x, int y) const {
        const auto c = At(x, y);
        return (c[0] + c[1] + c[2]) / 3;
    }
    // The rows of column x whose colour is within `tolerance` of `colour`.
    std::vector<int> RowsNear(int x, std::array<double, 3> colour, int from, int to,
                              double tolerance = 0.2) const {
        std::vector<int> rows;
        for (int y = from; y < to; ++y) {
            const auto c = At(x, y);
            if (std::fabs(c[0] - colour[0]) + std::fabs(c[1] - colour[1]) +
                    std::fabs(c[2] - colour[2]) <
                tolerance)
                rows.push_back(y);
        }
        return rows;
    }

private:
    cairo_surface_t* surface_;
};

const std::array<double, 3> kCyan = {0.30, 0.85, 1.00};
const std::array<double, 3> kOrange = {1.00, 0.60, 0.15};

// The programme is a 1 kHz tone for a second; the "DAC" (at 44.1 kHz, as the headset records)
// has the tone for half a second, then a quieter 4 kHz tone. The picture shows the two alike
// where they are alike and apart where they differ.
TEST(ReportPicture, PixelsDifferWhereTheSignalsDiffer) {
    ptest::ScratchFolder folder("report-picture");
    const sim::Signal programme = Pieces(48000, 2, {{1.0, 1000, 0.5}});
    const sim::Signal dac = Pieces(44100, 2, {{0.5, 1000, 0.5}, {0.5, 4000, 0.125}});
    std::string error;
    const std::string path = folder.Host("report.png");
    ASSERT_TRUE(sim::WriteReportPicture(path, programme, "tone", dac, "tone, then another", &error))
        << error;
    const Png png(path);
    ASSERT_TRUE(png.Ok());
    EXPECT_EQ(png.Width(), sim::ReportPictureLayout::kWidth);
    EXPECT_EQ(png.Height(), sim::ReportPictureLayout::kHeight);

    const sim::ReportPictureLayout layout = sim::LayoutFor(programme, dac);
    EXPECT_DOUBLE_EQ(layout.seconds, 1.0);
    auto spot = [&](const sim::PictureArea& a, double t, double hz) {
        return png.Brightness(layout.XOfTime(a, t), sim::ReportPictureLayout::YOfFrequency(a, hz));
    };
    struct Probe {
        double t, hz;
        bool programmeBright, dacBright;
    };
    const Probe probes[] = {
        {0.25, 1000, true, true},  {0.25, 4000, false, false}, {0.75, 1000, true, false},
        {0.75, 4000, false, true}, {0.75, 200, false, false},
    };
    for (const Probe& p : probes) {
        const double inProgramme = spot(layout.programme, p.t, p.hz);
        const double inDac = spot(layout.dac, p.t, p.hz);
        EXPECT_EQ(inProgramme > 0.5, p.programmeBright) << p.t << " s, " << p.hz << " Hz";
        EXPECT_EQ(inDac > 0.5, p.dacBright) << p.t << " s, " << p.hz << " Hz";
        if (p.programmeBright == p.dacBright) {
            EXPECT_NEAR(inProgramme, inDac, 0.1) << p.t << " s, " << p.hz << " Hz";
        }
    }
    // The -6 dB tone is brighter than the -18 dB one.
    EXPECT_GT(spot(layout.programme, 0.75, 1000), spot(layout.dac, 0.75, 4000) + 0.05);
    // Above the DAC's 22.05 kHz there is nothing to show; the programme's column is black.
    const auto nothing = png.At(layout.XOfTime(layout.dac, 0.5),
                                sim::ReportPictureLayout::YOfFrequency(layout.dac, 23000));
    EXPECT_NEAR(nothing[0], 0.16, 0.02);
    EXPECT_LT(spot(layout.programme, 0.5, 23000), 0.05);

    // Level over time: in the second half the programme's line is at -6 dB, the DAC's at -18.
    const sim::PictureArea& level = layout.level;
    const int late = layout.XOfTime(level, 0.75);
    for (const auto& [colour, db] : {std::pair{kCyan, Db(0.5)}, std::pair{kOrange, Db(0.125)}}) {
        const std::vector<int> rows = png.RowsNear(late, colour, level.y, level.y + level.height);
        ASSERT_FALSE(rows.empty()) << db;
        const int expected =
            sim::ReportPictureLayout::YOfLevel(level, db, sim::ReportPictureLayout::kLevelFloorDb);
        EXPECT_NEAR(rows.front(), expected, 2) << db;
    }
    // The average spectrum at 4 kHz: the DAC's line near -18 dB less 3 (there half the time),
    // the programme's far below.
    const sim::PictureArea& spectrum = layout.spectrum;
    const int at4k = sim::ReportPictureLayout::XOfFrequency(spectrum, 4000);
    const std::vector<int> dacRows =
        png.RowsNear(at4k, kOrange, spectrum.y, spectrum.y + spectrum.height);
    ASSERT_FALSE(dacRows.empty());
    EXPECT_NEAR(dacRows.front(),
                sim::ReportPictureLayout::YOfLevel(spectrum, Db(0.125) - 3,
                                                   sim::ReportPictureLayout::kFloorDb),
                6);
    const std::vector<int> programmeRows =
        png.RowsNear(at4k, kCyan, spectrum.y, spectrum.y + spectrum.height);
    ASSERT_FALSE(programmeRows.empty());
    EXPECT_GT(programmeRows.front(), sim::ReportPictureLayout::YOfLevel(
                                         spectrum, -60, sim::ReportPictureLayout::kFloorDb));
}

TEST(ReportPicture, AFolderThatCannotBeWrittenIsNamed) {
    const sim::Signal tone = Pieces(48000, 1, {{0.05, 1000, 0.5}});
    std::string error;
    EXPECT_FALSE(
        sim::WriteReportPicture("/nonexistent-folder/report.png", tone, "a", tone, "b", &error));
    EXPECT_NE(error.find("/nonexistent-folder/report.png: cannot write it"), std::string::npos)
        << error;
}

}  // namespace
