// The contents of the filter-coefficient file's 13 records, designed from a measured set of
// head-related impulse responses (the MIT KEMAR normal-pinna set that libmysofa installs) and
// from the stated properties of a few rooms. hrtf_record_design.cpp describes the design.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace coefficient_file {

// One measurement of the set: the source direction (azimuth counter-clockwise from ahead, so
// left is positive, and elevation, both in degrees) and the two ears' impulse responses.
struct HrirMeasurement {
    double azimuth;
    double elevation;
    std::vector<double> left;
    std::vector<double> right;
};

struct HrirSet {
    double rate = 0.0;
    std::vector<HrirMeasurement> measurements;
    // The measurement nearest to the direction (great-circle distance); null for an empty set.
    const HrirMeasurement* Nearest(double azimuth, double elevation) const;
};

// Reads a two-ear SOFA set with spherical source positions; false with a message otherwise.
bool LoadHrirSet(const std::string& path, HrirSet* set, std::string* error);

// A room of the records. Sizes in metres; the listener sits at the room's centre at ear height
// 1.2 m with the speakers on a circle of speakerDistance at ear height. RT60 is given at 500 Hz
// and below and at 8 kHz (log-interpolated between, the same slope above). directToLateDb is the
// energy of the direct sound over the energy of the late tail. A room without a tail has no
// early reflections either: the bare measured responses.
struct RoomDesign {
    uint8_t room;
    const char* name;
    double length, width, height;
    double speakerDistance;
    double rt60Low, rt60High;
    double directToLateDb;
    bool reverberant;
};

// Rooms and rates of the 13 records, in file order.
struct RecordPlan {
    enum Kind { kFilters, kPlainMatrix, kWideMatrix } kind;
    uint8_t room;
    uint32_t rate;
};
const std::vector<RecordPlan>& HrtfRecordPlan();
const RoomDesign* FindRoom(uint8_t room);

// The source directions of the convolver's five sources (front left, centre, front right, left
// and right surround), azimuths counter-clockwise in degrees.
inline constexpr double kSourceAzimuths[5] = {30.0, 0.0, -30.0, 110.0, -110.0};

// The 13 records as the writer takes them (byte 0, header bytes 5 to 10, body).
bool DesignHrtfRecords(const HrirSet& set, std::vector<std::string>* records, std::string* error);

// The filter taps of one record before coding, for checks: per source and ear 1024 direct taps
// (sources absent from the record are empty), per ear the 12 x 512 late taps, the send gains.
struct RecordTaps {
    std::vector<double> direct[5][2];
    std::vector<double> late[2];
    double sendGains[5] = {};
};
bool DesignRecordTaps(const HrirSet& set, const RoomDesign& room, uint32_t rate, RecordTaps* taps,
                      std::string* error);

// Sample rate of a record's rate code; 0 for a code the engine does not know.
uint32_t RateOfCode(uint8_t code);

}  // namespace coefficient_file
