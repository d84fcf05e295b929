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
#include "session_pass.hpp"

namespace halvo_session {

namespace {

// The plot area inside the picture.
constexpr double kLeft = 80;
constexpr double kTop = 50;
constexpr double kRight = kPlotWidth - 30;
constexpr double kBottom = kPlotHeight - 60;
// One column for each pixel of width. Columns count from 0 at kLeft, and what is drawn for column
// c stands at its middle, kLeft + c + 0.5.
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

// Goes over the printable form a character at a time, so the ampersands it writes are not escaped
// again.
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

// A tenth of a pixel is fine enough for the picture and keeps the path text short.
std::string px(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// A straight-line map from values to pixels. `from` may be the larger: the current axis runs from
// kBottom to kTop, because y grows downwards in SVG. low and high must differ, or at() divides by
// zero; plot() sees to that.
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
    // Aims at about six steps. For 0 to 0.02 with scale 1000 the span is 20, raw 3.33 and
    // magnitude 1; 1 and 2 are too small, so the step is 5 and the labels are 0, 5, 10, 15 and 20,
    // at 0, 0.005 and so on up to 0.02.
    const double span = (high - low) * scale;
    const double raw = span / 6;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    // raw is at least magnitude and less than ten times it, so the 10 catches what 5 is too small
    // for: raw 7 gives a step of 10.
    for (double m : {1.0, 2.0, 5.0, 10.0}) {
        step = m * magnitude;
        if (step >= raw) {
            break;
        }
    }
    // Just the digits the step needs: 0.2 gives one, 5 gives none. The nudge keeps a logarithm
    // that lands a hair below a whole number from asking for a digit more.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::vector<std::pair<double, std::string>> out;
    // Ticks are whole multiples of the step, counted by k, so rounding does not add up along the
    // axis. The 1e-9 keeps a tick that lies right on an end of it.
    const auto first = static_cast<long long>(std::ceil(low * scale / step - 1e-9));
    const auto last = static_cast<long long>(std::floor(high * scale / step + 1e-9));
    for (long long k = first; k <= last; ++k) {
        char text[48];
        const double v = static_cast<double>(k) * step;
        std::snprintf(text, sizeof text, "%.*f", decimals, v == 0 ? 0.0 : v);
        // The label is in scaled units, the position back in the axis's own.
        out.emplace_back(v / scale, text);
    }
    return out;
}

// What fixes a column's shape, however many readings fall in it. The numbers mean nothing until
// `any` is set.
struct Column {
    bool any = false;
    double first = 0;
    double last = 0;
    double low = 0;
    double high = 0;
};

// Marks in one pixel column: how many, and the hover texts of the first few.
struct Marks {
    // Goes on counting after `titles` is full.
    std::size_t count = 0;
    std::vector<std::string> titles;
    // The first mark's label, kept when others join the column.
    std::string label;
};

// The mark's hover text, where it is one of those shown.
std::string *mark(std::map<int, Marks> &marks, int column, const std::string &title,
                  const std::string &label)
{
    // The pointer returned stays good while later marks come in: a map does not move its entries,
    // and the reserve below means that titles never reallocates, as it takes no more than kTitled
    // texts. From the sixth mark on the result is null.
    Marks &m = marks[column];
    std::string *shown = nullptr;
    if (m.count == 0) {
        m.label = label;
        m.titles.reserve(kTitled);
    }
    if (m.count < kTitled) {
        m.titles.push_back(title);
        shown = &m.titles.back();
    }
    ++m.count;
    return shown;
}

// Texts are escaped here and not when they are stored, so what event() appends to a failure's text
// later is escaped too. Seven failures in a column give five texts and then "and 2 more failures".
std::string titled(const Marks &m, const char *kind)
{
    std::string text;
    for (std::size_t i = 0; i < m.titles.size(); ++i) {
        text += (i == 0 ? "" : "\n") + m.titles[i];
    }
    if (m.count > kTitled) {
        text += "\nand " + std::to_string(m.count - kTitled) + " more " + kind;
    }
    return "<title>" + xml(text) + "</title>";
}

// The first pass: how far the axes reach.
class Reach : public Visitor {
public:
    // The current axis spans the channel's range, and any reading beyond it.
    double low = std::numeric_limits<double>::infinity();
    // Starting with low above high lets the first value replace both, and lets plot() see that no
    // value came.
    double high = -std::numeric_limits<double>::infinity();
    Micros endAt = 0;

