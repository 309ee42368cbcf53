/*
 * Draws two signals as one PNG: a spectrogram for each, then their levels and average spectra as
 * lines in two shared panels. WriteReportPicture first fixes the layout with LayoutFor, then
 * passes one cairo context through the drawing helpers, so colour and line width set by one helper
 * stay in force for the next. ReportPictureLayout's mappings turn time, frequency and level into
 * pixels and back, and curves and axes both use them, which keeps the labels true to the picture.
 * Spectra and levels come from the signal analysis functions; here they are only reduced to one
 * value per pixel or column.
 */
#include "tools/tolvan-sim/report_picture.h"

#include <cairo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace sim {

namespace {

// Components run from 0 to 1, as cairo_set_source_rgb takes them; Pixel converts them to bytes for
// the spectrograms.
struct Colour {
    double r, g, b;
};

constexpr Colour kBackground{0.07, 0.08, 0.10};
constexpr Colour kPanel{0.0, 0.0, 0.0};
constexpr Colour kNoData{0.16, 0.16, 0.18};  // past a signal's end or its Nyquist frequency
constexpr Colour kText{0.85, 0.86, 0.88};
constexpr Colour kGrid{0.30, 0.31, 0.34};
constexpr Colour kProgrammeLine{0.30, 0.85, 1.00};
constexpr Colour kDacLine{1.00, 0.60, 0.15};

// About 43 ms stretches: 2048 frames at 44.1 and 48 kHz, enough to tell 20 Hz bands apart at
// the bottom of the picture.
size_t FftSizeFor(uint32_t rate) {
    // The size doubles until it covers 40 ms, so it stays a power of two: at 48000 the target is
    // 1920 frames and the result 2048, at 96000 it is 3840 and 4096. A rate of 0 gives 256, and
    // the size never passes 65536.
    size_t size = 256;
    while (size < 65536 && double(size) < rate * 0.04)
        size <<= 1;
    return size;
}

// Black through blue, magenta and orange to white as the level rises from the floor to 0 dB.
Colour Heat(double db) {
    static const Colour kStops[] = {{0.00, 0.00, 0.00}, {0.10, 0.05, 0.45}, {0.60, 0.10, 0.60},
                                    {0.95, 0.40, 0.10}, {1.00, 0.85, 0.20}, {1.00, 1.00, 1.00}};
    // Six stops make five equal segments of 20 dB each. A level of -50 dB gives v = 2.5, halfway
    // between the third and the fourth stop.
    constexpr int kLast = int(sizeof(kStops) / sizeof(kStops[0])) - 1;
    const double v = std::clamp((db - ReportPictureLayout::kFloorDb) /
                                    (ReportPictureLayout::kTopDb - ReportPictureLayout::kFloorDb),
                                0.0, 1.0) *
                     kLast;
    // At 0 dB v is exactly 5; holding i at 4 makes f = 1, which yields the last stop without
    // reading past the end of the table.
    const int i = std::min(int(v), kLast - 1);
    const double f = v - i;
    return {kStops[i].r + (kStops[i + 1].r - kStops[i].r) * f,
            kStops[i].g + (kStops[i + 1].g - kStops[i].g) * f,
            kStops[i].b + (kStops[i + 1].b - kStops[i].b) * f};
}

// Packs a colour as CAIRO_FORMAT_RGB24 stores it: a native-endian 32-bit word with red in bits 16
// to 23, green in 8 to 15 and blue in the lowest eight. Cairo ignores the top byte.
uint32_t Pixel(const Colour& c) {
    auto byte = [](double v) { return uint32_t(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    return 0xFF000000u | byte(c.r) << 16 | byte(c.g) << 8 | byte(c.b);
}

// Power is already squared amplitude, hence 10 and not 20 times the logarithm: 0.01 gives -20 dB.
// Zero is caught because its logarithm is minus infinity. A tiny power can still come out below
// the floor; Heat and YOfLevel clamp it.
double PowerDb(double power) {
    return power > 0 ? 10 * std::log10(power) : kFloorDb;
}

// The strongest bin between two frequencies (the nearest bin when none falls between them).
double PeakBetween(const std::vector<double>& power, uint32_t rate, size_t size, double lowHz,
                   double highHz) {
    // This is bins per hertz, so multiplying by it turns a frequency into a bin position: with
    // 2048 frames at 48 kHz, 10000 Hz lies at 426.7.
    const double perBin = double(size) / rate;
    size_t first = size_t(std::ceil(lowHz * perBin));
    size_t last = size_t(std::floor(highHz * perBin));
    // Low rows are narrower than a bin. From 20 to 20.6 Hz, with 2048 frames at 48 kHz, the
    // positions are 0.85 and 0.88, so first is 1 and last is 0; the middle then rounds to bin 1.
    // Without this the row would come out as silence.
    if (first > last)
        first = last = size_t(std::lround(0.5 * (lowHz + highHz) * perBin));
    // Taking the peak and not the mean keeps a narrow tone at its full strength in the high rows,
    // which span many bins. Bins past the end of the spectrum are skipped, leaving 0 when none
    // remain.
    double peak = 0;
    for (size_t k = first; k <= last && k < power.size(); ++k)
        peak = std::max(peak, power[k]);
    return peak;
}

void SetColour(cairo_t* cr, const Colour& c) {
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

// y is the baseline of the text, not its top. With neither flag x is the left edge; alignRight
// makes it the right edge and takes precedence over centre.
void Text(cairo_t* cr, double x, double y, const std::string& text, bool alignRight = false,
          bool centre = false) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    if (alignRight)
        x -= extents.x_advance;
    else if (centre)
        x -= extents.x_advance / 2;
    cairo_move_to(cr, x, y);
    cairo_show_text(cr, text.c_str());
}

std::string HzLabel(double hz) {
    char text[16];
    if (hz >= 1000)
        std::snprintf(text, sizeof(text), "%gk", hz / 1000);
    else
        std::snprintf(text, sizeof(text), "%g", hz);
    return text;
}

// Picks the smallest step that cuts the axis into at most 12 intervals: 4 seconds would need 20
// steps of 0.2, so it gets 0.5 and 8 intervals. Beyond an hour the step stays at 600 seconds and
// the labels grow in number.
double TimeStep(double seconds) {
    for (double step : {0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0, 60.0, 120.0, 300.0})
        if (seconds / step <= 12)
            return step;
    return 600.0;
}

// Shared by the spectrograms' vertical axis and the spectrum panel's horizontal one. Values must
// lie between kLowHz and kHighHz, or their labels land outside the panel.
const double kFrequencyTicks[] = {50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};

// The half-pixel offsets centre the one-pixel stroke on the ring of pixels just outside the area,
// so the outline is sharp and covers none of the panel's data. It also leaves the line width at 1,
// which LevelGrid relies on.
void Frame(cairo_t* cr, const PictureArea& a) {
    SetColour(cr, kGrid);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, a.x - 0.5, a.y - 0.5, a.width + 1, a.height + 1);
    cairo_stroke(cr);
}

void TimeAxis(cairo_t* cr, const ReportPictureLayout& layout, const PictureArea& a) {
    const double step = TimeStep(layout.seconds);
    SetColour(cr, kText);
    // Repeated adding of a step such as 0.1 drifts slightly; the slack keeps the label at the very
    // end of the axis from being lost to that.
    for (double t = 0; t <= layout.seconds + 1e-9; t += step) {
        const int x = layout.XOfTime(a, t);
        char label[16];
        std::snprintf(label, sizeof(label), "%g s", t);
        Text(cr, x, a.y + a.height + 14, label, false, true);
    }
}

void FrequencyAxis(cairo_t* cr, const PictureArea& a) {
    SetColour(cr, kText);
    for (double hz : kFrequencyTicks)
        Text(cr, a.x - 6, ReportPictureLayout::YOfFrequency(a, hz) + 4, HzLabel(hz), true);
}

// The spectrogram of one signal, drawn pixel by pixel into its panel.
void DrawSpectrogram(cairo_t* cr, const ReportPictureLayout& layout, const PictureArea& a,
                     const Signal& signal, const std::string& title) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.width, a.height);
    // Cairo requires a flush before its pixels are touched directly and cairo_surface_mark_dirty
    // afterwards, or it may go on using what it had cached.
    cairo_surface_flush(image);
    unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    const size_t size = FftSizeFor(signal.rate);
    const double nyquist = signal.rate / 2.0;
    std::vector<double> power;
    size_t powerFrom = 0;
    for (int x = 0; x < a.width; ++x) {
        // TimeOfX gives the column's left edge; half a column more gives the moment at its middle.
        const double at = layout.TimeOfX(a, a.x + x) + 0.5 * layout.seconds / a.width;
        const bool inside = signal.rate && at < signal.Seconds();
        if (inside) {
            // Stretches start on a grid of a quarter of their length: finer steps would show
            // nothing more, since the window spans four of them.
            const double centre = at * signal.rate;
            // The stretch is centred on the column's moment. The test keeps the subtraction from
            // going negative near the start, where size_t could not hold it.
            size_t from = centre > size / 2.0 ? size_t(centre - size / 2.0) : 0;
            // At 48 kHz and one second, from is 46976 before this step and 46592 after it, a
            // multiple of 512.
            from -= from % (size / 4);
            // Near the end the stretch stays inside the signal, so its last frame does not
            // show as a click.
            if (signal.Frames() >= size)
                from = std::min(from, signal.Frames() - size);
            // Neighbouring columns often share a stretch: with 4 seconds at 48 kHz a column
            // advances about 173 frames against a grid of 512, so one spectrum serves about three
            // columns. The empty test forces the first computation, since from and powerFrom can
            // both begin at 0.
            if (from != powerFrom || power.empty()) {
                power = PowerSpectrum(signal, from, size);
                powerFrom = from;
            }
        }
        for (int y = 0; y < a.height; ++y) {
            // A row covers the band from its own upper edge down to the next row's upper edge, so
            // the rows join without gaps.
            const double high = ReportPictureLayout::FrequencyOfY(a, a.y + y);
            const double low = ReportPictureLayout::FrequencyOfY(a, a.y + y + 1);
            Colour c = kNoData;
            // A row that straddles the Nyquist frequency is still drawn, from the part below it;
            // rows wholly above it keep kNoData, which is grey and so distinct from black silence.
            if (inside && low < nyquist)
                c = Heat(
                    PowerDb(PeakBetween(power, signal.rate, size, low, std::min(high, nyquist))));
            // The stride is in bytes and cairo chooses it, so the row is found in bytes before the
            // cast to whole pixels.
            reinterpret_cast<uint32_t*>(data + y * stride)[x] = Pixel(c);
        }
    }
    cairo_surface_mark_dirty(image);
    cairo_set_source_surface(cr, image, a.x, a.y);
    cairo_paint(cr);
    // This drops only the reference held here; the context keeps its own while the image is its
    // source, until the next SetColour replaces it.
    cairo_surface_destroy(image);
    Frame(cr, a);
    SetColour(cr, kText);
    Text(cr, a.x, a.y - 8, title);
    FrequencyAxis(cr, a);
    TimeAxis(cr, layout, a);
}

