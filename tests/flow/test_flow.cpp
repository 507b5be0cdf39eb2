#include "flowtestsupport.h"
#include <QtTest>
class TestFlow : public QObject
{
    Q_OBJECT
};
QTEST_GUILESS_MAIN(TestFlow)
#include "test_flow.moc"
