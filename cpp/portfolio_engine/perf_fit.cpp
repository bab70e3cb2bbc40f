// Last touches of the performance chart, made once the figure has its final geometry and
// just before it is saved. The fixed sizes of the two layouts leave little room in places
// (a ten-year excess list, a long negative bar label, two y labels meeting between panels
// that sit side by side, a year of dates in a third of the width); each step measures the
// text with the figure's own renderer and only acts where something would print over
// something else or run out of its box.
#include "perf_chart.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvora::engine::perf {

using namespace pybind11::literals;

namespace {

struct Extent {
    double x0, x1, y0, y1;
};

Extent extent(py::handle artist, py::handle renderer) {
    py::object b = artist.attr("get_window_extent")(renderer);
    return {b.attr("x0").cast<double>(), b.attr("x1").cast<double>(), b.attr("y0").cast<double>(),
            b.attr("y1").cast<double>()};
}

// True when the two boxes overlap or come closer than `air` pixels.
bool crowd(const Extent &a, const Extent &b, double air) {
    return a.x0 < b.x1 + air && b.x0 < a.x1 + air && a.y0 < b.y1 + air && b.y0 < a.y1 + air;
}

// The summary table's cells by (row, column), and the figures its fitting works with.
struct SummaryCells {
    py::object celld;       // table.get_celld()
    long long rows;         // rows of two cells each, the header included
    double axes_h_px;       // height of the table's axes in pixels
    double line_px = 0;     // one line of text in pixels, as the last row measured it
    std::vector<double> lines_in_row;

    double height(long long r) const { return celld[py::make_tuple(r, 0)].attr("get_height")().cast<double>(); }
    // Sum of the row heights, in the axes fractions the table measures its rows in.
    double table_height() const {
        double sum = 0;
        for (long long r = 0; r < rows; ++r) sum += height(r);
        return sum;
    }
    void set_height(long long r, double h) const {
        for (long long col = 0; col < 2; ++col) celld[py::make_tuple(r, col)].attr("set_height")(h);
    }
    // Each cell of the row grows by `extra`.
    void grow(long long r, double extra) const {
        for (long long col = 0; col < 2; ++col) {
            py::object cell = celld[py::make_tuple(r, col)];
            cell.attr("set_height")(cell.attr("get_height")().cast<double>() + extra);
        }
    }
};

// `content`, a " | "-joined list, broken between items into lines each as wide as `fits`
// allows (an item wider than that stands on its own line).
template <class Fits>
py::list break_between_items(py::handle content, py::handle sep, Fits &&fits) {
    py::list parts = content.attr("split")(sep);
    py::list lines;
    py::object line = py::none();
    for (py::handle part : parts) {
        if (line.is_none()) {
            line = py::reinterpret_borrow<py::object>(part);
            continue;
        }
        py::object longer = line + sep + part;
        if (fits(longer)) {
            line = longer;
        } else {
            lines.append(line);
            line = py::reinterpret_borrow<py::object>(part);
        }
    }
    if (!line.is_none()) lines.append(line);
    return lines;
}

// Wraps each value text (column 1) that runs past its cell, giving its row one line's height
// per added line. True when any was wrapped.
bool wrap_long_values(SummaryCells &t, py::handle renderer, double axes_px) {
    const double pad = py::module_::import("matplotlib.table").attr("Cell").attr("PAD").cast<double>();
    py::str sep(" | ");
    bool wrapped = false;
    for (long long r = 1; r < t.rows; ++r) {
        py::object cell = t.celld[py::make_tuple(r, 1)];
        py::object text = cell.attr("get_text")();
        py::str content = text.attr("get_text")();
        py::object props = text.attr("get_fontproperties")();
        // One line of text is 1.2 times the font size high.
        t.line_px = renderer.attr("points_to_pixels")(text.attr("get_fontsize")()).cast<double>() * 1.2;
        // The cell's own width, less the text's inset on both sides.
        const double avail = cell.attr("get_width")().cast<double>() * axes_px * (1.0 - 2.0 * pad);
        auto fits = [&](py::handle s) {
            return renderer.attr("get_text_width_height_descent")(s, props, "ismath"_a = false)[py::int_(0)]
                       .cast<double>() <= avail;
        };
        if (fits(content)) continue;
        // A per-year list that runs past its column breaks between years.
        py::list lines = break_between_items(content, sep, fits);
        if (py::len(lines) < 2) continue;
        text.attr("set_text")(py::str("\n").attr("join")(lines));
        t.lines_in_row[static_cast<std::size_t>(r)] = static_cast<double>(py::len(lines));
        wrapped = true;
        // Each added line gets one line's height, in the axes-fraction units the table
        // measures its rows in.
        const double extra = (static_cast<double>(py::len(lines)) - 1.0) * t.line_px / t.axes_h_px;
        t.grow(r, extra);
    }
    return wrapped;
}

// Scales the rows down by one common factor until the table fits `room` again, each row no
// lower than its lines of text.
void squeeze_rows(const SummaryCells &t, double room) {
    std::vector<double> heights(static_cast<std::size_t>(t.rows));
    for (long long r = 0; r < t.rows; ++r) heights[static_cast<std::size_t>(r)] = t.height(r);
    std::vector<double> floor(heights.size());
    for (std::size_t r = 0; r < heights.size(); ++r) {
        floor[r] = std::min(heights[r], (t.lines_in_row[r] + 0.2) * t.line_px / t.axes_h_px);
    }
    auto fitted = [&](double f) {
        double sum = 0;
        for (std::size_t r = 0; r < heights.size(); ++r) sum += std::max(floor[r], heights[r] * f);
        return sum;
    };
    double lo = 0.0, hi = 1.0;
    for (int step = 0; step < 40; ++step) {
        const double mid = (lo + hi) / 2;
        (fitted(mid) > room ? hi : lo) = mid;
    }
    for (long long r = 0; r < t.rows; ++r) {
        const auto i = static_cast<std::size_t>(r);
        t.set_height(r, std::max(floor[i], heights[i] * lo));
    }
}

} // namespace