// Lines fall every 20 dB from the top, so a floor of -90 gets its last one at -80, while -100 gets
// one on the floor itself. The line width is whatever the context holds: call it after Frame,
// since Line leaves 1.5 behind.
void LevelGrid(cairo_t* cr, const PictureArea& a, double floorDb) {
    for (double db = ReportPictureLayout::kTopDb; db >= floorDb; db -= 20) {
        const int y = ReportPictureLayout::YOfLevel(a, db, floorDb);
        SetColour(cr, kGrid);
        cairo_move_to(cr, a.x, y + 0.5);
        cairo_line_to(cr, a.x + a.width, y + 0.5);
        cairo_stroke(cr);
        SetColour(cr, kText);
        char label[16];
        std::snprintf(label, sizeof(label), "%g dB", db);
        Text(cr, a.x - 6, y + 4, label, true);
    }
}

// Points lie on pixel centres (+0.5), so a level's row is drawn in the line's own colour.
void Line(cairo_t* cr, const std::vector<std::pair<double, double>>& points, const Colour& c) {
    if (points.empty())
        return;
    SetColour(cr, c);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, points.front().first, points.front().second);
    for (const auto& [x, y] : points)
        cairo_line_to(cr, x, y);
    cairo_stroke(cr);
}

// The level of a signal over time, each column over its own stretch (at least 20 ms).
std::vector<std::pair<double, double>> LevelLine(const ReportPictureLayout& layout,
                                                 const PictureArea& a, const Signal& signal) {
    std::vector<std::pair<double, double>> points;
    // With 540 columns the 20 ms minimum applies up to 10.8 seconds; the stretches of neighbouring
    // columns then overlap, which smooths the line. In longer plays each column measures exactly
    // its own width.
    const double span = std::max(0.02, layout.seconds / a.width);
    for (int x = 0; x < a.width; ++x) {
        const double at = layout.TimeOfX(a, a.x + x) + 0.5 * layout.seconds / a.width;
        if (at >= signal.Seconds())
            break;
        const double db =
            LevelDb(signal, signal.FrameAt(at - span / 2), signal.FrameAt(at + span / 2));
        points.emplace_back(
            a.x + x + 0.5,
            ReportPictureLayout::YOfLevel(a, db, ReportPictureLayout::kLevelFloorDb) + 0.5);
    }
    return points;
}

