#include "flowtestsupport.h"
#include <QtTest>
class TestSM_A : public QObject
{
    Q_OBJECT
};
QTEST_GUILESS_MAIN(TestSM_A)
#include "test_sm_a.moc"
