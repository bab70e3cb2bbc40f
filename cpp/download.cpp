#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_download, "kelvora._download", m) { (void)m; }