    void restart() override { *this = Reach(); }
    void call(const SessionCall &call, const ValueSummary &) override
    {
        // Arguments 4 and 5 are taken as the least and greatest current. A failed call, a bound
        // that is not finite or a pair out of order is passed over, since it would spoil the
        // scale.
        if (call.function == Function::HalvoCreateAICurrentChan && call.status >= 0 &&
            call.args.size() > 5 && std::isfinite(call.args[4].number) &&
            std::isfinite(call.args[5].number) && call.args[4].number < call.args[5].number) {
            low = std::min(low, call.args[4].number);
            high = std::max(high, call.args[5].number);
        }
    }
    void read(const ReadSamples &r) override
    {
        // Finite values only: at() cannot place anything on an axis with an infinite end.
        low = std::min(low, r.summary.lowFinite);
        high = std::max(high, r.summary.highFinite);
    }
    void finish(const Facts &facts) override { endAt = facts.endAt; }
};

// The second: the trace a pixel column at a time, and the marks.
class Drawn : public Visitor {
public:
    // The axes must be final here, because columns and path text are worked out from them while
    // the readings arrive.
    Drawn(const Axis &x, const Axis &y) : x_(x), y_(y) {}

    std::string svg;

    void read(const ReadSamples &r) override
    {
        // A new run of the sample clock breaks the line.
        const bool sameRun = anyRead_ && r.rate && r.before > 0 && r.base == runBase_;
        // Within a run the clock hands out the same base unchanged, so comparing it exactly is
        // enough. Reads without a rate never count as one run, so each of them starts a line of
        // its own.
        if (!sameRun) {
            flush();
            joined_ = false;
        }
        anyRead_ = true;
        runBase_ = r.base;
        for (std::size_t i = 0; i < r.count; ++i) {
            const double v = r.value(i);
            // Passed over without a flush, so the line runs on to the next finite reading.
            if (!std::isfinite(v)) {
                continue;
            }
            const int c = columnOf(r.time(i, 0));
            // Readings are gathered until the column changes; only then is the finished one
            // written to the path.
            if (c != columnAt_) {
                flush();
                columnAt_ = c;
            }
            // Also true after a new run has flushed in the middle of a column: the same column
            // then starts afresh, with its own first reading.
            if (!column_.any) {
                column_ = Column{true, v, v, v, v};
            }
            column_.last = v;
            column_.low = std::min(column_.low, v);
            column_.high = std::max(column_.high, v);
        }
    }

    void event(const Event &e) override
    {
        if (e.kind == Event::Kind::Interrupt) {
            mark(interrupts_, columnOf(static_cast<double>(e.at) / 1e6),
                 seconds(e.at, false) + " s: " + interruptText(*e.interrupt, e.referenced),
                 e.interrupt->kind == SessionInterrupt::Kind::CtrlBreak ? "Ctrl+Break" : "Ctrl+C");
            return;
        }
        // draw() marks the end from the facts, which also serve a session with no end entry.
        if (e.kind == Event::Kind::End) {
            return;
        }
        if (e.kind == Event::Kind::Notification) {
            const ScriptedNotification &n = *e.notification;
            const std::string device = n.device ? *n.device : "(null device name)";
            const bool on = n.event == 0;
            const std::string what =
                device + (on             ? " online"
                          : n.event == 1 ? " offline"
                                         : " event " + std::to_string(n.event));
            // An event other than 0 or 1 shares the offline marks, and its number is in the text.
            mark(on ? online_ : offline_, columnOf(static_cast<double>(e.at) / 1e6),
                 seconds(e.at, false) + " s: " + what +
                     (n.repeat > 1 ? ", " + std::to_string(n.repeat) + " times" : ""),
                 what);
            return;
        }
        const SessionCall &call = *e.call;
        // The failure before on this thread has its text if the program
        // asked for it next.
        if (const auto asked = unanswered_.find(call.thread); asked != unanswered_.end()) {
            // Null where the failure was beyond the fifth in its column: there is no text to add
            // to.
            if (asked->second && call.function == Function::HalvoGetLastErrorInfo) {
                *asked->second += ": " + quotedText(call.result);
            }
            // Dropped whatever this call was, so that an error text asked for later is not joined
            // to an older failure.
            unanswered_.erase(asked);
        }
        // A status of zero or above is no failure. Calls that give text are passed over whatever
        // their status.
        if (call.status >= 0 || call.result ||
            halvo_sim::callOf(call.function).result == halvo_sim::Result::kText) {
            return;
        }
        // Marked when the call returned: entered at 1.0 s and taking 0.5 s, it stands at 1.5 s.
        const Micros at = Session::startOf(call) + Session::durationOf(call);
        unanswered_[call.thread] =
            mark(failures_, columnOf(static_cast<double>(at) / 1e6),
                 seconds(at, false) + " s: " + halvo_sim::nameOf(call.function) + " failed with " +
                     std::to_string(call.status),
                 std::string(halvo_sim::nameOf(call.function)) + " " + std::to_string(call.status));
    }

