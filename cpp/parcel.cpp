#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_parcel, "kelvora.backtest._parcel", m) { (void)m; }
