// The test of a finished row for values that left double range.
#pragma once

#include <cstdint>

namespace zentravolix {

// True when every value of row[0 .. width) is finite. One read of the row,
// in integer lanes, so the test of a row just written, still in cache, costs
// little next to the row's own work.
bool row_is_finite(const double* row, int64_t width) noexcept;

// Options every check accepts can still ask for values beyond double range;
// a row that came out infinite or NaN ends the call with `message` (an
// invalid-argument error, ValueError in Python) instead of being returned.
// Called by the worker that wrote the row, so a region carries the error out.
void require_finite_row(const double* row, int64_t width, const char* message);

}  // namespace zentravolix
