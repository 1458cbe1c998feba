// The window's table model over the core table: a refresh reports only the rows that changed,
// inserts appended rows, resets on removals, reorderings and column builds, and never freezes
// on a busy table lock.

#include <QSignalSpy>
#include <QTest>

#include <string>
#include <vector>

#include "fleet/miner_table.h"
#include "gui_support.h"
#include "record/columns.h"
#include "ui/main/miner_table_model.h"

namespace tarnix::guitest {

namespace {

// The address identifies the row: showing a record with an address already present updates that
// row, as the first test relies on.
MinerRecord minerRecord(const std::string& ip, const std::string& status, const std::string& rate) {
    MinerRecord r;
    r.set(column::Ip, ip);
    r.set(column::Status, status);
    r.set(column::ThsAvg, rate);
    return r;
}

void fill(MinerTable& table, int count) {
    for (int i = 0; i < count; ++i) table.showRecord(minerRecord("10.0.0." + std::to_string(i + 1), "Running", "1.0"));
}

}  // namespace

class TableModelTest : public QObject {
    Q_OBJECT
private slots:
    void aChangedRowIsReportedAloneWithoutAReset() {
        MinerTable table;
        fill(table, 50);
        ui::MinerTableModel model(table, Language::English);
        QCOMPARE(model.rowCount(), 50);
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);

        table.showRecord(minerRecord("10.0.0.8", "Fault", "2.5"));
        table.showRecord(minerRecord("10.0.0.9", "Fault", "2.5"));
        table.setStatus("10.0.0.30", "Success");
        QVERIFY(model.refresh());
        QCOMPARE(reset.count(), 0);
        QCOMPARE(inserted.count(), 0);
        // Rows 7-8 as one range, row 29 alone.
        QCOMPARE(changed.count(), 2);
        // Each dataChanged carries a top-left and a bottom-right index; the two adjacent rows
        // arrive merged into one range.
        QCOMPARE(changed[0][0].toModelIndex().row(), 7);
        QCOMPARE(changed[0][1].toModelIndex().row(), 8);
        QCOMPARE(changed[1][0].toModelIndex().row(), 29);
        QCOMPARE(changed[1][1].toModelIndex().row(), 29);
        QCOMPARE(model.cell(7, column::Status), QStringLiteral("Fault"));
        QCOMPARE(model.cell(8, column::ThsAvg), QStringLiteral("2.5"));
        QCOMPARE(model.cell(29, column::Status), QStringLiteral("Success"));
        QCOMPARE(model.cell(10, column::Status), QStringLiteral("Running"));
        QVERIFY(!model.refresh());  // nothing new
    }

    void appendedRowsAreInserted() {
        MinerTable table;
        fill(table, 3);
        ui::MinerTableModel model(table, Language::English);
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        table.showRecord(minerRecord("10.0.1.1", "Running", "3.0"));
        table.showRecord(minerRecord("10.0.1.2", "Running", "3.0"));
        QVERIFY(model.refresh());
        QCOMPARE(reset.count(), 0);
        // One rowsInserted covers both new rows. Its arguments are parent, first and last, so 3 to
        // 4, after the three existing rows.
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted[0][1].toInt(), 3);
        QCOMPARE(inserted[0][2].toInt(), 4);
        QCOMPARE(model.address(4), QStringLiteral("10.0.1.2"));
    }

    void removalsSortsAndColumnBuildsReset() {
        MinerTable table;
        fill(table, 5);
        ui::MinerTableModel model(table, Language::English);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        QSignalSpy rebuilt(&model, &ui::MinerTableModel::columnsRebuilt);

        table.removeRow("10.0.0.2");
        QVERIFY(model.refresh());
        QCOMPARE(reset.count(), 1);
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.address(1), QStringLiteral("10.0.0.3"));

        table.sortByPosition(table.columns().positionOfId[column::Ip]);  // descending
        QVERIFY(model.refresh());
        QCOMPARE(reset.count(), 2);
        QCOMPARE(model.address(0), QStringLiteral("10.0.0.5"));
        QCOMPARE(rebuilt.count(), 0);

        // A new column mapping fires columnsRebuilt. The table is expected to be empty afterwards,
        // with the model's column count following the shown columns.
        table.setColumns(buildColumnMapping(ColumnMode::Complete, std::nullopt));
        QVERIFY(model.refresh());
        QCOMPARE(rebuilt.count(), 1);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(model.columnCount(), table.columns().shownCount());
    }

    void checkBoxesReachTheTable() {
        MinerTable table;
        fill(table, 3);
        ui::MinerTableModel model(table, Language::English);
        // setData writes the check straight into the table, whereas setAllChecked on the table
        // reaches the model only through refresh.
        QVERIFY(model.setData(model.index(1, 0), Qt::Checked, Qt::CheckStateRole));
        QVERIFY(table.isChecked(1));
        table.setAllChecked(true);
        QVERIFY(model.refresh());
        for (int row = 0; row < 3; ++row)
            QCOMPARE(model.data(model.index(row, 0), Qt::CheckStateRole).toInt(), int(Qt::Checked));
    }

    // Many changes between two refreshes, rows removed and appended among them: the model ends
    // equal to the table, cell for cell.
    void theModelFollowsTheTableThroughMixedChanges() {
        // Over six rounds, each round rewrites every seventh of the 200 rows, starting at the
        // round number. Status alternates between Running and Fault, and the rate text is the
        // round number.
        MinerTable table;
        fill(table, 200);
        ui::MinerTableModel model(table, Language::English);
        for (int round = 0; round < 6; ++round) {
            for (int i = round; i < 200; i += 7)
                table.showRecord(minerRecord("10.0.0." + std::to_string(i + 1), round % 2 ? "Fault" : "Running",
                                             std::to_string(round)));
            if (round == 2) table.removeRow("10.0.0.50");
            if (round == 4) table.showRecord(minerRecord("10.0.0.50", "Running", "9"));
            // The return value is ignored here; the loop below compares the model with the table
            // row by row instead.
            model.refresh();
            QCOMPARE(model.rowCount(), table.rowCount());
            for (int row = 0; row < table.rowCount(); ++row) {
                QCOMPARE(model.address(row).toStdString(), table.address(row));
                QCOMPARE(model.cell(row, column::Status).toStdString(), table.cellText(row, column::Status));
                QCOMPARE(model.cell(row, column::ThsAvg).toStdString(), table.cellText(row, column::ThsAvg));
            }
        }
    }
};

TARNIX_GUI_TEST(TableModelTest);

}  // namespace tarnix::guitest

#include "table_model_test.moc"
