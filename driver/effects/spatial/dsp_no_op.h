// The empty operation: the destructor of the plain effect objects (crossover, one-pole low-pass)
// and the body of table slots that have nothing to do.
#pragma once

inline void DspNoOp(const void* /*object*/) {}
