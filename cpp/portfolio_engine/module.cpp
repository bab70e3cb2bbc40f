#include "module_init.hpp"
#include "report.hpp"

namespace py = pybind11;

KELVORA_MODULE(_portfolio_engine, "kelvora.backtest._portfolio_engine", m) {
    kelvora::engine::register_report_metrics(m);
    kelvora::engine::register_performance_chart(m);
    kelvora::engine::register_weekly_chart(m);
}
