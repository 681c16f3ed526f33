#include "quor_skill/support/errors.hpp"
