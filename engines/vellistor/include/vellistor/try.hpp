#pragma once

// Kept while engines still include the propagation macro from here; it lives in tarvik-base.
#include "tarvik-base/try.hpp"
