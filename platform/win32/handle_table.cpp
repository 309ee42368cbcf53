#include "platform/win32/handle_table.h"

#include <mutex>
#include <unordered_map>

#include "platform/win32/last_error.h"

namespace plat {

namespace {

struct Table {
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<CWin32Object>> objects;
    uintptr_t next = 0x100;
};

// Never destroyed: threads may still close handles while the process exits.
Table& Handles() {
    static Table* table = new Table;
    return *table;
}

}  // namespace

HANDLE InsertHandle(std::shared_ptr<CWin32Object> object) {
    Table& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Handle values are multiples of four, as on Windows, and are not reused soon.
    uintptr_t value;
    do {
        value = t.next;
        t.next = t.next >= 0x3FFFFFFC ? 0x100 : t.next + 4;
    } while (t.objects.count(value));
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<CWin32Object> LookupHandle(HANDLE handle) {
    Table& t = Handles();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

bool RemoveHandle(HANDLE handle) {
    std::shared_ptr<CWin32Object> object;
    Table& t = Handles();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.objects.end())
            return false;
        object = std::move(it->second);
        t.objects.erase(it);
    }
    // The object is released outside the table's lock: its destructor may close files.
    return true;
}

}  // namespace plat

BOOL CloseHandle(HANDLE handle) {
    if (!plat::RemoveHandle(handle))
        return plat::FailWith(ERROR_INVALID_HANDLE, FALSE);
    return TRUE;
}
