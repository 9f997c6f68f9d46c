#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

// Answers the modal dialogs a flow opens inside its own nested event loops: each time a
// new modal widget becomes active, the next queued action runs on it.
class ModalDriver : public QObject
{
public:
    using Action = std::function<void(QWidget *)>;

    ModalDriver()
    {
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, this, [this] { poll(); });
        timer.start();
    }

    void then(const Action &action) { actions.append(action); }
    // An action that presses one of a message box's buttons.
    static Action press(QMessageBox::StandardButton which)
    {
        return [which](QWidget *dialog) {
            auto *box = qobject_cast<QMessageBox *>(dialog);
            QVERIFY2(box, "expected a message box");
            box->button(which)->click();
        };
    }
    int handled() const { return count; }
    bool idle() const { return actions.isEmpty(); }
    QStringList texts; // text of each QMessageBox answered, in order

private:
    void poll();

    QTimer timer;
    QList<Action> actions;
    QPointer<QWidget> last;
    int count = 0;
};