void fit_summary_table(const Chart &c, py::handle renderer) {
    if (!c.summary_table) return;
    py::object celld = c.summary_table.attr("get_celld")();
    py::object axes_box = c.ax_table.attr("get_window_extent")(renderer);
    const double axes_px = axes_box.attr("width").cast<double>();
    const double axes_h_px = axes_box.attr("height").cast<double>();
    if (!(axes_h_px > 0)) return;
    const auto rows = static_cast<long long>(py::len(celld)) / 2;
    SummaryCells table{celld, rows, axes_h_px, 0.0, std::vector<double>(static_cast<std::size_t>(rows), 1.0)};
    // The height the layout gave the table; it may already reach a little past its axes
    // into the gaps around them, which is fine.
    const double room = std::max(1.0, table.table_height());
    // A table that grew past that room would run into the panel above it or off the
    // figure: its rows are squeezed back.
    if (!wrap_long_values(table, renderer, axes_px) || table.table_height() <= room) return;
    squeeze_rows(table, room);
}

void fit_yearly_labels(const Chart &c, py::handle renderer) {
    if (py::len(c.year_labels) == 0) return;
    const py::object &ax = c.ax_year;
    const double axes_h = ax.attr("get_window_extent")(renderer).attr("height").cast<double>();
    if (!(axes_h > 0)) return;
    struct Label {
        double y, length;
        bool up;
    };
    std::vector<Label> labels;
    for (py::handle item : c.year_labels) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(item);
        const double y = t[1].cast<double>();
        if (!std::isfinite(y)) continue; // matplotlib does not draw these
        // Rotated text: its height on screen is its length, plus a few pixels of air.
        const Extent e = extent(t[0], renderer);
        const double length = (e.y1 - e.y0) + 4.0;
        if (length < axes_h) labels.push_back({y, length / axes_h, t[2].cast<bool>()});
    }
    if (labels.empty()) return;
    py::tuple lim = ax.attr("get_ylim")();
    double lo = lim[0].cast<double>(), hi = lim[1].cast<double>();
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo)) return;
    // A label of screen length L (as a share of the axes height) standing on y fits when
    // y + L (hi - lo) <= hi (drawn upwards) or y - L (hi - lo) >= lo (downwards). Widening
    // one end changes the scale for the other, so settle both a few times over.
    const double lo0 = lo, hi0 = hi;
    for (int round = 0; round < 4; ++round) {
        for (const Label &l : labels) {
            if (l.up) {
                hi = std::max(hi, (l.y - l.length * lo) / (1.0 - l.length));
            } else {
                lo = std::min(lo, (l.y - l.length * hi) / (1.0 - l.length));
            }
        }
    }
    if (lo < lo0 || hi > hi0) ax.attr("set_ylim")(lo, hi);
}

void separate_top_panel_labels(const Chart &c, py::handle renderer) {
    if (!c.ax_cum_dd || !c.ax_excess) return;
    py::object right_axis = c.ax_cum_dd.attr("yaxis");
    py::object left_axis = c.ax_excess.attr("yaxis");
    auto overlap = [&] {
        // The label positions follow the tick labels, which are only laid out on demand.
        right_axis.attr("get_tightbbox")(renderer);
        left_axis.attr("get_tightbbox")(renderer);
        return crowd(extent(right_axis.attr("label"), renderer), extent(left_axis.attr("label"), renderer), 4.0);
    };
    // Side by side (wide layout) the twin's right-hand label and the next panel's
    // left-hand label share a narrow gap, too narrow for both when the tick labels are
    // wide: the two labels then move to different heights along their axes.
    if (!overlap()) return;
    right_axis.attr("label").attr("set_y")(0.75);
    left_axis.attr("label").attr("set_y")(0.25);
}

void thin_crowded_date_ticks(const Chart &c, py::handle renderer) {
    py::module_ dates = py::module_::import("matplotlib.dates");
    py::object auto_locator = dates.attr("AutoDateLocator");
    for (const py::object *ax : {&c.ax_cum, &c.ax_excess, &c.ax_rolling, &c.ax_drawdown}) {
        py::object xaxis = ax->attr("xaxis");
        if (!py::isinstance(xaxis.attr("get_major_locator")(), auto_locator)) continue;
        auto crowded = [&] {
            std::vector<Extent> boxes;
            for (py::handle label : ax->attr("get_xticklabels")()) {
                if (!label.attr("get_visible")().cast<bool>()) continue;
                if (py::len(label.attr("get_text")()) == 0) continue;
                boxes.push_back(extent(label, renderer));
            }
            std::sort(boxes.begin(), boxes.end(), [](const Extent &a, const Extent &b) { return a.x0 < b.x0; });
            for (std::size_t i = 1; i < boxes.size(); ++i) {
                if (boxes[i].x0 < boxes[i - 1].x1 + 2.0) return true;
            }
            return false;
        };
        // matplotlib's own date ticks, only fewer of them, until the labels stand apart.
        for (int maxticks : {8, 6, 4, 3}) {
            if (!crowded()) break;
            py::object locator = auto_locator("minticks"_a = 2, "maxticks"_a = maxticks);
            xaxis.attr("set_major_locator")(locator);
            xaxis.attr("set_major_formatter")(dates.attr("AutoDateFormatter")(locator));
        }
    }
}

} // namespace kelvora::engine::perf
