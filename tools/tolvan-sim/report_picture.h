// The picture of tolvan-sim's report (report.png): what the effects did to the sound, seen
// without an audio editor. Two spectrograms (time across, frequency up on a logarithmic scale,
// level as colour), the programme's above what the headset's DAC received, and under them the
// level of both over time and their spectra averaged over the whole play, drawn as two lines in
// the same panels (the programme in cyan, the DAC in orange). Both signals share the time axis,
// from the start of each: the DAC's recording begins later by the path's latency.
#pragma once

#include <string>

#include "tools/tolvan-sim/signal_analysis.h"

namespace sim {

struct PictureArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where everything is drawn; the tests find the pixels of a time and a frequency with it.
struct ReportPictureLayout {
    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 900;
    static constexpr double kLowHz = 20.0;
    static constexpr double kHighHz = 24000.0;
    static constexpr double kFloorDb = -100.0;  // the spectra's floor, black in the spectrograms
    static constexpr double kLevelFloorDb = -90.0;
    static constexpr double kTopDb = 0.0;

    PictureArea programme{70, 50, 1110, 240};
    PictureArea dac{70, 330, 1110, 240};
    PictureArea level{70, 620, 540, 230};
    PictureArea spectrum{680, 620, 500, 230};
    double seconds = 1.0;  // the time axis: the longer of the two signals

    // Column of a moment in a spectrogram or the level panel.
    int XOfTime(const PictureArea& area, double at) const;
    double TimeOfX(const PictureArea& area, int x) const;
    // Row of a frequency in a spectrogram; column of one in the spectrum panel.
    static int YOfFrequency(const PictureArea& area, double hz);
    static double FrequencyOfY(const PictureArea& area, int y);
    static int XOfFrequency(const PictureArea& area, double hz);
    // Row of a level in the level or spectrum panel.
    static int YOfLevel(const PictureArea& area, double db, double floorDb);
};

ReportPictureLayout LayoutFor(const Signal& programme, const Signal& dac);

// Draws the picture of the two signals as a PNG file; the titles name them. False with a message.
bool WriteReportPicture(const std::string& path, const Signal& programme,
                        const std::string& programmeTitle, const Signal& dac,
                        const std::string& dacTitle, std::string* error);

}  // namespace sim
