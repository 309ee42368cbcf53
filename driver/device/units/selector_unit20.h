// CSelectorUnit20: the class 2.0 selector unit. As the class 1.0 one (selector_unit10.h), with
// the input in force read and written through CUR of the selector control (control 1, channel 0).
#pragma once

#include "driver/device/units/selector_unit10.h"

class CSelectorUnit20 : public CSelectorUnit10 {
public:
    explicit CSelectorUnit20(ULONG ProvisionalId);

    NTSTATUS GetSource(PULONG Input) override;
    NTSTATUS SetSource(ULONG Input) override;
};
