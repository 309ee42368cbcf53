// The process-wide registry through which page handlers are created by the name a markup
// panel carries, and the library's shutdown routine.
#pragma once

#include <map>
#include <string>

class CDynamicObject;

// One registered class: a creator and the class name.
class CDynamicClass {
public:
    using Creator = CDynamicObject* (*)();

    CDynamicClass();
    virtual ~CDynamicClass();

    // Calls the creator; the caller owns the new object (null when the creator fails).
    CDynamicObject* CreateObject();

    Creator creator;
    std::u16string className;
};

using DynamicClassRegistry = std::map<std::u16string, CDynamicClass*>;

// Created empty on the first call; never null. It owns its entries.
DynamicClassRegistry& GetClassRegistry();

// Inserts a new entry for a name not yet registered; the entry for the name either way (a
// second registration keeps the first creator).
CDynamicClass* RegisterDynamicClass(const std::u16string& className,
                                    CDynamicClass::Creator creator);

// The entry registered under exactly that name, or null.
CDynamicClass* FindDynamicClass(const std::u16string& className);

// Deletes every entry and the registry itself.
void ClearClassRegistry();

// At program exit: frees the class registry, then the skin image cache with its images.
void ShutdownSkinLibrary();
