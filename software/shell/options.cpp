#include "options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDebug>

namespace simulator {
bool use = false;
} // namespace simulator

bool useLogWindow = false;
QString forcedLanguage;

void parseOptions(QCoreApplication &application)
{
    const QCommandLineOption useSimulator({ QStringLiteral("s"), QStringLiteral("use-simulator") },
                                          QStringLiteral("Use simulated device interaction."));
    const QCommandLineOption noUseSimulator({ QStringLiteral("S"), QStringLiteral("no-use-simulator") },
                                            QStringLiteral("Disable use of simulated device interaction."));
    const QCommandLineOption useLog({ QStringLiteral("l"), QStringLiteral("use-log-window") },
                                    QStringLiteral("Enable use of log window (open it with Ctrl-l)"));

    // For support staff who read along with a user in another language; a long
    // option only, so that the short ones stay as they are.
    const QCommandLineOption language(QStringLiteral("language"),
                                      QStringLiteral("Show the window in <language> (en, de, fr, es, it, ja, "
                                                     "zh_CN) whatever the system's language."),
                                      QStringLiteral("language"));

    QCommandLineParser parser;
    parser.addOptions({ useSimulator, noUseSimulator, useLog, language });
    parser.process(application);

    const bool simulatorGiven = parser.isSet(useSimulator);
    const bool noSimulatorGiven = parser.isSet(noUseSimulator);
    qDebug().nospace() << "Initial value of 'simulator::use'=" << simulator::use
                       << ", isSet('-s')=" << simulatorGiven << ", isSet('-S')=" << noSimulatorGiven;

    if (simulatorGiven)
        simulator::use = true;
    if (noSimulatorGiven)
        simulator::use = false;
    if (parser.isSet(useLog))
        useLogWindow = true;
    if (parser.isSet(language))
        forcedLanguage = parser.value(language);
}