    void finish(const Facts &facts) override
    {
        // The last column is still held, as no later reading came to push it out.
        flush();
        draw(facts);
    }

private:
    int columnOf(double t) const
    {
        // A time right at the axis's end maps to kRight, one past the last column, so the clamp
        // brings it back in; times before the axis go to column 0.
        return std::clamp(static_cast<int>(std::floor(x_.at(t) - kLeft)), 0, kColumns - 1);
    }

    // Writes the held column to the path and empties it; with nothing held it does nothing, so
    // callers need not check. Readings 1, 4, 0, 2 become the points 1, 0, 4, 2 at one x: first,
    // least, greatest, last.
    void flush()
    {
        if (!column_.any) {
            return;
        }
        const std::string cx = px(kLeft + columnAt_ + 0.5);
        add(path_, (joined_ ? "L" : "M"), cx, ",", px(y_.at(column_.first)));
        if (column_.low != column_.first || column_.high != column_.first) {
            add(path_, "L", cx, ",", px(y_.at(column_.low)), "L", cx, ",", px(y_.at(column_.high)));
        }
        // Written even when it equals the first: a lone reading then gives a line of no length,
        // which the round caps show as a dot.
        add(path_, "L", cx, ",", px(y_.at(column_.last)));
        joined_ = true;
        column_ = Column{};
    }

    void draw(const Facts &facts);

