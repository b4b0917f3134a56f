// The Fund export's tests on every system: a records database in a
// temporary folder, its exports checked against the schema, and the
// exported documents read back.
#pragma once

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <ostream>

#include "clock.h"
#include "fund_export.h"
#include "fund_fixture.h"
#include "labdata.h"

// Failures show texts, not bytes.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace fundtest {

// One `result` read back: its children's names in order and the text of
// every leaf by its path below the result ("miInfo/singleMI/manufactureNum").
struct ReadResult {
    QStringList children;
    QMultiHash<QString, QString> leaves;
    QString protocolMime, protocolName;
    QString Leaf(const QString& path) const { return leaves.value(path); }
};

// Reads a document; fails the test when an element is not in the format's
// namespace.
inline QList<ReadResult> ReadDocument(const QString& file) {
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&f);
    QList<ReadResult> results;
    QStringList path;
    QString text;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            EXPECT_EQ(xml.namespaceUri().toString(), kFundNamespace)
                << xml.name().toString().toStdString();
            const QString name = xml.name().toString();
            if (name == QStringLiteral("result")) {
                results.append(ReadResult{});
                path.clear();
                continue;
            }
            if (name == QStringLiteral("application")) continue;
            if (path.isEmpty()) results.last().children << name;
            if (name == QStringLiteral("protocol")) {
                results.last().protocolMime =
                    xml.attributes().value(kFundNamespace, QStringLiteral("mimetype")).toString();
                results.last().protocolName =
                    xml.attributes().value(kFundNamespace, QStringLiteral("filename")).toString();
            }
            path << name;
            text.clear();
        } else if (xml.isCharacters()) {
            text += xml.text();
        } else if (xml.isEndElement()) {
            if (!path.isEmpty()) {
                results.last().leaves.insert(path.join(QLatin1Char('/')), text.trimmed());
                path.removeLast();
            }
            text.clear();
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    return results;
}

// Leaves the exported files for others to check when POVERKA_TEST_OUTPUT
// names a folder.
inline void KeepForOthers(const QStringList& files, const QString& prefix) {
    const QString out = qEnvironmentVariable("POVERKA_TEST_OUTPUT");
    if (out.isEmpty()) return;
    QDir().mkpath(out);
    for (const QString& f : files) {
        const QString target = QDir(out).filePath(prefix + QFileInfo(f).fileName());
        QFile::remove(target);
        QFile::copy(f, target);
    }
}

inline QStringList FilesIn(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

class FundExport : public ::testing::Test {
  protected:
    void SetUp() override {
        // The day the records, the deadlines and the exports are judged on.
        before_ = poverka::journal::SetClock([] {
            return poverka::journal::MomentAt(
                QDateTime(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC).toMSecsSinceEpoch());
        });
        ASSERT_TRUE(dir_.isValid());
        QDir().mkpath(Out());
        db_ = OpenDatabase(dir_.filePath(QStringLiteral("records.sqlite")), Connection());
        lab_ = SampleLab();
    }
    void TearDown() override {
        db_.close();
        db_ = QSqlDatabase();
        QSqlDatabase::removeDatabase(Connection());
        poverka::journal::SetClock(std::move(before_));
    }
    poverka::journal::Clock before_;
    static QString Connection() {
        return QString::fromUtf8(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    QString Out() const { return dir_.filePath(QStringLiteral("out")); }

    // Exports, checks every file against the schema and keeps it for others.
    FundExportResult Export(FundExportOptions options = {}) {
        options.now = QDateTime(QDate(2026, 12, 16), QTime(9, 30), Qt::UTC);
        const FundExportResult result = ExportFund(db_, Out(), options);
        for (const QString& f : result.files)
            EXPECT_EQ(SchemaComplaint(f), QString()) << f.toStdString();
        KeepForOthers(result.files, Connection() + QLatin1Char('-'));
        return result;
    }

    QTemporaryDir dir_;
    QSqlDatabase db_;
    LabData lab_;
};

// The first argument that makes fund_tests an export's child process.
inline constexpr const char* kFundExportChild = "--fund-export-child";

// Runs the export's child when fund_tests was started as one; its exit
// code, or -1 when it was not.
int RunFundExportChild(int argc, char** argv);

}  // namespace fundtest
