/*
 * Keeps a sliding window in one linear buffer: Init sizes it, Push writes at the end mark and
 * returns a pointer into the buffer itself, whose contents later calls may move or overwrite.
 */
#include "driver/effects/enhance/delay_line.h"

#include <cstring>

#include "driver/effects/enhance/engine_memory.h"

namespace enhance {

bool DelayLine::Init(LONG delay, LONG block) {
    Free();
    if (delay < 0 || block < 0 || delay + block < 1)
        return false;
    // With delay 128 and block 256 this is 1408: the window takes 384, four whole pushes fill the
    // rest, and the fifth moves the window.
    const LONG capacity = delay + block + kSpareBlocks * block;
    m_data = AllocateFloats(capacity);
    if (m_data == nullptr)
        return false;
    m_delay = delay;
    m_block = block;
    m_capacity = capacity;
    Clear();
    return true;
}

const float* DelayLine::Push(const float* data, LONG n) {
    if (m_data == nullptr)
        return nullptr;
    const LONG window = m_delay + m_block;
    if (n <= 0)
        return m_data + m_end - window;
    if (n > m_block)
        n = m_block;
    if (m_end + n > m_capacity) {
        // Source and destination overlap when the window exceeds the spare room, hence memmove.
        std::memmove(m_data, m_data + m_end - window, sizeof(float) * static_cast<size_t>(window));
        m_end = window;
    }
    std::memcpy(m_data + m_end, data, sizeof(float) * static_cast<size_t>(n));
    m_end += n;
    return m_data + m_end - window;
}

void DelayLine::Clear() {
    if (m_data == nullptr)
        return;
    const LONG window = m_delay + m_block;
    // Frames past the window need no zeroing, since Push writes them before returning them.
    std::memset(m_data, 0, sizeof(float) * static_cast<size_t>(window));
    m_end = window;
}

void DelayLine::Free() {
    DspFreeAndClear(m_data);
    m_delay = m_block = m_capacity = m_end = 0;
}

}  // namespace enhance