    Axis x_;
    Axis y_;
    std::string path_;
    Column column_;
    int columnAt_ = -1;
    bool joined_ = false;  // the next column continues the line
    bool anyRead_ = false;
    double runBase_ = 0;
    // unanswered_ points into these texts, so no entry may be removed, nor the object copied,
    // while events still come in.
    std::map<int, Marks> failures_;
    std::map<int, Marks> online_;
    std::map<int, Marks> offline_;
    std::map<int, Marks> interrupts_;
    // For each thread, its last failure's hover text, where it is shown.
    std::map<int32_t, std::string *> unanswered_;
};

}  // namespace

// Reads the session twice, because a pixel column can be chosen only when both axes are known:
// Reach finds the limits from summaries alone, then Drawn takes the single values and builds the
// picture in finish().
std::string plot(const std::string &path)
{
    Reach reach;
    const Reading reading = firstPass(path, reach, Values::Summed);
    const double end = static_cast<double>(reach.endAt) / 1e6;
    // A session that ends at 0 still gets an axis one second long, as at() needs a span.
    const Axis x{0, end > 0 ? end : 1, kLeft, kRight};
    double low = reach.low;
    double high = reach.high;
    // Written as a negation so that the untouched infinities, low above high, land here too. With
    // no range and no reading the axis is 0 to 20 mA.
    if (!(low <= high)) {
        low = 0;
        high = 0.02;
    } else if (low == high) {
        // A single level gets 1 mA on either side: 0.01 becomes 0.009 to 0.011, with the line in
        // the middle.
        low -= 0.001;
        high += 0.001;
    }
    Drawn drawn(x, Axis{low, high, kBottom, kTop});
    againPass(reading, drawn, Values::Read);
    // A member is not moved on return by itself; without the move the whole picture would be
    // copied.
    return std::move(drawn.svg);
}

// Puts the document together back to front, since SVG paints later elements over earlier ones:
// grid, end line, trace, marks, frame, key. Runs once, from finish(), when path_ and the marks are
// complete.
void Drawn::draw(const Facts &facts)
{
    const Axis &x = x_;
    const Axis &y = y_;
    const double end = static_cast<double>(facts.endAt) / 1e6;
    const std::string &path = path_;
    const auto &failures = failures_;
    const auto &interrupts = interrupts_;
    const auto &online = online_;
    const auto &offline = offline_;
    add(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"", std::to_string(kPlotWidth),
        "\" height=\"", std::to_string(kPlotHeight), "\" viewBox=\"0 0 ",
        std::to_string(kPlotWidth), " ", std::to_string(kPlotHeight),
        "\" font-family=\"sans-serif\" font-size=\"12\">\n");
    add(svg, "<title>", xml(facts.path), "</title>\n");
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    add(svg, "<text x=\"", px(kLeft), "\" y=\"20\" font-size=\"14\">", xml(facts.path),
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
    // Scale 1000 labels the axis in mA while v stays in its own unit, so 0.02 reads as 20.
    for (const auto &[v, label] : ticks(y.low, y.high, 1000)) {
        const std::string at = px(y.at(v));
        add(svg, "<line x1=\"", px(kLeft), "\" y1=\"", at, "\" x2=\"", px(kRight), "\" y2=\"", at,
            "\" stroke=\"#e6e6e6\"/>");
        add(svg, "<line x1=\"", px(kLeft - 5), "\" y1=\"", at, "\" x2=\"", px(kLeft), "\" y2=\"",
            at, "\" stroke=\"#333\"/>");
        // The 4 pixels down bring the middle of the digits, not their baseline, level with the
        // tick.
        add(svg, "<text x=\"", px(kLeft - 8), "\" y=\"", px(y.at(v) + 4), "\" text-anchor=\"end\">",
            label, "</text>\n");
    }
    add(svg, "<text x=\"", px((kLeft + kRight) / 2), "\" y=\"", px(kBottom + 34),
        "\" text-anchor=\"middle\">time (s) from the recording's start</text>\n");
    add(svg, "<text transform=\"translate(20 ", px((kTop + kBottom) / 2),
        ") rotate(-90)\" text-anchor=\"middle\">current (mA)</text>\n");
    // The end: how the run ended, or the last entry the session holds.
    const SessionEnd *ended = facts.end;
    const std::string endTitle =
        ended != nullptr ? "the end, " + endText(*ended) : std::string("the session's last entry");
    const std::string endX = px(x.at(end));
    add(svg, "<line x1=\"", endX, "\" y1=\"", px(kTop), "\" x2=\"", endX, "\" y2=\"", px(kBottom),
        "\" stroke=\"", kEndColour, "\" stroke-dasharray=\"4 3\"><title>",
        xml(seconds(facts.endAt, false)), " s: ", xml(endTitle), "</title></line>\n");
    // Only a recorded end has words to show beside the line; otherwise the hover text says what
    // the line is.
    if (ended != nullptr) {
        add(svg, "<text x=\"", px(x.at(end) - 3), "\" y=\"", px(kBottom - 6),
            "\" text-anchor=\"end\" fill=\"", kEndColour, "\">", xml(endText(*ended)), "</text>\n");
    }
    // The trace, clipped to the plot area.
    add(svg, "<clipPath id=\"area\"><rect x=\"", px(kLeft), "\" y=\"", px(kTop), "\" width=\"",
        px(kRight - kLeft), "\" height=\"", px(kBottom - kTop), "\"/></clipPath>\n");
    // Empty when the session has no finite reading; the axes and marks are drawn all the same.
    if (!path.empty()) {
        add(svg, "<path clip-path=\"url(#area)\" fill=\"none\" stroke=\"",
            std::string(kTraceColour),
            "\" stroke-width=\"1.5\" stroke-linejoin=\"round\" stroke-linecap=\"round\" d=\"", path,
            "\"/>\n");
    }
    // The group's title comes first and covers both line and label, so hovering over either shows
    // the texts.
    for (const auto &[c, m] : failures) {
        const std::string at = px(kLeft + c + 0.5);
        add(svg, "<g>", titled(m, "failures"), "<line x1=\"", at, "\" y1=\"", px(kTop), "\" x2=\"",
            at, "\" y2=\"", px(kBottom), "\" stroke=\"", kFailureColour, "\" stroke-width=\"2\"/>");
        // Beside the line, on the side with room for it.
        const bool right = c < kColumns * 2 / 3;
        // Either way the label keeps 3.5 pixels from the line, which is at c + 0.5: it starts at c
        // + 4 or ends at c - 3. Three failures read as the first one's label "and 2 more".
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
        // 14 pixels below the failure labels, so that the two can be read when they share a
        // column.
        add(svg, "<text x=\"", px(kLeft + c + (right ? 4 : -3)), "\" y=\"", px(kTop + 28),
            "\" text-anchor=\"", (right ? "start" : "end"), "\" fill=\"", kInterruptColour, "\">",
            xml(m.label), "</text></g>\n");
    }
    // These sit above the frame, between y 38 and 48, where they do not cover the trace.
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
    // The symbol is built before the call, while keyX is still this item's place; only then does
    // keyX move on. The first three items start at 80, 175 and 260.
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
    // Each width must hold the symbol, the text and a gap; a longer text needs a larger one, or
    // the next item runs into it.
    key(line(kTraceColour, ""), "readings", 95);
    key(line(kFailureColour, ""), "failure", 85);
    key(triangle(kOnlineColour, true), "device online", 115);
    key(triangle(kOfflineColour, false), "device offline", 120);
    key(line(kInterruptColour, " stroke-dasharray=\"6 3\""), "Ctrl+C", 80);
    key(line(kEndColour, " stroke-dasharray=\"4 3\""), "end", 60);
    svg += "</svg>\n";
}

}  // namespace halvo_session
