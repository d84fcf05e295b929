// halvo-session plot: the current over time as an SVG picture.  The trace
// is drawn from each pixel column's first, least, greatest and last reading,
// so the file stays small whatever the session's length and no spike is
// lost; failures, notifications and the end are marked on it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "calls.hpp"
#include "commands.hpp"
#include "format.hpp"
#include "output.hpp"

namespace halvo_session {

namespace {

// The plot area inside the picture.
constexpr double kLeft = 80;
constexpr double kTop = 50;
constexpr double kRight = kPlotWidth - 30;
constexpr double kBottom = kPlotHeight - 60;
constexpr int kColumns = static_cast<int>(kRight - kLeft);
// Marks of one kind in one pixel column are one mark; its hover text names
// this many, then counts the rest.
constexpr std::size_t kTitled = 5;

const char *const kTraceColour = "#1f77b4";
const char *const kFailureColour = "#d62728";
const char *const kOnlineColour = "#2ca02c";
const char *const kOfflineColour = "#ff7f0e";
const char *const kEndColour = "#7f7f7f";
const char *const kInterruptColour = "#9467bd";

std::string xml(const std::string &text)
{
    std::string out;
    for (char c : printable(text)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Appends each part in turn, with no temporary strings between.
template <typename... Parts>
void add(std::string &out, const Parts &...parts)
{
    ((out += parts), ...);
}

std::string px(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

struct Axis {
    double low = 0;
    double high = 1;
    double from = 0;  // pixels of low
    double to = 1;    // pixels of high
    double at(double v) const { return from + (v - low) / (high - low) * (to - from); }
};

// Ticks a person reads easily: 1, 2 or 5 times a power of ten apart.
std::vector<std::pair<double, std::string>> ticks(double low, double high, double scale)
{
    const double span = (high - low) * scale;
    const double raw = span / 6;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * magnitude;
        if (step >= raw) {
            break;
        }
    }
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::vector<std::pair<double, std::string>> out;
    const auto first = static_cast<long long>(std::ceil(low * scale / step - 1e-9));
    const auto last = static_cast<long long>(std::floor(high * scale / step + 1e-9));
    for (long long k = first; k <= last; ++k) {
        char text[48];
        const double v = static_cast<double>(k) * step;
        std::snprintf(text, sizeof text, "%.*f", decimals, v == 0 ? 0.0 : v);
        out.emplace_back(v / scale, text);
    }
    return out;
}

struct Column {
    bool any = false;
    double first = 0;
    double last = 0;
    double low = 0;
    double high = 0;
};

// Marks in one pixel column: how many, and the hover text of the first few.
struct Marks {
    std::size_t count = 0;
    std::string title;
    std::string label;
};

void mark(std::map<int, Marks> &marks, int column, const std::string &title,
          const std::string &label)
{
    Marks &m = marks[column];
    if (m.count < kTitled) {
        m.title += (m.count == 0 ? "" : "\n") + title;
    }
    if (m.count == 0) {
        m.label = label;
    }
    ++m.count;
}

std::string titled(const Marks &m, const char *kind)
{
    std::string text = m.title;
    if (m.count > kTitled) {
        text += "\nand " + std::to_string(m.count - kTitled) + " more " + kind;
    }
    return "<title>" + xml(text) + "</title>";
}

}  // namespace

void plot(const Session &session, std::FILE *out)
{
    const double end = static_cast<double>(session.endAt()) / 1e6;
    Axis x{0, end > 0 ? end : 1, kLeft, kRight};

    // The current axis spans the channel's range, and any reading beyond it.
    double low = std::numeric_limits<double>::infinity();
    double high = -low;
    if (session.scenario().session) {
        for (const SessionCall &call : *session.scenario().session) {
            if (call.function == Function::HalvoCreateAICurrentChan && call.status >= 0 &&
                call.args.size() > 5 && std::isfinite(call.args[4].number) &&
                std::isfinite(call.args[5].number) && call.args[4].number < call.args[5].number) {
                low = std::min(low, call.args[4].number);
                high = std::max(high, call.args[5].number);
            }
        }
    }
    session.forEachRead([&](const ReadSamples &r) {
        low = std::min(low, r.summary.lowFinite);
        high = std::max(high, r.summary.highFinite);
    });
    if (!(low <= high)) {
        low = 0;
        high = 0.02;
    } else if (low == high) {
        low -= 0.001;
        high += 0.001;
    }
    Axis y{low, high, kBottom, kTop};

    // The trace, a pixel column at a time.
    std::string path;
    Column column;
    int columnAt = -1;
    bool joined = false;  // the next column continues the line
    const ReadSamples *runOf = nullptr;
    double runBase = std::numeric_limits<double>::quiet_NaN();
    auto flush = [&] {
        if (!column.any) {
            return;
        }
        const std::string cx = px(kLeft + columnAt + 0.5);
        add(path, (joined ? "L" : "M"), cx, ",", px(y.at(column.first)));
        if (column.low != column.first || column.high != column.first) {
            add(path, "L", cx, ",", px(y.at(column.low)), "L", cx, ",", px(y.at(column.high)));
        }
        add(path, "L", cx, ",", px(y.at(column.last)));
        joined = true;
        column = Column{};
    };
    session.forEachReadWithValues([&](const ReadSamples &r) {
        // A new run of the sample clock breaks the line.
        const bool sameRun = runOf != nullptr && r.rate && r.before > 0 && r.base == runBase;
        if (!sameRun) {
            flush();
            joined = false;
        }
        runOf = &r;
        runBase = r.base;
        for (std::size_t i = 0; i < r.count; ++i) {
            const double v = r.value(i);
            if (!std::isfinite(v)) {
                continue;
            }
            const double t = r.time(i, 0);
            const int c =
                std::clamp(static_cast<int>(std::floor(x.at(t) - kLeft)), 0, kColumns - 1);
            if (c != columnAt) {
                flush();
                columnAt = c;
            }
            if (!column.any) {
                column = Column{true, v, v, v, v};
            }
            column.last = v;
            column.low = std::min(column.low, v);
            column.high = std::max(column.high, v);
        }
    });
    flush();

    // The marks.
    std::map<int, Marks> failures;
    std::map<int, Marks> online;
    std::map<int, Marks> offline;
    std::map<int, Marks> interrupts;
    const auto &events = session.events();
    auto columnOf = [&](double t) {
        return std::clamp(static_cast<int>(std::floor(x.at(t) - kLeft)), 0, kColumns - 1);
    };
    for (std::size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        if (e.kind == Event::Kind::Interrupt) {
            mark(interrupts, columnOf(static_cast<double>(e.at) / 1e6),
                 seconds(e.at, false) + " s: " + interruptText(session, *e.interrupt),
                 e.interrupt->kind == SessionInterrupt::Kind::CtrlBreak ? "Ctrl+Break" : "Ctrl+C");
            continue;
        }
        if (e.kind == Event::Kind::End) {
            continue;
        }
        if (e.kind == Event::Kind::Notification) {
            const ScriptedNotification &n = *e.notification;
            const std::string device = n.device ? *n.device : "(null device name)";
            const bool on = n.event == 0;
            const std::string what =
                device + (on             ? " online"
                          : n.event == 1 ? " offline"
                                         : " event " + std::to_string(n.event));
            const double t = static_cast<double>(e.at) / 1e6;
            mark(on ? online : offline, columnOf(t),
                 seconds(e.at, false) + " s: " + what +
                     (n.repeat > 1 ? ", " + std::to_string(n.repeat) + " times" : ""),
                 what);
            continue;
        }
        const SessionCall &call = *e.call;
        if (call.status >= 0 || call.result ||
            halvo_sim::callOf(call.function).result == halvo_sim::Result::kText) {
            continue;
        }
        const Micros at = Session::startOf(call) + Session::durationOf(call);
        std::string title = seconds(at, false) + " s: " + halvo_sim::nameOf(call.function) +
                            " failed with " + std::to_string(call.status);
        for (std::size_t j = i + 1; j < events.size(); ++j) {
            if (events[j].kind != Event::Kind::Call || events[j].call->thread != call.thread) {
                continue;
            }
            if (events[j].call->function == Function::HalvoGetLastErrorInfo) {
                title += ": " + quotedText(events[j].call->result);
            }
            break;
        }
        mark(failures, columnOf(static_cast<double>(at) / 1e6), title,
             std::string(halvo_sim::nameOf(call.function)) + " " + std::to_string(call.status));
    }

    std::string svg;
    add(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", std::to_string(kPlotWidth),
        "\" height=\"", std::to_string(kPlotHeight), "\" viewBox=\"0 0 ",
        std::to_string(kPlotWidth), " ", std::to_string(kPlotHeight),
        "\" font-family=\"sans-serif\" font-size=\"12\">\n");
    add(svg, "<title>", xml(session.path()), "</title>\n");
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    add(svg, "<text x=\"", px(kLeft), "\" y=\"20\" font-size=\"14\">", xml(session.path()),
        "</text>\n");
    // Grid and ticks.
    for (const auto &[v, label] : ticks(x.low, x.high, 1)) {
        const std::string at = px(x.at(v));
        add(svg, "<line x1=\"", at, "\" y1=\"", px(kTop), "\" x2=\"", at, "\" y2=\"", px(kBottom),
            "\" stroke=\"#e6e6e6\"/>");
        add(svg, "<line x1=\"", at, "\" y1=\"", px(kBottom), "\" x2=\"", at, "\" y2=\"",
            px(kBottom + 5), "\" stroke=\"#333\"/>");
        add(svg, "<text x=\"", at, "\" y=\"", px(kBottom + 18), "\" text-anchor=\"middle\">", label,
            "</text>\n");
    }
    for (const auto &[v, label] : ticks(y.low, y.high, 1000)) {
        const std::string at = px(y.at(v));
        add(svg, "<line x1=\"", px(kLeft), "\" y1=\"", at, "\" x2=\"", px(kRight), "\" y2=\"", at,
            "\" stroke=\"#e6e6e6\"/>");
        add(svg, "<line x1=\"", px(kLeft - 5), "\" y1=\"", at, "\" x2=\"", px(kLeft), "\" y2=\"",
            at, "\" stroke=\"#333\"/>");
        add(svg, "<text x=\"", px(kLeft - 8), "\" y=\"", px(y.at(v) + 4), "\" text-anchor=\"end\">",
            label, "</text>\n");
    }
    add(svg, "<text x=\"", px((kLeft + kRight) / 2), "\" y=\"", px(kBottom + 34),
        "\" text-anchor=\"middle\">time (s) from the recording's start</text>\n");
    add(svg, "<text transform=\"translate(20 ", px((kTop + kBottom) / 2),
        ") rotate(-90)\" text-anchor=\"middle\">current (mA)</text>\n");
    // The end: how the run ended, or the last entry the session holds.
    const SessionEnd *ended = session.scenario().end ? &*session.scenario().end : nullptr;
    const std::string endTitle =
        ended != nullptr ? "the end, " + endText(*ended) : std::string("the session's last entry");
    const std::string endX = px(x.at(end));
    add(svg, "<line x1=\"", endX, "\" y1=\"", px(kTop), "\" x2=\"", endX, "\" y2=\"", px(kBottom),
        "\" stroke=\"", kEndColour, "\" stroke-dasharray=\"4 3\"><title>",
        xml(seconds(session.endAt(), false)), " s: ", xml(endTitle), "</title></line>\n");
    if (ended != nullptr) {
        add(svg, "<text x=\"", px(x.at(end) - 3), "\" y=\"", px(kBottom - 6),
            "\" text-anchor=\"end\" fill=\"", kEndColour, "\">", xml(endText(*ended)), "</text>\n");
    }
    // The trace, clipped to the plot area.
    add(svg, "<clipPath id=\"area\"><rect x=\"", px(kLeft), "\" y=\"", px(kTop), "\" width=\"",
        px(kRight - kLeft), "\" height=\"", px(kBottom - kTop), "\"/></clipPath>\n");
    if (!path.empty()) {
        add(svg, "<path clip-path=\"url(#area)\" fill=\"none\" stroke=\"",
            std::string(kTraceColour),
            "\" stroke-width=\"1.5\" stroke-linejoin=\"round\" stroke-linecap=\"round\" d=\"", path,
            "\"/>\n");
    }
    for (const auto &[c, m] : failures) {
        const std::string at = px(kLeft + c + 0.5);
        add(svg, "<g>", titled(m, "failures"), "<line x1=\"", at, "\" y1=\"", px(kTop), "\" x2=\"",
            at, "\" y2=\"", px(kBottom), "\" stroke=\"", kFailureColour, "\" stroke-width=\"2\"/>");
        // Beside the line, on the side with room for it.
        const bool right = c < kColumns * 2 / 3;
        add(svg, "<text x=\"", px(kLeft + c + (right ? 4 : -3)), "\" y=\"", px(kTop + 14),
            "\" text-anchor=\"", (right ? "start" : "end"), "\" fill=\"", kFailureColour, "\">",
            xml(m.label), (m.count > 1 ? " and " + std::to_string(m.count - 1) + " more" : ""),
            "</text></g>\n");
    }
    for (const auto &[c, m] : interrupts) {
        const std::string at = px(kLeft + c + 0.5);
        add(svg, "<g>", titled(m, "interrupts"), "<line x1=\"", at, "\" y1=\"", px(kTop),
            "\" x2=\"", at, "\" y2=\"", px(kBottom), "\" stroke=\"", kInterruptColour,
            "\" stroke-width=\"2\" stroke-dasharray=\"6 3\"/>");
        const bool right = c < kColumns * 2 / 3;
        add(svg, "<text x=\"", px(kLeft + c + (right ? 4 : -3)), "\" y=\"", px(kTop + 28),
            "\" text-anchor=\"", (right ? "start" : "end"), "\" fill=\"", kInterruptColour, "\">",
            xml(m.label), "</text></g>\n");
    }
    for (const auto *marks : {&online, &offline}) {
        const bool on = marks == &online;
        for (const auto &[c, m] : *marks) {
            const double cx = kLeft + c + 0.5;
            const double tip = on ? kTop - 2 : kTop - 12;
            const double base = on ? kTop - 12 : kTop - 2;
            add(svg, "<g>", titled(m, "notifications"), "<path d=\"M", px(cx), ",", px(tip), "L",
                px(cx - 5), ",", px(base), "L", px(cx + 5), ",", px(base), "Z\" fill=\"",
                (on ? kOnlineColour : kOfflineColour), "\"/></g>\n");
        }
    }
    // The frame on whole pixels, last, so that no mark blurs its edges.
    add(svg, "<rect x=\"", px(kLeft - 0.5), "\" y=\"", px(kTop - 0.5), "\" width=\"",
        px(kRight - kLeft + 1), "\" height=\"", px(kBottom - kTop + 1),
        "\" fill=\"none\" stroke=\"#333\" shape-rendering=\"crispEdges\"/>\n");
    // The key, below the time axis.
    double keyX = kLeft;
    const double keyY = kPlotHeight - 12;
    const auto key = [&](const std::string &symbol, const char *text, double width) {
        add(svg, symbol, "<text x=\"", px(keyX + 16), "\" y=\"", px(keyY + 4), "\">", text,
            "</text>\n");
        keyX += width;
    };
    const auto line = [&](const char *colour, const char *dash) {
        return "<line x1=\"" + px(keyX) + "\" y1=\"" + px(keyY) + "\" x2=\"" + px(keyX + 12) +
               "\" y2=\"" + px(keyY) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"" + dash +
               "/>";
    };
    const auto triangle = [&](const char *colour, bool up) {
        const double tip = up ? keyY - 5 : keyY + 5;
        const double base = up ? keyY + 5 : keyY - 5;
        return "<path d=\"M" + px(keyX + 6) + "," + px(tip) + "L" + px(keyX + 1) + "," + px(base) +
               "L" + px(keyX + 11) + "," + px(base) + "Z\" fill=\"" + colour + "\"/>";
    };
    key(line(kTraceColour, ""), "readings", 95);
    key(line(kFailureColour, ""), "failure", 85);
    key(triangle(kOnlineColour, true), "device online", 115);
    key(triangle(kOfflineColour, false), "device offline", 120);
    key(line(kInterruptColour, " stroke-dasharray=\"6 3\""), "Ctrl+C", 80);
    key(line(kEndColour, " stroke-dasharray=\"4 3\""), "end", 60);
    svg += "</svg>\n";
    put(out, svg);
}

}  // namespace halvo_session
