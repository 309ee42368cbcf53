// Cost of the registry store's writes and reads: the driver writes a setting on every change and
// reads settings as its objects are created, the panel at start and exit.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/registry/registry_store.h"
#include "platform/testing/scratch_root.h"

namespace {

// Times three operations on a registry store kept in a scratch folder: overwriting one value,
// reading one back and opening a key by its path. Each benchmark builds its own store and prepares
// its key or value before the loop, so opening and creation are not timed.
class TempStore {
public:
    TempStore() {
        plat::CRegistryStore::Open(root_.Host("registry.db"), &store_);
        bool created = false;
        store_->CreateKey(plat::CRegistryStore::HiveRoot(plat::RegHive::Machine),
                          u"SYSTEM\\Settings", true, u"", &key_, &created);
    }
    plat::CRegistryStore& Store() { return *store_; }
    plat::RegKeyId Key() const { return key_; }

private:
    // Declared before the store so that it is destroyed after it: the store's reference is
    // released while the folder object still exists.
    ptest::ScratchFolder root_{"bench-registry"};
    std::shared_ptr<plat::CRegistryStore> store_;
    plat::RegKeyId key_ = 0;
};

void BM_SetValue(benchmark::State& state) {
    TempStore temp;
    uint32_t value = 0;
    for (auto _ : state) {
        // Changes the four bytes on each pass, so no write repeats the data of the one before.
        ++value;
        temp.Store().SetValue(temp.Key(), u"Unit05_ 1_0", REG_BINARY, &value, sizeof value);
    }
}
BENCHMARK(BM_SetValue);

void BM_QueryValue(benchmark::State& state) {
    TempStore temp;
    uint32_t value = 48000;
    temp.Store().SetValue(temp.Key(), u"ASIOMLSampleRate", REG_BINARY, &value, sizeof value);
    plat::RegValue read;
    for (auto _ : state) {
        // Asks in lower case for a name stored in mixed case, so the timed read includes matching
        // names without regard to case.
        temp.Store().QueryValue(temp.Key(), u"asiomlsamplerate", &read);
        benchmark::DoNotOptimize(read.data.data());
    }
}
BENCHMARK(BM_QueryValue);

void BM_OpenKeyPath(benchmark::State& state) {
    TempStore temp;
    plat::RegKeyId key = 0;
    bool created = false;
    auto hive = plat::CRegistryStore::HiveRoot(plat::RegHive::Machine);
    const char16_t* path = u"SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_1234&PID_5678\\1";
    // Creates the six-level path once; the loop then resolves it from the hive root each time.
    temp.Store().CreateKey(hive, path, true, u"", &key, &created);
    for (auto _ : state) {
        temp.Store().OpenKey(hive, path, &key);
        benchmark::DoNotOptimize(key);
    }
}
BENCHMARK(BM_OpenKeyPath);

}  // namespace
