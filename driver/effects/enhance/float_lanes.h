// Four floats processed as one value, for the stages' hand-vectorised loops. Element-wise
// operations on it round exactly as the same operations on each float would, so a loop written
// on lanes gives the floats of its scalar form.
#pragma once

namespace enhance {

using FloatLanes = float __attribute__((vector_size(16)));

}  // namespace enhance