// Averages the whole signal into one spectrum, then takes the strongest bin in each column's band.
// An empty signal gives no points, which Line accepts.
std::vector<std::pair<double, double>> SpectrumLine(const PictureArea& a, const Signal& signal) {
    std::vector<std::pair<double, double>> points;
    const size_t size = FftSizeFor(signal.rate);
    if (signal.Frames() == 0)
        return points;
    const std::vector<double> power = AverageSpectrum(signal, size, 0, signal.Frames());
    // Columns are equal steps in the logarithm of frequency, matching XOfFrequency: over 500
    // columns each band ends about 1.4% above where it starts.
    const double perX =
        std::log(ReportPictureLayout::kHighHz / ReportPictureLayout::kLowHz) / a.width;
    for (int x = 0; x < a.width; ++x) {
        const double low = ReportPictureLayout::kLowHz * std::exp(perX * x);
        const double high = ReportPictureLayout::kLowHz * std::exp(perX * (x + 1));
        // The line stops at the signal's Nyquist frequency; at 44.1 kHz that is 22050 Hz, a few
        // columns short of the right edge.
        if (low >= signal.rate / 2.0)
            break;
        const double db = PowerDb(PeakBetween(power, signal.rate, size, low, high));
        points.emplace_back(
            a.x + x + 0.5,
            ReportPictureLayout::YOfLevel(a, db, ReportPictureLayout::kFloorDb) + 0.5);
    }
    return points;
}

