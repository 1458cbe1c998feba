#pragma once
// The two pop-ups of the table's right click: the status filter (CListCheck) and the miner-type
// chooser (CSelectMinerTypeDlg), both placed at the mouse position.

#include <QDialog>

#include <array>
#include <string>

#include "common/text_table.h"
#include "fleet/miner_table.h"

class QCheckBox;
class QListWidget;
class QPushButton;

namespace tarnix::ui {

class CListCheck : public QDialog {
    Q_OBJECT
public:
    // The five switches of the status filter: Running, Fault, Shutdown, Success, Failed.
    using Flags = std::array<bool, 5>;
    static Flags flagsOf(const TableFilters& filters);
    static void applyFlags(const Flags& flags, TableFilters& filters);

    CListCheck(Language lang, const Flags& flags, const QPoint& position, QWidget* parent = nullptr);

    Flags flags() const;
    QCheckBox* allBox() const { return all_; }
    QCheckBox* flagBox(int i) const { return boxes_[static_cast<size_t>(i)]; }
    QPushButton* okButton() const { return ok_; }

private:
    void allClicked(bool checked);
    void flagClicked();

    QCheckBox* all_ = nullptr;
    std::array<QCheckBox*, 5> boxes_{};
    QPushButton* ok_ = nullptr;
};

class CSelectMinerTypeDlg : public QDialog {
    Q_OBJECT
public:
    // `typeList`: the types present, each followed by a comma; "," and ";" separate alike.
    CSelectMinerTypeDlg(Language lang, const std::string& typeList, int currentIndex, const QPoint& position,
                        QWidget* parent = nullptr);

    // After OK: the chosen index (0 all types) and its text ("ALL-MINER-TYPES" for index 0).
    int index() const { return index_; }
    std::string typeText() const { return typeText_; }
    QListWidget* list() const { return list_; }
    QPushButton* okButton() const { return ok_; }

private:
    void take();

    QListWidget* list_ = nullptr;
    QPushButton* ok_ = nullptr;
    int index_ = 0;
    std::string typeText_{kAllMinerTypes};
};

}  // namespace tarnix::ui
