// Program icons and the notification area. Icons live in a table of this layer, so a stale or
// foreign handle is refused rather than read; notification icons are kept per (window, id) and
// shown by the back end.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "platform/gdiplus/gdiplus_image.h"
#include "platform/win32/last_error.h"
#include "platform/win32user/message_queue.h"
#include "platform/win32user/shellapi.h"
#include "platform/win32user/window_backend_interface.h"
#include "platform/win32user/window_registry.h"
#include "platform/win32user/winuser.h"

namespace plat {

namespace {

// The largest icon side taken: a tray or title bar never needs more, and a hostile file must not
// make the layer hold a huge copy.
constexpr int kMaxIconSide = 512;

// An HICON is the address of one of these records. argb holds width * height pixels, row after row
// with no padding.
struct IconRecord {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> argb;
};

// What the last accepted add or modify left, kept so that a modify can fill in the fields it does
// not mention. icon is the program's handle, not a copy of its pixels.
struct NotifyIcon {
    UINT callback = 0;
    HICON icon = nullptr;
    std::u16string tip;
};

// icons owns every record, and a handle is valid exactly while its address is in that set.
// resources maps ids to handles that are also in icons. The mutex is not recursive, so functions
// named Locked expect it held and the others must be called without it.
struct IconTables {
    std::mutex mutex;
    std::set<IconRecord*> icons;
    std::map<UINT, HICON> resources;
    std::map<std::pair<HWND, UINT>, NotifyIcon> shown;
};

IconTables& Tables() {
    static IconTables* tables = new IconTables;
    return *tables;
}

// The address is looked up before anything reads through it, so a null or unknown handle gives
// null and is not dereferenced.
IconRecord* RecordOfLocked(HICON icon) {
    auto* record = reinterpret_cast<IconRecord*>(icon);
    return Tables().icons.count(record) ? record : nullptr;
}

// Needs the mutex held, which is why it inserts the record itself: going through
// CreateIconFromPixels would lock the same mutex again. A null or unknown handle gives null.
HICON CopyIconLocked(HICON icon) {
    IconRecord* record = RecordOfLocked(icon);
    if (record == nullptr)
        return nullptr;
    auto* copy = new IconRecord(*record);
    Tables().icons.insert(copy);
    return reinterpret_cast<HICON>(copy);
}

// Call without the mutex, as IconPixels takes it. When the handle is null or unknown, the back end
// is given an empty pixel vector and a size of 0 by 0, and still decides whether to show the icon.
bool ShowOnBackend(HWND owner, UINT id, const NotifyIcon& icon) {
    std::vector<uint32_t> argb;
    int width = 0, height = 0;
    IconPixels(icon.icon, &argb, &width, &height);
    return WindowBackend().AddTrayIcon(owner, id, icon.callback, argb, width, height, icon.tip);
}

}  // namespace

HICON CreateIconFromPixels(int width, int height, const uint32_t* argb) {
    // The sides are bounded before they are multiplied, so the copy below is at most 512 * 512 =
    // 262144 pixels.
    if (width <= 0 || height <= 0 || width > kMaxIconSide || height > kMaxIconSide ||
        argb == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, HICON(nullptr));
    auto* record = new IconRecord;
    record->width = width;
    record->height = height;
    record->argb.assign(argb, argb + size_t(width) * size_t(height));
    // The record is filled before the lock is taken, as no other thread can know its address yet;
    // only the insertion needs the mutex.
    std::lock_guard<std::mutex> lock(Tables().mutex);
    Tables().icons.insert(record);
    return reinterpret_cast<HICON>(record);
}

// Copies the pixels out, so the result stays good if the icon is destroyed afterwards. On false
// the outputs are left as they were.
bool IconPixels(HICON icon, std::vector<uint32_t>* argb, int* width, int* height) {
    std::lock_guard<std::mutex> lock(Tables().mutex);
    IconRecord* record = RecordOfLocked(icon);
    if (record == nullptr)
        return false;
    *argb = record->argb;
    *width = record->width;
    *height = record->height;
    return true;
}

void ReportTrayCreated(const std::vector<std::pair<HWND, UINT>>& gone) {
    {
        // The entries must go before the windows are told: a program answers TaskbarCreated by
        // adding its icon again, and NIM_ADD is refused while the key is still in shown.
        std::lock_guard<std::mutex> lock(Tables().mutex);
        for (const auto& key : gone)
            Tables().shown.erase(key);
    }
    for (const auto& [owner, id] : gone)
        WindowBackend().RemoveTrayIcon(owner, id);
    // To this program's windows alone: every program on the display hears the tray itself.
    const UINT created = RegisterWindowMessageW(u"TaskbarCreated");
    for (HWND window : TopLevelWindows())
        PostMessageW(window, created, 0, 0);
}

void SetIconResource(UINT id, HICON icon) {
    std::lock_guard<std::mutex> lock(Tables().mutex);
    auto& resources = Tables().resources;
    auto old = resources.find(id);
    if (old != resources.end()) {
        // The old copy is freed, so handles that LoadIconW gave out for this id are refused from
        // here on. DestroyIcon cannot have freed it earlier, since it leaves resource icons alone.
        IconRecord* record = RecordOfLocked(old->second);
        Tables().icons.erase(record);
        delete record;
        resources.erase(old);
    }
    // A null icon makes no copy, so the id simply stays removed. Otherwise the caller keeps its
    // own icon and may destroy it without touching the resource.
    if (HICON copy = CopyIconLocked(icon))
        resources[id] = copy;
}

}  // namespace plat

