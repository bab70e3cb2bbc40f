#include "module_init.hpp"

namespace py = pybind11;

KELVORA_MODULE(_portfolio_engine, "kelvora.backtest._portfolio_engine", m) { (void)m; }