// Sits in the title row above the panel, aligned to its right end, so the panel's own title must
// stay clear of the last 190 pixels.
void Legend(cairo_t* cr, const PictureArea& a) {
    const struct {
        const char* name;
        Colour colour;
    } entries[] = {{"programme", kProgrammeLine}, {"DAC", kDacLine}};
    double x = a.x + a.width - 190;
    for (const auto& e : entries) {
        SetColour(cr, e.colour);
        cairo_rectangle(cr, x, a.y - 16, 14, 8);
        cairo_fill(cr);
        SetColour(cr, kText);
        Text(cr, x + 18, a.y - 8, e.name);
        x += 105;
    }
}

struct SurfaceCloser {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextCloser {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

}  // namespace

// Needs seconds above 0, which LayoutFor ensures. The end of the axis maps to one column past the
// area, which suits a label but is no pixel of the panel.
int ReportPictureLayout::XOfTime(const PictureArea& area, double at) const {
    return area.x + int(std::floor(at / seconds * area.width));
}

double ReportPictureLayout::TimeOfX(const PictureArea& area, int x) const {
    return double(x - area.x) * seconds / area.width;
}

// Equal ratios of frequency take equal heights, so hz must be above 0. In the programme's panel
// 1000 Hz gives v = 0.552 and row 50 + 107 = 157. kHighHz is the top row, and kLowHz falls one row
// below the area.
int ReportPictureLayout::YOfFrequency(const PictureArea& area, double hz) {
    const double v = std::log(hz / kLowHz) / std::log(kHighHz / kLowHz);
    return area.y + int(std::floor((1 - v) * area.height));
}

// The inverse of YOfFrequency, giving the frequency at the row's upper edge; y one past the last
// row is valid and gives kLowHz.
double ReportPictureLayout::FrequencyOfY(const PictureArea& area, int y) {
    const double v = 1 - double(y - area.y) / area.height;
    return kLowHz * std::pow(kHighHz / kLowHz, v);
}

int ReportPictureLayout::XOfFrequency(const PictureArea& area, double hz) {
    const double v = std::log(hz / kLowHz) / std::log(kHighHz / kLowHz);
    return area.x + int(std::floor(v * area.width));
}

// Scaling by height - 1 keeps both ends inside the panel: the top level is the first row and the
// floor, or anything below it, the last. With a floor of -90, -45 dB lies 115 rows down a panel
// 230 high.
int ReportPictureLayout::YOfLevel(const PictureArea& area, double db, double floorDb) {
    const double v = std::clamp((db - floorDb) / (kTopDb - floorDb), 0.0, 1.0);
    return area.y + int(std::lround((1 - v) * (area.height - 1)));
}

ReportPictureLayout LayoutFor(const Signal& programme, const Signal& dac) {
    ReportPictureLayout layout;
    const double longest = std::max(programme.Seconds(), dac.Seconds());
    // When both signals are empty the default of one second stays, so the mappings never divide by
    // zero.
    if (longest > 0)
        layout.seconds = longest;
    return layout;
}

bool WriteReportPicture(const std::string& path, const Signal& programme,
                        const std::string& programmeTitle, const Signal& dac,
                        const std::string& dacTitle, std::string* error) {
    const ReportPictureLayout layout = LayoutFor(programme, dac);
    std::unique_ptr<cairo_surface_t, SurfaceCloser> surface(cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, ReportPictureLayout::kWidth, ReportPictureLayout::kHeight));
    std::unique_ptr<cairo_t, ContextCloser> context(cairo_create(surface.get()));
    cairo_t* cr = context.get();
    // cairo_create returns a context in an error state, not null, even when its surface failed, so
    // this one check covers both objects.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        *error =
            path + ": cannot draw the picture (" + cairo_status_to_string(cairo_status(cr)) + ")";
        return false;
    }
    SetColour(cr, kBackground);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
    SetColour(cr, kText);
    Text(cr, layout.programme.x, 20,
         "Spectrum over time (colour: -100 dB black to 0 dB white), level and average spectrum");

    DrawSpectrogram(cr, layout, layout.programme, programme, "programme: " + programmeTitle);
    DrawSpectrogram(cr, layout, layout.dac, dac, "headset DAC: " + dacTitle);

    // Only the lower panels need a background; the spectrogram images fill every pixel of theirs.
    for (const PictureArea* a : {&layout.level, &layout.spectrum}) {
        SetColour(cr, kPanel);
        cairo_rectangle(cr, a->x, a->y, a->width, a->height);
        cairo_fill(cr);
    }
    SetColour(cr, kText);
    Text(cr, layout.level.x, layout.level.y - 8, "level over time");
    LevelGrid(cr, layout.level, ReportPictureLayout::kLevelFloorDb);
    TimeAxis(cr, layout, layout.level);
    // The programme goes first, so where the two lines meet the DAC's lies on top.
    Line(cr, LevelLine(layout, layout.level, programme), kProgrammeLine);
    Line(cr, LevelLine(layout, layout.level, dac), kDacLine);
    Frame(cr, layout.level);
    Legend(cr, layout.level);

    SetColour(cr, kText);
    Text(cr, layout.spectrum.x, layout.spectrum.y - 8, "average spectrum");
    LevelGrid(cr, layout.spectrum, ReportPictureLayout::kFloorDb);
    for (double hz : kFrequencyTicks) {
        SetColour(cr, kText);
        Text(cr, ReportPictureLayout::XOfFrequency(layout.spectrum, hz),
             layout.spectrum.y + layout.spectrum.height + 14, HzLabel(hz), false, true);
    }
    Line(cr, SpectrumLine(layout.spectrum, programme), kProgrammeLine);
    Line(cr, SpectrumLine(layout.spectrum, dac), kDacLine);
    Frame(cr, layout.spectrum);

    cairo_surface_flush(surface.get());
    // Cleared so that an error left by some earlier call is not reported as the reason for this
    // one.
    errno = 0;
    const cairo_status_t written = cairo_surface_write_to_png(surface.get(), path.c_str());
    if (written != CAIRO_STATUS_SUCCESS) {
        // cairo says only that the write failed; the system's reason is still in errno.
        *error = path + ": cannot write it (" + std::string(cairo_status_to_string(written)) +
                 (errno ? std::string(": ") + std::strerror(errno) : std::string()) + ")";
        // Leaves no partial picture behind; a file that stood at this path before goes too. The
        // message is built first because remove can change errno.
        std::remove(path.c_str());
        return false;
    }
    return true;
}

}  // namespace sim
