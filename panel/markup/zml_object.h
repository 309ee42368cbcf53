// The interface of a markup element: one tag of a markup file while the file is being built.
// It creates or wraps one skin control, takes the tag's attributes and is released when the
// build ends, leaving the control behind.
#pragma once

#include <string>

#include "platform/common/wintypes.h"

struct IxSkinObject;

struct IZmlObject {
    // 1 when the attribute was taken, 0 when not.
    virtual int SetAttribute(const std::u16string& name, const std::u16string& value) = 0;
    virtual int Create() = 0;
    virtual void NotifyLoaded() = 0;
    virtual std::u16string GetTypeName() = 0;
    virtual void SetId(int32_t id) = 0;
    virtual void AttachToParent(IZmlObject* parent) = 0;
    virtual IxSkinObject* GetControl() = 0;
    virtual IZmlObject* GetParent() = 0;
    virtual void GetSize(int32_t& width, int32_t& height) = 0;
    virtual void Release() = 0;
    virtual void CreateControl() = 0;

protected:
    ~IZmlObject() = default;
};
