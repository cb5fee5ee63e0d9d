// Conversions whose plain C++ form would be undefined for some inputs. They
// live with the resampler, the lowest unit that needs them.
#pragma once

#include "resampler/numeric.hpp"
