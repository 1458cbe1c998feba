#pragma once
// The Qt view of the core miner table. It reads MinerTable on the GUI thread only: refresh()
// compares the table's version with the last one seen and, when it changed, takes the rows that
// changed since (appended rows are inserted, changed rows reported; removed or reordered rows
// reset the view). Rows share their cells with the table, so taking a row copies no text. The
// window calls refresh() from a timer; when the table lock is busy the refresh waits a few
// milliseconds at most and otherwise leaves the change to the next tick.

#include <QAbstractTableModel>
#include <QString>

#include <cstdint>
#include <vector>

#include "common/text_table.h"
#include "fleet/miner_table.h"

namespace tarnix::ui {

class MinerTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit MinerTableModel(TableViewSource& table, Language lang, QObject* parent = nullptr);

    // Takes the table's changes when its version changed; true when something was taken.
    bool refresh();
    // Copies the table now, whatever its version.
    void reload();

    void setLanguage(Language lang);
    Language language() const { return language_; }

    // Column id at a view column (-1 when none) and view column of an id (-1 when not shown).
    int idAt(int viewColumn) const;
    int columnOf(int id) const;
    QString address(int row) const;
    QString cell(int row, int id) const;
    const ColumnMapping& mapping() const { return mapping_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

signals:
    // The shown columns changed (a column build): the view sets the widths again.
    void columnsRebuilt();
    // The operator changed a check box.
    void checkChanged();

private:
    TableViewSource& table_;
    Language language_;
    uint64_t seenVersion_ = 0;  // 0: nothing taken yet
    ColumnMapping mapping_;
    std::vector<SharedTableRow> rows_;
};

}  // namespace tarnix::ui
