#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_signer, "kelvora._signer", m) { (void)m; }
