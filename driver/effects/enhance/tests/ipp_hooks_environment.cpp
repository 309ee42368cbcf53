// The spectral stages take their transform plans from the signal-processing primitives, which
// allocate only through the hooks the engine installs when it is made. Tests that build a stage
// without an engine get the same hooks for the whole program, as in the driver.
#include <gtest/gtest.h>

#include "driver/engine/core/dsp_alloc.h"
#include "platform/dsp/ipp_core.h"

namespace {

class EngineAllocationHooks : public ::testing::Environment {
public:
    void SetUp() override { ippSetMemoryHooks(&kIppMemoryHooks); }
};

[[maybe_unused]] ::testing::Environment* const kHooks =
    ::testing::AddGlobalTestEnvironment(new EngineAllocationHooks);

}  // namespace
