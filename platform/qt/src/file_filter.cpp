#include "file_filter.h"

#include <QString>

namespace varn::ui::qt {

QStringList name_filters(const std::string &filter) {
    QStringList items = QString::fromStdString(filter).split(QLatin1Char('|'));
    QStringList result;
    for (qsizetype i = 0; i + 1 < items.size(); i += 2) {
        const QString &description = items[i];
        QStringList patterns;
        for (const QString &p : items[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            QString pattern = p.trimmed();
            if (pattern.isEmpty()) continue;
            patterns << pattern;
            if (pattern.endsWith(QLatin1String(".*")) && pattern.size() > 2)
                patterns << pattern.left(pattern.size() - 2);
        }
        if (patterns.isEmpty()) continue;
        patterns.removeDuplicates();
        // Qt reads the patterns from the last parentheses, so a description that has its own
        // "(*.pem)" is left alone.
        result << description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                      QLatin1Char(')');
    }
    return result;
}

}  // namespace varn::ui::qt
