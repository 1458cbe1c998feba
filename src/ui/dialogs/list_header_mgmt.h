#pragma once
// The column configuration window: which columns the table shows and in what order, saved to
// setting/listheaders.ini (CONFIG0, CONFIG1, TAG).

#include <QDialog>

#include <string>

#include "common/text_table.h"
#include "ui/dialogs/column_list_editor.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tarnix::ui {

class Prompts;

class CListHaderMgmnt : public QDialog {
    Q_OBJECT
public:
    // Starts from the stored layout when `listHeadersPath` holds one, else from the default order.
    CListHaderMgmnt(Language lang, std::string listHeadersPath, Prompts& prompts, QWidget* parent = nullptr);

    // Saved a new layout (the caller rebuilds the table's columns).
    bool changed() const { return changed_; }
    const ColumnListEditor& editor() const { return editor_; }

    void moveUp();
    void moveDown();
    void resetLayout();
    void save();

    QTreeWidget* list() const { return list_; }
    QLineEdit* stepEdit() const { return step_; }
    QCheckBox* allBox() const { return all_; }
    QPushButton* upButton() const { return up_; }
    QPushButton* downButton() const { return down_; }
    QPushButton* resetButton() const { return reset_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void fill(int selectRow);
    void itemChanged(QTreeWidgetItem* item, int column);
    int selectedRow() const;
    int step() const;

    Language lang_;
    std::string path_;
    Prompts& prompts_;
    ColumnListEditor editor_;
    bool changed_ = false;
    bool filling_ = false;

    QTreeWidget* list_ = nullptr;
    QLineEdit* step_ = nullptr;
    QCheckBox* all_ = nullptr;
    QPushButton* up_ = nullptr;
    QPushButton* down_ = nullptr;
    QPushButton* reset_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

}  // namespace tarnix::ui
