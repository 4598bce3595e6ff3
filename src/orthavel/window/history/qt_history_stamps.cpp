// Time stamps of the transcript pane and the pane itself.
#include "orthavel/window/history/qt_history.h"

#include "orthavel/core/text/timefmt.h"
#include "orthavel/core/text/utf8text.h"

#include <QMouseEvent>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>

#include <limits>

namespace orthavel::qt_history {

namespace {

// Optional hours, minutes, exactly two seconds digits, the closing bracket; any decimal digit
// of any script counts at its digit value.
const QRegularExpression& stamp_pattern() {
    static const QRegularExpression pattern(QStringLiteral("^\\[(?:(\\d+):)?(\\d+):(\\d{2})\\]"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// The value of a run of decimal digits; none when it does not fit.
std::optional<std::int64_t> digits_value(QStringView digits) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (qsizetype i = 0; i < digits.size(); ++i) {
        char32_t c = digits[i].unicode();
        int digit = -1;
        if (QChar::isHighSurrogate(c) && i + 1 < digits.size()) {
            c = QChar::surrogateToUcs4(digits[i], digits[i + 1]);
            ++i;
        }
        digit = QChar::digitValue(c);
        if (digit < 0 || value > (limit - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

QString stamp(double seconds) {
    return QString::fromStdString(timefmt::clock(seconds));
}

std::optional<double> seconds_of_stamp(const QString& line) {
    const std::string text = line.toStdString();
    const QString stripped = QString::fromStdString(std::string(utf8text::strip(text)));
    const QRegularExpressionMatch match = stamp_pattern().match(stripped);
    if (!match.hasMatch())
        return std::nullopt;
    std::int64_t hours = 0;
    if (match.hasCaptured(1)) {
        const auto h = digits_value(match.capturedView(1));
        if (!h)
            return std::nullopt;
        hours = *h;
    }
    const auto minutes = digits_value(match.capturedView(2));
    const auto secs = digits_value(match.capturedView(3));
    if (!minutes || !secs)
        return std::nullopt;
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    if (hours > (limit - *secs) / 3600 || *minutes > (limit - *secs - hours * 3600) / 60)
        return std::nullopt;
    return static_cast<double>(hours * 3600 + *minutes * 60 + *secs);
}

TimedTranscript::TimedTranscript(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
}

void TimedTranscript::mouseReleaseEvent(QMouseEvent* event) {
    // The view's own handling (ending a selection, placing the cursor) comes first.
    QPlainTextEdit::mouseReleaseEvent(event);
    const QTextBlock block = cursorForPosition(event->position().toPoint()).block();
    if (const auto seconds = seconds_of_stamp(block.text()))
        Q_EMIT line_clicked(*seconds);
}

} // namespace orthavel::qt_history
