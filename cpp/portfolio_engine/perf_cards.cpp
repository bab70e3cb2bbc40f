// The row of headline cards under the performance chart's title.
#include "perf_chart.hpp"

#include <array>
#include <utility>

namespace kelvora::engine::perf {

using namespace pybind11::literals;

namespace {

// A headline card: its caption, the `stats` key whose value it shows, and the name of a
// module-level formatter that is looked up when the card is drawn.
struct Card {
    const char *label;
    const char *key;
    const char *formatter;
};

// Annual returns arrive in percentage points, drawdowns, win rates and turnover as ratios.
constexpr std::array<Card, 9> kCards{{
    {"Strategy Ann.", "annual_return", "_format_pct_points"},
    {"Strategy Sharpe", "long_sharp", "_format_num"},
    {"Strategy Max DD", "max_dd", "_format_pct"},
    {"Excess Ann.", "extra_annual_return", "_format_pct_points"},
    {"Excess Sharpe", "extra_sharp", "_format_num"},
    {"Excess Max DD", "extra_max_dd", "_format_pct"},
    {"Strategy Win", "win_rate", "_format_pct"},
    {"Excess Win", "excess_win_rate", "_format_pct"},
    {"Turnover", "turnover", "_format_pct"},
}};

} // namespace

// Formats all nine values first, then places the cards in equal slots across the axes, each value
// above its caption.
void draw_cards(const Chart &c) {
    const py::object &ax = c.ax_cards;
    ax.attr("axis")("off");

    std::array<std::pair<const char *, py::object>, kCards.size()> cards;
    for (std::size_t i = 0; i < kCards.size(); ++i) {
        // The formatter is fetched by name from the module's globals and called with the raw
        // statistic.
        cards[i] = {kCards[i].label, glue::global(kCards[i].formatter)(c.stat(kCards[i].key))};
    }

    // The long layout gets slightly larger type than the wide one.
    const double value_fs = c.pick(13.0, 12.2);
    const double label_fs = c.pick(8.5, 8.0);
    py::object trans = ax.attr("transAxes");
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Each card is centred in a slot 1/9 of the axes wide: card 0 sits at 0.5/9 ≈ 0.056, card
        // 8 at 8.5/9 ≈ 0.944.
        const double x = (static_cast<double>(i) + 0.5) / static_cast<double>(cards.size());
        py::dict box("boxstyle"_a = "round,pad=0.30", "facecolor"_a = "white", "edgecolor"_a = "#d6dbe6",
                     "linewidth"_a = 1.0);
        // The value sits higher, at 0.58 of the axes height, bold and inside a rounded white box.
        // Its caption sits below it, at 0.16.
        ax.attr("text")(x, 0.58, cards[i].second, "transform"_a = trans, "ha"_a = "center", "va"_a = "center",
                        "fontsize"_a = value_fs, "fontweight"_a = "bold", "color"_a = "#0f172a", "bbox"_a = box);
        ax.attr("text")(x, 0.16, cards[i].first, "transform"_a = trans, "ha"_a = "center", "va"_a = "center",
                        "fontsize"_a = label_fs, "color"_a = "#64748b");
    }
}

} // namespace kelvora::engine::perf