// The requested size is ignored: the icon keeps the size of the image. A file that cannot be
// opened or decoded gives ERROR_FILE_NOT_FOUND, while one that decodes to an empty or too large
// size gives ERROR_INVALID_DATA.
HANDLE LoadImageW(HINSTANCE, LPCWSTR name, UINT type, int, int, UINT flags) {
    if (name == nullptr || type != IMAGE_ICON || !(flags & LR_LOADFROMFILE))
        return plat::FailWith(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    std::unique_ptr<Gdiplus::Bitmap> bitmap(Gdiplus::Bitmap::FromFile(name));
    if (!bitmap || bitmap->GetLastStatus() != Gdiplus::Ok)
        return plat::FailWith(ERROR_FILE_NOT_FOUND, HANDLE(nullptr));
    const int width = int(bitmap->GetWidth()), height = int(bitmap->GetHeight());
    if (width <= 0 || height <= 0 || width > plat::kMaxIconSide || height > plat::kMaxIconSide)
        return plat::FailWith(ERROR_INVALID_DATA, HANDLE(nullptr));
    Gdiplus::Rect all(0, 0, width, height);
    Gdiplus::BitmapData data;
    if (bitmap->LockBits(&all, Gdiplus::ImageLockModeRead, Gdiplus::PixelFormat32bppARGB, &data) !=
        Gdiplus::Ok)
        return plat::FailWith(ERROR_INVALID_DATA, HANDLE(nullptr));
    std::vector<uint32_t> argb(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y) {
        // Stride is in bytes and may be larger than width * 4, or negative for bottom-up rows, so
        // each row is found with signed byte arithmetic. The copy packs them: with width 3, row 2
        // starts at index 6.
        const auto* row = reinterpret_cast<const uint32_t*>(
            static_cast<const uint8_t*>(data.Scan0) + ptrdiff_t(y) * data.Stride);
        std::copy(row, row + width, argb.begin() + ptrdiff_t(y) * width);
    }
    bitmap->UnlockBits(&data);
    return plat::CreateIconFromPixels(width, height, argb.data());
}

HICON LoadIconW(HINSTANCE, LPCWSTR name) {
    // Only integer ids made with MAKEINTRESOURCE are known here; a name given as a string is
    // refused before it could be cast to an id.
    if (name == nullptr || !IS_INTRESOURCE(name))
        return plat::FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, HICON(nullptr));
    const UINT id = UINT(reinterpret_cast<ULONG_PTR>(name));
    std::lock_guard<std::mutex> lock(plat::Tables().mutex);
    auto found = plat::Tables().resources.find(id);
    if (found == plat::Tables().resources.end())
        return plat::FailWith(ERROR_RESOURCE_DATA_NOT_FOUND, HICON(nullptr));
    // As on Windows, a resource icon is shared: every load gives the same handle.
    return found->second;
}

