/*
 * Maps class names to creator functions, so that objects can be made from a name at run time.
 * Registration and lookup both reach the map through GetClassRegistry, which builds it on first
 * use.
 */
#include "panel/skin/class_registry.h"

#include "panel/skin/skin_image_cache.h"

namespace {

DynamicClassRegistry* g_registry = nullptr;

}  // namespace

CDynamicClass::CDynamicClass() : creator(nullptr) {}

CDynamicClass::~CDynamicClass() = default;

CDynamicObject* CDynamicClass::CreateObject() {
    return creator != nullptr ? creator() : nullptr;
}

DynamicClassRegistry& GetClassRegistry() {
    if (g_registry == nullptr)
        g_registry = new DynamicClassRegistry;
    return *g_registry;
}

CDynamicClass* RegisterDynamicClass(const std::u16string& className,
                                    CDynamicClass::Creator creator) {
    DynamicClassRegistry& registry = GetClassRegistry();
    auto it = registry.find(className);
    // The first registration wins, so the entry returned may hold a different creator from the one
    // passed.
    if (it != registry.end())
        return it->second;
    auto* entry = new CDynamicClass;
    entry->creator = creator;
    entry->className = className;
    registry.emplace(className, entry);
    return entry;
}

CDynamicClass* FindDynamicClass(const std::u16string& className) {
    DynamicClassRegistry& registry = GetClassRegistry();
    auto it = registry.find(className);
    return it != registry.end() ? it->second : nullptr;
}

void ClearClassRegistry() {
    DynamicClassRegistry& registry = GetClassRegistry();
    for (auto& entry : registry)
        delete entry.second;
    delete g_registry;
    // With the pointer null, a later GetClassRegistry builds a new empty map. Entry pointers
    // obtained before the clearing are no longer valid.
    g_registry = nullptr;
}

void ShutdownSkinLibrary() {
    ClearClassRegistry();
    GetSkinImageCache();
    DestroySkinImageCache();
}
