// The port-class driver model's reference-counted base: a non-delegating IUnknown with an
// interlocked count, and an outer (controlling) IUnknown that every interface face forwards its
// QueryInterface, AddRef and Release to. An object that is not aggregated is its own outer
// object. The last Release deletes the object through its virtual destructor.
//
// Objects of this family live in pool memory: `new (NonPagedPool, tag) CFoo(...)` allocates
// zeroed memory under the tag (null when the pool is exhausted) and delete gives it back.
#pragma once

#include <new>

#include "platform/kernel/pool.h"

struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};
using PNONDELEGATINGUNKNOWN = INonDelegatingUnknown*;

class CUnknown : public INonDelegatingUnknown {
public:
    // `UnknownOuter` null: the object is its own outer object.
    explicit CUnknown(PUNKNOWN UnknownOuter)
        : m_inner(this), m_UnknownOuter(UnknownOuter ? UnknownOuter : &m_inner) {}
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;
    virtual ~CUnknown() = default;

    // Answers IUnknown with the non-delegating face; anything else gives
    // STATUS_INVALID_PARAMETER and a null result. Derived classes answer their own interfaces
    // and fall back to this.
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override {
        if (!Interface)
            return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(InterfaceId, IID_IUnknown)) {
            *Interface = static_cast<PUNKNOWN>(&m_inner);
            NonDelegatingAddRef();
            return STATUS_SUCCESS;
        }
        *Interface = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG NonDelegatingAddRef() override {
        return ULONG(__atomic_add_fetch(&m_RefCount, 1, __ATOMIC_SEQ_CST));
    }
    ULONG NonDelegatingRelease() override {
        const LONG count = __atomic_sub_fetch(&m_RefCount, 1, __ATOMIC_SEQ_CST);
        if (count == 0) {
            // Held above zero while the destructor runs, so a face it releases cannot
            // delete the object a second time.
            m_RefCount = 1;
            delete this;
        }
        return ULONG(count);
    }

    PUNKNOWN GetOuterUnknown() const { return m_UnknownOuter; }
    // The non-delegating face as an IUnknown (what an aggregating outer object keeps).
    PUNKNOWN GetNonDelegatingUnknown() { return &m_inner; }
    LONG GetReferenceCount() const { return __atomic_load_n(&m_RefCount, __ATOMIC_SEQ_CST); }

    static void* operator new(size_t Size, POOL_TYPE PoolType, ULONG Tag) noexcept {
        return ExAllocatePoolZero(PoolType, Size, Tag);
    }
    static void operator delete(void* Block) noexcept {
        if (Block)
            ExFreePool(Block);
    }
    // Used only when a constructor fails by exception (none of ours do).
    static void operator delete(void* Block, POOL_TYPE, ULONG) noexcept { operator delete(Block); }

private:
    struct NonDelegatingFace final : IUnknown {
        explicit NonDelegatingFace(CUnknown* owner) : m_owner(owner) {}
        HRESULT QueryInterface(REFIID InterfaceId, PVOID* Interface) override {
            return m_owner->NonDelegatingQueryInterface(InterfaceId, Interface);
        }
        ULONG AddRef() override { return m_owner->NonDelegatingAddRef(); }
        ULONG Release() override { return m_owner->NonDelegatingRelease(); }
        CUnknown* m_owner;
    };

    NonDelegatingFace m_inner;
    LONG m_RefCount = 0;
    PUNKNOWN m_UnknownOuter;
};

// The IUnknown entries of an interface face: forwarders to the outer object.
#define DECLARE_STD_UNKNOWN()                                                            \
    NTSTATUS NonDelegatingQueryInterface(REFIID InterfaceId, PVOID* Interface) override; \
    HRESULT QueryInterface(REFIID InterfaceId, PVOID* Interface) override {              \
        return GetOuterUnknown()->QueryInterface(InterfaceId, Interface);                \
    }                                                                                    \
    ULONG AddRef() override {                                                            \
        return GetOuterUnknown()->AddRef();                                              \
    }                                                                                    \
    ULONG Release() override {                                                           \
        return GetOuterUnknown()->Release();                                             \
    }
