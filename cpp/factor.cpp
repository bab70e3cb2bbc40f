#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_factor, "kelvora._factor", m) { (void)m; }
