// Feeds arbitrary bytes to the filter-coefficient reader as the records part of "QziFltr.dll"
// (the leading bytes the reader skips are a hole in the file). The input is the records in the
// clear and is scrambled on its way into the file, so that mutations change lengths and coded
// filters rather than noise. A set that loads must describe
// exactly bytes the file held; it is then handed to the HRTF convolver, which decodes its
// filters from the records and renders one block.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "driver/effects/spatial/hrtf_convolver.h"
#include "driver/engine/blocks/filter_coefficient_set.h"
#include "driver/engine/core/parameter_block.h"
#include "platform/kernel/file.h"
#include "platform/testing/scratch_root.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ptest::ScratchMachineRoot& root = []() -> ptest::ScratchMachineRoot& {
        auto* scratch = new ptest::ScratchMachineRoot("coefficient-fuzz");
        scratch->MakeDirs("C/Windows/System");
        return *scratch;
    }();
    // Rewritten in place and cut to size rather than truncated: a file truncated to nothing and
    // written again is flushed to disk at every close, which would make the run wait on the disk.
    const std::string path = root.Host("C/Windows/System/QziFltr.dll");
    {
        std::string bytes(reinterpret_cast<const char*>(data), size);
        CoefficientScrambler scrambler;
        scrambler.Apply(reinterpret_cast<UCHAR*>(bytes.data()), static_cast<ULONG>(size));
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        if (!file.is_open())
            file.open(path, std::ios::binary | std::ios::out);
        file.seekp(kCoefficientDataOffset);
        file.write(bytes.data(), static_cast<std::streamsize>(size));
    }
    std::filesystem::resize_file(path, kCoefficientDataOffset + size);
    FilterCoefficientSet set;
    if (set.LoadFromFile(kCoefficientFileName) == 0) {
        if (set.IsLoaded())
            std::abort();
        return 0;
    }
    size_t total = 0;
    HrtfRecord records[kCoefficientRecordCount];
    for (ULONG k = 0; k < kCoefficientRecordCount; ++k) {
        const ULONG length = set.GetRecordLength(k);
        if (set.GetRecord(k) == nullptr || length < kCoefficientHeaderBytes)
            std::abort();
        total += length;
        records[k] = {set.GetRecord(k), length};
    }
    if (total > size)
        std::abort();

    static DspParameterBlock& parameters = *new DspParameterBlock;
    parameters.PutWord(DspParameterBlock::kSpeakerCode, 1);
    parameters.PutVantorHeadphoneEnable(1);
    auto* convolver = new CHrtfConvolver(records, kCoefficientRecordCount, &parameters);
    if (convolver->InitFft() != 0 && convolver->LoadFilters() != 0) {
        convolver->SetRoom(records[0].data[9], 48000);
        static float channels[6][512];
        float* in[6] = {channels[0], channels[1], channels[2],
                        channels[3], channels[4], channels[5]};
        channels[0][0] = 1000.0f;
        convolver->Process(in, in, 512);
    }
    delete convolver;
    return 0;
}
