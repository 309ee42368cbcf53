// Shared pieces of the kernel layer's tests: a fixture that resets the layer after each test and
// a system thread that runs a lambda.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/kernel/clock.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/thread.h"
#include "platform/kernel/timer.h"

namespace ktest {

class KernelTest : public ::testing::Test {
protected:
    void TearDown() override { plat::ResetKernel(); }
};

// Death tests fork; the threadsafe style re-runs the test alone in a fresh process, so the
// layer's service threads are not copied half-way through something.
class KernelDeathTest : public KernelTest {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

inline LARGE_INTEGER Relative(ULONGLONG ticks) {
    LARGE_INTEGER value;
    value.QuadPart = -LONGLONG(ticks);
    return value;
}

// A system thread running `body`; Join waits for its object to be signalled.
class SystemThread {
public:
    explicit SystemThread(std::function<void()> body) : body_(std::move(body)) {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr,
                                               nullptr, &SystemThread::Run, this);
        EXPECT_EQ(status, STATUS_SUCCESS);
        PVOID object = nullptr;
        status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode,
                                           &object, nullptr);
        EXPECT_EQ(status, STATUS_SUCCESS);
        thread_ = static_cast<PETHREAD>(object);
        ZwClose(handle);
    }
    ~SystemThread() { Join(); }
    SystemThread(const SystemThread&) = delete;
    SystemThread& operator=(const SystemThread&) = delete;

    void Join() {
        if (!thread_)
            return;
        KeWaitForSingleObject(thread_, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(thread_);
        thread_ = nullptr;
    }
    PETHREAD object() const { return thread_; }

private:
    static VOID Run(PVOID context) { static_cast<SystemThread*>(context)->body_(); }

    std::function<void()> body_;
    PETHREAD thread_ = nullptr;
};

}  // namespace ktest
