// The reference-counting base of the engine object and of every node and effect object. An
// object embeds a non-delegating IUnknown; the IUnknown entries of its interfaces forward to the
// controlling (outer) object, which is the embedded unknown itself unless the creator passed an
// outer object to aggregate into. Counts are plain: engine references are only taken and dropped
// while graph changes hold the render tick off.
#pragma once

#include <type_traits>

#include "platform/kernel/ntdef.h"

class CDspUnknown {
public:
    explicit CDspUnknown(IUnknown* outer);
    CDspUnknown(const CDspUnknown&) = delete;
    CDspUnknown& operator=(const CDspUnknown&) = delete;

    // Only IUnknown here: out = the non-delegating unknown, AddRef'd, 0; else null and
    // E_NOINTERFACE. Objects answer their own interfaces and fall back to this.
    virtual HRESULT NonDelegatingQueryInterface(REFIID iid, PVOID* out);
    ULONG NonDelegatingAddRef();
    // Count - 1; the last reference destroys the object (through its virtual destructor) and 0
    // is returned.
    ULONG NonDelegatingRelease();

    IUnknown* GetOuter() const { return m_outer; }
    IUnknown* GetNonDelegatingUnknown() { return &m_inner; }
    ULONG GetReferenceCount() const { return m_references; }

    // Engine objects live in engine blocks; a failed allocation yields null, not an exception.
    static void* operator new(size_t size) noexcept;
    static void operator delete(void* block) noexcept;

protected:
    virtual ~CDspUnknown();

private:
    struct NonDelegating final : IUnknown {
        explicit NonDelegating(CDspUnknown* owner) : m_owner(owner) {}
        HRESULT QueryInterface(REFIID iid, PVOID* out) override {
            return m_owner->NonDelegatingQueryInterface(iid, out);
        }
        ULONG AddRef() override { return m_owner->NonDelegatingAddRef(); }
        ULONG Release() override { return m_owner->NonDelegatingRelease(); }
        CDspUnknown* m_owner;
    };

    NonDelegating m_inner;
    ULONG m_references = 0;
    IUnknown* m_outer;
};

// The IUnknown entries of an interface of a CDspUnknown-based object: forwarders to the
// controlling object.
#define DSP_DELEGATING_UNKNOWN                                \
    HRESULT QueryInterface(REFIID iid, PVOID* out) override { \
        return GetOuter()->QueryInterface(iid, out);          \
    }                                                         \
    ULONG AddRef() override {                                 \
        return GetOuter()->AddRef();                          \
    }                                                         \
    ULONG Release() override {                                \
        return GetOuter()->Release();                         \
    }

// Points slot at next, holding one reference on it, and lets go of the one held before. The slot
// changes before the old object is released, so its release never sees itself still held.
template <typename T>
void DspReplaceReference(T*& slot, std::type_identity_t<T>* next) {
    if (next != nullptr)
        next->AddRef();
    T* previous = slot;
    slot = next;
    if (previous != nullptr)
        previous->Release();
}

// Stub operations that fill table entries a class answers trivially.
inline LONG DspReturnZero() {
    return 0;
}
inline LONG DspNotImplemented() {
    return E_NOTIMPL;
}
