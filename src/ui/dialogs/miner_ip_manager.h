#pragma once
// The IP range manager: the operator's list of IP ranges and imported address files, saved to
// setting/ip.ini on OK.

#include <QDialog>

#include <string>
#include <vector>

#include "common/text_table.h"
#include "fleet/ip_sections.h"
#include "settings/paths.h"

class QCheckBox;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace tarnix::ui {

class Prompts;

class CMinerIpManager : public QDialog {
    Q_OBJECT
public:
    CMinerIpManager(Language lang, const ProgramPaths& paths, Prompts& prompts, QWidget* parent = nullptr);

    // The rows as they stand, in display order.
    std::vector<IpSection> sections() const;

    void addRange();
    void updateOrEdit();
    void deleteSelected();
    void importFile();
    void saveAndClose();
    // A click on row `row` (as the list's click does).
    void rowClicked(int row);
    // A click on a column header: the same column again reverses the direction; the first sort
    // of the process is descending.
    void sortByColumn(int column);

    QTreeWidget* list() const { return list_; }
    QLineEdit* startEdit() const { return start_; }
    QLineEdit* endEdit() const { return end_; }
    QLineEdit* remarkEdit() const { return remark_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* updateButton() const { return update_; }
    QPushButton* deleteButton() const { return delete_; }
    QPushButton* importButton() const { return import_; }
    QPushButton* okButton() const { return ok_; }
    QCheckBox* allBox() const { return all_; }

private:
    void load();
    void appendRow(const QString& sectionText, const QString& remark, bool checked);
    // The range check; false (message shown, field focused) when it fails.
    bool checkFields();
    bool isFileItem(const QTreeWidgetItem* item) const;

    Language lang_;
    ProgramPaths paths_;
    Prompts& prompts_;
    int clickedRow_ = -1;
    bool clickedFileRow_ = false;

    QTreeWidget* list_ = nullptr;
    QLineEdit* start_ = nullptr;
    QLineEdit* end_ = nullptr;
    QLineEdit* remark_ = nullptr;
    QPushButton* add_ = nullptr;
    QPushButton* update_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* import_ = nullptr;
    QPushButton* ok_ = nullptr;
    QCheckBox* all_ = nullptr;
};

}  // namespace tarnix::ui