// Frees icons made by CreateIconFromPixels or LoadImageW. A second call with the same handle finds
// no record and fails with ERROR_INVALID_HANDLE.
BOOL DestroyIcon(HICON icon) {
    std::lock_guard<std::mutex> lock(plat::Tables().mutex);
    plat::IconRecord* record = plat::RecordOfLocked(icon);
    if (record == nullptr)
        return plat::FailWith(ERROR_INVALID_HANDLE, FALSE);
    for (const auto& resource : plat::Tables().resources)
        if (resource.second == icon)
            return TRUE;  // shared icons stay
    plat::Tables().icons.erase(record);
    delete record;
    return TRUE;
}

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data) {
    if (data == nullptr || data->cbSize != sizeof(NOTIFYICONDATAW) || !IsWindow(data->hWnd))
        return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
    const auto key = std::make_pair(data->hWnd, data->uID);
    // Works on a copy of the stored state, so a call that is refused early leaves the table as it
    // was. The lock is released after the lookup because ShowOnBackend needs the mutex itself.
    plat::NotifyIcon icon;
    bool known;
    {
        std::lock_guard<std::mutex> lock(plat::Tables().mutex);
        auto& shown = plat::Tables().shown;
        auto found = shown.find(key);
        known = found != shown.end();
        if (known)
            icon = found->second;
    }
    switch (message) {
        case NIM_ADD:
        case NIM_MODIFY: {
            // Refuses both mismatches in one test: an add when the icon is known (true == true)
            // and a modify when it is not (false == false).
            if ((message == NIM_ADD) == known)
                return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
            // Only flagged fields are taken over. A modify with NIF_TIP alone keeps the earlier
            // callback and icon; an add leaves unflagged fields at zero, null and empty.
            if (data->uFlags & NIF_MESSAGE)
                icon.callback = data->uCallbackMessage;
            if (data->uFlags & NIF_ICON)
                icon.icon = data->hIcon;
            if (data->uFlags & NIF_TIP) {
                // At most 127 characters, as the shell keeps them.
                const WCHAR* tip = data->szTip;
                // The search stops at the first null or after 127 characters, so a tip that fills
                // the array without a terminator is not read past its end.
                icon.tip.assign(tip, std::find(tip, tip + 127, u'\0'));
            }
            // A modify is carried out as a removal followed by a fresh add with the merged state.
            if (known)
                plat::WindowBackend().RemoveTrayIcon(data->hWnd, data->uID);
            if (!plat::ShowOnBackend(data->hWnd, data->uID, icon)) {
                std::lock_guard<std::mutex> lock(plat::Tables().mutex);
                // After a failed modify the old icon is already off the back end, so its entry
                // must go too; a later NIM_ADD is then accepted. For a failed add there is nothing
                // to erase.
                plat::Tables().shown.erase(key);
                return plat::FailWith(ERROR_NOT_SUPPORTED, FALSE);
            }
            std::lock_guard<std::mutex> lock(plat::Tables().mutex);
            // Stored only once the back end has taken the icon, so shown does not list an icon
            // that was refused.
            plat::Tables().shown[key] = icon;
            return TRUE;
        }
        case NIM_DELETE: {
            if (!known)
                return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
            plat::WindowBackend().RemoveTrayIcon(data->hWnd, data->uID);
            std::lock_guard<std::mutex> lock(plat::Tables().mutex);
            plat::Tables().shown.erase(key);
            return TRUE;
        }
        default:
            return plat::FailWith(ERROR_INVALID_PARAMETER, FALSE);
    }
}

HRESULT Shell_NotifyIconGetRect(const NOTIFYICONIDENTIFIER* identifier, RECT* iconLocation) {
    if (identifier == nullptr || iconLocation == nullptr)
        return E_INVALIDARG;
    {
        // The lock covers just the lookup and is dropped before the back end is asked. Only hWnd
        // and uID identify the icon; cbSize and guidItem are not read.
        std::lock_guard<std::mutex> lock(plat::Tables().mutex);
        if (!plat::Tables().shown.count(std::make_pair(identifier->hWnd, identifier->uID)))
            return E_FAIL;
    }
    return plat::WindowBackend().TrayIconRect(identifier->hWnd, identifier->uID, iconLocation)
               ? S_OK
               : E_FAIL;
}
