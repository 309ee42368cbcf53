// Renders five channels (front left, centre, front right, left and right surround; on
// headphones the LFE joins the front pair) onto two with filters coded in the records of the
// filter-coefficient file. Blocks of 512 frames go through a lapped complex transform of 512
// bins: each source is filtered per bin with two partitions per ear (this block's and the last
// block's spectrum), a weighted sum of the sources two blocks late feeds a late tail of up to 12
// partitions whose length varies with frequency, and the ear spectra are transformed back.
// Records of the simpler kind (room byte 0 or 4) reduce the whole to a fixed five-to-two gain
// matrix. Filters are decoded from a record when a room and rate are selected.
//
// The filter store belongs to each convolver, so engines of several devices never share it.
// Each call brings a number of frames that divides 512 (the render mixer brings 128); other
// counts are refused and leave the outputs as they were.
#pragma once

#include "platform/dsp/ipp_fft.h"
#include "platform/kernel/ntdef.h"

class DspParameterBlock;

// One record of the coefficient set as the reader hands it over: the descrambled bytes, header
// included. Reading past its length yields zeros.
struct HrtfRecord {
    const UCHAR* data;
    ULONG length;
};

class CHrtfConvolver {
public:
    static constexpr ULONG kRecords = 13;
    static constexpr ULONG kBlock = 512;
    static constexpr ULONG kBins = 512;
    static constexpr ULONG kSources = 5;
    static constexpr ULONG kLatePartitions = 12;

    // records: the engine's coefficient set (not owned; kept until the convolver goes).
    CHrtfConvolver(const HrtfRecord* records, ULONG recordCount, DspParameterBlock* parameters);
    ~CHrtfConvolver();
    CHrtfConvolver(const CHrtfConvolver&) = delete;
    CHrtfConvolver& operator=(const CHrtfConvolver&) = delete;

    ULONG InitFft();
    // 1 when every record parses and room 1 at 48 kHz builds; 0 otherwise (no set, an empty
    // set, a record that does not parse).
    ULONG LoadFilters();
    void SetRoom(ULONG room, ULONG sampleRate);
    // in: six channels in the mixer's buffer order (0 FL, 1 FR, 2 SL, 3 SR, 4 C, 5 LFE); out: two
    // (may be in[0] and in[1]).
    void Process(float* const* in, float* const* out, ULONG frames);

    ULONG GetMode() const { return m_mode; }
    // 1 when the filters of (room, rate) were built from a record; 0 when none fits.
    ULONG BuildFilters(ULONG room, ULONG sampleRate);

private:
    struct Directory {
        ULONG rate;
        ULONG room;
    };
    struct Complex {
        float re, im;
    };
    // Spectra are kept with their real and imaginary parts apart, so the per-bin work runs over
    // many bins at once; the transforms take and give interleaved bins.
    struct Spectrum {
        float re[kBins];
        float im[kBins];
    };
    // Bins [begin, end) that use a late partition.
    struct Run {
        USHORT begin, end;
    };
    void RenderBlock();
    bool DecodePartition(class BitReader& reader, ULONG width, float step, Complex* bins);
    static void Store(const Complex* bins, Spectrum* spectrum);
    static void Clear(Spectrum* spectrum);
    void FindLateRuns();

    HrtfRecord m_records[kRecords] = {};
    ULONG m_recordCount;
    DspParameterBlock* m_parameters;
    IppsFFTSpec_C_32fc* m_fft = nullptr;
    ULONG m_room = 1;
    ULONG m_rate = 48000;
    ULONG m_rebuild = 1;
    ULONG m_mode = 1;
    ULONG m_fill = 0;
    float m_input[kSources][kBlock] = {};
    float m_output[2][kBlock] = {};
    float m_history[kSources][kBlock] = {};
    Directory m_directory[kRecords] = {};
    // Per source: left current, right current, left previous, right previous.
    Spectrum m_sourceFilters[kSources][4] = {};
    Spectrum m_sourceRing[kSources][2] = {};
    ULONG m_ringIndex = 0;
    Spectrum m_lateRing[kLatePartitions] = {};
    ULONG m_lateIndex = 0;
    Spectrum m_lateFilters[kLatePartitions][2] = {};
    ULONG m_latePartitions[kBins] = {};
    // Per late partition, the runs of bins that use it (a bin uses its first
    // m_latePartitions[k] partitions).
    Run m_lateRuns[kLatePartitions][kBins / 2 + 1] = {};
    ULONG m_lateRunCount[kLatePartitions] = {};
    // The same per bin as a float, and per group of eight bins the partitions every bin of the
    // group takes and the partitions some bin takes (the ear sums' vector pass).
    float m_lateCount[kBins] = {};
    UCHAR m_lateGroupAll[kBins / 8] = {};
    UCHAR m_lateGroupAny[kBins / 8] = {};
    float m_sendGains[kSources] = {};
    float m_matrix[kSources][2] = {};
    // A partition's coded values going to the transform (pairs), or a lapped block (real parts,
    // then imaginary parts).
    Complex m_transform[kBins] = {};
    Spectrum m_ears[2] = {};
    // An ear's transformed block: real parts, then imaginary parts.
    Complex m_fftOut[kBins] = {};
    float m_window[kBlock + 1] = {};  // sin(pi k / 1024) / sqrt 2
    float m_windowReversed[kBlock] = {};
};
