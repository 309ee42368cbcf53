// The ENC's input pass built for the 32 vector registers of the 512-bit instruction set (this
// file is built for it, see CMakeLists.txt), without fused multiply-adds: the same bits as the
// base build's.
#include "driver/voice/enc_input_loop.h"

namespace voice {

void RunEncInputPassWide(EncInputPass& pass) {
    RunInputLoop(pass);
}

}  // namespace voice
