/*
 * Reads and writes the window's compare rule in QSettings under a fixed organization and
 * application name, going between the rule and its stored name through the rule-name table.
 */
#include "CompareRuleSetting.h"

#include <QSettings>
#include <QString>
#include <string>

namespace {

// Named here rather than through QCoreApplication, whose names the program does not set.
QSettings Settings() {
    return QSettings(QStringLiteral("kestrune"), QStringLiteral("kestrune"));
}

const QString kKey = QStringLiteral("compare/rule");

}  // namespace

kestrune::TChangeRule StoredCompareRule() {
    const std::string value = Settings().value(kKey).toString().toStdString();
    return kestrune::ChangeRuleNamed(value).value_or(kestrune::TChangeRule::Stamp);
}

void StoreCompareRule(kestrune::TChangeRule rule) {
    for (const kestrune::TChangeRuleName& known : kestrune::kChangeRuleNames) {
        // A rule absent from the name table stores nothing, so the previously kept value stays.
        if (known.rule == rule) {
            Settings().setValue(
                kKey,
                QString::fromLatin1(known.name.data(), static_cast<qsizetype>(known.name.size())));
        }
    }
}
