/*
 * Counts the references on an object and destroys it at the last release, its storage coming from
 * DspAlloc. The count starts at 0, so a creator must take the first reference itself.
 */
#include "driver/engine/core/dsp_unknown.h"

#include "driver/engine/core/dsp_alloc.h"

CDspUnknown::CDspUnknown(IUnknown* outer)
    : m_inner(this), m_outer(outer != nullptr ? outer : &m_inner) {}

CDspUnknown::~CDspUnknown() = default;

HRESULT CDspUnknown::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    if (out == nullptr)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown)) {
        *out = &m_inner;
        m_inner.AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

ULONG CDspUnknown::NonDelegatingAddRef() {
    return ++m_references;
}

ULONG CDspUnknown::NonDelegatingRelease() {
    if (m_references == 1) {
        m_references = 0;
        delete this;
        // The object is gone after the delete, so the result is a literal and no member is read.
        return 0;
    }
    return --m_references;
}

void* CDspUnknown::operator new(size_t size) noexcept {
    return DspAlloc(size);
}

void CDspUnknown::operator delete(void* block) noexcept {
    DspFree(block);
}
