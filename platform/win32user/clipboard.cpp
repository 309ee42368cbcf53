// The clipboard (UTF-16 text) and the global memory blocks it is handed in. The layer keeps the
// text the process put there; the back end publishes it (X11: selection ownership) and reads
// what other programs hold.
#include <cstring>
#include <mutex>
#include <new>

#include "platform/win32/last_error.h"
#include "platform/win32/thread.h"
#include "platform/win32user/window_state.h"

namespace {

// The header sits directly before the bytes callers see; the alignment puts data at offset 16, so
// a locked pointer is the block address plus 16.
struct GlobalBlock {
    size_t size;
    unsigned locks;
    alignas(16) unsigned char data[1];
};

// Shared by the functions below under its mutex. changed collects edits made while the clipboard
// is open and is spent by CloseClipboard; hasText tells an empty text from none.
struct Clipboard {
    std::mutex mutex;
    DWORD openedBy = 0;  // thread id; 0 when closed
    bool changed = false;
    bool hasText = false;
    std::u16string text;
    HGLOBAL handed = nullptr;  // what GetClipboardData gave out; freed with the next change
};

Clipboard& Board() {
    static Clipboard* board = new Clipboard;
    return *board;
}

GlobalBlock* BlockOf(HGLOBAL memory) {
    return static_cast<GlobalBlock*>(memory);
}

// Adds room for the terminating zero: "hi" takes (2 + 1) * 2 = 6 bytes. Null when the allocation
// fails; otherwise the caller owns the block.
HGLOBAL TextBlock(const std::u16string& text) {
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
    if (!block)
        return nullptr;
    auto* data = static_cast<char16_t*>(GlobalLock(block));
    memcpy(data, text.data(), text.size() * sizeof(char16_t));
    data[text.size()] = 0;
    GlobalUnlock(block);
    return block;
}

// Call with the mutex held. The zero test comes first so that a closed clipboard belongs to no
// thread.
bool OpenedHere(Clipboard& board) {
    return board.openedBy && board.openedBy == GetCurrentThreadId();
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    // Zero bytes still get one byte of storage, while size records 0; a request for 10 takes 16 +
    // 10 = 26 bytes.
    size_t total = offsetof(GlobalBlock, data) + (bytes ? bytes : 1);
    void* raw = ::operator new(total, std::nothrow);
    if (!raw)
        return plat::FailWith(ERROR_NOT_ENOUGH_MEMORY, HGLOBAL(nullptr));
    auto* block = static_cast<GlobalBlock*>(raw);
    block->size = bytes;
    block->locks = 0;
    if (flags & GMEM_ZEROINIT)
        memset(block->data, 0, bytes ? bytes : 1);
    return block;
}

LPVOID GlobalLock(HGLOBAL memory) {
    if (!memory)
        return plat::FailWith(ERROR_INVALID_HANDLE, LPVOID(nullptr));
    BlockOf(memory)->locks++;
    return BlockOf(memory)->data;
}

BOOL GlobalUnlock(HGLOBAL memory) {
    if (!memory || !BlockOf(memory)->locks)
        return FALSE;
    // Two locks need two unlocks: the first returns TRUE (still locked), the second FALSE.
    return --BlockOf(memory)->locks ? TRUE : FALSE;
}

SIZE_T GlobalSize(HGLOBAL memory) {
    return memory ? BlockOf(memory)->size : 0;
}

HGLOBAL GlobalFree(HGLOBAL memory) {
    ::operator delete(memory);
    return nullptr;
}

BOOL OpenClipboard(HWND) {
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    // The owning thread may open again, but opens are not counted: one CloseClipboard ends them
    // all.
    if (board.openedBy && board.openedBy != GetCurrentThreadId())
        return plat::FailWith(ERROR_ACCESS_DENIED, FALSE);
    board.openedBy = GetCurrentThreadId();
    return TRUE;
}

BOOL EmptyClipboard() {
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    if (!OpenedHere(board))
        return plat::FailWith(ERROR_CLIPBOARD_NOT_OPEN, FALSE);
    board.hasText = false;
    board.text.clear();
    board.changed = true;
    return TRUE;
}

// Copies the text and frees the block at once, so after success the caller must not use it; on
// failure the caller still owns it.
HANDLE SetClipboardData(UINT format, HANDLE data) {
    Clipboard& board = Board();
    std::lock_guard<std::mutex> lock(board.mutex);
    if (!OpenedHere(board))
        return plat::FailWith(ERROR_CLIPBOARD_NOT_OPEN, HANDLE(nullptr));
    if (format != CF_UNICODETEXT || !data)
        return plat::FailWith(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    // The clipboard owns the block from here on; the text ends at its first NUL or its end.
    GlobalBlock* block = BlockOf(data);
    const auto* text = reinterpret_cast<const char16_t*>(block->data);
    size_t n = 0, max = block->size / sizeof(char16_t);
    while (n < max && text[n])
        ++n;
    board.text.assign(text, n);
    board.hasText = true;
    board.changed = true;
    GlobalFree(data);
    return data;
}

BOOL IsClipboardFormatAvailable(UINT format) {
    if (format != CF_UNICODETEXT && format != CF_TEXT)
        return FALSE;
    {
        // The process's own text answers without asking the back end; the inner scope drops the
        // mutex before the back end is called.
        Clipboard& board = Board();
        std::lock_guard<std::mutex> lock(board.mutex);
        if (board.hasText)
            return TRUE;
    }
    std::u16string foreign;
    return plat::WindowBackend().ReadForeignClipboard(&foreign) ? TRUE : FALSE;
}

HANDLE GetClipboardData(UINT format) {
    Clipboard& board = Board();
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        if (!OpenedHere(board))
            return plat::FailWith(ERROR_CLIPBOARD_NOT_OPEN, HANDLE(nullptr));
        if (format != CF_UNICODETEXT)
            return plat::FailWith(ERROR_INVALID_PARAMETER, HANDLE(nullptr));
    }
    std::u16string text;
    // Called without the mutex, which is not recursive: a back end calling into these functions
    // would deadlock. Foreign text wins over the process's own.
    bool have = plat::WindowBackend().ReadForeignClipboard(&text);
    std::lock_guard<std::mutex> lock(board.mutex);
    if (!have) {
        if (!board.hasText)
            return nullptr;
        text = board.text;
    }
    // The block from the previous read dies here, so a pointer locked from it is valid only until
    // the next read that finds text.
    if (board.handed)
        GlobalFree(board.handed);
    board.handed = TextBlock(text);
    return board.handed;
}

BOOL CloseClipboard() {
    Clipboard& board = Board();
    std::u16string published;
    bool publish = false;
    {
        std::lock_guard<std::mutex> lock(board.mutex);
        if (!OpenedHere(board))
            return plat::FailWith(ERROR_CLIPBOARD_NOT_OPEN, FALSE);
        board.openedBy = 0;
        // Several changes in one open are published once, with the last text; a clipboard that was
        // only emptied publishes an empty string.
        publish = board.changed;
        board.changed = false;
        published = board.text;
    }
    if (publish)
        plat::WindowBackend().ClipboardChanged(published);
    return TRUE;
}
